#include "common/worker.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>

#include "common/fork.h"

namespace brenlo {

// The owner's side of a WorkerSlot, shared with the tickets of its workers.
struct WorkerState {
    // Set at construction; cleared, under the lock, when the owner goes.
    std::atomic<bool>* running = nullptr;
    std::function<void()> on_stop;
    std::function<void()> forget;
    std::shared_ptr<WorkerGroup> group;

    // Guarded by the book-keeping lock.
    bool active = false;    // a worker holds a ticket
    bool launched = false;  // its owner has set `running` for it
    bool stop_requested = false;
    // Counts the workers granted: a ticket knows its own, and a caller waiting
    // for one to end sees when another caller has started the next.
    std::uint64_t grants = 0;
    std::thread::id thread;
    std::function<void()> after_end;
};

namespace {

// How long start() waits for a worker that winds down.
constexpr std::chrono::seconds kWindDownLimit{10};

// The book-keeping of every worker of the process.
struct Book {
    std::mutex mutex;
    std::condition_variable changed;  // a worker ended or began, a host call left
    std::vector<std::weak_ptr<WorkerGroup>> groups;
    bool closed = false;  // set for good by closeAllWorkers()
    std::shared_ptr<WorkerGroup> own;  // for objects made where no host says otherwise
};

Book& book() {
    static auto* instance = new Book;  // never destroyed: workers may end after static destruction began
    return *instance;
}

using Lock = std::unique_lock<std::mutex>;

std::atomic<std::shared_ptr<WorkerGroup> (*)()> host_group{nullptr};

void installForkHandlers();

std::shared_ptr<WorkerGroup> currentGroup() {
    if (auto locate = host_group.load()) {
        if (auto group = locate()) return group;
    }
    {
        Lock lock(book().mutex);
        if (book().own) return book().own;
    }
    auto made = WorkerGroup::create();
    Lock lock(book().mutex);
    if (!book().own) book().own = made;
    return book().own;
}

// Drops the entries of owners that are gone, now and then.
template <class T>
void prune(std::vector<std::weak_ptr<T>>& entries) {
    if (entries.size() < 16 || (entries.size() & (entries.size() - 1)) != 0) return;
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const auto& entry) { return entry.expired(); }),
                  entries.end());
}

// Tells the state's worker to wind up; under the lock.
void askToStop(WorkerState& state) {
    if (!state.running) return;  // the owner has gone
    *state.running = false;
    if (!state.active) return;
    state.stop_requested = true;
    if (state.on_stop) state.on_stop();
}

}  // namespace

// --- WorkerGroup ---

std::shared_ptr<WorkerGroup> WorkerGroup::create() {
    installForkHandlers();
    std::shared_ptr<WorkerGroup> group(new WorkerGroup);
    Lock lock(book().mutex);
    prune(book().groups);
    group->closing_ = book().closed;
    book().groups.push_back(group);
    return group;
}

bool WorkerGroup::enterHost() {
    Lock lock(book().mutex);
    if (sealed_) return false;
    ++host_calls_;
    return true;
}

void WorkerGroup::leaveHost() {
    Lock lock(book().mutex);
    --host_calls_;
    // Only close() waits for host calls.
    if (closing_) book().changed.notify_all();
}

bool WorkerGroup::closing() const {
    Lock lock(book().mutex);
    return closing_;
}

bool WorkerGroup::closedOnThisThread() const {
    Lock lock(book().mutex);
    return closing_ && closer_ == std::this_thread::get_id();
}

void WorkerGroup::close(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Lock lock(book().mutex);
    closing_ = true;
    closer_ = std::this_thread::get_id();
    for (auto& entry : slots_) {
        if (auto state = entry.lock()) askToStop(*state);
    }
    // Workers outside the host get `limit`; a call into the host is waited
    // for until it returns, however long that takes, since it cannot be cut
    // short. Every change wakes the wait; the slices only watch the deadline.
    auto done = [&] {
        return workers_ == 0 || (std::chrono::steady_clock::now() >= deadline && host_calls_ == 0);
    };
    while (!done()) book().changed.wait_for(lock, std::chrono::milliseconds(100));
    sealed_ = true;
    // A call may have begun just before the seal: let it return.
    while (host_calls_ > 0) book().changed.wait_for(lock, std::chrono::milliseconds(100));
}

void setWorkerHost(const WorkerHost& host) {
    host_group = host.currentGroup;
}

void closeAllWorkers(std::chrono::milliseconds limit) {
    std::vector<std::shared_ptr<WorkerGroup>> open;
    {
        Lock lock(book().mutex);
        book().closed = true;
        for (auto& entry : book().groups) {
            if (auto group = entry.lock()) open.push_back(group);
        }
    }
    for (auto& group : open) group->close(limit);
}

// --- WorkerTicket ---

WorkerTicket::WorkerTicket(std::shared_ptr<WorkerGroup> group, std::shared_ptr<WorkerState> slot,
                           std::uint64_t grant)
    : group_(std::move(group)), slot_(std::move(slot)), grant_(grant), forks_(forkGeneration()) {}

WorkerTicket::~WorkerTicket() {
    release();
}

bool WorkerTicket::launch() {
    Lock lock(book().mutex);
    auto& state = *slot_;
    if (forks_ != forkGeneration() || state.grants != grant_) return false;
    state.launched = true;
    if (state.stop_requested) return false;
    *state.running = true;
    return true;
}

void WorkerTicket::enterThread() {
    if (!slot_) return;
    Lock lock(book().mutex);
    if (forks_ == forkGeneration() && slot_->grants == grant_) slot_->thread = std::this_thread::get_id();
}

