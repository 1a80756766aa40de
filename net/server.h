#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <string>

#include "callbacks.h"
#include "guarded.h"
#include "worker.h"

namespace brenlo {

// A TCP server that answers one request per connection, ended by CR LF, with
// the text `serverCallback` returns, then closes the connection. One worker
// serves the connections one at a time.
class Server {
public:
    Server(const std::string& bind_address, int port);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Opens the listening socket and starts the worker. A worker that runs is
    // left alone; one that winds down is waited for first (WorkerSlot::begin).
    void start();
    // Clears `running` and waits for the worker to close the listening socket.
    void stop();


    std::atomic<int> sockfd{-1};
    std::string bind_address;
    int port;
    std::atomic<bool> running{false};
    Callback<RequestCallback> serverCallback;
    Callback<TextCallback> errorCallback;

    // Asked to stop, the worker leaves its loop at its next test of `running`.
    WorkerSlot worker;
};

// The body of the worker thread.
void runServer(Server& server);

}  // namespace brenlo
