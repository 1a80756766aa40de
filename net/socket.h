#pragma once

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "common/descriptor.h"

namespace brenlo {

// Whether calls on a socket wait. Workers never block on one; the
// broadcaster's sends run on the caller's thread and wait for room in the
// send buffer, as a plain socket's do.
enum class SocketMode { nonBlocking, blocking };

// Opens an IPv4 socket (`type` such as SOCK_STREAM, and `protocol`) that is
// close-on-exec from birth, and non-blocking unless asked otherwise: no child
// process inherits it, and no step after it can fail to make it so. Throws
// `context` with the system's text when the system refuses.
Descriptor openSocket(int type, int protocol, const char* context, SocketMode mode = SocketMode::nonBlocking);

// The longest request a server reads and the longest reply a client reads:
// a peer must not make the process grow without bound. Every real message of
// the protocol is far shorter.
constexpr std::size_t kMessageLimit = std::size_t{64} << 20;
static_assert(kMessageLimit % (std::size_t{1} << 20) == 0, "reports name the limit in whole MiB");

// A message past kMessageLimit. Its connection is reset, not closed in
// order, so that the peer sees a failure rather than an empty message.
class MessageTooLong : public std::runtime_error {
public:
    // `message` names what was too long: "request" gives "request longer
    // than the limit of 64 MiB: connection dropped".
    explicit MessageTooLong(const std::string& message);
};

// Makes the coming close of a connected socket a reset (SO_LINGER of 0).
void resetOnClose(int descriptor);

// Ends the socket for every holder of it, a forked child's copy included (the
// peer sees the end of stream, a listening port is free again), then closes
// it. Returns 0, or the errno of a failed close. Only the process that serves
// the socket may do this: in a forked child, close the copy alone.
int shutdownAndClose(Descriptor& socket);

// Waits up to `timeout_ms` for `events` (POLLIN, POLLOUT) on one descriptor of
// any number. Returns poll's result: > 0 ready, 0 timed out, < 0 failed with
// errno set. A wait cut short by a signal goes on for the remaining time.
//
// With `running`, the wait also gives up once that flag is cleared, seen
// within 100 ms: it then returns -1 with errno ECANCELED. A worker passes its
// flag so that no peer can keep it from stopping.
int waitReady(int descriptor, short events, int timeout_ms, const std::atomic<bool>* running = nullptr);

// Sends all of `text` on a non-blocking socket, waiting up to `timeout_ms` for
// room whenever the system takes only part of it. A failure or a wait that runs
// out throws `context` with the system's text (ETIMEDOUT for the wait,
// ECANCELED for a wait given up because `running` was cleared).
void sendAll(int descriptor, const std::string& text, int timeout_ms, const char* context,
             const std::atomic<bool>* running = nullptr);

// Appends the bytes of `buffer` up to its first NUL byte (all `length` when
// there is none).
void appendUpToNul(std::string& text, const char* buffer, std::size_t length);

// Drops a UTF-8 sequence left incomplete at the end of `text`, as a receive
// buffer that cuts a longer datagram leaves it. Anything else, text that is
// not UTF-8 included, stays as it is.
void dropCutCharacter(std::string& text);

}  // namespace brenlo
