#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "common/callbacks.h"
#include "common/guarded.h"
#include "net/socket_worker.h"

namespace brenlo {

// Receives the datagrams of the multicast group (net/multicast.h) on a worker
// thread and hands each text to `listenCallback`.
class Listener {
public:
    explicit Listener(const std::vector<std::string>& interfaces);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds, joins the group on every interface and starts the worker. A
    // worker that runs is left alone; one that winds down is waited for first.
    void start();
    // Clears `running` and waits for the worker to close the socket.
    void stop();

    std::atomic<bool> running{false};
    Callback<TextCallback> errorCallback;
    Callback<TextCallback> listenCallback;

    // After the members that the worker uses: destroying it stops the worker
    // and waits for its end while they are still there.
    SocketWorker worker;

private:
    std::vector<std::string> interfaces_;  // IPv4 addresses, first looked at by start()
};

// One pass of the worker on the bound socket: hands on at most one datagram.
void receivePass(Listener& listener, int socket);

}  // namespace brenlo
