#include "worker.h"

#include <condition_variable>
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
    std::condition_variable withdrawn;
    std::unordered_set<std::shared_ptr<WorkerState>> active;
};

Registry& registry() {
    static auto* instance = new Registry;  // never destroyed: workers may end after static destruction began
    return *instance;
}

void enroll(const std::shared_ptr<WorkerState>& state) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().active.insert(state);
}

void withdraw(const std::shared_ptr<WorkerState>& state) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().active.erase(state);
    registry().withdrawn.notify_all();
}

}  // namespace

WorkerTicket::~WorkerTicket() {
    if (!state) return;
    std::function<void()> after_end;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->active = false;
        state->thread = std::thread::id();
        std::swap(after_end, state->after_end);
        state->ended.notify_all();
    }
    // The thread counts as running until the deferred release is done too.
    if (after_end) after_end();
    withdraw(state);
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
    std::vector<std::shared_ptr<WorkerState>> running;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        running.assign(registry().active.begin(), registry().active.end());
    }
    for (auto& state : running) {
        // Under the state's lock the owner cannot finish its destruction.
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->active && state->request_stop) state->request_stop();
    }
    std::unique_lock<std::mutex> lock(registry().mutex);
    return registry().withdrawn.wait_for(lock, limit, [&] {
        for (auto& state : running) {
            if (registry().active.count(state)) return false;
        }
        return true;
    });
}

}  // namespace brenlo