void WorkerTicket::release() {
    if (!group_) return;
    auto group = std::move(group_);
    auto slot = std::move(slot_);
    std::function<void()> after_end;
    {
        Lock lock(book().mutex);
        // Granted before a fork: the child never counted this worker.
        if (forks_ != forkGeneration()) return;
        if (slot && slot->grants == grant_) {
            slot->active = false;
            slot->launched = false;
            slot->stop_requested = false;
            slot->thread = std::thread::id();
            std::swap(after_end, slot->after_end);
        }
        // The thread counts as running until the deferred release is done too.
        if (!after_end) --group->workers_;
        book().changed.notify_all();
    }
    if (!after_end) return;
    after_end();
    Lock lock(book().mutex);
    if (forks_ == forkGeneration()) --group->workers_;
    book().changed.notify_all();
}

WorkerTicket WorkerTicket::sibling() const {
    Lock lock(book().mutex);
    ++group_->workers_;
    return WorkerTicket(group_, nullptr, 0);
}

std::optional<WorkerTicket> WorkerTicket::detached() {
    auto group = currentGroup();
    Lock lock(book().mutex);
    if (group->closing_) return std::nullopt;
    ++group->workers_;
    return WorkerTicket(std::move(group), nullptr, 0);
}

// --- WorkerSlot ---

WorkerSlot::WorkerSlot(std::atomic<bool>& running, std::function<void()> onStop, std::function<void()> forget)
    : state_(std::make_shared<WorkerState>()) {
    state_->running = &running;
    state_->on_stop = std::move(onStop);
    state_->forget = std::move(forget);
    state_->group = currentGroup();
    Lock lock(book().mutex);
    prune(state_->group->slots_);
    state_->group->slots_.push_back(state_);
}

WorkerSlot::~WorkerSlot() {
    Lock lock(book().mutex);
    state_->running = nullptr;
    state_->on_stop = nullptr;
    state_->forget = nullptr;
}

std::optional<WorkerTicket> WorkerSlot::begin() {
    auto& state = *state_;
    auto& group = *state.group;
    Lock lock(book().mutex);
    if (state.active) {
        // Another caller's worker, not launched yet, is new whatever `running`
        // says so far; a running one is left alone unless it winds down.
        if (!state.launched) return std::nullopt;
        if (!state.stop_requested && *state.running) return std::nullopt;
        if (state.thread == std::this_thread::get_id()) {
            throw std::runtime_error("start() inside the worker that winds down: it cannot wait for itself");
        }
        std::uint64_t seen = state.grants;
        // Bounded: a worker asked to stop ends within one blocking call.
        bool ended = book().changed.wait_for(lock, kWindDownLimit,
                                             [&] { return !state.active || state.grants != seen; });
        if (!ended) throw std::runtime_error("start(): the previous worker did not end within 10 s");
        // Another caller started a worker meanwhile: leave it alone.
        if (state.active) return std::nullopt;
    }
    if (group.closing_) return std::nullopt;
    state.active = true;
    state.launched = false;
    state.stop_requested = false;
    state.thread = std::thread::id();
    ++state.grants;
    ++group.workers_;
    return WorkerTicket(state.group, state_, state.grants);
}

bool WorkerSlot::active() const {
    Lock lock(book().mutex);
    return state_->active;
}

bool WorkerSlot::onWorkerThread() const {
    Lock lock(book().mutex);
    return state_->active && state_->thread == std::this_thread::get_id();
}

bool WorkerSlot::groupClosing() const {
    return state_->group->closing();
}

void WorkerSlot::requestStop() {
    Lock lock(book().mutex);
    askToStop(*state_);
}

bool WorkerSlot::stopAndWait(std::chrono::milliseconds limit) {
    auto& state = *state_;
    Lock lock(book().mutex);
    askToStop(state);
    if (!state.active) return true;
    std::uint64_t asked = state.grants;
    return book().changed.wait_for(lock, limit, [&] { return !state.active || state.grants != asked; });
}

void WorkerSlot::stopAndWaitForEnd() {
    while (!stopAndWait(std::chrono::seconds(1))) {
    }
}

void WorkerSlot::afterEnd(std::function<void()> action) {
    {
        Lock lock(book().mutex);
        if (state_->active) {
            state_->after_end = std::move(action);
            return;
        }
    }
    action();
}

// --- fork ---

// A forked child has none of the parent's threads. The book-keeping lock is
// taken before the fork, so that no change is copied half-made; the child gets
// a fresh lock and condition variable (the old one may count waiters that do
// not exist there), and forgets every worker: its owner reads `running` false
// and can start anew, and the child's exit waits for nothing of the parent's.
struct ForkGuard {
    static void prepare() { book().mutex.lock(); }

    static void parent() { book().mutex.unlock(); }

    static void child() {
        auto& all = book();
        new (&all.mutex) std::mutex;
        new (&all.changed) std::condition_variable;
        for (auto& entry : all.groups) {
            auto group = entry.lock();
            if (!group) continue;
            group->workers_ = 0;
            group->host_calls_ = 0;
            for (auto& slot : group->slots_) {
                auto state = slot.lock();
                if (!state) continue;
                state->active = false;
                state->launched = false;
                state->stop_requested = false;
                state->thread = std::thread::id();
                // An owner whose release waited for its worker stays unreleased:
                // nobody in the child could release it safely.
                state->after_end = nullptr;
                if (!state->running) continue;  // the owner has gone
                *state->running = false;
                if (state->forget) state->forget();
            }
        }
    }
};

namespace {

void installForkHandlers() {
    forkGeneration();  // counts from now on: tickets granted before a fork are void in the child
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(&ForkGuard::prepare, &ForkGuard::parent, &ForkGuard::child); });
}

}  // namespace

}  // namespace brenlo
