#pragma once

// Children of the cross-process benchmark: this executable again, with other arguments.

#include <sys/types.h>

#include <string>
#include <vector>

namespace zvr::cerulix::bench {

// Where a child finds the write end of the pipe its parent reads.
constexpr int kChildFd = 63;

// Starts /proc/self/exe with `args` after argv[0], this process's environment and `env`
// (NAME=VALUE) added, and the write end of a pipe as kChildFd. The child's pid and the read
// end in `readFd`; -1 with the reason in `error` on failure.
pid_t SpawnSelf(const std::vector<std::string>& args, const std::vector<std::string>& env,
                int* readFd, std::string* error);

// What the child wrote before it closed its end, read within `timeoutMs`; then the read end
// is closed. False when nothing came in time.
bool ReadFromChild(int readFd, int timeoutMs, std::string* text);

// Waits for the child's end; its exit status, or -1 when it did not exit normally.
int Reap(pid_t pid);

}  // namespace zvr::cerulix::bench
