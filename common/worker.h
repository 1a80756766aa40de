#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/fork.h"

namespace brenlo {

struct WorkerRecord;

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
    using Deadline = std::chrono::steady_clock::time_point;

    // A new group, known to the process (for fork and closeAllWorkers()).
    static std::shared_ptr<WorkerGroup> create();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    // Refuses new workers, asks every worker to stop and waits for them:
    // until `deadline` for workers outside the host, and for as long as a
    // call into the host runs (as an interpreter waits for its own threads).
    // Then refuses every call into the host.
    void close(Deadline deadline);
    bool closing() const;

private:
    friend class HostCall;
    friend class WorkerSlot;
    friend class WorkerTicket;
    friend struct ForkGuard;
    friend void closeAllWorkers(std::chrono::milliseconds limit);
    WorkerGroup() = default;

    // The two halves of close(), the first under the book-keeping lock.
    void stopWorkers();
    void awaitWorkers(std::unique_lock<std::mutex>& lock, Deadline deadline);

    // Guarded by the book-keeping lock.
    std::vector<std::weak_ptr<WorkerRecord>> slots_;  // of every owner in the group
    int workers_ = 0;     // tickets held: workers and their remaining work
    int host_calls_ = 0;  // HostCalls entered in this process
    bool closing_ = false;  // no new workers
    bool sealed_ = false;   // no calls into the host
};

// One call into the host, or one wait of the host's own thread that must end
// before the host does: the group's close waits for it. Refused once the
// group is sealed. A call that was entered before a fork does not count in
// the child, where the thread that made it does not exist.
class HostCall {
public:
    explicit HostCall(WorkerGroup& group);
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
    ~HostCall();

    bool entered() const { return entered_; }

private:
    WorkerGroup& group_;
    bool entered_;
    std::uint64_t forks_;
};

// How a host plugs in: the group that a new object's workers join (looked
// up on the thread that makes the object or starts the exchange).
struct WorkerHost {
    std::shared_ptr<WorkerGroup> (*currentGroup)() = nullptr;
};
void setWorkerHost(const WorkerHost& host);

// Where the one worker of a WorkerSlot stands. Every change is one of these
// transitions, made under the book-keeping lock; the owner's `running`
// changes only with them:
//
//   from          event                      to           running
//   idle          begin()                    granted      as it was
//   granted       launch()                   running      true
//   granted       stop request               windingDown  false
//   running       stop request               windingDown  false
//   windingDown   stop request               windingDown  false
//   windingDown   launch() (refused)         windingDown  false
//   granted,
//   running,
//   windingDown   the worker's ticket ends   idle         as it was
//   running,
//   windingDown   no thread could be made    idle         false
//   any           fork (in the child)        idle         false
//
// A stop request is stop(), `running = False` from Python, the owner's
// release, its collection or the group's close; in idle it only clears
// `running`. begin() grants nothing in granted (that worker is new) or
// running; in windingDown it waits for idle first, and grants nothing if a
// stop request comes meanwhile (a later call) or the group closes. Setting
// `running` true changes no state, and is refused in windingDown: a worker
// asked to stop stays asked.
enum class WorkerState { idle, granted, running, windingDown };

// What the host keeps of a worker's owner (for Python, a weak reference to
// the owner's object), made by the host. begin() grants each worker the
// slot's watch of the moment; the worker keeps it, on its thread too, until
// its last ticket ends, and lets it go before that ticket stops counting in
// its group. Before each call into one of the owner's callbacks, the host
// asks the watch whether the owner may still be called.
class OwnerWatch {
public:
    virtual ~OwnerWatch() = default;
    // The host has found the owner unreachable and takes it apart: its
    // worker tells it nothing more, not on standard output either. Any thread.
    virtual bool ownerFound() const = 0;
};

// Held by a worker thread from the moment it is granted until its very last
// step; its destruction marks the worker as ended. The record it shares with
// the owner's WorkerSlot outlives both, so a worker may end after its owner
// has stopped waiting, and the owner's destruction can wait for the worker.
class WorkerTicket {
public:
    WorkerTicket(WorkerTicket&& other) noexcept = default;
    WorkerTicket& operator=(WorkerTicket&&) = delete;
    ~WorkerTicket();

    // granted -> running, which sets the owner's `running`. False when a
    // stop was asked for since the grant (windingDown): the caller starts
    // nothing and lets the ticket go.
    bool launch();
    // Called first thing on the worker thread.
    void enterThread();
    // The worker has ended (-> idle); the ticket holds nothing afterwards.
    void release();
    // The worker's thread could not be made: it ends as one that never ran,
    // with `running` false.
    void abandon();

    // Work of this worker that goes on after it has let go of its owner (a
    // stream's finish call): its group still waits for it, and it keeps the
    // worker's watch.
    WorkerTicket sibling() const;

