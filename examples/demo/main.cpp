// cerulix_demo: a proxy process that runs NPU inferences for several apps, played out on
// the host against the reference scheduling service.
//
// Worker threads acquire, read and release sessions for their apps through the library's
// C interface; the local decision cache answers for some apps, the service for the rest.
// Midway the service's policy changes and is pushed to the library, then the service is
// killed and a new instance registered; the library finds it again by itself. At the end
// the demo prints what happened per app, the acquire latencies of both paths, and writes
// the library's trace sections as a JSON trace file.

#include <android-base/logging.h>
#include <android-base/properties.h>
#include <android/binder_process.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DemoService.h"
#include "Measuring.h"
#include "TraceRecorder.h"
#include "cerulix_reference/ReferenceSchedulingService.h"
#include "cerulix_reference/ServiceInstance.h"
#include "cerulix_scheduling/NpuScheduling.h"

namespace zvr::cerulix::demo {
namespace {

using zvr::cerulix::bench::LatencyHistogram;
using zvr::cerulix::reference::PolicyTable;
using zvr::cerulix::reference::ServiceInstanceName;
using zvr::cerulix::reference::UidActivity;
using zvr::cerulix::reference::UidPolicy;
using Clock = std::chrono::steady_clock;

// Compared with each log line's tag to tell the library's lines, which are counted, from all
// others.
constexpr char kLibraryLogTag[] = "VxScheduling_Client";
constexpr char kDebugLogProperty[] = "debug.korvel.scheduling.log";

// ---------------------------------------------------------------------------------------
// Command line

struct Options {
    // These defaults hold for every option the command line leaves out. ParseOptions writes
    // through pointers to the int fields, so a new whole-number option needs an int here and a row
    // in its table.
    double durationSeconds = 6.0;
    int threads = 4;
    int inferenceUs = 1000;
    // A device's binder round trip, added to each synchronous call through the host binder.
    int binderLatencyUs = 30;
    int restarts = 1;
    int outageMs = 250;
    // An empty path means that no trace is recorded or written; --no-trace clears it.
    std::string tracePath = "cerulix-demo-trace.json";
    int traceEvery = 4;
    int traceMaxEvents = 500000;
    bool libraryLog = false;
    bool serviceProcess = false;
};

// Must not exceed the number of apps in MakeApps, now eight. A worker without an app would have
// nothing to sleep on and would spin in RunWorker until the run stops.
constexpr int kMaxThreads = 8;  // one app or more per worker thread

void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: cerulix_demo [options]\n"
                 "  --duration SECONDS     length of the run, 2 to 3600 (default 6)\n"
                 "  --threads N            worker threads, 1 to %d; each owns some of the 8 apps "
                 "(default 4)\n"
                 "  --inference-us N       simulated inference time per session, 0 to 1000000 "
                 "(default 1000)\n"
                 "  --binder-latency-us N  added to each synchronous binder call, as a device's "
                 "round trip\n"
                 "                         (0 shows the raw host), 0 to 100000 (default 30)\n"
                 "  --restarts N           times the service is killed and started again, 0 to 10 "
                 "(default 1)\n"
                 "  --outage-ms N          time between a kill and the new instance, 0 to 60000 "
                 "(default 250)\n"
                 "  --trace PATH           trace file to write (default cerulix-demo-trace.json)\n"
                 "  --no-trace             record and write no trace\n"
                 "  --trace-every N        trace one session in N per thread, 1 to 1000000 "
                 "(default 4; 1 traces all)\n"
                 "  --trace-max-events N   stop recording after about N events, 1000 to 100000000 "
                 "(default 500000)\n"
                 "  --library-log          show the library's log lines, debug lines included\n"
                 "  --service-process      run the service in a process of its own, driven through "
                 "its\n"
                 "                         control interface (always so over a platform's binder)\n"
                 "  --help                 this text\n",
                 kMaxThreads);
}

// Accepts the text only when strtod consumes all of it and the value lies in the range; *out stays
// as it was otherwise. The range test is written as a negation so that NaN, for which both
// comparisons are false, is refused too. The test for empty text matters where min is 0: strtod
// gives 0 for it, and "--outage-ms=" would pass.
bool ParseNumber(const std::string& text, double min, double max, double* out) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !(value >= min && value <= max)) return false;
    *out = value;
    return true;
}

