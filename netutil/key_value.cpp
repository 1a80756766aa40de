#include "netutil/key_value.h"

#include <optional>
#include <string_view>
#include <utility>

namespace brenlo {
namespace {

// A line has the shape of the pattern ^\s*([^:]+):\s*(.*)$ (ECMAScript). It is
// matched by hand because std::regex recurses once per character and
// overflows the stack on long lines.

// \s of the pattern.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view skipSpace(std::string_view text) {
    size_t start = 0;
    while (start < text.size() && isSpace(text[start])) ++start;
    return text.substr(start);
}

// Only blanks and tabs are trimmed; other white space stays.
std::string_view trim(std::string_view text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

std::optional<std::pair<std::string_view, std::string_view>> matchLine(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;

    // The key is at least one character: when everything before the colon is
    // white space, the leading \s* leaves it the last of them.
    std::string_view before = line.substr(0, colon);
    std::string_view key = skipSpace(before);
    if (key.empty()) key = before.substr(before.size() - 1);

    // "." matches neither carriage return nor line feed.
    std::string_view value = skipSpace(line.substr(colon + 1));
    if (value.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;

    return std::make_pair(trim(key), trim(value));
}

}  // namespace

std::map<std::string, std::string> parseKeyValues(std::string text) {
    std::map<std::string, std::string> values;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        if (auto match = matchLine(line)) {
            values[std::string(match->first)] = std::string(match->second);
        }
    }
    return values;
}

}  // namespace brenlo
