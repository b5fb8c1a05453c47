// The main of every test executable. Tests run together in this process, but for the
// suites that asked for a process of their own (OwnProcess.h): each of their selected
// tests runs in a child (this executable again, with --gtest_filter naming that test),
// and a line "N passed, N failed" sums the children up. With one test selected, or when
// gtest is asked to list tests or run a death test's child, everything runs in this
// process, so that a debugger sees the test itself; ctest (gtest_discover_tests) runs
// each test so.

#include "OwnProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace zvr::cerulix::testing {
namespace {

std::set<std::string>& OwnProcessSuites() {
    static std::set<std::string>* const suites = new std::set<std::string>();
    return *suites;
}

}  // namespace

bool RequestOwnProcess(const char* suite) {
    OwnProcessSuites().insert(suite);
    return true;
}

}  // namespace zvr::cerulix::testing

namespace {

using zvr::cerulix::testing::OwnProcessSuites;

constexpr char kFilterFlag[] = "--gtest_filter=";

// Whether the test `fullName` ("Prefix/Suite.Test/Param") belongs to a suite that asked
// for a process of its own.
bool NeedsOwnProcess(const std::string& fullName) {
    std::string suite = fullName.substr(0, fullName.find('.'));
    const size_t slash = suite.rfind('/');
    if (slash != std::string::npos) suite.erase(0, slash + 1);
    return OwnProcessSuites().count(suite) != 0;
}

struct ChildResult {
    bool passed = false;
    bool skipped = false;
    std::string output;      // stdout and stderr, interleaved as written
    std::string howItEnded;  // e.g. "exit status 1", "killed by signal 6"
};

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A filter that names one test exactly can select at most that test: it has no
// wildcard, no second pattern and no negative part. ctest passes such filters.
bool NamesOneTest(const std::string& filter) {
    return !filter.empty() && filter.find_first_of("*?:-") == std::string::npos;
}

bool InProcessRequested(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (StartsWith(arg, "--gtest_internal_run_death_test") || arg == "--help" || arg == "-h" ||
            arg == "-?" || arg == "/?" || StartsWith(arg, "--gtest_help")) {
            return true;
        }
    }
    return GTEST_FLAG_GET(list_tests);
}

// Runs this executable with `args` (argv[0] excluded) and collects what it writes.
std::string gArgv0;

