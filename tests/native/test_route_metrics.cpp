/*
 * Checks readRouteMetrics, which reads route-listing text line by line. It maps each device named
 * after "dev" to the lowest metric seen after "metric". A line counts only when both words appear
 * on it, and the last of each on a line wins. A table pins down the rules, and a randomised test
 * checks that any input yields only non-empty devices with non-negative metrics.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "netutil/route_metrics.h"

using namespace brenlo;
using Metrics = std::map<std::string, int32_t>;

namespace {

struct Case {
    const char* what;
    std::string text;
    Metrics expected;
};

// Negative metrics are skipped rather than kept. A metric that is not a number reads as 0 and ends
// the line, so a later dev is ignored. Digits followed by letters keep just the digits. Tabs and
// carriage returns separate words as spaces do.
TEST(ReadRouteMetrics, Table) {
    const Case cases[] = {
        {"empty text", "", {}},
        {"lowest metric wins",
         "default via 10.0.0.1 dev eth0 proto dhcp metric 100\n"
         "10.0.0.0/24 dev eth0 proto kernel scope link src 10.0.0.5 metric 50\n"
         "10.1.0.0/24 dev eth0 metric 70\n",
         {{"eth0", 50}}},
        {"metric 0 counts", "default dev eth0 metric 0", {{"eth0", 0}}},
        {"lines without a metric pass", "10.0.0.0/24 dev eth0 proto kernel scope link src 10.0.0.5\n", {}},
        {"lines without a device pass", "blackhole 10.9.0.0/16 metric 5\n", {}},
        {"negative metric passes", "default dev eth0 metric -3\n", {}},
        {"devices apart",
         "default via 10.0.0.1 dev eth0 metric 600\ndefault via 10.0.1.1 dev wlan0 metric 100\n",
         {{"eth0", 600}, {"wlan0", 100}}},
        {"order of dev and metric", "metric 7 dev eth0", {{"eth0", 7}}},
        {"last dev and metric of a line", "dev a metric 9 dev b metric 8", {{"b", 8}}},
        {"metric that is no number is 0 and ends the line", "dev eth0 metric abc dev other", {{"eth0", 0}}},
        {"number followed by letters", "dev eth0 metric 12abc", {{"eth0", 12}}},
        {"tabs and carriage returns", "dev\teth0\tmetric\t4\r\n", {{"eth0", 4}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readRouteMetrics(c.text), c.expected) << c.what;
    }
}

TEST(ReadRouteMetrics, TakesAnyInput) {
    const std::string sample =
        "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100\n"
        "192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.20 metric 100\n";
    // Every prefix is parsed, with cuts anywhere inside a word or a line.
    for (size_t cut = 0; cut <= sample.size(); ++cut) readRouteMetrics(sample.substr(0, cut));

    const char* words[] = {"dev", "metric", "eth0", "-1", "99999999999", "0", "1e3", "+5", " ", "\n", "\t", "x"};
    std::mt19937 random(11);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        // Each text has up to 39 pieces. About a quarter are single random bytes; the rest are
        // known words, each followed by a space.
        for (int i = random() % 40; i > 0; --i) {
            if (random() % 4 == 0) {
                text += static_cast<char>(random());
            } else {
                text += words[random() % std::size(words)];
                text += ' ';
            }
        }
        // Only the rules that hold for any input are checked, not exact results.
        for (const auto& [device, metric] : readRouteMetrics(text)) {
            EXPECT_FALSE(device.empty());
            EXPECT_GE(metric, 0);
        }
    }
}

}  // namespace
