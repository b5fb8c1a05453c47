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

pid_t SpawnSelf(const std::vector<std::string>& args, const std::vector<std::string>& env,
                int* readFd, std::string* error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe2: ") + std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
    std::vector<std::string> words{"/proc/self/exe"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> added = env;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (std::string& e : added) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
            posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        *error = std::string("posix_spawn: ") + std::strerror(spawned);
        return -1;
    }
    *readFd = fds[0];
    return pid;
}

bool ReadFromChild(int readFd, int timeoutMs, std::string* text) {
    text->clear();
    for (;;) {
        pollfd ready{readFd, POLLIN, 0};
        const int polled = poll(&ready, 1, timeoutMs);
        if (polled < 0 && errno == EINTR) continue;
        char buffer[256];
        const ssize_t got = polled == 1 ? read(readFd, buffer, sizeof(buffer)) : -1;
        if (got > 0) {
            text->append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        close(readFd);
        return got == 0 && !text->empty();
    }
}

pid_t StartChild(const std::vector<std::string>& args, std::string* error) {
    int readFd = -1;
    const pid_t pid = SpawnSelf(args, {}, &readFd, error);
    if (pid < 0) return -1;
    // One byte once the child is up, and none if it fails. The child keeps its end open
    // while it runs, so only that byte is read.
    pollfd ready{readFd, POLLIN, 0};
    int polled = 0;
    while ((polled = poll(&ready, 1, kStartTimeoutMs)) < 0 && errno == EINTR) {
    }
    char byte = 0;
    const bool up = polled == 1 && read(readFd, &byte, 1) == 1;
    close(readFd);
    if (!up) {
        KillChild(pid);
        *error = "the child process did not report that it was up";
        return -1;
    }
    return pid;
}

int Reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void KillChild(pid_t pid) {
    kill(pid, SIGKILL);
    Reap(pid);
}

}  // namespace zvr::cerulix::reference