// Returns 0 to run, 1 after --help, 2 on a usage error.
int ParseOptions(int argc, char** argv, Options* options) {
    // Options apply in the order given, so a later one overrides an earlier one: "--trace a.json
    // --no-trace" records nothing, the reverse order writes a.json.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        const size_t eq = arg.find('=');
        // Only the first '=' separates name from value, so "--trace=a=b.json" names the file
        // a=b.json. A word that does not start with "--" is left whole.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        // Takes the part after '=' if there was one, else the next argument. Advancing i here
        // keeps the outer loop from reading that value as an option of its own.
        auto takeValue = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        // Every bound is a whole number, so they print as integers.
        auto number = [&](double min, double max, double* out, const char* kind) -> bool {
            if (!takeValue() || !ParseNumber(value, min, max, out)) {
                std::fprintf(stderr, "cerulix_demo: %s needs %s from %.0f to %.0f\n", arg.c_str(),
                             kind, min, max);
                return false;
            }
            return true;
        };
        struct WholeNumberOption {
            const char* name;
            double min, max;
            int* target;
        };
        // Built inside the loop body but pointing into *options, so the value found by name is
        // stored straight into its field. The bounds also keep the later cast to int in range.
        const WholeNumberOption wholeNumbers[] = {
                {"--threads", 1, kMaxThreads, &options->threads},
                {"--inference-us", 0, 1000000, &options->inferenceUs},
                {"--binder-latency-us", 0, 100000, &options->binderLatencyUs},
                {"--restarts", 0, 10, &options->restarts},
                {"--outage-ms", 0, 60000, &options->outageMs},
                {"--trace-every", 1, 1000000, &options->traceEvery},
                {"--trace-max-events", 1000, 100000000, &options->traceMaxEvents},
        };
        const WholeNumberOption* whole = nullptr;
        for (const WholeNumberOption& option : wholeNumbers) {
            if (arg == option.name) whole = &option;
        }
        if (whole != nullptr) {
            double n = 0;
            if (!number(whole->min, whole->max, &n, "a whole number")) return 2;
            // Numbers are parsed as doubles, so "1e3" is accepted as 1000, while "2.5" passes the
            // range test and is refused here.
            if (n != std::floor(n)) {
                std::fprintf(stderr, "cerulix_demo: %s needs a whole number from %.0f to %.0f\n",
                             arg.c_str(), whole->min, whole->max);
                return 2;
            }
            *whole->target = static_cast<int>(n);
        } else if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 1;
        } else if (arg == "--duration") {
            if (!number(2, 3600, &options->durationSeconds, "a number")) return 2;
        } else if (arg == "--trace") {
            if (!takeValue() || value.empty()) {
                std::fprintf(stderr, "cerulix_demo: --trace needs a file name\n");
                return 2;
            }
            options->tracePath = value;
        } else if (arg == "--no-trace") {
            options->tracePath.clear();
        } else if (arg == "--library-log") {
            options->libraryLog = true;
        } else if (arg == "--service-process") {
            options->serviceProcess = true;
        } else {
            // Prints argv[i] and not arg, because arg has lost its "=value" part by now.
            std::fprintf(stderr, "cerulix_demo: unknown option %s\n", argv[i]);
            PrintUsage(stderr);
            return 2;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// The apps the proxy runs inferences for, and what the service allows them

struct App {
    // This name labels the app's trace sections and report row, and RunDemo's final checks look
    // apps up by it. Renaming an app means changing those lookups as well.
    const char* name;
    int32_t uid;  // as the proxy passes it; -1 stands for the proxy's own UID
    bool cached;  // answered by the library's local cache
    // Passed with each acquire. The final checks expect the effective priority to be this plus the
    // policy's offset: the camera's 50 with an offset of 5 gives 55.
    int32_t priority;
    std::optional<UidPolicy> initial;  // none: the service's default policy
    // An empty change leaves the app out of that push, and its policy stays as it was.
    std::optional<UidPolicy> firstChange;
    std::optional<UidPolicy> secondChange;  // pushed by the restarted service
};

UidPolicy Allowed(int32_t offset) {
    return UidPolicy{true, true, offset};
}
UidPolicy DeniedWhenProxied() {
    return UidPolicy{true, false, 0};
}

// The order decides which worker owns which app, since RunDemo deals them out by index. The final
// checks need the camera to have an initial policy and both changes, and the assistant to have a
// first change.
std::vector<App> MakeApps() {
    // App UIDs must not collide with the proxy's own UID.
    const int32_t self = static_cast<int32_t>(getuid());
    // Policies and decision counts are keyed by UID, so an app sharing the proxy's UID would share
    // its policy and mix its counts. A proxy running as 10012 moves the apps to 20010 and up.
    const int32_t base = self >= 10010 && self < 10020 ? 20010 : 10010;
    return {
            {"proxy itself", -1, false, 40, UidPolicy{true, false, 0}, std::nullopt, std::nullopt},
            {"camera", base + 0, true, 50, Allowed(5), Allowed(20), Allowed(12)},
            {"keyboard", base + 1, true, 30, Allowed(0), DeniedWhenProxied(), std::nullopt},
            {"gallery", base + 2, true, 20, DeniedWhenProxied(), Allowed(10), std::nullopt},
            {"assistant", base + 3, false, 60, Allowed(2), Allowed(-3), std::nullopt},
            {"game", base + 4, false, 45, DeniedWhenProxied(), std::nullopt, std::nullopt},
            {"fitness", base + 5, false, 25, std::nullopt, std::nullopt, std::nullopt},
            {"music", base + 6, false, 35, Allowed(1), Allowed(8), Allowed(4)},
    };
}

// The UID the service sees in decisions: the library resolves -1 to the proxy's own.
int32_t ServiceUid(const App& app) {
    // Use this for policy entries and for reading decision counts. Releases made with -1 are
    // counted under -1 instead, which the report adds separately.
    return app.uid == -1 ? static_cast<int32_t>(getuid()) : app.uid;
}

std::string Describe(const UidPolicy& policy) {
    if (!policy.allowedProxied) return "denied";
    char text[32];
    // The sign is always printed, so an offset of 5 reads "allowed +5" and one of 0 reads "allowed
    // +0".
    std::snprintf(text, sizeof text, "allowed %+d", policy.priorityOffset);
    return text;
}

// ---------------------------------------------------------------------------------------
// The library's log lines: counted, and shown only on request

struct LogTally {
    // Guards counts, which any logging thread may update. show is set before the logger is
    // installed and not changed afterwards, so it is read without the lock.
    std::mutex mutex;
    std::map<std::pair<int, std::string>, uint64_t> counts;  // (severity, message head)
    bool show = false;
};

LogTally& Tally() {
    static LogTally* tally = new LogTally();  // the logger may run during exit
    return *tally;
}

// Must run before the library is first called, or its early lines would be missed by the tally.
// Lines under other tags go to stderr whatever show says.
void InstallLogger(bool show) {
    Tally().show = show;
    if (show) {
        android::base::SetProperty(kDebugLogProperty, "true");
        android::base::SetMinimumLogSeverity(android::base::DEBUG);
    }
    android::base::SetLogger([](android::base::LogId id, android::base::LogSeverity severity,
                                const char* tag, const char* file, unsigned int line,
                                const char* message) {
        LogTally& tally = Tally();
        if (tag == nullptr || std::strcmp(tag, kLibraryLogTag) != 0 || tally.show) {
            android::base::StderrLogger(id, severity, tag, file, line, message);
        }
        if (tag == nullptr || std::strcmp(tag, kLibraryLogTag) != 0) return;
        // Messages are grouped by their text before the first ": ", where values start.
        std::string head = message;
        // Dropping the values lets repeated messages share one entry: "call failed: 3" and "call
        // failed: 7" both count as "call failed". A message without ": " is its own head.
        const size_t colon = head.find(": ");
        if (colon != std::string::npos) head.resize(colon);
        std::lock_guard<std::mutex> lock(tally.mutex);
        tally.counts[{static_cast<int>(severity), head}]++;
    });
}

const char* SeverityName(int severity) {
    switch (severity) {
        case android::base::VERBOSE:
            return "VERBOSE";
        case android::base::DEBUG:
            return "DEBUG";
        case android::base::INFO:
            return "INFO";
        case android::base::WARNING:
            return "WARNING";
        case android::base::ERROR:
            return "ERROR";
        default:
            return "FATAL";
    }
}

// ---------------------------------------------------------------------------------------
// The run

enum Path { kCachePath, kServicePath, kNoService };

// Sizes the acquiresByPushes array and caps its index, so a third policy push in RunDemo needs a
// larger value here to be told apart from the second.
constexpr int kPolicyPushes = 2;  // the policy change, then the second one

// Plain integers are enough: one worker writes an app's entry, and the controller reads it only
// after joining the workers.
struct AppStats {
    uint64_t granted = 0;
    uint64_t denied = 0;       // by the policy, from the cache or the service
    uint64_t unavailable = 0;  // no service to ask
    uint64_t fromCache = 0;
    uint64_t fromService = 0;
    std::vector<int32_t> priorities;  // distinct effective priorities, in order of first sight
    bool morePriorities = false;
    // The index is 0 before the first push, 1 after it and 2 after the second.
    uint64_t acquiresByPushes[kPolicyPushes + 1] = {};  // by policy pushes made before the acquire

    // Sums the counters from `push` upwards. With counts of 100, 80 and 20, push 1 gives 100 and
    // push 2 gives 20. The checks use a zero here to tell that the app had no chance to show the
    // new policy.
    uint64_t AcquiresAfterPush(int push) const {
        uint64_t n = 0;
        for (int i = push; i <= kPolicyPushes; ++i) n += acquiresByPushes[i];
        return n;
    }

    // Keeps the first five distinct values; a sixth only sets the flag that prints as "...".
    // Contains searches the kept values alone, so a checked app must stay within five. The
    // camera's policies allow for three.
    void NotePriority(int32_t priority) {
        if (std::find(priorities.begin(), priorities.end(), priority) != priorities.end()) return;
        if (priorities.size() < 5) {
            priorities.push_back(priority);
        } else {
            morePriorities = true;
        }
    }
};

// Each worker fills its own histograms without locking, and RunDemo merges them after the join.
struct WorkerResult {
    LatencyHistogram cacheLatency;
    LatencyHistogram serviceLatency;
};

// Shared by the controller and the workers, who hold references into it. The vectors are filled
// before the first worker starts and must not be resized while one runs; what changes during the
// run is atomic or under reconnectMutex, apart from the per-app stats.
struct Run {
    Options options;
    std::vector<App> apps;
    std::vector<AppStats> stats;  // one per app, written only by the app's worker
    std::unique_ptr<DemoService> service;
    Clock::time_point start;

    // Polled by the workers before each session, so after it is set a worker finishes at most the
    // session it is in.
    std::atomic<bool> stop{false};
    std::atomic<bool> cacheEnabled{false};
    std::atomic<bool> serviceUp{false};
    std::atomic<int> pushes{0};  // policy changes pushed so far
    std::atomic<uint64_t> acquires{0};
    std::atomic<uint64_t> granted{0};

    // Nanoseconds after start at which the newest instance was registered, until a
    // worker's decision first reaches it; -1 otherwise.
    std::atomic<int64_t> awaitingReconnectSince{-1};
    // Guards reconnectMs, which whichever worker first reaches a new instance appends to.
    std::mutex reconnectMutex;
    std::vector<double> reconnectMs;  // registration to first decision, per restart

    int64_t ElapsedNs() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    }
    double ElapsedSeconds() const { return static_cast<double>(ElapsedNs()) / 1e9; }
};

