/*
 * Reads the executable's path from the link /proc/self/exe.
 */
#include <unistd.h>

#include <climits>

#include "platform/executable.h"

namespace korvane {

std::string recordedExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path silently, so a full buffer counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace korvane
