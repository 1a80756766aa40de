#include "worker.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace brenlo {

struct WorkerState {
    std::mutex mutex;
    std::condition_variable ended;
    bool active = false;
    std::thread::id thread;
    std::function<void()> request_stop;
    std::function<void()> after_end;
};

namespace {

// Every active worker of the process, for stopAllWorkers().
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t generation = 0;  // counts the changes of `active`
    bool closing = false;     // set for good by stopAllWorkers()
    std::unordered_set<std::shared_ptr<WorkerState>> active;
};

Registry& registry() {
    static auto* instance = new Registry;  // never destroyed: workers may end after static destruction began
    return *instance;
}

void enroll(const std::shared_ptr<WorkerState>& state) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().active.insert(state);
    ++registry().generation;
    registry().changed.notify_all();
}

void withdraw(const std::shared_ptr<WorkerState>& state) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().active.erase(state);
    ++registry().generation;
    registry().changed.notify_all();
}

}  // namespace

WorkerTicket::~WorkerTicket() {
    release();
}

void WorkerTicket::release() {
    if (!state) return;
    auto ended_state = std::move(state);
    std::function<void()> after_end;
    {
        std::lock_guard<std::mutex> lock(ended_state->mutex);
        ended_state->active = false;
        ended_state->thread = std::thread::id();
        std::swap(after_end, ended_state->after_end);
        ended_state->ended.notify_all();
    }
    // The thread counts as running until the deferred release is done too.
    if (after_end) after_end();
    withdraw(ended_state);
}

void WorkerTicket::enterThread() {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->thread = std::this_thread::get_id();
}

WorkerTicket WorkerTicket::detached() {
    auto state = std::make_shared<WorkerState>();
    state->active = true;
    enroll(state);
    return WorkerTicket(std::move(state));
}

WorkerSlot::WorkerSlot(std::function<void()> requestStop) : state(std::make_shared<WorkerState>()) {
    state->request_stop = std::move(requestStop);
}

std::optional<WorkerTicket> WorkerSlot::tryBegin() {
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        if (registry().closing) return std::nullopt;
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->active) return std::nullopt;
        state->active = true;
    }
    enroll(state);
    return WorkerTicket(state);
}

bool WorkerSlot::active() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->active;
}

bool WorkerSlot::onWorkerThread() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->active && state->thread == std::this_thread::get_id();
}

bool WorkerSlot::waitEnded(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->ended.wait_for(lock, limit, [this] { return !state->active; });
}

void WorkerSlot::requestStop() {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->active && state->request_stop) state->request_stop();
}

bool WorkerSlot::stopAndWait(std::chrono::milliseconds limit) {
    requestStop();
    return waitEnded(limit);
}

void WorkerSlot::afterEnd(std::function<void()> action) {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->active) {
            state->after_end = std::move(action);
            return;
        }
    }
    action();
}

bool stopAllWorkers(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(registry().mutex);
    registry().closing = true;
    while (!registry().active.empty()) {
        std::vector<std::shared_ptr<WorkerState>> running(registry().active.begin(), registry().active.end());
        uint64_t seen = registry().generation;
        lock.unlock();
        for (auto& state : running) {
            // Under the state's lock the owner cannot finish its destruction.
            std::lock_guard<std::mutex> state_lock(state->mutex);
            if (state->active && state->request_stop) state->request_stop();
        }
        lock.lock();
        if (!registry().changed.wait_until(lock, deadline, [&] { return registry().generation != seen; })) {
            return false;
        }
    }
    return true;
}

}  // namespace brenlo
