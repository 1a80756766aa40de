#include "net/endpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "net/system_error.h"

namespace brenlo {
namespace {

[[noreturn]] void invalidPort(const std::exception& conversion) {
    std::string context = std::string("client set endpoint create invalid port : ") + conversion.what();
    throwSystemError(context.c_str(), EINVAL);
}

}  // namespace

sockaddr_in parseEndpoint(const std::string& text) {
    std::string spaced = text;
    std::replace(spaced.begin(), spaced.end(), ':', ' ');
    std::istringstream tokens(spaced);

    std::string address;
    std::string port_token;
    tokens >> address >> port_token;

    // The port is read before the address is looked at, so a text that is
    // wrong in both reports the port.
    std::optional<int> port;
    if (!port_token.empty()) {
        try {
            port = std::stoi(port_token);
        } catch (const std::logic_error& conversion) {
            invalidPort(conversion);
        }
    }

    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        throwSystemError("client set endpoint create invalid ip address", ENXIO);
    }
    // An address without a port is refused like a port without digits.
    if (!port) invalidPort(std::invalid_argument("stoi"));

    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(static_cast<uint16_t>(*port));
    endpoint.sin_addr = parsed;
    return endpoint;
}

}  // namespace brenlo
