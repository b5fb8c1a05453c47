#pragma once

// Child processes that are this executable again, with other arguments: a process of its
// own over a platform's binder. A child talks back through the write end of a pipe at
// kChildFd; a service process writes one byte there once it is up.

#include <sys/types.h>

#include <string>
#include <vector>

namespace zvr::cerulix::reference {

inline constexpr int kChildFd = 63;

// Starts /proc/self/exe with `args` after argv[0], this process's environment with `env`
// (NAME=VALUE) added, and the write end of a pipe as kChildFd: the child's pid, and the
// read end in `readFd`; -1 with the reason in `error` on failure.
pid_t SpawnSelf(const std::vector<std::string>& args, const std::vector<std::string>& env,
                int* readFd, std::string* error);

// What the child wrote before it closed its end, read within `timeoutMs`; then the read end
// is closed. False when nothing came in time.
bool ReadFromChild(int readFd, int timeoutMs, std::string* text);

// Starts this executable with `args` and waits until it reports that it is up (one byte):
// its pid, or -1 with the reason in `error` (a child that did not come up is killed).
pid_t StartChild(const std::vector<std::string>& args, std::string* error);

// Waits for the child's end: its exit status, or -1 when it did not exit normally.
int Reap(pid_t pid);

// Kills the child with SIGKILL and waits for its end.
void KillChild(pid_t pid);

}  // namespace zvr::cerulix::reference
