/*
 * Checks parseEndpoint, which turns "address:port" text into an IPv4 sockaddr_in or throws
 * std::runtime_error. The accepted table feeds one parameterised test that reads the result back
 * through inet_ntop and ntohs. The refused table feeds another that compares the exception's text
 * with messages built from strerror. Ports keep only their low 16 bits, and some separators other
 * than a single colon are tolerated.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>

#include "net/endpoint.h"

using namespace brenlo;

namespace {

// One accepted text, with the dotted address and the host-order port it must yield.
struct Accepted {
    const char* text;
    const char* address;
    uint16_t port;
};

// gtest prints a parameter through this overload, so a failing case shows its input text rather
// than raw bytes.
void PrintTo(const Accepted& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class EndpointAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(EndpointAccepted, GivesAddressAndLow16BitsOfThePort) {
    const auto& c = GetParam();
    sockaddr_in endpoint = parseEndpoint(c.text);
    char address[INET_ADDRSTRLEN] = {};
    // inet_ntop turns the stored network-order address back into dotted text, and a zeroed buffer
    // of INET_ADDRSTRLEN bytes fits any IPv4 address.
    inet_ntop(AF_INET, &endpoint.sin_addr, address, sizeof(address));
    EXPECT_EQ(endpoint.sin_family, AF_INET);
    EXPECT_STREQ(address, c.address);
    EXPECT_EQ(ntohs(endpoint.sin_port), c.port);
}

// Ports wrap modulo 65536: 70000 becomes 70000 - 65536 = 4464, -1 becomes 65535 and 65536 becomes
// 0. Leading blanks and a plus sign are accepted, and text after the port is ignored.
INSTANTIATE_TEST_SUITE_P(Texts, EndpointAccepted,
                         testing::Values(Accepted{"127.0.0.1:8080", "127.0.0.1", 8080},
                                         Accepted{"127.0.0.1 8080", "127.0.0.1", 8080},
                                         Accepted{"127.0.0.1::8080", "127.0.0.1", 8080},
                                         Accepted{"127.0.0.1:8080:extra", "127.0.0.1", 8080},
                                         Accepted{"10.1.2.3:80x", "10.1.2.3", 80},
                                         Accepted{"127.0.0.1:70000", "127.0.0.1", 4464},
                                         Accepted{"127.0.0.1:-1", "127.0.0.1", 65535},
                                         Accepted{"127.0.0.1:65536", "127.0.0.1", 0},
                                         Accepted{"  127.0.0.1:+21", "127.0.0.1", 21}));

struct Refused {
    const char* text;
    std::string message;
};

void PrintTo(const Refused& c, std::ostream* out) { *out << '"' << c.text << '"'; }

// Both messages are built with strerror at run time, so the expected text follows the system's
// wording. The port message carries EINVAL's text even for numbers outside int range, such as
// 2147483648.
const std::string kBadPort = "client set endpoint create invalid port : stoi : " + std::string(strerror(EINVAL));
const std::string kBadAddress = "client set endpoint create invalid ip address : " + std::string(strerror(ENXIO));

class EndpointRefused : public testing::TestWithParam<Refused> {};

TEST_P(EndpointRefused, ThrowsTheEndpointError) {
    const auto& c = GetParam();
    // If parseEndpoint returns normally, FAIL() records a fatal failure and leaves the test.
    // Exceptions other than std::runtime_error are not caught here, and gtest reports them itself.
    try {
        parseEndpoint(c.text);
        FAIL() << "accepted " << c.text;
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), c.message);
    }
}

// A text without any port counts as a bad port, while the empty text counts as a bad address.
INSTANTIATE_TEST_SUITE_P(Texts, EndpointRefused,
                         testing::Values(Refused{"127.0.0.1:http", kBadPort},
                                         Refused{"127.0.0.1:2147483648", kBadPort},
                                         Refused{"127.0.0.1:-2147483649", kBadPort},
                                         Refused{"127.0.0.1", kBadPort},
                                         Refused{"localhost:8080", kBadAddress},
                                         Refused{"127.0.1:8080", kBadAddress},
                                         Refused{"256.0.0.1:8080", kBadAddress},
                                         Refused{"", kBadAddress},
                                         // both wrong: the port is read first
                                         Refused{"localhost:http", kBadPort}));

}  // namespace
