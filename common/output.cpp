/*
 * Sends lines to standard output through one write and an immediate flush.
 */
#include "common/output.h"

#include <iostream>

namespace brenlo {

void writeLine(const std::string& line) {
    std::string text = line + '\n';
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
}

}  // namespace brenlo
