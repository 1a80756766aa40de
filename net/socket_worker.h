#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/callbacks.h"
#include "common/descriptor.h"
#include "common/guarded.h"
#include "common/worker.h"

namespace brenlo {

// Reports held back by a worker that winds down, with the callback they go
// to: nothing of the owner, so that they can be delivered after the worker
// has let go of it (and the owner may have gone).
class HeldReports {
public:
    HeldReports(std::string prefix, std::shared_ptr<const TextCallback> error_callback,
                std::vector<std::string> texts);
    void deliver();

private:
    std::string prefix_;
    std::shared_ptr<const TextCallback> error_callback_;
    std::vector<std::string> texts_;
};

// The reports of a socket worker, each after its owner's prefix. Those made
// while the worker winds down are held until it has closed its socket and let
// go of its owner, so that stop(), which returns then, waits for no
// errorCallback.
class WorkerReports {
public:
    WorkerReports(const std::atomic<bool>& running, const char* prefix, const Callback<TextCallback>& error_callback);

    void add(const std::exception& error);
    // The held reports, with the owner's errorCallback as it is now, for the
    // worker to deliver once it has let go of the owner.
    HeldReports takeHeld();

private:
    const std::atomic<bool>& running_;
    const char* prefix_;
    const Callback<TextCallback>& error_callback_;
    std::vector<std::string> held_;
};

// The worker of a Server or a Listener and the socket it serves. The socket
// is the object's; the worker closes it when it leaves its loop and lets go
// of the object at once: that end is what stop() waits for.
class SocketWorker : public WorkerSlot {
public:
    // Opens the socket (openSocket()).
    using Open = std::function<Descriptor()>;
    // Sets the opened socket up (options, bind, listen or join); throws the
    // owner's start errors.
    using SetUp = std::function<void(int socket)>;
    // One pass of the worker's loop. What it throws is reported, and the next
    // pass follows.
    using Pass = std::function<void(int socket, WorkerReports& reports)>;

    // `running` is the owner's loop flag, which Python may clear as well; the
    // reports go to `error_callback` after `report_prefix`. The owner declares
    // this member after those two and after everything its worker uses, so
    // that the destructor's wait comes first.
    SocketWorker(std::atomic<bool>& running, const char* report_prefix, const Callback<TextCallback>& error_callback);
    SocketWorker(const SocketWorker&) = delete;
    SocketWorker& operator=(const SocketWorker&) = delete;
    // Stops the worker and waits for its end, however long its last step
    // takes; then the socket closes.
    ~SocketWorker();

    // A worker that runs is left alone; one that winds down is waited for
    // first (WorkerSlot::begin). Otherwise closes what a failed start left,
    // opens and sets up the socket, sets `running` and starts the worker. A
    // failed set-up leaves its socket with the object and no worker running;
    // a stop() that came meanwhile closes it and starts none. When no thread
    // can be made, the socket closes, `running` goes false again and the
    // error is thrown.
    void start(const Open& open, const SetUp& set_up, Pass pass);
    // Clears `running` and waits, at most 5 s, for the worker it asked to
    // close the socket (or for another caller's start() of the next one);
    // throws `timeout_context` with the system's text for ETIMEDOUT when it
    // has not. Returns at once when no worker runs, and when called from the
    // worker's own thread (a callback), whose worker ends once the callback
    // returns. It never closes the socket.
    void stop(const char* timeout_context);

private:
    void run(WorkerTicket ticket, const Pass& pass);
    // 0, or the errno of a failed close.
    int closeSocket();

    std::atomic<bool>& running_;
    const char* report_prefix_;
    const Callback<TextCallback>& error_callback_;
    Descriptor socket_;
};

// The idle wait of a worker's pass: back as soon as `socket` is readable, and
// within 100 ms in any case, so that the loop looks at `running` again.
void waitIdle(int socket);

}  // namespace brenlo
