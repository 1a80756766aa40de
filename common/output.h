#pragma once

#include <string>

namespace brenlo {

// Writes `line` and a line end to standard output in one piece and flushes
// at once, so that lines of several threads (and of Python) do not interleave.
void writeLine(const std::string& line);

}  // namespace brenlo
