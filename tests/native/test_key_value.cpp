/*
 * Checks parseKeyValues, which splits text into lines and maps the trimmed part before each line's
 * first colon to the trimmed part after it. A hand-written table pins down the edge cases. A
 * randomised test holds the parser to a std::regex reference, one line at a time. A last test
 * feeds it every prefix, random bytes and megabyte-long lines to show that each call returns.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <string>

#include "netutil/key_value.h"

using namespace brenlo;
using Map = std::map<std::string, std::string>;

namespace {

// One table row; `what` labels a failing row in the output.
struct Case {
    const char* what;
    std::string text;
    Map expected;
};

// Lines with no colon, or with nothing before the colon, are skipped. A carriage return inside or
// after the value drops the whole line, while one that directly follows the colon leaves an empty
// value.
TEST(ParseKeyValues, Table) {
    const Case cases[] = {
        {"empty text", "", {}},
        {"value after blanks", "GENERAL.TYPE:                           ethernet\n",
         {{"GENERAL.TYPE", "ethernet"}}},
        {"trailing blanks and tabs trimmed", "GENERAL.TYPE: ethernet \t \n", {{"GENERAL.TYPE", "ethernet"}}},
        {"key loses blanks", "  GENERAL.TYPE \t: wifi", {{"GENERAL.TYPE", "wifi"}}},
        {"only blanks before colon", "   : value", {{"", "value"}}},
        {"value keeps its colons", "IP6.ADDRESS[1]:  fe80::1/64", {{"IP6.ADDRESS[1]", "fe80::1/64"}}},
        {"no colon, empty line, leading colon", "no colon here\n\n:value\nk:v", {{"k", "v"}}},
        {"carriage return inside the value", "k: a\rb\nj:v", {{"j", "v"}}},
        {"carriage return at the end of the value", "k: a\r", {}},
        {"carriage return after the colon", "k:  \r", {{"k", ""}}},
        {"carriage return stays in the key", "k\r: v", {{"k\r", "v"}}},
        {"empty value", "GENERAL.CONNECTION:", {{"GENERAL.CONNECTION", ""}}},
        {"later key wins", "k: first\nk: second\n", {{"k", "second"}}},
        {"other white space stays", "k: v\v", {{"k", "v\v"}}},
        {"last line without line feed", "a: 1\nb: 2", {{"a", "1"}, {"b", "2"}}},
        {"nmcli output",
         "GENERAL.DEVICE:                         eth0\n"
         "GENERAL.TYPE:                           ethernet\n"
         "GENERAL.CONNECTION:                     Wired connection 1\n"
         "IP4.DNS[1]:                             192.168.1.1\n"
         "IP4.DNS[2]:                             8.8.8.8\n",
         {{"GENERAL.DEVICE", "eth0"},
          {"GENERAL.TYPE", "ethernet"},
          {"GENERAL.CONNECTION", "Wired connection 1"},
          {"IP4.DNS[1]", "192.168.1.1"},
          {"IP4.DNS[2]", "8.8.8.8"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseKeyValues(c.text), c.expected) << c.what;
    }
}

// What the standard regular expression gives for one line.
Map byRegex(const std::string& line) {
    // In the default ECMAScript grammar `[^:]+` cannot cross a colon, so the first colon splits
    // key from value. `.` does not match a carriage return, so a value that contains one fails the
    // match. The leading \s* can give blanks back: for "   : value" the group takes the three
    // blanks, which trim to an empty key.
    static const std::regex pattern("^\\s*([^:]+):\\s*(.*)$");
    // Only spaces and tabs are trimmed, so \v, \f and \r stay in keys and values.
    auto trim = [](std::string text) {
        size_t start = text.find_first_not_of(" \t");
        if (start == std::string::npos) return std::string();
        // The length runs from the first to the last kept character. For "  ab " the start is 2
        // and the last is 3, giving 3 - 2 + 1 = 2 characters, "ab".
        return text.substr(start, text.find_last_not_of(" \t") - start + 1);
    };
    std::smatch match;
    // A line without a match yields an empty map, just as parseKeyValues yields for a skipped
    // line.
    if (!std::regex_match(line, match, pattern)) return {};
    return {{trim(match[1]), trim(match[2])}};
}

// Short lines of the characters that matter, compared with std::regex itself.
TEST(ParseKeyValues, MatchesTheRegularExpressionOnShortLines) {
    // The explicit length 11 keeps the NUL byte, where a plain C-string constructor would stop. No
    // line feed is included, so every generated string is a single line.
    const std::string alphabet(" \t\r\v\f:ak.\0\xff", 11);
    std::mt19937 random(4);
    for (int round = 0; round < 200000; ++round) {
        std::string line;
        // Line lengths run from 0 to 8.
        size_t length = random() % 9;
        for (size_t i = 0; i < length; ++i) line += alphabet[random() % alphabet.size()];
        // ASSERT stops at the first mismatch, and PrintToString shows control bytes escaped.
        ASSERT_EQ(parseKeyValues(line), byRegex(line)) << ::testing::PrintToString(line);
    }
}

TEST(ParseKeyValues, TakesAnyInput) {
    const std::string sample =
        "GENERAL.DEVICE:  eth0\nGENERAL.TYPE:  ethernet\r\nIP4.DNS[1]:  10.0.0.1\n  :\n::::\n";
    std::mt19937 random(7);
    // Every prefix is parsed, including cuts inside a line and between a carriage return and its
    // line feed. Nothing is expected but that each call returns.
    for (size_t cut = 0; cut <= sample.size(); ++cut) parseKeyValues(sample.substr(0, cut));
    for (int round = 0; round < 2000; ++round) {
        // Random lengths from 0 to 511, filled with random bytes.
        std::string text(random() % 512, '\0');
        for (char& c : text) c = static_cast<char>(random());
        parseKeyValues(text);
    }
    // Lines far longer than any real one.
    const std::string huge(1 << 20, 'x');
    EXPECT_EQ(parseKeyValues("k:" + huge), (Map{{"k", huge}}));
    EXPECT_EQ(parseKeyValues(huge + ": v").size(), 1u);
    // A megabyte of blanks contains no colon, so nothing is kept.
    EXPECT_TRUE(parseKeyValues(std::string(1 << 20, ' ')).empty());
    EXPECT_EQ(parseKeyValues(std::string(1 << 20, '\n') + "k:v"), (Map{{"k", "v"}}));
}

}  // namespace
