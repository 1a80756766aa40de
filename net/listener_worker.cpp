// The listener worker: receive one datagram -> listenCallback, until
// `running` is cleared; then it closes the socket.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "net/listener.h"
#include "net/socket.h"
#include "net/system_error.h"

namespace brenlo {
namespace {

constexpr std::size_t kReceiveSize = 1024;

}  // namespace

void receivePass(Listener& listener, int socket) {
    char buffer[kReceiveSize] = {};
    sockaddr_in source{};
    socklen_t source_size = sizeof(source);
    // MSG_TRUNC: the result is the datagram's real length, even when only the
    // first 1024 bytes fit.
    ssize_t length = ::recvfrom(socket, buffer, sizeof(buffer), MSG_TRUNC, reinterpret_cast<sockaddr*>(&source),
                                &source_size);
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
    waitIdle(socket);  // wakes as soon as a datagram arrives
}

}  // namespace brenlo
