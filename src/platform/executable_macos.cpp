/*
 * Asks dyld for the path in two calls: the first only sets the size needed, the second fills the
 * buffer.
 */
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "platform/executable.h"

namespace korvane {

std::string recordedExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  return std::string(buf.data());
}

}  // namespace korvane
