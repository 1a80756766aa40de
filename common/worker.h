#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace brenlo {

struct WorkerState;

// The workers of one host (for Python: of one interpreter), and the calls
// they make into it. Closing the group stops its workers and, once none is
// inside the host any more, refuses every later call into the host: a host
// that is going away is never entered again.
//
// All worker book-keeping of the process shares one lock and one condition
// variable, held for a few steps at a time and never while anything else is
// awaited: a forked child gets fresh ones in one step, whatever the parent's
// threads were doing.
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
    // True on the thread that closed the group (the host's own exit), which
    // goes on using the host after refusing everybody else.
    bool closedOnThisThread() const;

private:
    friend class WorkerSlot;
    friend class WorkerTicket;
    friend struct ForkGuard;
    WorkerGroup() = default;

    // Guarded by the book-keeping lock.
    std::vector<std::weak_ptr<WorkerState>> slots_;  // of every owner in the group
    int workers_ = 0;     // tickets held: workers and their remaining work
    int host_calls_ = 0;
    bool closing_ = false;  // no new workers
    bool sealed_ = false;   // no calls into the host
    std::thread::id closer_;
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

    // Sets the owner's `running` for this worker, unless a stop was asked
    // for since it was granted (a later stop() or the host's exit), and makes
    // it the running worker: until then other callers of begin() leave it
    // alone as new, from then on a cleared `running` winds it down. False
    // when it was asked to stop: `running` stays as it is.
    bool launch();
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
    WorkerTicket(std::shared_ptr<WorkerGroup> group, std::shared_ptr<WorkerState> slot, std::uint64_t grant);
    std::shared_ptr<WorkerGroup> group_;
    std::shared_ptr<WorkerState> slot_;  // none for a sibling or a detached ticket
    std::uint64_t grant_ = 0;
    std::uint64_t forks_ = 0;  // the process's fork count when granted
};

// The owner's side: at most one worker at a time. Every decision on it,
// `running` included, is made under the book-keeping lock, so that of two
// calls the later one is never undone by the earlier.
class WorkerSlot {
public:
    // `running` is the owner's loop flag, which Python may clear at any time.
    // `onStop` is what else tells a running worker to wind up (stopAndWait(),
    // group close). `forget` lets the owner drop what a forked child
    // inherited of a worker that does not exist there. Both only set flags or
    // close descriptors: they run under the lock.
    explicit WorkerSlot(std::atomic<bool>& running, std::function<void()> onStop = {},
                        std::function<void()> forget = {});
    WorkerSlot(const WorkerSlot&) = delete;
    WorkerSlot& operator=(const WorkerSlot&) = delete;
    // The state may outlive the owner by a moment (a worker's last step):
    // from here on nothing reaches the owner through it.
    ~WorkerSlot();

    // A ticket for a new worker, to be launched (WorkerTicket::launch()). A
    // worker that runs, or that another caller has been granted and not yet
    // launched, is left alone (nothing). One that winds down (asked to stop,
    // or its `running` cleared) is first waited for, at most 10 s, unless
    // another caller starts the next worker meanwhile (nothing then too). The
    // caller must not hold the host's lock, which the worker may need to end.
    // Throws std::runtime_error when that wait runs out, or when the call
    // comes from that worker's own thread, which cannot wait for itself.
    // Nothing once the group is closing.
    std::optional<WorkerTicket> begin();

    bool active() const;
    bool onWorkerThread() const;
    // True once the object's group closes: no worker may enter the host.
    bool groupClosing() const;
    // Clears `running` and tells the active worker, if any, to wind up.
    void requestStop();
    // requestStop(), then waits until the worker that was asked has ended, or
    // another caller has started the next one since; false when `limit`
    // passed first. True at once when no worker was active.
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
