#include "common/worker.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brenlo {

struct WorkerState {
    std::mutex mutex;
    std::condition_variable ended;
    bool active = false;
    bool stop_requested = false;
    // Counts the workers granted, so that a caller waiting for one to end
    // sees when another caller has started the next.
    std::uint64_t grants = 0;
    std::thread::id thread;
    std::function<void()> request_stop;
    std::function<void()> forget;
    std::function<void()> after_end;
    std::shared_ptr<WorkerGroup> group;
};

namespace {

// How long start() waits for a worker that winds down.
constexpr std::chrono::seconds kWindDownLimit{10};

// Every group of the process, for fork and closeAllWorkers().
struct Groups {
    std::mutex mutex;
    std::vector<std::weak_ptr<WorkerGroup>> all;
    bool closed = false;  // set for good by closeAllWorkers()
    std::shared_ptr<WorkerGroup> own;  // for objects made where no host says otherwise
};

Groups& groups() {
    static auto* instance = new Groups;  // never destroyed: workers may end after static destruction began
    return *instance;
}

std::atomic<std::shared_ptr<WorkerGroup> (*)()> host_group{nullptr};

void installForkHandlers();

std::shared_ptr<WorkerGroup> currentGroup() {
    if (auto locate = host_group.load()) {
        if (auto group = locate()) return group;
    }
    {
        std::lock_guard<std::mutex> lock(groups().mutex);
        if (groups().own) return groups().own;
    }
    auto made = WorkerGroup::create();
    std::lock_guard<std::mutex> lock(groups().mutex);
    if (!groups().own) groups().own = made;
    return groups().own;
}

}  // namespace

// --- WorkerGroup ---

std::shared_ptr<WorkerGroup> WorkerGroup::create() {
    installForkHandlers();
    std::shared_ptr<WorkerGroup> group(new WorkerGroup);
    std::lock_guard<std::mutex> lock(groups().mutex);
    auto& all = groups().all;
    all.erase(std::remove_if(all.begin(), all.end(), [](const auto& entry) { return entry.expired(); }), all.end());
    group->closing_ = groups().closed;
    all.push_back(group);
    return group;
}

bool WorkerGroup::enterHost() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sealed_) return false;
    ++host_calls_;
    return true;
}

void WorkerGroup::leaveHost() {
    std::lock_guard<std::mutex> lock(mutex_);
    --host_calls_;
    changed_.notify_all();
}

bool WorkerGroup::closing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closing_;
}

bool WorkerGroup::admit(const std::shared_ptr<WorkerState>& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return false;
    active_.insert(state);
    changed_.notify_all();
    return true;
}

void WorkerGroup::enroll(const std::shared_ptr<WorkerState>& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    active_.insert(state);
    changed_.notify_all();
}

void WorkerGroup::withdraw(const std::shared_ptr<WorkerState>& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    active_.erase(state);
    changed_.notify_all();
}

void WorkerGroup::close(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex_);
    closing_ = true;
    std::vector<std::shared_ptr<WorkerState>> running(active_.begin(), active_.end());
    lock.unlock();
    for (auto& state : running) {
        // Under the state's lock the owner cannot finish its destruction.
        std::lock_guard<std::mutex> state_lock(state->mutex);
        if (!state->active) continue;
        state->stop_requested = true;
        if (state->request_stop) state->request_stop();
    }
    lock.lock();
    // Workers outside the host get `limit`; a call into the host is waited
    // for until it returns, however long that takes, since it cannot be cut
    // short. Every change wakes the wait; the slices only watch the deadline.
    auto done = [&] {
        return active_.empty() || (std::chrono::steady_clock::now() >= deadline && host_calls_ == 0);
    };
    while (!done()) changed_.wait_for(lock, std::chrono::milliseconds(100));
    sealed_ = true;
    // A call may have begun just before the seal: let it return.
    while (host_calls_ > 0) changed_.wait_for(lock, std::chrono::milliseconds(100));
}

void setWorkerHost(const WorkerHost& host) {
    host_group = host.currentGroup;
}

void closeAllWorkers(std::chrono::milliseconds limit) {
    std::vector<std::shared_ptr<WorkerGroup>> open;
    {
        std::lock_guard<std::mutex> lock(groups().mutex);
        groups().closed = true;
        for (auto& entry : groups().all) {
            if (auto group = entry.lock()) open.push_back(group);
        }
    }
    for (auto& group : open) group->close(limit);
}

// --- WorkerTicket ---

WorkerTicket::~WorkerTicket() {
    release();
}

void WorkerTicket::release() {
    if (!state_) return;
    auto ended_state = std::move(state_);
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
    ended_state->group->withdraw(ended_state);
}

void WorkerTicket::enterThread() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->thread = std::this_thread::get_id();
}