// Adds both outcomes because a denial is also an answer from the service. RunWorker compares two
// of these sums and cares only whether they differ.
uint64_t DecisionsFor(const DemoService& service, int32_t uid) {
    const UidActivity activity = service.Activity(uid);
    return activity.decisionsAllowed + activity.decisionsDenied;
}

// The attribute makes the compiler check the arguments against the format, which is the second
// parameter, as it does for printf.
void Timeline(const Run& run, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Timeline(const Run& run, const char* format, ...) {
    std::printf("  [%7.3fs] ", run.ElapsedSeconds());
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

// One worker owns its apps: nothing else acquires for them, so a change of the service's
// decision count for an app during an acquire tells that the service answered it.
void RunWorker(Run& run, const std::vector<size_t>& appIndices, WorkerResult* result) {
    // Runs on a worker's thread until run.stop is set, taking its apps in turn and one session at
    // a time. Each round acquires, works out who answered, records it, and then either holds the
    // session for the inference time and releases it or waits briefly.
    const Options& options = run.options;
    std::string name = "worker:";
    for (size_t index : appIndices) name += std::string(" ") + run.apps[index].name;
    // Creates this thread's trace buffer as well as naming it; a thread that records no events is
    // left out of the trace file.
    SetThreadName(name);

    uint64_t sessions = 0;
    int32_t reason = 0;
    while (!run.stop.load(std::memory_order_relaxed)) {
        for (size_t index : appIndices) {
            // Checked again before each app, so that a stop does not have to wait for the rest of
            // the round.
            if (run.stop.load(std::memory_order_relaxed)) break;
            const App& app = run.apps[index];
            AppStats& stats = run.stats[index];
            // Set before the section below is constructed, because DemoSection decides then
            // whether to record. The counter runs per worker over all its apps: with the default
            // of 4, its sessions 0, 4, 8 and so on are recorded.
            SetThreadTracing(sessions++ % static_cast<uint64_t>(options.traceEvery) == 0);
            DemoSection section(app.name);

            // Counted before the acquire, so a session entered under 1 began after the first push
            // had returned. One entered under 0 may overlap the push. The min keeps the index
            // inside the array.
            stats.acquiresByPushes[std::min(run.pushes.load(), kPolicyPushes)]++;
            // Both count reads stay outside t0 and t1, since with a service process each is a
            // remote call of its own and would swamp the latency measured.
            const uint64_t before = DecisionsFor(*run.service, ServiceUid(app));
            NpuSchedulingSessionHandle handle = nullptr;
            const Clock::time_point t0 = Clock::now();
            const int rc = NpuSchedulingAcquireSession(app.uid, app.priority, reason, &handle);
            const Clock::time_point t1 = Clock::now();
            const uint64_t after = DecisionsFor(*run.service, ServiceUid(app));
            // Cycles through 0, 1, 2, 3 whatever the outcome of the acquire.
            reason = (reason + 1) % 4;

            Path path = kNoService;
            // The service's own count decides first: a cached app whose request still went to the
            // service belongs to the service path. An unchanged count means the cache for a cached
            // app, and otherwise that nobody answered. The return code plays no part, because both
            // paths can grant or deny.
            if (after != before) {
                path = kServicePath;
            } else if (app.cached && run.cacheEnabled.load()) {
                path = kCachePath;
            }
            const uint64_t ns = static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
            if (path == kCachePath) {
                stats.fromCache++;
                result->cacheLatency.Add(ns);
            } else if (path == kServicePath) {
                stats.fromService++;
                result->serviceLatency.Add(ns);
                int64_t since = run.awaitingReconnectSince.load();
                // Several workers may see the same pending time, but the exchange succeeds for one
                // alone, so each restart adds at most one entry. Writing -1 also makes later
                // decisions skip this until the next restart.
                if (since >= 0 && run.awaitingReconnectSince.compare_exchange_strong(since, -1)) {
                    const double ms = static_cast<double>(run.ElapsedNs() - since) / 1e6;
                    std::lock_guard<std::mutex> lock(run.reconnectMutex);
                    run.reconnectMs.push_back(ms);
                }
            }
            run.acquires.fetch_add(1, std::memory_order_relaxed);

            if (rc == 0) {
                stats.granted++;
                run.granted.fetch_add(1, std::memory_order_relaxed);
                int effective = 0;
                // Read while the session is still held; the handle is not used again after its
                // release below.
                if (NpuSchedulingGetEffectivePriority(handle, &effective) == 0)
                    stats.NotePriority(effective);
                {
                    // The extra scope ends the inference section before the release, so the trace
                    // shows the two side by side and not nested.
                    DemoSection inference("inference");
                    std::this_thread::sleep_for(std::chrono::microseconds(options.inferenceUs));
                }
                NpuSchedulingReleaseSession(handle, 0);
            } else {
                // A failed acquire counts as a denial only if the cache or the service answered
                // it. During an outage an uncached app's failures land under unavailable.
                if (path == kNoService) {
                    stats.unavailable++;
                } else {
                    stats.denied++;
                }
                // A denied app waits a little before it asks again.
                std::this_thread::sleep_for(std::chrono::microseconds(options.inferenceUs / 4));
            }
        }
        // The last session's section has closed by now, as a switch requires. Each session sets
        // the state again for itself.
        SetThreadTracing(false);
    }
}

// Sleeps until `atSeconds` into the run, printing progress lines on long runs.
void WaitUntil(Run& run, double atSeconds, double* nextProgress) {
    const double duration = run.options.durationSeconds;
    // Twelve lines over a long run but never closer than two seconds: a 60 s run prints every 5 s,
    // a 15 s run every 2 s.
    const double interval = std::max(2.0, duration / 12.0);
    for (;;) {
        const double now = run.ElapsedSeconds();
        // Returns at once if the moment has passed, so a long outage delays the later steps
        // without skipping them.
        if (now >= atSeconds) return;
        if (duration >= 15.0 && now >= *nextProgress) {
            const uint64_t acquires = run.acquires.load();
            std::printf("  [%7.3fs] ... %.0f%% of %.0fs: %" PRIu64 " acquires (%.1fk/s), %" PRIu64
                        " granted, service %s\n",
                        now, 100.0 * now / duration, duration, acquires,
                        static_cast<double>(acquires) / now / 1000.0, run.granted.load(),
                        run.serviceUp.load() ? "up" : "DOWN");
            std::fflush(stdout);
            *nextProgress += interval;
        }
        // Wakes for whichever comes first: the target, just past the next progress mark, or 0.2 s.
        // The lower limit in the next line keeps the sleep positive once a mark lies in the past,
        // as it does on runs too short to print progress.
        const double sleepFor = std::min({atSeconds - now, *nextProgress - now + 0.001, 0.2});
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(sleepFor, 0.0005)));
    }
}

