#pragma once

#include <string>

#include "base/error.h"

namespace korvane {

// n bytes from the system's secure source, as 2n lower-case hex digits.
Result<std::string> randomHex(size_t nBytes);
// A random (version 4) UUID.
std::string newUuid();

}  // namespace korvane
