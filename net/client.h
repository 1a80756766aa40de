#pragma once

#include <netinet/in.h>

#include <string>

#include "common/callbacks.h"
#include "common/guarded.h"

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

    Callback<TextCallback> errorCallback;
    Callback<TextCallback> clientCallback;

private:
    // One exchange, on a copy: connect, send, read until closed, then the
    // reply or the failure goes to the copy's callbacks.
    void runExchange();

    sockaddr_in endpoint_{};
    std::string message_;  // empty but in an exchange's copy
};

}  // namespace brenlo
