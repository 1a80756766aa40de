#pragma once

#include <netinet/in.h>

#include <string>

#include "callbacks.h"
#include "guarded.h"

namespace brenlo {

// Sends one request per transmit() to a TCP server and hands the reply, read
// until the server closes, to `clientCallback`. Each exchange runs on its own
// thread on a copy of the client, so the caller's object is never touched.
class Client {
public:
    explicit Client(const std::string& endpoint);
    Client(const Client&) = default;
    Client& operator=(const Client&) = delete;

    // Replaces the endpoint; throws and keeps the old one on a bad text.
    void setEndpoint(const std::string& text);
    // Starts one exchange of `text` and returns at once.
    void transmit(const std::string& text);

    // -1 in the caller's client; an exchange's copy records the socket it owns.
    int sockfd = -1;
    sockaddr_in endpoint{};
    std::string message;
    Callback<TextCallback> errorCallback;
    Callback<TextCallback> clientCallback;
};

// One exchange on `client` (a copy): connect, send, read until closed, then
// the reply or the failure goes to the copy's callbacks.
void runExchange(Client& client);

}  // namespace brenlo