// Used both for the first enabling and after each restart, so the library is given the same list
// every time.
std::vector<int> CachedUids(const Run& run) {
    std::vector<int> uids;
    for (const App& app : run.apps) {
        if (app.cached) uids.push_back(app.uid);
    }
    return uids;
}

PolicyTable InitialPolicies(const Run& run) {
    PolicyTable table;
    // Applies to UIDs without an entry of their own. The fitness app has none and relies on it to
    // be granted at its unchanged priority.
    table.defaultPolicy = UidPolicy{true, true, 0};
    for (const App& app : run.apps) {
        // Keyed by the resolved UID, so the proxy's own entry is stored under its real UID and not
        // under -1.
        if (app.initial) table.perUid[ServiceUid(app)] = *app.initial;
    }
    return table;
}

// The member pointer selects which of the two changes to send. The second one reaches only the
// camera and the music app and is printed as "camera allowed +12, music allowed +4".
void PushPolicyChange(Run& run, DemoService& service, std::optional<UidPolicy> App::*change,
                      const char* label) {
    DemoSection section("demo: policy change");
    std::vector<std::pair<int32_t, UidPolicy>> changes;
    std::string text;
    for (const App& app : run.apps) {
        if (!(app.*change)) continue;
        changes.emplace_back(ServiceUid(app), *(app.*change));
        text += std::string(text.empty() ? "" : ", ") + app.name + " " + Describe(*(app.*change));
    }
    service.SetPolicies(changes);
    // Raised only after SetPolicies has returned, so that acquires counted under the new number
    // cannot have started before the push.
    run.pushes.fetch_add(1);
    const size_t listeners = service.ListenerCount();
    Timeline(run, "%s: %s (pushed to %zu listener%s)", label, text.c_str(), listeners,
             listeners == 1 ? "" : "s");
}