    // A ticket for a thread that works on a copy of its owner and cannot be
    // stopped (a client exchange), in the calling host's group; nothing once
    // that group is closing.
    static std::optional<WorkerTicket> detached();

private:
    friend class WorkerSlot;
    WorkerTicket(std::shared_ptr<WorkerGroup> group, std::shared_ptr<WorkerRecord> record,
                 std::shared_ptr<OwnerWatch> watch, std::uint64_t forks);
    void end(bool ran);

    std::shared_ptr<WorkerGroup> group_;
    std::shared_ptr<WorkerRecord> record_;  // none for a sibling or a detached ticket
    std::shared_ptr<OwnerWatch> watch_;     // the one granted with; none for a detached ticket
    std::uint64_t forks_ = 0;  // the process's fork count when granted
};

// A hold on a slot that does not keep it, for a host's notices about the
// owner, which may come at any time (Python's collector finding it): once
// the owner has gone, they do nothing.
class WorkerSlotHandle {
public:
    // As the slot's own.
    void requestStop() const;
    void setOwnerWatch(std::shared_ptr<OwnerWatch> watch) const;

private:
    friend class WorkerSlot;
    explicit WorkerSlotHandle(std::weak_ptr<WorkerRecord> record) : record_(std::move(record)) {}
    std::weak_ptr<WorkerRecord> record_;
};

// The owner's side: at most one worker at a time, in one WorkerState.
class WorkerSlot {
public:
    // `running` is the owner's loop flag, which its worker reads. `forget`
    // lets the owner drop what a forked child inherited of a worker that does
    // not exist there; it runs under the lock, so it only closes descriptors.
    explicit WorkerSlot(std::atomic<bool>& running, std::function<void()> forget = {});
    WorkerSlot(const WorkerSlot&) = delete;
    WorkerSlot& operator=(const WorkerSlot&) = delete;
    // The record may outlive the owner by a moment (a worker's last step):
    // from here on nothing reaches the owner through it.
    ~WorkerSlot();

    // idle: a ticket for a new worker, to be launched. granted, running:
    // nothing. windingDown: waits, at most 10 s, for idle and decides again.
    // The caller must not hold the host's lock, which the worker may need to
    // end. Throws std::runtime_error when that wait runs out, or when the
    // call comes from that worker's own thread, which cannot wait for itself.
    // Nothing once the group is closing.
    std::optional<WorkerTicket> begin();

    WorkerState state() const;
    bool onWorkerThread() const;
    std::shared_ptr<WorkerGroup> group() const;

    // The watch that begin() grants with from now on (see OwnerWatch). The
    // one it replaces goes after the book-keeping lock is let go: the host
    // may need its own lock for that.
    void setOwnerWatch(std::shared_ptr<OwnerWatch> watch);
    std::shared_ptr<OwnerWatch> ownerWatch() const;

    // A stop request, without waiting.
    void requestStop();
    // For the host's notices about the owner (see WorkerSlotHandle).
    WorkerSlotHandle handle() const;
    // Python's assignment of `running`: false is a stop request; true is
    // stored unless the worker winds down, and starts nothing.
    void setRunning(bool value);
    // A stop request, then waits until the worker that was asked has ended,
    // or another caller has started the next one since; false when `limit`
    // passed first. True at once when no worker was active.
    bool stopAndWait(std::chrono::milliseconds limit);
    // For an owner's destructor, which must not leave a worker behind: asks
    // the worker to stop and waits for its end, however long its last step
    // takes. The bindings release an object only once its worker has ended,
    // so this waits for native owners only, and a worker ends within one
    // blocking call once asked.
    void stopAndWaitForEnd();
    // Runs `action` on the worker's thread right after it has ended, or at
    // once when none is active. For an owner released from inside its own
    // worker, which cannot wait for itself.
    void afterEnd(std::function<void()> action);

private:
    std::shared_ptr<WorkerRecord> record_;
};

// On a worker's thread, while one of its tickets lives: the watch it was
// granted with. Null on any other thread.
std::shared_ptr<OwnerWatch> ownerWatchOnThisThread();
// On a worker's thread: whether the host has found its owner (OwnerWatch).
bool ownerFoundOnThisThread();

// Starts the thread of a launched worker, which runs `body(ticket)`. When no
// thread can be made, `abandon` runs while the ticket still holds the slot
// (to close what the worker would have taken over), the worker ends as one
// that never ran (`running` false, the slot idle), and the error is thrown.
template <class Body, class Abandon>
void startWorkerThread(WorkerTicket ticket, Body body, Abandon abandon) {
    struct Start {
        WorkerTicket ticket;
        Body body;
        void operator()() {
            ticket.enterThread();
            body(std::move(ticket));
        }
    };
    startDetachedThread(Start{std::move(ticket), std::move(body)}, [&abandon](Start& start) {
        abandon();
        start.ticket.abandon();
    });
}

// Stops every worker of every group at once and refuses new workers in any
// of them: the process is ending. Then waits for them, all groups by the one
// time limit.
void closeAllWorkers(std::chrono::milliseconds limit);

}  // namespace brenlo
