// Model check of the cache's publication: one writer makes two pushes through the real
// LocalCacheWriter and CacheRecords while one reader looks up two UIDs under the read
// side, as a decision does. The reader must see each record whole, as one push wrote
// it, and never an older push after a newer one; the checker also reports any race on
// the records or on the pointer to the copy that decisions read.

#include "ModelSupport.h"

#include <pthread.h>

#include <cassert>
#include <cstdint>
#include <vector>

#include "CacheRecords.cpp"
#include "LocalCacheWriter.cpp"

using zvr::cerulix::scheduling::ClientContext;
using zvr::cerulix::scheduling::LocalCacheWriter;
using zvr::cerulix::scheduling::ReaderLock;
using zvr::cerulix::scheduling::SchedulingConfig;

namespace {

constexpr int32_t kUids[] = {10001, 10002};
constexpr int kPushes = 2;

ClientContext* context;

// Push `version`'s record for `uid`: every field tells the version.
SchedulingConfig Record(int32_t uid, int32_t version) {
    SchedulingConfig config;
    config.uid = uid;
    config.priorityOffset = version;
    config.isAllowedSelf = version % 2 == 1;
    config.isAllowedProxied = version % 2 == 0;
    return config;
}

void* Pusher(void*) {
    for (int32_t version = 1; version <= kPushes; ++version) {
        const std::vector<SchedulingConfig> configs{Record(kUids[0], version),
                                                    Record(kUids[1], version)};
        LocalCacheWriter writer(*context);
        writer.Publish(LocalCacheWriter::From::kCurrent, {configs},
                       LocalCacheWriter::State::kEnabled);
    }
    return nullptr;
}

// The version of the record for `uid` that a decision would read, or 0 for none.
int32_t VersionSeen(int32_t uid) NO_THREAD_SAFETY_ANALYSIS {
    ReaderLock lock(context->cacheMutex);
    if (!context->cacheEnabled) return 0;
    const SchedulingConfig* config = context->localCache->Find(uid);
    if (config == nullptr) return 0;
    const int32_t version = config->priorityOffset;
    assert(version >= 1 && version <= kPushes);
    const SchedulingConfig expected = Record(uid, version);
    assert(config->uid == expected.uid && config->isAllowedSelf == expected.isAllowedSelf &&
           config->isAllowedProxied == expected.isAllowedProxied);
    return version;
}

void* Decider(void*) {
    int32_t newest = 0;
    for (int32_t uid : kUids) {
        const int32_t version = VersionSeen(uid);
        assert(version >= newest);
        newest = version;
    }
    return nullptr;
}

}  // namespace

int main() {
    context = new ClientContext;
    pthread_t threads[2];
    pthread_create(&threads[0], nullptr, Pusher, nullptr);
    pthread_create(&threads[1], nullptr, Decider, nullptr);
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    return 0;
}
