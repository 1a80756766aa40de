#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brenlo {

// Runs `command` (program, then its arguments, each passed as one word; no
// shell) and returns everything it wrote to standard output. Standard input,
// standard error and the environment are ours. A program that cannot be found
// or run gives the empty text; its exit status is never looked at. Throws
// std::runtime_error "popen() failed!" when the pipe or the child cannot be
// made.
std::string runCommand(const std::vector<std::string>& command);

// The same, handing each piece of output to `consume` as it arrives. When
// `consume` throws, the pipe is closed and the child waited for before the
// exception goes on.
void runCommand(const std::vector<std::string>& command,
                const std::function<void(std::string_view)>& consume);

}  // namespace brenlo
