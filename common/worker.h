#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace brenlo {

struct WorkerState;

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

    // A ticket for a thread that works on a copy of its owner and cannot be
    // stopped (a client exchange): stopAllWorkers() still waits for it.
    static WorkerTicket detached();

private:
    friend class WorkerSlot;
    explicit WorkerTicket(std::shared_ptr<WorkerState> state) : state(std::move(state)) {}
    std::shared_ptr<WorkerState> state;
};

// The owner's side: at most one worker at a time.
class WorkerSlot {
public:
    // `requestStop` tells a running worker to wind up; stopAllWorkers() calls
    // it at process exit. It must only set flags: it runs under a lock.
    explicit WorkerSlot(std::function<void()> requestStop = {});
    WorkerSlot(const WorkerSlot&) = delete;
    WorkerSlot& operator=(const WorkerSlot&) = delete;

    // A ticket when no worker is active (and the process is not closing),
    // else nothing.
    std::optional<WorkerTicket> tryBegin();
    bool active() const;
    bool onWorkerThread() const;
    // Waits until no worker is active; false when `limit` passed first.
    bool waitEnded(std::chrono::milliseconds limit) const;
    // Tells the active worker, if any, to wind up (the `requestStop` action).
    void requestStop();
    // requestStop(), then waitEnded(limit).
    bool stopAndWait(std::chrono::milliseconds limit);
    // Runs `action` on the worker's thread right after it has ended, or at once
    // when none is active. For an owner released from inside its own worker,
    // which cannot wait for itself.
    void afterEnd(std::function<void()> action);

private:
    std::shared_ptr<WorkerState> state;
};

// Asks every active worker of the process to stop and waits for them, up to
// `limit` in all; false when some were still running. From then on no slot
// grants a worker any more. Meant for interpreter exit, so that no worker
// calls into an interpreter that is going away.
bool stopAllWorkers(std::chrono::milliseconds limit);

}  // namespace brenlo
