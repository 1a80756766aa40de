#pragma once

#include <pthread.h>

#include <mutex>

namespace brenlo {

// A process-wide mutex, one for each `Tag`, held briefly and never while
// anything of ours is awaited. fork() waits for it: it is taken before the
// fork and free again after it in both processes, so a forked child never
// inherits it taken by a thread that the child does not have, nor finds
// what it guards half-changed.
template <class Tag>
std::mutex& forkHeldMutex() {
    static auto* mutex = new std::mutex;  // never destroyed: threads may take it late
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork([] { mutex->lock(); }, [] { mutex->unlock(); }, [] { mutex->unlock(); });
    });
    return *mutex;
}

}  // namespace brenlo
