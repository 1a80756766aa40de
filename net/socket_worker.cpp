#include "net/socket_worker.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/fork.h"
#include "net/socket.h"
#include "net/system_error.h"

namespace brenlo {
namespace {

constexpr int kIdleWaitMs = 100;
constexpr auto kStopLimit = std::chrono::seconds(5);

// Held while a worker's socket is made or closed: a fork in between would
// give its child a copy that the child cannot know of, and so cannot close,
// for as long as it lives. (The port is freed by the shutdown whatever copies
// exist; the descriptor itself would stay with the child.)
std::mutex& socketChange() {
    return forkHeldMutex<struct SocketChange>();
}

}  // namespace

WorkerReports::WorkerReports(const std::atomic<bool>& running, const char* prefix,
                             const Callback<TextCallback>& error_callback)
    : running_(running), prefix_(prefix), error_callback_(error_callback) {}

void WorkerReports::add(const std::exception& error) {
    // An owner that is being collected has nobody left to tell, and its
    // callbacks may be cleared already.
    if (ownerFoundOnThisThread()) return;
    if (running_) {
        reportFromWorker(prefix_, error_callback_, error);
    } else {
        held_.emplace_back(error.what());
    }
}

HeldReports WorkerReports::takeHeld() {
    return HeldReports(prefix_, error_callback_.snapshot(), std::move(held_));
}

HeldReports::HeldReports(std::string prefix, std::shared_ptr<const TextCallback> error_callback,
                         std::vector<std::string> texts)
    : prefix_(std::move(prefix)), error_callback_(std::move(error_callback)), texts_(std::move(texts)) {}

void HeldReports::deliver() {
    if (!ownerFoundOnThisThread()) {
        for (const auto& text : texts_) reportFromWorker(prefix_, error_callback_, std::runtime_error(text));
    }
    texts_.clear();
}

SocketWorker::SocketWorker(std::atomic<bool>& running, const char* report_prefix,
                           const Callback<TextCallback>& error_callback)
    : WorkerSlot(running,
                 // In a forked child the socket is a copy that no worker
                 // serves: closed, not shut down, since the parent's is live.
                 [this] { socket_.close(); }),
      running_(running),
      report_prefix_(report_prefix),
      error_callback_(error_callback) {}

SocketWorker::~SocketWorker() {
    stopAndWaitForEnd();
    closeSocket();
}

void SocketWorker::start(const Open& open, const SetUp& set_up, Pass pass) {
    auto ticket = begin();
    if (!ticket) return;

    // The ticket makes the socket this call's until the worker takes it over.
    // What a failed start left goes first, so that at the descriptor limit it
    // does not keep the new socket from opening. A failed set-up leaves the
    // new socket here, without a worker, until the next start() or the end.
    {
        std::lock_guard<std::mutex> change(socketChange());
        shutdownAndClose(socket_);
        socket_ = open();
    }
    set_up(socket_.get());

    if (!ticket->launch()) {
        // A stop() came meanwhile: it is the later call, so the object stays stopped.
        closeSocket();
        return;
    }
    // Without a thread the socket must not listen on: no worker would serve
    // it. It closes while the ticket still keeps other start() calls out.
    startWorkerThread(
        std::move(*ticket), [this, pass = std::move(pass)](WorkerTicket granted) { run(std::move(granted), pass); },
        [this] { closeSocket(); });
}

void SocketWorker::stop(const char* timeout_context) {
    if (onWorkerThread()) {
        requestStop();
        return;
    }
    // The worker notices `running` within one pass, 0.1 s when idle.
    if (!stopAndWait(kStopLimit)) throwSystemError(timeout_context, ETIMEDOUT);
}

void SocketWorker::run(WorkerTicket ticket, const Pass& pass) {
    WorkerReports reports(running_, report_prefix_, error_callback_);
    while (running_) {
        try {
            pass(socket_.get(), reports);
        } catch (const std::exception& error) {
            reports.add(error);
        }
    }
    if (int err = closeSocket()) reports.add(systemError("socket close exception", err));

    // With its socket closed the worker lets go of its owner: stop() returns
    // and the owner may start again or go (its release may delete it right
    // here), so nothing of it is used afterwards. The held reports still
    // count as this worker's work for the host's exit.
    WorkerTicket reporting = ticket.sibling();
    HeldReports held = reports.takeHeld();
    ticket.release();
    held.deliver();
}

int SocketWorker::closeSocket() {
    std::lock_guard<std::mutex> change(socketChange());
    // A child forked a moment ago may still hold a copy: the shutdown frees
    // the port for the next start() all the same.
    return shutdownAndClose(socket_);
}

void waitIdle(int socket) {
    if (waitReady(socket, POLLIN, kIdleWaitMs) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWaitMs));
    }
}

}  // namespace brenlo
