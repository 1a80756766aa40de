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
struct WorkerRecord {
    // Set at construction; cleared, under the lock, when the owner goes.
    std::atomic<bool>* running = nullptr;
    std::function<void()> forget;
    std::shared_ptr<WorkerGroup> group;

    // Guarded by the book-keeping lock.
    WorkerState state = WorkerState::idle;
    // Grants so far: a caller waiting for a worker to end sees when another
    // caller has started the next.
    std::uint64_t generation = 0;
    // Stop requests so far: a begin() that waits sees one that came after it.
    std::uint64_t stop_requests = 0;
    std::thread::id thread;  // that worker's, once it has begun
    std::function<void()> after_end;
    std::shared_ptr<OwnerWatch> watch;  // for the next grant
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

// The watch of the worker that runs on this thread, for the owner's
// callbacks that it calls, also after it has let go of the owner. Its
// tickets hold it; it goes with the last of them.
thread_local std::weak_ptr<OwnerWatch> this_thread_watch;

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

// The transitions of a slot (see WorkerState), each under the lock.

void grantWorker(WorkerRecord& record) {
    record.state = WorkerState::granted;
    ++record.generation;
    record.thread = std::thread::id();
}

bool launchWorker(WorkerRecord& record) {
    if (record.state != WorkerState::granted) return false;
    record.state = WorkerState::running;
    *record.running = true;
    return true;
}

// The caller notifies book().changed: a begin() that waits gives up.
void askToStop(WorkerRecord& record) {
    if (record.running) *record.running = false;  // unless the owner has gone
    ++record.stop_requests;
    if (record.state == WorkerState::granted || record.state == WorkerState::running) {
        record.state = WorkerState::windingDown;
    }
}

void endWorker(WorkerRecord& record) {
    record.state = WorkerState::idle;
    record.thread = std::thread::id();
}

// A launched worker whose thread was never made.
void abandonWorker(WorkerRecord& record) {
    if (record.running && record.state == WorkerState::running) *record.running = false;
    endWorker(record);
}

// In a forked child, which has none of the parent's threads.
void forgetWorker(WorkerRecord& record) {
    endWorker(record);
    // An owner whose release waited for its worker stays unreleased: nobody
    // in the child could release it safely.
    record.after_end = nullptr;
    if (!record.running) return;  // the owner has gone
    *record.running = false;
    if (record.forget) record.forget();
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

bool WorkerGroup::closing() const {
    Lock lock(book().mutex);
    return closing_;
}

void WorkerGroup::close(Deadline deadline) {
    Lock lock(book().mutex);
    stopWorkers();
    awaitWorkers(lock, deadline);
}

void WorkerGroup::stopWorkers() {
    closing_ = true;
    for (auto& entry : slots_) {
        if (auto record = entry.lock()) askToStop(*record);
    }
    book().changed.notify_all();  // begin() calls that wait give up
}

void WorkerGroup::awaitWorkers(Lock& lock, Deadline deadline) {
    // Workers outside the host get until the deadline; a call into the host
    // is waited for until it returns, however long that takes, since it
    // cannot be cut short. Every change wakes the wait; the slices only watch
    // the deadline.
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
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::shared_ptr<WorkerGroup>> open;
    Lock lock(book().mutex);
    // Every worker of every host is asked at once: none serves on while
    // another host's call is waited for.
    book().closed = true;
    for (auto& entry : book().groups) {
        auto group = entry.lock();
        if (!group) continue;
        group->stopWorkers();
        open.push_back(std::move(group));
    }
    for (auto& group : open) group->awaitWorkers(lock, deadline);
}

// --- HostCall ---

HostCall::HostCall(WorkerGroup& group) : group_(group), forks_(forkGeneration()) {
    Lock lock(book().mutex);
    entered_ = !group_.sealed_;
    if (entered_) ++group_.host_calls_;
}

HostCall::~HostCall() {
    if (!entered_) return;
    Lock lock(book().mutex);
    if (forks_ != forkGeneration()) return;  // the child never counted it
    --group_.host_calls_;
    // Only close() waits for host calls.
    if (group_.closing_) book().changed.notify_all();
}

// --- WorkerTicket ---

WorkerTicket::WorkerTicket(std::shared_ptr<WorkerGroup> group, std::shared_ptr<WorkerRecord> record,
                           std::shared_ptr<OwnerWatch> watch, std::uint64_t forks)
    : group_(std::move(group)), record_(std::move(record)), watch_(std::move(watch)), forks_(forks) {}

WorkerTicket::~WorkerTicket() {
    release();
}

bool WorkerTicket::launch() {
    Lock lock(book().mutex);
    return forks_ == forkGeneration() && launchWorker(*record_);
}

void WorkerTicket::enterThread() {
    if (!record_) return;
    this_thread_watch = watch_;
    Lock lock(book().mutex);
    if (forks_ == forkGeneration()) record_->thread = std::this_thread::get_id();
}

void WorkerTicket::release() {
    end(true);
}

void WorkerTicket::abandon() {
    end(false);
}

void WorkerTicket::end(bool ran) {
    if (!group_) return;
    // While the ticket still counts: the host's end waits for it, and the
    // host may need its own lock to let the watch go.
    watch_.reset();
    auto group = std::move(group_);
    auto record = std::move(record_);
    std::function<void()> after_end;
    {
        Lock lock(book().mutex);
        // Granted before a fork: the child never counted this worker.
        if (forks_ != forkGeneration()) return;
        if (record) {
            if (ran) {
                endWorker(*record);
            } else {
                abandonWorker(*record);
            }
            std::swap(after_end, record->after_end);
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
    if (forks_ == forkGeneration()) ++group_->workers_;
    return WorkerTicket(group_, nullptr, watch_, forks_);
}

std::optional<WorkerTicket> WorkerTicket::detached() {
    auto group = currentGroup();
    Lock lock(book().mutex);
    if (group->closing_) return std::nullopt;
    ++group->workers_;
    return WorkerTicket(std::move(group), nullptr, nullptr, forkGeneration());
}

// --- WorkerSlot ---

WorkerSlot::WorkerSlot(std::atomic<bool>& running, std::function<void()> forget)
    : record_(std::make_shared<WorkerRecord>()) {
    record_->running = &running;
    record_->forget = std::move(forget);
    record_->group = currentGroup();
    Lock lock(book().mutex);
    prune(record_->group->slots_);
    record_->group->slots_.push_back(record_);
}

WorkerSlot::~WorkerSlot() {
    std::shared_ptr<OwnerWatch> watch;
    Lock lock(book().mutex);
    record_->running = nullptr;
    record_->forget = nullptr;
    std::swap(watch, record_->watch);
    lock.unlock();
}

std::optional<WorkerTicket> WorkerSlot::begin() {
    auto& record = *record_;
    auto& group = *record.group;
    auto deadline = std::chrono::steady_clock::now() + kWindDownLimit;
    Lock lock(book().mutex);
    // A stop request made after this call began is the later call: it
    // cancels this one as long as no worker has been granted to it.
    const std::uint64_t stops_seen = record.stop_requests;
    for (;;) {
        if (group.closing_ || record.stop_requests != stops_seen) return std::nullopt;
        switch (record.state) {
            case WorkerState::idle:
                grantWorker(record);
                ++group.workers_;
                return WorkerTicket(record.group, record_, record.watch, forkGeneration());
            case WorkerState::granted:  // another caller's, new
            case WorkerState::running:
                return std::nullopt;
            case WorkerState::windingDown:
                break;
        }
        if (record.thread == std::this_thread::get_id()) {
            throw std::runtime_error("start() inside the worker that winds down: it cannot wait for itself");
        }
        std::uint64_t seen = record.generation;
        // Bounded: a worker asked to stop ends within one blocking call.
        bool decided = book().changed.wait_until(lock, deadline, [&] {
            return record.state == WorkerState::idle || record.generation != seen ||
                   record.stop_requests != stops_seen || group.closing_;
        });
        if (!decided) throw std::runtime_error("start(): the previous worker did not end within 10 s");
    }
}

WorkerState WorkerSlot::state() const {
    Lock lock(book().mutex);
    return record_->state;
}

bool WorkerSlot::onWorkerThread() const {
    Lock lock(book().mutex);
    return record_->state != WorkerState::idle && record_->thread == std::this_thread::get_id();
}

std::shared_ptr<WorkerGroup> WorkerSlot::group() const {
    return record_->group;
}

void WorkerSlot::setOwnerWatch(std::shared_ptr<OwnerWatch> watch) {
    handle().setOwnerWatch(std::move(watch));
}

std::shared_ptr<OwnerWatch> WorkerSlot::ownerWatch() const {
    Lock lock(book().mutex);
    return record_->watch;
}

void WorkerSlot::requestStop() {
    handle().requestStop();
}

WorkerSlotHandle WorkerSlot::handle() const {
    return WorkerSlotHandle(record_);
}

// --- WorkerSlotHandle ---

void WorkerSlotHandle::requestStop() const {
    auto record = record_.lock();
    if (!record) return;
    Lock lock(book().mutex);
    if (!record->running) return;  // the owner has gone
    askToStop(*record);
    book().changed.notify_all();
}

void WorkerSlotHandle::setOwnerWatch(std::shared_ptr<OwnerWatch> watch) const {
    auto record = record_.lock();
    if (!record) return;
    Lock lock(book().mutex);
    if (!record->running) return;  // the owner has gone
    // The one replaced goes once the lock is let go: the host may need its
    // own lock for that.
    std::swap(watch, record->watch);
    lock.unlock();
}

void WorkerSlot::setRunning(bool value) {
    Lock lock(book().mutex);
    if (!value) {
        askToStop(*record_);
        book().changed.notify_all();
    } else if (record_->state != WorkerState::windingDown) {
        *record_->running = true;
    }
}

bool WorkerSlot::stopAndWait(std::chrono::milliseconds limit) {
    auto& record = *record_;
    Lock lock(book().mutex);
    askToStop(record);
    book().changed.notify_all();
    if (record.state == WorkerState::idle) return true;
    std::uint64_t asked = record.generation;
    return book().changed.wait_for(
        lock, limit, [&] { return record.state == WorkerState::idle || record.generation != asked; });
}

void WorkerSlot::stopAndWaitForEnd() {
    while (!stopAndWait(std::chrono::seconds(1))) {
    }
}

void WorkerSlot::afterEnd(std::function<void()> action) {
    {
        Lock lock(book().mutex);
        if (record_->state != WorkerState::idle) {
            record_->after_end = std::move(action);
            return;
        }
    }
    action();
}

std::shared_ptr<OwnerWatch> ownerWatchOnThisThread() {
    return this_thread_watch.lock();
}

bool ownerFoundOnThisThread() {
    auto watch = ownerWatchOnThisThread();
    return watch && watch->ownerFound();
}

// --- fork ---

// A forked child has none of the parent's threads. The book-keeping lock is
// taken before the fork, so that no change is copied half-made; the child gets
// a fresh lock and condition variable (the old one may count waiters that do
// not exist there), and forgets every worker and host call: its owners read
// `running` false and can start anew, and the child's exit waits for nothing
// of the parent's.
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
                if (auto record = slot.lock()) forgetWorker(*record);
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
