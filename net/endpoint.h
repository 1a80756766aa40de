#pragma once

#include <netinet/in.h>

#include <string>

namespace brenlo {

// Reads "address:port" (a blank works as well as a colon; further tokens are
// ignored) into an IPv4 socket address. The address must be dotted decimal;
// the port keeps its low 16 bits. Throws the client's endpoint errors.
sockaddr_in parseEndpoint(const std::string& text);

}  // namespace brenlo
