#include "ThreadPool.h"

namespace hostbinder {
namespace {

thread_local bool tIsBinderThread = false;

}  // namespace

void MarkBinderThread() {
    tIsBinderThread = true;
}

bool IsBinderThread() {
    return tIsBinderThread;
}

ThreadPool& Pool() {
    static ThreadPool* pool = new ThreadPool();
    return *pool;
}

}  // namespace hostbinder
