#include "socket.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "system_error.h"

namespace brenlo {

int waitReady(int descriptor, short events, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd entry{descriptor, events, 0};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int result = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        if (result >= 0 || errno != EINTR) return result;
    }
}

void sendAll(int descriptor, const std::string& text, int timeout_ms, const char* context) {
    std::size_t sent = 0;
    // One call even for an empty text, so that a dead peer is noticed the same way.
    do {
        // MSG_NOSIGNAL: a peer that has gone must give EPIPE, not kill the process.
        ssize_t result = ::send(descriptor, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (result >= 0) {
            sent += static_cast<std::size_t>(result);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) throwSystemError(context, errno);
        // The peer reads slower than we write: wait for room, bounded so a
        // stalled peer cannot hold the worker for ever.
        int ready = waitReady(descriptor, POLLOUT, timeout_ms);
        if (ready < 0) throwSystemError(context, errno);
        if (ready == 0) throwSystemError(context, ETIMEDOUT);
    } while (sent < text.size());
}

int setNonBlocking(int descriptor) {
    int on = 1;
    return ::ioctl(descriptor, FIONBIO, &on) < 0 ? errno : 0;
}

void appendUpToNul(std::string& text, const char* buffer, std::size_t length) {
    const void* nul = std::memchr(buffer, '\0', length);
    text.append(buffer, nul ? static_cast<const char*>(nul) - buffer : length);
}

}  // namespace brenlo
