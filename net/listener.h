#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "callbacks.h"
#include "guarded.h"
#include "worker.h"

namespace brenlo {

// Receives the datagrams of the multicast group 239.255.255.247:8080 on a
// worker thread and hands each text to `listenCallback`.
class Listener {
public:
    explicit Listener(const std::vector<std::string>& interfaces);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // Binds, joins the group on every interface and starts the worker. A
    // worker that runs is left alone; one that winds down is waited for first.
    void start();
    // Clears `running` and waits for the worker to close the socket.
    void stop();


    std::atomic<int> sockfd{-1};
    std::atomic<bool> running{false};
    sockaddr_in bind_address{};
    std::vector<std::string> interfaces;
    Callback<TextCallback> errorCallback;
    Callback<TextCallback> listenCallback;

    // Asked to stop, the worker leaves its loop at its next test of `running`.
    WorkerSlot worker;
};

// The body of the worker thread.
void runListener(Listener& listener);

}  // namespace brenlo