std::string JoinPriorities(const AppStats& stats) {
    // Stays empty for an app that was never granted a session, since priorities are noted only
    // after a grant.
    if (stats.priorities.empty()) return "-";
    std::string text;
    for (int32_t p : stats.priorities) text += (text.empty() ? "" : " -> ") + std::to_string(p);
    if (stats.morePriorities) text += " ...";
    return text;
}

bool Contains(const AppStats& stats, int32_t priority) {
    return std::find(stats.priorities.begin(), stats.priorities.end(), priority) !=
           stats.priorities.end();
}

void PrintLatencyRow(const char* label, const LatencyHistogram& h) {
    // Samples are in nanoseconds and the table is in microseconds: 1534 ns prints as 1.53.
    auto us = [](double ns) { return ns / 1000.0; };
    // A bucket's middle may lie above the largest sample in it.
    auto at = [&h](double q) { return std::min(h.Quantile(q), static_cast<double>(h.Max())); };
    // Without samples there are no quantiles to show, so the row keeps its columns with dashes.
    if (h.Count() == 0) {
        std::printf("  %-26s %9d        -        -        -        -        -\n", label, 0);
        return;
    }
    std::printf("  %-26s %9" PRIu64 " %8.2f %8.2f %8.2f %8.2f %8.1f\n", label, h.Count(),
                us(at(0.50)), us(at(0.90)), us(at(0.99)), us(at(0.999)),
                us(static_cast<double>(h.Max())));
}

