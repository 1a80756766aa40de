#pragma once

#include <atomic>
#include <string>

#include "common/callbacks.h"
#include "common/guarded.h"
#include "net/socket_worker.h"

namespace brenlo {

// A TCP server that answers one request per connection, ended by CR LF, with
// the text `serverCallback` returns, then closes the connection. One worker
// serves the connections one at a time.
class Server {
public:
    Server(const std::string& bind_address, int port);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listening socket and starts the worker. A worker that runs is
    // left alone; one that winds down is waited for first (WorkerSlot::begin).
    void start();
    // Clears `running` and waits for the worker to close the listening socket.
    void stop();

    std::atomic<bool> running{false};
    Callback<RequestCallback> serverCallback;
    Callback<TextCallback> errorCallback;

    // After the members that the worker uses: destroying it stops the worker
    // and waits for its end while they are still there.
    SocketWorker worker;

private:
    std::string bind_address_;  // empty: every local address
    int port_;                  // as given: its low 16 bits are bound
};

// One pass of the worker on the listening socket: serves at most one
// connection.
void servePass(Server& server, int socket, WorkerReports& reports);

}  // namespace brenlo