WorkerTicket WorkerTicket::sibling() const {
    auto next = std::make_shared<WorkerState>();
    next->active = true;
    next->group = state_->group;
    next->group->enroll(next);
    return WorkerTicket(std::move(next));
}

std::optional<WorkerTicket> WorkerTicket::detached() {
    auto next = std::make_shared<WorkerState>();
    next->active = true;
    next->group = currentGroup();
    if (!next->group->admit(next)) return std::nullopt;
    return WorkerTicket(std::move(next));
}

// --- WorkerSlot ---

WorkerSlot::WorkerSlot(std::function<void()> requestStop, std::function<void()> forget)
    : state_(std::make_shared<WorkerState>()) {
    state_->request_stop = std::move(requestStop);
    state_->forget = std::move(forget);
    state_->group = currentGroup();
}

std::optional<WorkerTicket> WorkerSlot::begin(bool windingDown) {
    if (groupClosing()) return std::nullopt;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (state_->active) {
            // A worker granted to another caller whose thread has not begun
            // yet is new, not winding down, whatever `running` says so far;
            // unless it was asked to stop already.
            bool fresh = state_->thread == std::thread::id();
            if (!state_->stop_requested && (fresh || !windingDown)) return std::nullopt;
            if (state_->thread == std::this_thread::get_id()) {
                throw std::runtime_error("start() inside the worker that winds down: it cannot wait for itself");
            }
            std::uint64_t seen = state_->grants;
            // Bounded: a worker asked to stop ends within one blocking call.
            bool ended = state_->ended.wait_for(lock, kWindDownLimit,
                                                [&] { return !state_->active || state_->grants != seen; });
            if (!ended) throw std::runtime_error("start(): the previous worker did not end within 10 s");
            // Another caller started a worker meanwhile: leave it alone.
            if (state_->active) return std::nullopt;
        }
        state_->active = true;
        state_->stop_requested = false;
        state_->thread = std::thread::id();
        ++state_->grants;
        state_->ended.notify_all();
    }
    if (!state_->group->admit(state_)) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->active = false;
        state_->ended.notify_all();
        return std::nullopt;
    }
    return WorkerTicket(state_);
}

bool WorkerSlot::active() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->active;
}

bool WorkerSlot::onWorkerThread() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->active && state_->thread == std::this_thread::get_id();
}

bool WorkerSlot::groupClosing() const {
    return state_->group->closing();
}

bool WorkerSlot::waitEnded(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->ended.wait_for(lock, limit, [this] { return !state_->active; });
}

void WorkerSlot::requestStop() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->active) return;
    state_->stop_requested = true;
    if (state_->request_stop) state_->request_stop();
}

bool WorkerSlot::stopAndWait(std::chrono::milliseconds limit) {
    requestStop();
    return waitEnded(limit);
}

void WorkerSlot::stopAndWaitForEnd() {
    while (!stopAndWait(std::chrono::seconds(1))) {
    }
}

void WorkerSlot::afterEnd(std::function<void()> action) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->active) {
            state_->after_end = std::move(action);
            return;
        }
    }
    action();
}

// --- fork ---

// A forked child has none of the parent's threads. Every lock of the worker
// book-keeping is taken before the fork, so that none is copied half-held,
// and in the child every worker is forgotten: its owner looks stopped and
// can start anew, and the child's exit waits for nothing of the parent's.
struct ForkGuard {
    static ForkGuard& held() {
        static auto* instance = new ForkGuard;
        return *instance;
    }

    std::vector<std::shared_ptr<WorkerGroup>> groups_held;
    std::vector<std::shared_ptr<WorkerState>> states_held;

    static void prepare() {
        auto& guard = held();
        groups().mutex.lock();
        for (auto& entry : groups().all) {
            auto group = entry.lock();
            if (!group) continue;
            group->mutex_.lock();
            for (auto& state : group->active_) {
                state->mutex.lock();
                guard.states_held.push_back(state);
            }
            guard.groups_held.push_back(std::move(group));
        }
    }

    static void unlockAll() {
        auto& guard = held();
        for (auto& state : guard.states_held) state->mutex.unlock();
        for (auto& group : guard.groups_held) group->mutex_.unlock();
        groups().mutex.unlock();
        guard.states_held.clear();
        guard.groups_held.clear();
    }

    static void parent() { unlockAll(); }

    static void child() {
        auto& guard = held();
        for (auto& state : guard.states_held) {
            state->active = false;
            state->stop_requested = false;
            state->thread = std::thread::id();
            // An owner whose release waited for its worker stays unreleased:
            // nobody in the child could release it safely.
            state->after_end = nullptr;
            if (state->forget) state->forget();
        }
        for (auto& group : guard.groups_held) {
            group->active_.clear();
            group->host_calls_ = 0;
        }
        unlockAll();
    }
};

namespace {

void installForkHandlers() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(&ForkGuard::prepare, &ForkGuard::parent, &ForkGuard::child); });
}

}  // namespace

}  // namespace brenlo
