/*
 * Sets up the TCP server's worker. It opens a stream socket, binds the given address and port with
 * address reuse, and listens with a backlog of 5. It then repeats servePass, one connection per
 * pass, until stopped, and stop() waits for the listening socket's close.
 */
#include "net/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "net/socket.h"
#include "net/system_error.h"

namespace brenlo {
namespace {

constexpr int kBacklog = 5;

void bindAndListen(int socket, const std::string& bind_address, int port) {
    int reuse = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0) {
        // SO_REUSEADDR lets a restarted server bind the port again while old connections linger in
        // TIME_WAIT.
        throwSystemError("server setsockopt SO_REUSEADDR exception", errno);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Only the low 16 bits of the port are kept, so 65537 binds port 1.
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = bind_address.empty() ? htonl(INADDR_ANY) : inet_addr(bind_address.c_str());
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        throwSystemError("server bind exception", errno);
    }
    if (::listen(socket, kBacklog) < 0) throwSystemError("server listen exception", errno);
}

}  // namespace

Server::Server(const std::string& bind_address, int port)
    : worker(running, "Server exception: ", errorCallback), bind_address_(bind_address), port_(port) {}

void Server::start() {
    worker.start([] { return openSocket(SOCK_STREAM, 0, "server socket create exception"); },
                 [this](int socket) { bindAndListen(socket, bind_address_, port_); },
                 [this](int socket, WorkerReports& reports) { servePass(*this, socket, reports); });
}

void Server::stop() {
    worker.stop("server socket close time out error");
}

}  // namespace brenlo
