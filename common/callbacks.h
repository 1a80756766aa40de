#pragma once

#include <functional>
#include <string>

#include "common/guarded.h"

namespace brenlo {

// Callback types shared by the media and network classes.
using TextCallback = std::function<void(const std::string&)>;
using RequestCallback = std::function<const std::string(const std::string&)>;

}  // namespace brenlo
