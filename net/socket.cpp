#include "net/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "net/system_error.h"

namespace brenlo {
namespace {

constexpr long kRunningCheckMs = 100;

// Whether `second` may follow `lead` in a well-formed sequence (no overlong
// forms, no surrogates, nothing above U+10FFFF).
bool mayFollow(unsigned char lead, unsigned char second) {
    switch (lead) {
        case 0xE0: return second >= 0xA0;
        case 0xED: return second <= 0x9F;
        case 0xF0: return second >= 0x90;
        case 0xF4: return second <= 0x8F;
        default: return true;
    }
}

}  // namespace

Descriptor openSocket(int type, int protocol, const char* context, SocketMode mode) {
    int flags = SOCK_CLOEXEC | (mode == SocketMode::nonBlocking ? SOCK_NONBLOCK : 0);
    Descriptor opened(::socket(AF_INET, type | flags, protocol));
    if (!opened.isOpen()) throwSystemError(context, errno);
    return opened;
}

int waitReady(int descriptor, short events, int timeout_ms, const std::atomic<bool>* running) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd entry{descriptor, events, 0};
    for (;;) {
        if (running != nullptr && !*running) {
            errno = ECANCELED;
            return -1;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        // Short slices while a flag is watched, so that clearing it is seen soon.
        auto slice = running != nullptr && left > kRunningCheckMs ? kRunningCheckMs : left;
        int result = ::poll(&entry, 1, static_cast<int>(slice));
        if (result > 0 || (result < 0 && errno != EINTR)) return result;
        if (result == 0 && slice == left) return 0;
    }
}

void sendAll(int descriptor, const std::string& text, int timeout_ms, const char* context,
             const std::atomic<bool>* running) {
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
        int ready = waitReady(descriptor, POLLOUT, timeout_ms, running);
        if (ready < 0) throwSystemError(context, errno);
        if (ready == 0) throwSystemError(context, ETIMEDOUT);
    } while (sent < text.size());
}

MessageTooLong::MessageTooLong(const std::string& message)
    : std::runtime_error(message + " longer than the limit of " + std::to_string(kMessageLimit >> 20) +
                         " MiB: connection dropped") {}

void resetOnClose(int descriptor) {
    linger reset{};
    reset.l_onoff = 1;
    reset.l_linger = 0;
    // Failing that, the close is an orderly one: nothing worse than before.
    ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
}

int shutdownAndClose(Descriptor& socket) {
    if (!socket.isOpen()) return 0;
    // Fails harmlessly (ENOTCONN) where there is nothing to end.
    ::shutdown(socket.get(), SHUT_RDWR);
    return socket.close();
}

void appendUpToNul(std::string& text, const char* buffer, std::size_t length) {
    const void* nul = std::memchr(buffer, '\0', length);
    text.append(buffer, nul ? static_cast<const char*>(nul) - buffer : length);
}

void dropCutCharacter(std::string& text) {
    auto byte = [&text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    // The last lead byte lies at most three continuation bytes (10xxxxxx) back.
    std::size_t size = text.size();
    std::size_t continuations = 0;
    while (continuations < 3 && continuations < size && (byte(size - 1 - continuations) & 0xC0) == 0x80) {
        ++continuations;
    }
    if (continuations == size) return;
    std::size_t start = size - 1 - continuations;
    unsigned char lead = byte(start);
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length <= continuations + 1) return;  // complete, or not a lead byte at all
    if (continuations > 0 && !mayFollow(lead, byte(start + 1))) return;
    text.resize(start);
}

}  // namespace brenlo
