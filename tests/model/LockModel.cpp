// Model check of ScalableSharedMutex: two readers and a writer, each taking its side
// once. A reader's section and the writer's must not overlap (the counts below, and
// the plain word that the writer writes and readers read, which the checker reports as
// a race unless the lock orders the two), and every thread must finish: a thread left
// waiting forever is reported (--check-liveness, through the models of <mutex> and
// <condition_variable>).

#include "ModelSupport.h"

#include <pthread.h>

#include <atomic>
#include <cassert>

#include "ScalableSharedMutex.h"

using zvr::cerulix::scheduling::ScalableSharedMutex;

namespace {

ScalableSharedMutex* lock;
int word;
std::atomic<int> readersInside;
std::atomic<int> writersInside;

void* Reader(void*) {
    std::atomic<uint32_t>& readers = lock->LockShared();
    readersInside.fetch_add(1, std::memory_order_relaxed);
    assert(writersInside.load(std::memory_order_relaxed) == 0);
    assert(word == 0 || word == 1);
    readersInside.fetch_sub(1, std::memory_order_relaxed);
    lock->UnlockShared(readers);
    return nullptr;
}

void* Writer(void*) {
    lock->lock_upgrade();
    lock->unlock_upgrade_and_lock();
    writersInside.fetch_add(1, std::memory_order_relaxed);
    assert(readersInside.load(std::memory_order_relaxed) == 0);
    word = 1;
    writersInside.fetch_sub(1, std::memory_order_relaxed);
    lock->unlock_and_lock_upgrade();
    lock->unlock_upgrade();
    return nullptr;
}

}  // namespace

int main() {
    lock = new ScalableSharedMutex;
    pthread_t threads[3];
    pthread_create(&threads[0], nullptr, Reader, nullptr);
    pthread_create(&threads[1], nullptr, Reader, nullptr);
    pthread_create(&threads[2], nullptr, Writer, nullptr);
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    return 0;
}
