#include "net/socket_worker.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "net/socket.h"
#include "net/system_error.h"

namespace brenlo {
namespace {

constexpr int kIdleWaitMs = 100;
constexpr auto kStopCheck = std::chrono::milliseconds(500);
constexpr auto kStopLimit = std::chrono::seconds(5);

}  // namespace

WorkerReports::WorkerReports(const std::atomic<bool>& running, const char* prefix,
                             const Callback<TextCallback>& error_callback)
    : running_(running), prefix_(prefix), error_callback_(error_callback) {}

void WorkerReports::add(const std::exception& error) {
    if (running_) {
        reportFromWorker(prefix_, error_callback_, error);
    } else {
        held_.emplace_back(error.what());
    }
}

void WorkerReports::flush() {
    for (const auto& text : held_) reportFromWorker(prefix_, error_callback_, std::runtime_error(text));
    held_.clear();
}

SocketWorker::SocketWorker(std::atomic<bool>& running, const char* report_prefix,
                           const Callback<TextCallback>& error_callback)
    : WorkerSlot([this] { running_ = false; },
                 // In a forked child the socket is a copy that no worker serves.
                 [this] {
                     running_ = false;
                     closeSocket();
                 }),
      running_(running),
      report_prefix_(report_prefix),
      error_callback_(error_callback) {}

SocketWorker::~SocketWorker() {
    stopAndWaitForEnd();
}

void SocketWorker::start(const Open& open, const SetUp& set_up, Pass pass) {
    auto ticket = begin(!running_);
    if (!ticket) return;

    // What a failed start left goes first, so that at the descriptor limit it
    // does not keep the new socket from opening. The new socket is the
    // object's at once, as `sockfd_` shows: a failed set-up leaves it here,
    // without a worker, until the next start() or the end.
    closeSocket();
    socket_ = open();
    sockfd_ = socket_.get();
    set_up(socket_.get());

    running_ = true;
    std::thread([this, ticket = std::move(*ticket), pass = std::move(pass)]() mutable {
        ticket.enterThread();
        run(pass);
    }).detach();
}

void SocketWorker::stop(const char* timeout_context) {
    running_ = false;
    auto begun = std::chrono::steady_clock::now();
    for (;;) {
        // The worker notices `running` within one pass; look twice a second.
        std::this_thread::sleep_for(kStopCheck);
        if (sockfd_ < 0) return;
        if (std::chrono::steady_clock::now() - begun > kStopLimit) throwSystemError(timeout_context, ETIMEDOUT);
    }
}

void SocketWorker::run(const Pass& pass) {
    WorkerReports reports(running_, report_prefix_, error_callback_);
    while (running_) {
        try {
            pass(socket_.get(), reports);
        } catch (const std::exception& error) {
            reports.add(error);
        }
    }
    if (int err = socket_.close()) reports.add(systemError("socket close exception", err));
    sockfd_ = -1;
    reports.flush();
}

void SocketWorker::closeSocket() {
    socket_.close();
    sockfd_ = -1;
}

void waitIdle(int socket) {
    if (waitReady(socket, POLLIN, kIdleWaitMs) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWaitMs));
    }
}

}  // namespace brenlo
