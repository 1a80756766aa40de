/*
 * Carries out one TCP request and reply per transmit(). The client copies itself, and a detached
 * thread working on that copy connects without blocking, sends the whole message and reads until
 * the server closes. The reply or the failure then goes to the copy's callbacks. Each readiness
 * wait gives up after 5 s, and a reply over kMessageLimit bytes ends the exchange with a reset
 * connection.
 */
#include "net/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/fork.h"
#include "common/worker.h"
#include "net/endpoint.h"
#include "net/socket.h"
#include "net/system_error.h"

namespace brenlo {
namespace {

constexpr int kWaitMs = 5000;
constexpr std::size_t kReceiveSize = 1024;

// A readiness wait of the exchange; the server's silence ends it after 5 s.
void waitFor(int descriptor, short events) {
    int ready = waitReady(descriptor, events, kWaitMs);
    if (ready < 0) throwSystemError("client poll error", errno);
    if (ready == 0) throwSystemError("client connection timed out", ETIMEDOUT);
}

void checkPendingError(int descriptor) {
    int pending = 0;
    socklen_t size = sizeof(pending);
    // If getsockopt itself fails, its errno is reported as the connection's failure.
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &size) < 0) pending = errno;
    if (pending != 0) throwSystemError("client connect exception", pending);
}

void connectTo(int descriptor, const sockaddr_in& endpoint) {
    // A non-blocking connect either succeeds at once or reports EINPROGRESS. In that case
    // writability marks the end of the attempt, and SO_ERROR tells whether it succeeded.
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&endpoint), sizeof(endpoint)) == 0) return;
    if (errno != EINPROGRESS) throwSystemError("client connect exception", errno);
    waitFor(descriptor, POLLOUT);
    checkPendingError(descriptor);
}

std::string receiveUntilClosed(int descriptor) {
    std::string reply;
    std::size_t received_total = 0;
    char buffer[kReceiveSize];
    for (;;) {
        ssize_t received = ::recv(descriptor, buffer, sizeof(buffer), 0);
        if (received > 0) {
            received_total += static_cast<std::size_t>(received);
            // The count is of bytes received, before NUL bytes are dropped, so the server's whole
            // output is bounded.
            if (received_total > kMessageLimit) {
                throw MessageTooLong("reply");
            }
            appendUpToNul(reply, buffer, static_cast<std::size_t>(received));
            continue;
        }
        // A return of 0 means the server closed its side, so the reply is complete.
        if (received == 0) return reply;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throwSystemError("client read exception", errno);
        waitFor(descriptor, POLLIN);
        checkPendingError(descriptor);
    }
}

// Connect, send, read until the server closes: the reply.
std::string exchangeOnce(const sockaddr_in& endpoint, const std::string& message) {
    Descriptor connection = openSocket(SOCK_STREAM, 0, "client socket create exception");
    connectTo(connection.get(), endpoint);
    sendAll(connection.get(), message, kWaitMs, "client send exception");
    try {
        return receiveUntilClosed(connection.get());
    } catch (const MessageTooLong&) {
        // The reset makes the server see a failure rather than an ordinary close.
        resetOnClose(connection.get());
        throw;
    }
}

}  // namespace

Client::Client(const std::string& endpoint) {
    setEndpoint(endpoint);
}

void Client::setEndpoint(const std::string& text) {
    endpoint_ = parseEndpoint(text);
}

void Client::transmit(const std::string& text) {
    // Nothing starts once the host is ending: nobody would take the reply.
    auto ticket = WorkerTicket::detached();
    // With no ticket the host is ending, and the request is dropped without a report.
    if (!ticket) return;
    // The thread owns the copy, so the caller's client is not touched after transmit returns.
    auto copy = std::make_unique<Client>(*this);
    copy->message_ = text;
    startDetachedThread([ticket = std::move(*ticket), copy = std::move(copy)]() mutable {
        copy->runExchange();
        // The copy's callbacks go while the ticket still holds interpreter exit back.
        copy.reset();
    });
}

void Client::runExchange() {
    std::string reply;
    try {
        reply = exchangeOnce(endpoint_, message_);
    } catch (const std::exception& error) {
        // Connect, send and read failures, timeouts and an oversized reply all end here.
        reportFromWorker("client receive exception: ", errorCallback, error);
        return;
    }
    try {
        clientCallback.callIfSet(reply);
    } catch (const std::exception&) {
        // what the callback raises ends the exchange, nothing more
    }
}

}  // namespace brenlo
