#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brenlo {

// How long one command may run, from its start until it has ended.
constexpr std::chrono::milliseconds kCommandLimit{10000};

// Runs `command` (program, then its arguments, each passed as one word; no
// shell) and returns everything it wrote to standard output. Standard input,
// standard error and the environment are ours. A program that cannot be found
// or run gives the empty text; its exit status is never looked at. Throws
// std::runtime_error "popen() failed!" when the pipe or the child cannot be
// made, and "command timed out: " followed by the command's words when it has
// not ended within `limit`; the child is then killed and reaped.
std::string runCommand(const std::vector<std::string>& command, std::chrono::milliseconds limit = kCommandLimit);

// The same, handing each piece of output to `consume` as it arrives. When
// `consume` throws, the pipe is closed and the child waited for (killed once
// `limit` has passed) before the exception goes on.
void runCommand(const std::vector<std::string>& command, const std::function<void(std::string_view)>& consume,
                std::chrono::milliseconds limit = kCommandLimit);

}  // namespace brenlo