// Sets up the service and the cache, starts the workers, then acts as controller: it changes
// policies and restarts the service at fixed fractions of the run while the workers go on. After
// joining them it prints the report and checks what was observed. Returns 0 only if every
// exercised check was seen.
int RunDemo(const Options& options) {
    Run run;
    run.options = options;
    run.apps = MakeApps();
    run.stats.resize(run.apps.size());
    const bool tracing = !options.tracePath.empty();

    InstallLogger(options.libraryLog);
    run.service = options.serviceProcess ? nullptr : MakeInProcessService();
    // A null in-process service means this binder cannot host one, so the demo falls back to a
    // service process even without --service-process.
    if (run.service == nullptr) run.service = MakeServiceProcess();
    // Change notifications reach the library's listener on binder threads.
    ABinderProcess_startThreadPool();
    const bool addedLatency = SetBinderLatencyUs(static_cast<uint32_t>(options.binderLatencyUs));
    // Comes before the workers exist, because it sets the trace clock's start in a plain variable
    // that every recorded event then reads.
    StartTrace(tracing, static_cast<size_t>(options.traceMaxEvents));
    SetThreadName("controller");
    run.start = Clock::now();

    // The string built for the latency text is a temporary that lives until the whole printf call
    // has finished, so its c_str() stays valid.
    std::printf(
            "cerulix_demo: a proxy process (UID %d) running inferences for %zu apps on %d "
            "thread%s, "
            "%.0f s, %d us per inference, %s\n\n",
            static_cast<int>(getuid()), run.apps.size(), options.threads,
            options.threads == 1 ? "" : "s", options.durationSeconds, options.inferenceUs,
            !addedLatency                  ? "over the platform's binder"
            : options.binderLatencyUs == 0 ? "0 us per binder round trip (the raw host)"
                                           : (std::to_string(options.binderLatencyUs) +
                                              " us per binder round trip (as on a device)")
                                                     .c_str());
    std::printf("Timeline\n");

    auto startInstance = [&](const PolicyTable& policies) -> bool {
        if (!run.service->Start(policies)) return false;
        run.serviceUp = true;
        return true;
    };
    {
        // The block ends this section once the instance is up, so the trace shows the start by
        // itself. Failing here can return directly, as no worker is running yet.
        DemoSection section("demo: start service");
        if (!startInstance(InitialPolicies(run))) {
            std::fprintf(stderr, "cerulix_demo: could not register the reference service\n");
            return 1;
        }
    }
    Timeline(run, "reference service instance 1 registered as %s, %s",
             ServiceInstanceName().c_str(), run.service->Where().c_str());

    // Stays 0 if the call fails, and the line then says "off".
    int strict = 0;
    NpuSchedulingIsStrictUidTrackingEnabled(&strict);
    Timeline(run, "strict UID tracking, as the service reports it: %s", strict ? "on" : "off");

    const std::vector<int> cachedUids = CachedUids(run);
    const int enabled =
            NpuSchedulingEnableLocalCache(cachedUids.data(), static_cast<int>(cachedUids.size()));
    // Set before any worker starts. If enabling failed, RunWorker credits nothing to the cache.
    run.cacheEnabled = enabled == 0;
    std::string cachedNames;
    for (const App& app : run.apps) {
        if (app.cached) cachedNames += std::string(cachedNames.empty() ? "" : ", ") + app.name;
    }
    Timeline(run, "local cache enabled for %s: %s", cachedNames.c_str(),
             enabled == 0 ? "ok" : "FAILED");

    // Workers: app i belongs to thread i % threads.
    std::vector<WorkerResult> results(static_cast<size_t>(options.threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < options.threads; ++t) {
        std::vector<size_t> mine;
        // With 4 threads, thread 1 gets apps 1 and 5, the camera and the game. With 3, thread 0
        // gets apps 0, 3 and 6. No app goes to two workers, which RunWorker's counting depends on.
        for (size_t i = static_cast<size_t>(t); i < run.apps.size();
             i += static_cast<size_t>(options.threads)) {
            mine.push_back(i);
        }
        // std::thread copies its arguments: the worker keeps its own copy of `mine`, and std::ref
        // is needed to pass the one shared run.
        workers.emplace_back(RunWorker, std::ref(run), mine, &results[static_cast<size_t>(t)]);
    }
    Timeline(run, "%d worker thread%s started", options.threads, options.threads == 1 ? "" : "s");

    const double duration = options.durationSeconds;
    double nextProgress = std::max(2.0, duration / 12.0);
    int reRegistrationFailures = 0;

    // In the default 6 s run the first change comes at 1.8 s, the kill at 2.7 s and the second
    // change at 4.8 s.
    WaitUntil(run, 0.30 * duration, &nextProgress);
    PushPolicyChange(run, *run.service, &App::firstChange, "policy change");

    for (int k = 0; k < options.restarts; ++k) {
        // Spreads the kills over the part of the run from 45 % up to 75 %. Two restarts fall at 45
        // % and 60 %, and even the tenth of ten starts at 72 %, ahead of the second policy change
        // at 80 %.
        WaitUntil(run, (0.45 + 0.30 * k / options.restarts) * duration, &nextProgress);
        // Instances are numbered from 1, so the count before the restart is also the number of the
        // one about to be killed.
        const size_t number = run.service->Instances();
        {
            DemoSection section("demo: service outage");
            run.service->Kill();
            run.serviceUp = false;
            Timeline(run, "service instance %zu killed, as if its process had died", number);
            // The workers keep running through the outage; only the controller sleeps.
            std::this_thread::sleep_for(std::chrono::milliseconds(options.outageMs));
            // Taken before Start, so the reconnect time includes bringing the instance up.
            const int64_t registeredAt = run.ElapsedNs();
            // Policies() still answers after the kill and includes the first change, so the new
            // instance continues with the current policy and not the initial one.
            if (!startInstance(run.service->Policies())) {
                std::fprintf(stderr, "cerulix_demo: could not register a new service instance\n");
                run.stop = true;
                // Must happen before returning: destroying a std::thread that is still joinable
                // ends the process, and the workers use `run`, which lives on this stack.
                for (std::thread& worker : workers) worker.join();
                return 1;
            }
            // Published only once the instance has started, so a failed start leaves nothing
            // pending for the workers to measure.
            run.awaitingReconnectSince = registeredAt;
        }
        Timeline(run, "service instance %zu registered with the same policy, %s", number + 1,
                 run.service->Where().c_str());

        // The library keeps its cached records across the restart but registers its
        // listener only when asked; enabling the cache again registers it with the new
        // instance, so that its pushes arrive. A registration tried before the library has
        // noticed the restart fails on the dead instance; the next try finds the new one.
        DemoSection section("demo: re-register cache listener");
        int attempts = 0;
        int rc = -1;
        // Tries at once, then pauses 5 ms before each further attempt. 100 attempts therefore
        // spend about half a second waiting before giving up.
        while (rc != 0 && attempts < 100) {
            if (attempts++ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            rc = NpuSchedulingEnableLocalCache(cachedUids.data(),
                                               static_cast<int>(cachedUids.size()));
        }
        // Does not end the run; it makes the check on the restarted service's push fail at the
        // end.
        if (rc != 0) reRegistrationFailures++;
        Timeline(run, "proxy enabled the cache again for the new instance: %s after %d attempt%s",
                 rc == 0 ? "ok" : "FAILED", attempts, attempts == 1 ? "" : "s");
    }

    WaitUntil(run, 0.80 * duration, &nextProgress);
    PushPolicyChange(run, *run.service, &App::secondChange, "second policy change");

    WaitUntil(run, duration, &nextProgress);
    run.stop = true;
    // From here on the per-app stats, the workers' histograms and their trace buffers can be read
    // without racing a writer.
    for (std::thread& worker : workers) worker.join();
    // Let the last oneway notifications reach the service before counting them.
    WaitForBinderIdle();
    // Follows the join because run.cacheEnabled stays true: a worker still acquiring would credit
    // the cache with answers it no longer gives.
    const int disabled = NpuSchedulingDisableLocalCache();
    Timeline(run, "workers stopped; local cache disabled: %s", disabled == 0 ? "ok" : "FAILED");

    // ----- Report
    const uint64_t totalAcquires = run.acquires.load();
    std::printf("\nPer app (%" PRIu64
                " acquires; the proxy passes -1 for its own UID, which the library "
                "resolves to %d for decisions)\n",
                totalAcquires, static_cast<int>(getuid()));
    std::printf("  %-13s %6s %-6s %8s %7s %8s %8s %8s  %-22s %s\n", "app", "uid", "cache",
                "granted", "denied", "no-svc", "by-cache", "by-svc", "effective priorities",
                "service saw start/end");
    AppStats total;
    uint64_t totalStarts = 0;
    uint64_t totalEnds = 0;
    for (size_t i = 0; i < run.apps.size(); ++i) {
        const App& app = run.apps[i];
        const AppStats& s = run.stats[i];
        UidActivity seen = run.service->Activity(ServiceUid(app));
        // The proxy's sessions are decided under its real UID but released as -1, so its ends have
        // to be collected from both.
        if (app.uid == -1)
            seen.inferenceEnds += run.service->Activity(-1).inferenceEnds;  // released as -1
        std::printf("  %-13s %6d %-6s %8" PRIu64 " %7" PRIu64 " %8" PRIu64 " %8" PRIu64 " %8" PRIu64
                    "  %-22s %" PRIu64 "/%" PRIu64 "\n",
                    app.name, app.uid, app.cached ? "yes" : "no", s.granted, s.denied,
                    s.unavailable, s.fromCache, s.fromService, JoinPriorities(s).c_str(),
                    seen.inferenceStarts, seen.inferenceEnds);
        total.granted += s.granted;
        total.denied += s.denied;
        total.unavailable += s.unavailable;
        total.fromCache += s.fromCache;
        total.fromService += s.fromService;
        totalStarts += seen.inferenceStarts;
        totalEnds += seen.inferenceEnds;
    }
    std::printf("  %-13s %6s %-6s %8" PRIu64 " %7" PRIu64 " %8" PRIu64 " %8" PRIu64 " %8" PRIu64
                "  %-22s %" PRIu64 "/%" PRIu64 "\n",
                "total", "", "", total.granted, total.denied, total.unavailable, total.fromCache,
                total.fromService, "", totalStarts, totalEnds);
    std::printf(
            "  (starts reach the service only for sessions the cache granted; ends for every "
            "release the service was up for)\n");

    // The samples are merged before any quantile is taken, since quantiles of separate workers
    // cannot be averaged into one for all.
    LatencyHistogram cacheLatency;
    LatencyHistogram serviceLatency;
    for (const WorkerResult& r : results) {
        cacheLatency.Merge(r.cacheLatency);
        serviceLatency.Merge(r.serviceLatency);
    }
    std::printf(
            "\nAcquire latency (microseconds)   count      p50      p90      p99    p99.9      "
            "max\n");
    PrintLatencyRow("answered by the cache", cacheLatency);
    PrintLatencyRow("answered by the service", serviceLatency);

    std::vector<double> reconnects;
    {
        std::lock_guard<std::mutex> lock(run.reconnectMutex);
        reconnects = run.reconnectMs;
    }
    std::printf(
            "\nService: %zu instance%s, %d restart%s; the library reconnected %zu time%s on its "
            "own",
            run.service->Instances(), run.service->Instances() == 1 ? "" : "s", options.restarts,
            options.restarts == 1 ? "" : "s", reconnects.size(), reconnects.size() == 1 ? "" : "s");
    // May hold fewer entries than there were restarts: if no decision reaches an instance before
    // the next one is up, the newer time replaces the pending one.
    if (!reconnects.empty()) {
        std::string ms;
        for (double m : reconnects) {
            char text[32];
            std::snprintf(text, sizeof text, "%s%.2f", ms.empty() ? "" : ", ", m);
            ms += text;
        }
        std::printf(" (first decision by the new instance %s ms after it was registered)",
                    ms.c_str());
    }
    std::printf("\n");

    {
        // Held while printing. Nothing in this block may cause a library log line on this thread,
        // because the logger takes the same mutex and would wait for itself.
        std::lock_guard<std::mutex> lock(Tally().mutex);
        uint64_t lines = 0;
        std::vector<std::pair<uint64_t, std::pair<int, std::string>>> byCount;
        for (const auto& [key, count] : Tally().counts) {
            lines += count;
            byCount.push_back({count, key});
        }
        // Sorting through reverse iterators puts the largest count first; equal counts are ordered
        // by higher severity. The loop below prints at most six.
        std::sort(byCount.rbegin(), byCount.rend());
        std::printf("\nLibrary log: %" PRIu64 " line%s%s\n", lines, lines == 1 ? "" : "s",
                    options.libraryLog ? "" : " (--library-log shows them)");
        for (size_t i = 0; i < byCount.size() && i < 6; ++i) {
            std::printf("  %8" PRIu64 " x %-7s \"%s\"\n", byCount[i].first,
                        SeverityName(byCount[i].second.first), byCount[i].second.second.c_str());
        }
    }

    bool traceOk = true;
    if (tracing) {
        TraceSummary summary;
        char resolved[4096];
        if (WriteTrace(options.tracePath, &summary)) {
            // Shows the absolute path when it can be resolved, and the path as given otherwise.
            const char* shown = realpath(options.tracePath.c_str(), resolved)
                                        ? resolved
                                        : options.tracePath.c_str();
            std::printf("\nTrace: %zu events on %zu threads written to %s\n", summary.events,
                        summary.threads, shown);
            std::printf("  open it in Perfetto's UI or in chrome://tracing%s\n",
                        summary.dropped > 0 ? "; the event budget ran out before the end of the run"
                                            : "");
        } else {
            std::fprintf(stderr, "cerulix_demo: cannot write %s: %s\n", options.tracePath.c_str(),
                         std::strerror(errno));
            // The run still goes on to the checks, where this turns the trace line to NOT SEEN and
            // the exit code to 1.
            traceOk = false;
        }
    }

    // ----- What the run must have shown
    const auto find = [&run](const char* name) -> size_t {
        for (size_t i = 0; i < run.apps.size(); ++i) {
            if (std::strcmp(run.apps[i].name, name) == 0) return i;
        }
        // Falls back to the first app, so the names looked up below must match MakeApps exactly.
        return 0;
    };
    const App& camera = run.apps[find("camera")];
    const AppStats& cameraStats = run.stats[find("camera")];
    const App& assistant = run.apps[find("assistant")];
    const AppStats& assistantStats = run.stats[find("assistant")];
    // From MakeApps these are 50 + 5 = 55, 50 + 20 = 70 and 50 + 12 = 62 for the camera, and 60 -
    // 3 = 57 for the assistant. The values are distinct per app, so seeing one proves which policy
    // was in force.
    const int32_t cameraBefore = camera.priority + camera.initial->priorityOffset;
    const int32_t cameraAfter = camera.priority + camera.firstChange->priorityOffset;
    const int32_t cameraLast = camera.priority + camera.secondChange->priorityOffset;
    const int32_t assistantAfter = assistant.priority + assistant.firstChange->priorityOffset;

    // A line is exercised only when the run did what it needs, and seen only from what the
    // run observed; a line not exercised neither passes nor fails the run.
    struct Check {
        const char* what;
        // Looked at before `seen`, whose value then does not matter. The text is printed in
        // brackets as the reason.
        const char* notExercisedBecause;  // null: exercised
        bool seen;
    };
    const char* const noRestarts = "--restarts 0";
    const Check checks[] = {
            {"the cache and the service both answered", nullptr,
             total.fromCache > 0 && total.fromService > 0},
            {"cached apps picked up the pushed policy change",
             cameraStats.AcquiresAfterPush(1) == 0
                     ? "the camera asked for no session after the push"
                     : nullptr,
             Contains(cameraStats, cameraBefore) && Contains(cameraStats, cameraAfter)},
            {"the service applied its policy change",
             assistantStats.AcquiresAfterPush(1) == 0
                     ? "the assistant asked for no session after the push"
                     : nullptr,
             Contains(assistantStats, assistantAfter)},
            {"the library reconnected after every restart",
             options.restarts == 0 ? noRestarts : nullptr,
             reconnects.size() == static_cast<size_t>(options.restarts)},
            {"the restarted service's push reached the cache",
             options.restarts == 0 ? noRestarts
             : cameraStats.AcquiresAfterPush(2) == 0
                     ? "the camera asked for no session after the push"
                     : nullptr,
             reRegistrationFailures == 0 && Contains(cameraStats, cameraLast)},
            {"the trace file was written", tracing ? nullptr : "--no-trace", traceOk},
    };
    int missing = 0;
    std::printf("\nExpected behaviour\n");
    for (const Check& check : checks) {
        if (check.notExercisedBecause != nullptr) {
            std::printf("  %-13s %s (%s)\n", "not exercised", check.what, check.notExercisedBecause);
            continue;
        }
        std::printf("  %-13s %s\n", check.seen ? "seen" : "NOT SEEN", check.what);
        if (!check.seen) missing++;
    }
    return missing == 0 ? 0 : 1;
}

}  // namespace
}  // namespace zvr::cerulix::demo

int main(int argc, char** argv) {
    int exitCode = 0;
    // Comes before the option parsing, because the same executable can be started as the service
    // process, and ParseOptions would reject arguments it does not know.
    if (zvr::cerulix::reference::RunServiceProcessIfAsked(argc, argv, &exitCode)) return exitCode;
    zvr::cerulix::demo::Options options;
    const int parsed = zvr::cerulix::demo::ParseOptions(argc, argv, &options);
    // --help ends with 0 and a usage error with 2, which leaves 1 to mean that the demo itself
    // failed.
    if (parsed != 0) return parsed == 1 ? 0 : 2;
    return zvr::cerulix::demo::RunDemo(options);
}
