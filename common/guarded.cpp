#include "common/guarded.h"

#include <pthread.h>

namespace brenlo {
namespace {

std::mutex& lockItself() {
    static auto* lock = new std::mutex;  // never destroyed: workers may end after static destruction began
    return *lock;
}

void lockForFork() {
    lockItself().lock();
}

void unlockAfterFork() {
    lockItself().unlock();
}

}  // namespace

std::mutex& valueLock() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(&lockForFork, &unlockAfterFork, &unlockAfterFork); });
    return lockItself();
}

}  // namespace brenlo
