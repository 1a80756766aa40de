// The listener worker: receive one datagram -> listenCallback, until
// `running` is cleared; then it closes the socket.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "listener.h"
#include "socket.h"
#include "system_error.h"

namespace brenlo {
namespace {

constexpr const char* kReportPrefix = "Listener exception: ";
constexpr int kIdleWaitMs = 100;
constexpr std::size_t kReceiveSize = 1024;

void receivePass(Listener& listener) {
    try {
        char buffer[kReceiveSize] = {};
        sockaddr_in source{};
        socklen_t source_size = sizeof(source);
        // MSG_TRUNC: the result is the datagram's real length, even when
        // only the first 1024 bytes fit.
        ssize_t length = ::recvfrom(listener.sockfd, buffer, sizeof(buffer), MSG_TRUNC,
                                    reinterpret_cast<sockaddr*>(&source), &source_size);
        if (length >= 0) {
            bool cut = static_cast<std::size_t>(length) > sizeof(buffer);
            std::string text;
            appendUpToNul(text, buffer, cut ? sizeof(buffer) : static_cast<std::size_t>(length));
            // What fits is delivered: a character cut in two at the end would
            // make the whole text undecodable.
            if (cut && text.size() == sizeof(buffer)) dropCutCharacter(text);
            listener.listenCallback.callIfSet(text);
            return;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) throwSystemError("socket recvfrom error", errno);
        // Idle: wake as soon as a datagram arrives, but look at `running` at
        // least every 100 ms.
        if (waitReady(listener.sockfd, POLLIN, kIdleWaitMs) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWaitMs));
        }
    } catch (const std::exception& error) {
        reportFromWorker(kReportPrefix, listener.errorCallback, error);
    }
}

}  // namespace

void runListener(Listener& listener) {
    while (listener.running) receivePass(listener);

    int descriptor = listener.sockfd;
    if (descriptor >= 0 && ::close(descriptor) < 0) {
        reportFromWorker(kReportPrefix, listener.errorCallback, systemError("socket close exception", errno));
    }
    listener.sockfd = -1;
}

}  // namespace brenlo
