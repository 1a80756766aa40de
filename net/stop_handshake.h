#pragma once

#include <atomic>

namespace brenlo {

// The stop hand-shake of a worker that owns a socket: after `running` was
// cleared, checks every 0.5 s whether the worker has closed its socket (it
// stores -1 in `sockfd`). Throws `context` with the system's text for
// ETIMEDOUT once more than 5 s have passed.
void awaitSocketClosed(const std::atomic<int>& sockfd, const char* context);

// Closes the socket in `sockfd`, if any, and leaves -1 there: for the owner,
// when no worker uses the socket.
void releaseSocket(std::atomic<int>& sockfd);

}  // namespace brenlo
