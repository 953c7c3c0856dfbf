// Facts about the running platform, in the short lower-case forms
// (linux/darwin, amd64/arm64).
#pragma once

#include <string>

namespace korvane {

std::string osName();
std::string archName();
std::string hostName();  // "unknown" when it cannot be read
int cpuCount();
std::string compilerVersion();
// The current local time, RFC 3339 with numeric offset (Z for UTC), whole seconds.
std::string localTimeRFC3339();
std::string formatRFC3339(time_t t, bool local = true);

}  // namespace korvane
