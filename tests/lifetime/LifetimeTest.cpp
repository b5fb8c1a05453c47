// Calls during process exit: each scenario of exit_scenarios runs in a child process of
// its own, which must exit cleanly with every call answered as documented. The racing
// scenarios run many times, as a fault there shows only in some runs.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace zvr::cerulix::testing {
namespace {

using ::testing::HasSubstr;

struct Outcome {
    int status = -1;     // as from waitpid
    std::string output;  // stdout and stderr together
};

// Runs exit_scenarios with `scenario` and waits for it to end. The child bounds its own
// run time, so this wait ends too.
Outcome RunScenario(const std::string& scenario) {
    Outcome outcome;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return outcome;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    std::string path = CERULIX_EXIT_SCENARIOS_PATH;
    char* argv[] = {path.data(), const_cast<char*>(scenario.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) outcome.output.append(buffer, n);
        waitpid(pid, &outcome.status, 0);
    }
    close(pipeFds[0]);
    return outcome;
}

// A clean end: exit code 0 and no sanitizer report (a report that does not end the run
// still counts).
::testing::AssertionResult EndedCleanly(const Outcome& outcome) {
    const bool exitedZero = WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0;
    const bool reported = outcome.output.find("Sanitizer") != std::string::npos ||
                          outcome.output.find("runtime error:") != std::string::npos;
    if (exitedZero && !reported) return ::testing::AssertionSuccess();
    std::string how;
    if (WIFEXITED(outcome.status)) {
        how = "exit code " + std::to_string(WEXITSTATUS(outcome.status));
    } else if (WIFSIGNALED(outcome.status)) {
        how = "signal " + std::to_string(WTERMSIG(outcome.status));
    } else {
        how = "no status";
    }
    // The library's log lines can fill many pages; the end holds the report.
    constexpr size_t kTail = 8000;
    const size_t from = outcome.output.size() > kTail ? outcome.output.size() - kTail : 0;
    return ::testing::AssertionFailure() << how << "; output ends with:\n"
                                         << outcome.output.substr(from);
}

// An exit handler that runs after the library's exit-time destructors would have: all six
// functions, and the release of a session acquired before exit.
TEST(LifetimeTest, CallsFromALateExitHandlerBehaveAsBeforeExit) {
    EXPECT_TRUE(EndedCleanly(RunScenario("exit-handler")));
}

// The decision call fails after exit began; the caller gets a denial and the next
// decision reconnects.
TEST(LifetimeTest, DecisionInFlightAtExitIsDeniedWhenTheServiceFails) {
    const Outcome outcome = RunScenario("in-flight");
    EXPECT_TRUE(EndedCleanly(outcome));
    EXPECT_THAT(outcome.output,
                HasSubstr("GetSchedulingDecision binder call failed: service is shutting down"));
}

// A fault of the exit race showed in about one run in four; 25 runs miss it with a
// probability below 0.1%.
constexpr int kRacingRuns = 25;

struct RacingCase {
    const char* name;
    const char* scenario;
};

void PrintTo(const RacingCase& c, std::ostream* os) {
    *os << c.scenario;
}

class ThreadsAtExitTest : public ::testing::TestWithParam<RacingCase> {};

TEST_P(ThreadsAtExitTest, CallsOnOtherThreadsKeepTheirResults) {
    for (int run = 0; run < kRacingRuns; ++run) {
        const Outcome outcome = RunScenario(GetParam().scenario);
        ASSERT_TRUE(EndedCleanly(outcome)) << "run " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(Exit, ThreadsAtExitTest,
                         ::testing::Values(RacingCase{"MainReturns", "threads-return"},
                                           RacingCase{"ThreadCallsExit", "threads-exit"}),
                         [](const ::testing::TestParamInfo<RacingCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zvr::cerulix::testing
