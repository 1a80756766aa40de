/*
 * Splits each `ip route` line into words, reads the device after "dev" and the cost after
 * "metric", and keeps each device's smallest cost: routes on eth0 with metrics 600 and 100 leave
 * 100.
 */
#include "netutil/route_metrics.h"

#include <sstream>

namespace brenlo {

std::map<std::string, int32_t> readRouteMetrics(const std::string& text) {
    std::map<std::string, int32_t> metrics;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string device;
        // Stays -1 on a line without the word "metric", which the check below then skips.
        int32_t metric = -1;
        std::istringstream words(line);
        std::string word;
        // A metric that is no number fails the stream, which ends the line.
        while (words >> word) {
            if (word == "dev") {
                words >> device;
            } else if (word == "metric") {
                words >> metric;
            }
        }
        if (device.empty() || metric < 0) continue;
        auto entry = metrics.find(device);
        if (entry == metrics.end()) {
            metrics.emplace(device, metric);
        } else if (metric < entry->second) {
            entry->second = metric;
        }
    }
    return metrics;
}

}  // namespace brenlo
