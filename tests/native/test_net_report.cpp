/*
 * Checks how network errors become text. throwSystemError throws a std::runtime_error made of the
 * context, " : " and strerror's text, and systemError builds the same value without throwing it.
 * reportError joins a prefix to an exception's what() and hands the result to a set callback, or
 * else prints it with a line feed. reportFromWorker does the same but keeps the callback's own
 * exception from escaping.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/system_error.h"

using namespace brenlo;

namespace {

TEST(SystemError, IsContextThenTheSystemText) {
    try {
        throwSystemError("server bind exception", EADDRINUSE);
        FAIL();
    } catch (const std::runtime_error& error) {
        // For EADDRINUSE the text is "server bind exception : " followed by strerror's wording.
        EXPECT_EQ(std::string(error.what()), "server bind exception : " + std::string(strerror(EADDRINUSE)));
    }
    // A context that ends in ": " keeps it.
    EXPECT_EQ(std::string(systemError("IP_MULTICAST_IF error: ", EADDRNOTAVAIL).what()),
              "IP_MULTICAST_IF error:  : " + std::string(strerror(EADDRNOTAVAIL)));
}

struct Case {
    const char* what;
    bool with_callback;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << '"' << c.what << '"' << (c.with_callback ? " to a callback" : " to standard output");
}

class Report : public testing::TestWithParam<Case> {};

TEST_P(Report, GoesToTheCallbackOrElseToStandardOutput) {
    const auto& c = GetParam();
    Callback<TextCallback> callback;
    std::vector<std::string> received;
    // When set is never called, the Callback holds nothing and the report goes to standard output.
    if (c.with_callback) callback.set([&](const std::string& text) { received.push_back(text); });

    // Collects everything printed until GetCapturedStdout returns it.
    testing::internal::CaptureStdout();
    reportError("Listener exception: ", callback, std::runtime_error(c.what));
    std::string printed = testing::internal::GetCapturedStdout();

    // Prefix and message are joined with nothing in between, since the prefix carries its own ":
    // ".
    std::string expected = std::string("Listener exception: ") + c.what;
    if (c.with_callback) {
        EXPECT_EQ(received, std::vector<std::string>{expected});
        // With a callback set, nothing reaches standard output.
        EXPECT_EQ(printed, "");
    } else {
        EXPECT_EQ(printed, expected + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Reports, Report,
                         testing::Values(Case{"recv timeout occurred", false}, Case{"recv timeout occurred", true},
                                         Case{"", false}, Case{"", true}));

TEST(Report, LetsTheCallbacksExceptionThrough) {
    Callback<TextCallback> callback;
    callback.set([](const std::string&) { throw std::logic_error("callback failed"); });
    EXPECT_THROW(reportError("Server exception: ", callback, std::runtime_error("x")), std::logic_error);
}

// The callback still runs exactly once; only its exception is dropped.
TEST(Report, FromAWorkerLosesOnlyTheReport) {
    int calls = 0;
    Callback<TextCallback> callback;
    callback.set([&calls](const std::string&) {
        ++calls;
        throw std::logic_error("callback failed");
    });
    EXPECT_NO_THROW(reportFromWorker("Listener exception: ", callback, std::runtime_error("x")));
    EXPECT_EQ(calls, 1);
}

}  // namespace
