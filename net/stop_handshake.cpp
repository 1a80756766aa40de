/*
 * Lets a socket worker's owner wait until the worker has closed its socket, seen as -1 in a shared
 * atomic, or close that socket itself.
 */
#include "stop_handshake.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "system_error.h"

namespace brenlo {

void awaitSocketClosed(const std::atomic<int>& sockfd, const char* context) {
    constexpr auto kCheck = std::chrono::milliseconds(500);
    constexpr auto kLimit = std::chrono::seconds(5);
    auto begin = std::chrono::steady_clock::now();
    for (;;) {
        // The worker notices `running` within one pass; look twice a second.
        std::this_thread::sleep_for(kCheck);
        if (sockfd < 0) return;
        if (std::chrono::steady_clock::now() - begin > kLimit) throwSystemError(context, ETIMEDOUT);
    }
}

void releaseSocket(std::atomic<int>& sockfd) {
    // The exchange hands the descriptor to one caller only, so concurrent calls never close it
    // twice.
    int descriptor = sockfd.exchange(-1);
    if (descriptor >= 0) ::close(descriptor);
}

}  // namespace brenlo