ChildResult RunChild(const std::vector<std::string>& args) {
    ChildResult result;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.howItEnded = std::string("pipe failed: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);

    std::vector<char*> argv;
    argv.push_back(gArgv0.data());
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        result.howItEnded = std::string("could not start: ") + std::strerror(spawned);
        return result;
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) != 0) {
        if (n > 0) {
            result.output.append(buffer, static_cast<size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.passed = WEXITSTATUS(status) == 0;
        result.howItEnded = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        result.howItEnded = "killed by signal " + std::to_string(WTERMSIG(status));
    }
    result.skipped = result.passed && result.output.find("[  SKIPPED ] 1 test") != std::string::npos;
    return result;
}

// The full names of the tests the arguments select, in gtest's order, as gtest itself
// lists them (filter, disabled tests and GTEST_FILTER honoured). False if listing failed.
bool ListSelectedTests(const std::vector<std::string>& args, std::vector<std::string>* names) {
    std::vector<std::string> listArgs = args;
    listArgs.push_back("--gtest_list_tests");
    const ChildResult listing = RunChild(listArgs);
    if (!listing.passed) {
        std::fprintf(stderr, "Listing the tests failed (%s):\n%s", listing.howItEnded.c_str(),
                     listing.output.c_str());
        return false;
    }
    // "Suite." lines, each followed by "  Test" lines; comments after '#'.
    std::string suite;
    size_t start = 0;
    while (start < listing.output.size()) {
        size_t end = listing.output.find('\n', start);
        if (end == std::string::npos) end = listing.output.size();
        const std::string line = listing.output.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (line[0] != ' ') {
            suite = line.substr(0, line.find_first_of(" #"));
        } else {
            const size_t first = line.find_first_not_of(' ');
            names->push_back(suite + line.substr(first, line.find_first_of(" #", first) - first));
        }
    }
    return true;
}

// GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX apply to the selection here, as gtest applies
// them (the i-th selected test runs on shard i modulo the count); the children, each
// given one test, must not shard again.
void ApplySharding(std::vector<std::string>* names) {
    const char* total = std::getenv("GTEST_TOTAL_SHARDS");
    const char* index = std::getenv("GTEST_SHARD_INDEX");
    if (total == nullptr || index == nullptr) return;
    const long shards = std::strtol(total, nullptr, 10);
    const long shard = std::strtol(index, nullptr, 10);
    if (shards > 0 && shard >= 0 && shard < shards) {
        std::vector<std::string> mine;
        for (size_t i = 0; i < names->size(); ++i) {
            if (static_cast<long>(i % static_cast<size_t>(shards)) == shard)
                mine.push_back((*names)[i]);
        }
        names->swap(mine);
    }
    if (const char* statusFile = std::getenv("GTEST_SHARD_STATUS_FILE")) {
        if (FILE* file = std::fopen(statusFile, "w")) std::fclose(file);
    }
    unsetenv("GTEST_TOTAL_SHARDS");
    unsetenv("GTEST_SHARD_INDEX");
}

int RunEachInAChild(const std::vector<std::string>& args, const std::vector<std::string>& names) {
    std::vector<std::string> childArgs;
    for (const std::string& arg : args) {
        if (!StartsWith(arg, kFilterFlag)) childArgs.push_back(arg);
    }
    childArgs.push_back("");
    std::printf("[==========] Running %zu tests, each in a process of its own.\n", names.size());
    std::fflush(stdout);
    std::vector<std::string> failed;
    size_t skipped = 0;
    for (const std::string& name : names) {
        childArgs.back() = kFilterFlag + name;
        const auto started = std::chrono::steady_clock::now();
        const ChildResult child = RunChild(childArgs);
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count();
        if (child.passed) {
            skipped += child.skipped ? 1 : 0;
            std::printf("[ %s ] %s (%lld ms)\n", child.skipped ? " SKIPPED" : "      OK",
                        name.c_str(), ms);
        } else {
            failed.push_back(name);
            std::printf("%s[  FAILED  ] %s (%s, %lld ms)\n", child.output.c_str(), name.c_str(),
                        child.howItEnded.c_str(), ms);
        }
        std::fflush(stdout);
    }
    std::printf("[==========] %zu passed, %zu failed", names.size() - failed.size(), failed.size());
    if (skipped > 0) std::printf(" (%zu of the passed skipped)", skipped);
    std::printf("\n");
    for (const std::string& name : failed) std::printf("[  FAILED  ] %s\n", name.c_str());
    std::fflush(stdout);
    return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments as given, for the children: initialisation removes the flags it reads.
    const std::vector<std::string> args(argv + 1, argv + argc);
    gArgv0 = argv[0];
    ::testing::InitGoogleMock(&argc, argv);

    if (InProcessRequested(args) || NamesOneTest(GTEST_FLAG_GET(filter)) ||
        OwnProcessSuites().empty()) {
        return RUN_ALL_TESTS();
    }
    std::vector<std::string> names;
    if (!ListSelectedTests(args, &names)) {
        return 1;
    }
    ApplySharding(&names);
    std::vector<std::string> alone;
    std::string together;
    for (const std::string& name : names) {
        if (NeedsOwnProcess(name)) {
            alone.push_back(name);
        } else {
            together += (together.empty() ? "" : ":") + name;
        }
    }
    const int aloneResult = alone.empty() ? 0 : RunEachInAChild(args, alone);
    // A shard may have been left with no test at all.
    GTEST_FLAG_SET(filter, together.empty() ? std::string("-*") : together);
    const int togetherResult = RUN_ALL_TESTS();
    return aloneResult != 0 ? aloneResult : togetherResult;
}
