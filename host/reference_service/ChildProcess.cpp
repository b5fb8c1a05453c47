#include "cerulix_reference/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace zvr::cerulix::reference {
namespace {

// Generous for an emulated guest; a child that is up answers in milliseconds.
constexpr int kStartTimeoutMs = 60000;

}  // namespace

pid_t StartChild(const std::vector<std::string>& args, std::string* error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe2: ") + std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReadyFd);
    std::string self = "/proc/self/exe";
    std::vector<std::string> owned = args;
    std::vector<char*> argv = {self.data()};
    for (std::string& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        *error = std::string("posix_spawn: ") + std::strerror(spawned);
        return -1;
    }
    // One byte once the child is up, and none if it fails.
    pollfd ready{fds[0], POLLIN, 0};
    int polled = 0;
    while ((polled = poll(&ready, 1, kStartTimeoutMs)) < 0 && errno == EINTR) {
    }
    char byte = 0;
    const bool up = polled == 1 && read(fds[0], &byte, 1) == 1;
    close(fds[0]);
    if (!up) {
        KillChild(pid);
        *error = "the child process did not report that it was up";
        return -1;
    }
    return pid;
}

void KillChild(pid_t pid) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace zvr::cerulix::reference
