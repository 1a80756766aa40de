#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "socket.h"
#include "stop_handshake.h"
#include "system_error.h"

namespace brenlo {
namespace {

constexpr int kBacklog = 5;

}  // namespace

Server::Server(const std::string& bind_address, int port)
    : bind_address(bind_address), port(port),
      worker([this] { running = false; },
             // In a forked child the socket is a copy that no worker serves.
             [this] {
                 running = false;
                 releaseSocket(sockfd);
             }) {}

Server::~Server() {
    worker.stopAndWaitForEnd();
    releaseSocket(sockfd);
}

void Server::start() {
    auto ticket = worker.begin(!running);
    if (!ticket) return;

    // A socket left by a failed start would otherwise leak.
    releaseSocket(sockfd);

    sockfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int descriptor = sockfd;
    if (descriptor < 0) throwSystemError("server socket create exception", errno);

    int reuse = 1;
    if (::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0) {
        throwSystemError("server setsockopt SO_REUSEADDR exception", errno);
    }
    if (int err = setNonBlocking(descriptor)) throwSystemError("server ioctl exception", err);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = bind_address.empty() ? htonl(INADDR_ANY) : inet_addr(bind_address.c_str());
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        throwSystemError("server bind exception", errno);
    }
    if (::listen(descriptor, kBacklog) < 0) throwSystemError("server listen exception", errno);

    running = true;
    std::thread([this, ticket = std::move(*ticket)]() mutable {
        ticket.enterThread();
        runServer(*this);
    }).detach();
}

void Server::stop() {
    running = false;
    awaitSocketClosed(sockfd, "server socket close time out error");
}


}  // namespace brenlo
