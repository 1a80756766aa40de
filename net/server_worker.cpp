// The server worker: accept -> read the request up to CR LF -> serverCallback
// -> send the reply -> close, one connection at a time, until `running` is
// cleared; then it closes the listening socket.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "net/server.h"
#include "net/socket.h"
#include "net/system_error.h"

namespace brenlo {
namespace {

constexpr auto kAcceptFailurePause = std::chrono::milliseconds(100);
constexpr int kRequestWaitMs = 3000;
constexpr int kSendWaitMs = 3000;
constexpr std::size_t kReceiveSize = 1024;

bool endsWithCrLf(const std::string& text) {
    return text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
}

// Once `running` is cleared, a wait on the connection gives up (ECANCELED),
// so that a peer alone cannot keep stop() waiting.
std::string readRequest(int connection, const std::atomic<bool>& running) {
    std::string text;
    std::size_t received_total = 0;
    char buffer[kReceiveSize];
    for (;;) {
        ssize_t received = ::recv(connection, buffer, sizeof(buffer), 0);
        if (received > 0) {
            // Counted as received, NUL bytes and all: the peer's input is
            // bounded, not only what is kept of it.
            received_total += static_cast<std::size_t>(received);
            if (received_total > kMessageLimit + 2) throw MessageTooLong("request");
            appendUpToNul(text, buffer, static_cast<std::size_t>(received));
            if (endsWithCrLf(text)) break;
            continue;
        }
        if (received == 0) break;  // the peer closed its sending side
        if (errno != EAGAIN && errno != EWOULDBLOCK) throwSystemError("client recv exception", errno);
        // A peer that stops half-way must not hold the server: 3 s per wait.
        int ready = waitReady(connection, POLLIN, kRequestWaitMs, &running);
        if (ready < 0) throwSystemError("client recv select exception", errno);
        if (ready == 0) throw std::runtime_error("recv timeout occurred");
    }
    if (endsWithCrLf(text)) text.resize(text.size() - 2);
    if (text.size() > kMessageLimit) throw MessageTooLong("request");
    return text;
}

void serve(Server& server, Descriptor& connection) {
    std::string request = readRequest(connection.get(), server.running);
    std::string reply = server.serverCallback(request);
    sendAll(connection.get(), reply, kSendWaitMs, "send exception", &server.running);
    // Shut down first: a child forked meanwhile holds a copy of the
    // connection, and the peer must see the end of the reply all the same.
    if (int err = shutdownAndClose(connection)) throwSystemError("client close exception", err);
}

// The next connection, or none after an idle wait or a reported failure.
Descriptor acceptConnection(int socket, WorkerReports& reports) {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof(peer);
    // Non-blocking, so that no peer holds the worker in a call; close-on-exec
    // from birth, so that no child process inherits it.
    int accepted = ::accept4(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0) return Descriptor(accepted);
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        waitIdle(socket);  // wakes as soon as a connection arrives
        return Descriptor();
    }
    reports.add(systemError("accept exception", err));
    // Such a failure (out of descriptors, say) tends to last while the
    // connection stays pending: pause as when idle instead of spinning on it.
    std::this_thread::sleep_for(kAcceptFailurePause);
    return Descriptor();
}

}  // namespace

void servePass(Server& server, int socket, WorkerReports& reports) {
    Descriptor connection;
    bool reset = false;
    try {
        connection = acceptConnection(socket, reports);
        if (connection.isOpen()) serve(server, connection);
    } catch (const MessageTooLong& error) {
        resetOnClose(connection.get());
        reset = true;  // no end of stream first: the peer must see a failure
        reports.add(error);
    } catch (const std::exception& error) {
        reports.add(error);
    }
    if (connection.isOpen()) {
        int err = reset ? connection.close() : shutdownAndClose(connection);
        if (err) reports.add(systemError("client fallback close exception", err));
    }
}

}  // namespace brenlo
