// The cache at any size: the decisions it answers, and the heap its records take.

#include "SchedulingBench.h"

#include <hostbinder/HostBinder.h>
#include <malloc.h>

namespace zvr::cerulix::bench {

// Decisions answered by the cache: a denial sends nothing and logs nothing.

void BM_CachedDecision(benchmark::State& state) {
    StealMeter steal(state);
    const int cached = static_cast<int>(state.range(0));
    if (!SetCache(*gService, Denials(cached))) {
        state.SkipWithError("cannot fill the cache");
        return;
    }
    const int32_t uid = LastDeniedUid(cached);
    SchedulingClient& client = SchedulingClient::GetInstance();
    if (client.GetSchedulingDecision(uid, kPriority, kReason).first != 0) {
        state.SkipWithError("the cached UID is not a denial");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.GetSchedulingDecision(uid, kPriority, kReason));
    }
    state.SetItemsProcessed(state.iterations());
}

namespace {

// Heap in use by the whole process, from the allocator's own count.
double HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

}  // namespace

// Heap bytes per cached record at N records (both copies of the records and their index):
// the heap in use with the N records less with none, over N. The records are merged as a
// push merges them. Beside it, the size of one record.
void BM_MemoryPerRecord(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<SchedulingConfig> records = NewUids(count);
    bool filled = true;
    for (auto _ : state) {
        filled = SetCache(*gService, {});
        // Every transaction's buffers freed, before and after.
        AHostBinder_waitForIdle();
        const double before = HeapInUse();
        filled = filled && PushToCache(*gService, records);
        AHostBinder_waitForIdle();
        if (!filled) break;
        state.counters["bytes_per_record"] = (HeapInUse() - before) / count;
    }
    state.counters["record_bytes"] = sizeof(SchedulingConfig);
    if (!SetCache(*gService, SessionCache()) || !filled)
        state.SkipWithError("cannot fill the cache");
}

}  // namespace zvr::cerulix::bench
