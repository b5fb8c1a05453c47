#include "TraceRecorder.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace zvr::cerulix::demo {
namespace {

constexpr uint64_t kHalTraceTag = 1u << 11;  // the category the library traces under

struct Event {
    int64_t timestampNs;
    const char* name;  // the section's name, at its begin and at its end
    bool begin;
};

struct ThreadTrace {
    int tid = 0;
    std::string name;
    std::vector<Event> events;
    std::vector<const char*> open;  // recorded sections open, innermost last
    int droppedDepth = 0;           // sections opened after the budget ran out, still open
};

std::atomic<bool> gEnabled{false};
std::atomic<size_t> gBudget{0};
std::atomic<size_t> gRecorded{0};
std::atomic<size_t> gDropped{0};
std::chrono::steady_clock::time_point gStart;

// Buffers outlive their threads: they are written after the threads have been joined.
std::mutex gThreadsMutex;
std::vector<std::unique_ptr<ThreadTrace>> gThreads;

thread_local ThreadTrace* tTrace = nullptr;
thread_local int tTracingOn = -1;  // -1: follow gEnabled

ThreadTrace& CurrentThread() {
    if (tTrace == nullptr) {
        auto trace = std::make_unique<ThreadTrace>();
        trace->tid = static_cast<int>(syscall(SYS_gettid));
        trace->events.reserve(1024);
        tTrace = trace.get();
        std::lock_guard<std::mutex> lock(gThreadsMutex);
        gThreads.push_back(std::move(trace));
    }
    return *tTrace;
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                gStart)
            .count();
}

bool ThreadTracingOn() {
    return tTracingOn < 0 ? gEnabled.load(std::memory_order_relaxed) : tTracingOn != 0;
}

// Once the budget is spent, a thread stops recording at its next outermost section, so
// that every recorded begin keeps its end.
void Begin(const char* name) {
    ThreadTrace& trace = CurrentThread();
    if (trace.droppedDepth > 0 ||
        (trace.open.empty() && gRecorded.load(std::memory_order_relaxed) >= gBudget.load())) {
        trace.droppedDepth++;
        gDropped.fetch_add(2, std::memory_order_relaxed);
        return;
    }
    trace.events.push_back(Event{NowNs(), name, true});
    trace.open.push_back(name);
    gRecorded.fetch_add(2, std::memory_order_relaxed);  // its end is counted with it
}

void End() {
    ThreadTrace& trace = CurrentThread();
    if (trace.droppedDepth > 0) {
        trace.droppedDepth--;
        return;
    }
    if (trace.open.empty()) return;  // an end whose begin was not seen: a viewer would choke
    trace.events.push_back(Event{NowNs(), trace.open.back(), false});
    trace.open.pop_back();
}

void WriteJsonString(std::FILE* file, const char* text) {
    std::fputc('"', file);
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            std::fputc('\\', file);
            std::fputc(c, file);
        } else if (c < 0x20) {
            std::fprintf(file, "\\u%04x", c);
        } else {
            std::fputc(c, file);
        }
    }
    std::fputc('"', file);
}

}  // namespace

void StartTrace(bool enabled, size_t maxEvents) {
    gStart = std::chrono::steady_clock::now();
    gBudget.store(maxEvents);
    gEnabled.store(enabled);
}

void SetThreadTracing(bool on) {
    tTracingOn = on && gEnabled.load(std::memory_order_relaxed) ? 1 : 0;
}

void SetThreadName(const std::string& name) {
    CurrentThread().name = name;
}

bool WriteTrace(const std::string& path, TraceSummary* summary) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    const int pid = static_cast<int>(getpid());
    *summary = TraceSummary{};

    std::lock_guard<std::mutex> lock(gThreadsMutex);
    std::fprintf(file, "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n");
    std::fprintf(file,
                 "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":%d,\"tid\":%d,"
                 "\"args\":{\"name\":\"cerulix_demo (proxy process)\"}}",
                 pid, pid);
    for (const std::unique_ptr<ThreadTrace>& trace : gThreads) {
        if (trace->events.empty()) continue;
        summary->threads++;
        if (!trace->name.empty()) {
            std::fprintf(file,
                         ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%d,\"tid\":%d,\"args\":"
                         "{\"name\":",
                         pid, trace->tid);
            WriteJsonString(file, trace->name.c_str());
            std::fprintf(file, "}}");
        }
        for (const Event& event : trace->events) {
            const double us = static_cast<double>(event.timestampNs) / 1000.0;
            std::fprintf(file, ",\n{\"name\":");
            WriteJsonString(file, event.name);
            std::fprintf(file, ",\"ph\":\"%c\",\"ts\":%.3f,\"pid\":%d,\"tid\":%d}",
                         event.begin ? 'B' : 'E', us, pid, trace->tid);
            summary->events++;
        }
    }
    std::fprintf(file, "\n]}\n");
    summary->dropped = gDropped.load();
    bool ok = std::ferror(file) == 0;
    if (std::fclose(file) != 0) ok = false;
    return ok;
}

DemoSection::DemoSection(const char* name) : open_(ThreadTracingOn()) {
    if (open_) Begin(name);
}

DemoSection::~DemoSection() {
    if (open_) End();
}

}  // namespace zvr::cerulix::demo

// The platform trace calls the library makes. They are defined in the executable, which
// exports them, so they take the place of the platform library's for the shared library.
extern "C" {

void atrace_update_tags() {}

uint64_t atrace_get_enabled_tags() {
    return zvr::cerulix::demo::ThreadTracingOn() ? zvr::cerulix::demo::kHalTraceTag : 0;
}

void atrace_begin_body(const char* name) {
    zvr::cerulix::demo::Begin(name);
}

void atrace_end_body() {
    zvr::cerulix::demo::End();
}

}  // extern "C"
