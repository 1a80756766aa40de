#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace brenlo {

struct WorkerState;

// The workers of one host (for Python: of one interpreter), and the calls
// they make into it. Closing the group stops its workers and, once none is
// inside the host any more, refuses every later call into the host: a host
// that is going away is never entered again.
class WorkerGroup {
public:
    // A new group, known to the process (for fork and closeAllWorkers()).
    static std::shared_ptr<WorkerGroup> create();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    // A call into the host; false once the group has closed. Every true
    // answer is matched by one leaveHost().
    bool enterHost();
    void leaveHost();

    // Refuses new workers, asks every worker to stop and waits for them:
    // up to `limit` for workers outside the host, and for as long as a call
    // into the host runs (as an interpreter waits for its own threads). Then
    // refuses every call into the host.
    void close(std::chrono::milliseconds limit);
    bool closing() const;

private:
    friend class WorkerSlot;
    friend class WorkerTicket;
    friend struct ForkGuard;
    WorkerGroup() = default;
    // A new worker; refused once the group is closing.
    bool admit(const std::shared_ptr<WorkerState>& state);
    // Part of a worker that is already counted: never refused.
    void enroll(const std::shared_ptr<WorkerState>& state);
    void withdraw(const std::shared_ptr<WorkerState>& state);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_set<std::shared_ptr<WorkerState>> active_;
    int host_calls_ = 0;
    bool closing_ = false;  // no new workers
    bool sealed_ = false;   // no calls into the host
};

// How a host plugs in: the group that a new object's workers join (looked
// up on the thread that makes the object or starts the exchange).
struct WorkerHost {
    std::shared_ptr<WorkerGroup> (*currentGroup)() = nullptr;
};
void setWorkerHost(const WorkerHost& host);

// Held by a worker thread from the moment it is granted until its very last
// step; its destruction marks the worker as ended. The state it shares with
// the owner's WorkerSlot outlives both, so a worker may end after its owner
// has stopped waiting, and the owner's destruction can wait for the worker.
class WorkerTicket {
public:
    WorkerTicket(WorkerTicket&& other) noexcept = default;
    WorkerTicket& operator=(WorkerTicket&&) = delete;
    ~WorkerTicket();

    // Called first thing on the worker thread.
    void enterThread();
    // Marks the worker as ended now; the ticket holds nothing afterwards.
    void release();

    // Work of this worker that goes on after it has let go of its owner (a
    // stream's finish call): its group still waits for it.
    WorkerTicket sibling() const;

    // A ticket for a thread that works on a copy of its owner and cannot be
    // stopped (a client exchange), in the calling host's group; nothing once
    // that group is closing.
    static std::optional<WorkerTicket> detached();

private:
    friend class WorkerSlot;
    explicit WorkerTicket(std::shared_ptr<WorkerState> state) : state_(std::move(state)) {}
    std::shared_ptr<WorkerState> state_;
};

// The owner's side: at most one worker at a time.
class WorkerSlot {
public:
    // `requestStop` tells a running worker to wind up (stopAndWait(), group
    // close). `forget` makes the owner look stopped in a forked child, where
    // the worker thread does not exist. Both only set flags or close
    // descriptors: they run under locks.
    explicit WorkerSlot(std::function<void()> requestStop = {}, std::function<void()> forget = {});
    WorkerSlot(const WorkerSlot&) = delete;
    WorkerSlot& operator=(const WorkerSlot&) = delete;

    // A ticket for a new worker. A worker that runs, or that another caller
    // has just been granted, is left alone (nothing); one that winds down
    // (asked to stop, or `windingDown` as the owner sees it) is first waited
    // for, at most 10 s, unless another caller starts the next worker
    // meanwhile (nothing then too). The caller must not hold the host's lock,
    // which the worker may need to end.
    // Throws std::runtime_error when that wait runs out, or when the call
    // comes from that worker's own thread, which cannot wait for itself.
    // Nothing once the group is closing.
    std::optional<WorkerTicket> begin(bool windingDown);

    bool active() const;
    bool onWorkerThread() const;
    // True once the object's group closes: no worker may enter the host.
    bool groupClosing() const;
    // Waits until no worker is active; false when `limit` passed first.
    bool waitEnded(std::chrono::milliseconds limit) const;
    // Tells the active worker, if any, to wind up (the `requestStop` action).
    void requestStop();
    // requestStop(), then waitEnded(limit).
    bool stopAndWait(std::chrono::milliseconds limit);
    // For an owner's destructor, which must not leave a worker behind: asks
    // the worker to stop and waits for its end, however long its last step
    // takes. The bindings release an object only once its worker has ended,
    // so this waits for native owners only, and a worker ends within one
    // blocking call once asked.
    void stopAndWaitForEnd();
    // Runs `action` on the worker's thread right after it has ended, or at once
    // when none is active. For an owner released from inside its own worker,
    // which cannot wait for itself.
    void afterEnd(std::function<void()> action);

private:
    std::shared_ptr<WorkerState> state_;
};

// Closes every group and refuses new workers in any of them: the process is
// ending. Waits as WorkerGroup::close() does, for each group in turn.
void closeAllWorkers(std::chrono::milliseconds limit);

}  // namespace brenlo
