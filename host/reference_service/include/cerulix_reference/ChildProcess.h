#pragma once

// A child process that is this executable again: a process of its own over a platform's
// binder. The child reports that it is up by writing one byte to kReadyFd.

#include <sys/types.h>

#include <string>
#include <vector>

namespace zvr::cerulix::reference {

inline constexpr int kReadyFd = 63;

// Starts this executable with `args` (argv[1] on) and waits until it reports that it is
// up: its pid, or -1 with the reason in `error` (a child that did not come up is killed).
pid_t StartChild(const std::vector<std::string>& args, std::string* error);

// Kills the child with SIGKILL and waits for its end.
void KillChild(pid_t pid);

}  // namespace zvr::cerulix::reference
