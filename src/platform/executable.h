// The running executable's path as the operating system recorded it at start.
#pragma once

#include <string>

namespace korvane {

// "" when the system does not say. Linux gives the resolved absolute path;
// macOS gives the path the program was started by, which may be relative.
std::string recordedExecutablePath();

}  // namespace korvane
