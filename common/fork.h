#pragma once

#include <pthread.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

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

// Held while a thread is being made, by the module or by FFmpeg on its
// behalf. glibc may give a new thread the cached stack of an ended one and
// frees that one's thread-local blocks outside its own locks: a child forked
// meanwhile inherits them freed and frees them again once its own threads
// end, which corrupts its heap.
inline std::mutex& threadCreation() {
    return forkHeldMutex<struct ThreadCreation>();
}

// Starts a detached thread that runs `body`, under threadCreation(). If no
// thread can be made, `failed(body)` runs and `body` goes after the lock is
// let go (what the body owns, a worker's ticket, takes other locks as it
// ends, and a fork takes this one with them), and the error is thrown.
template <class Body, class Failed>
void startDetachedThread(Body body, Failed failed) {
    auto owned = std::make_unique<Body>(std::move(body));
    try {
        std::lock_guard<std::mutex> creating(threadCreation());
        std::thread([body = owned.get()] {
            std::unique_ptr<Body> run(body);
            (*run)();
        }).detach();
    } catch (const std::exception&) {
        failed(*owned);
        throw;
    }
    owned.release();  // the thread's now
}

template <class Body>
void startDetachedThread(Body body) {
    startDetachedThread(std::move(body), [](Body&) {});
}

// How many forks this process descends from, counted from the first call:
// what was made before the last fork may belong to a thread that the process
// does not have, or share state that such a thread was changing.
std::uint64_t forkGeneration();

}  // namespace brenlo
