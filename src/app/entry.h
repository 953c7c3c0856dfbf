// Process entry: what runs before either role, and the role choice.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// window runs the desktop role (every start but `mcp`); without one, the
// entry says that this build has no window.
using WindowRole = int (*)(int argc, char** argv);
int runEntry(int argc, char** argv, WindowRole window = nullptr);

// Gives the process the PATH of the user's login shell when it is longer.
void adoptLoginPATH();
// Leaves a working folder under %SystemRoot% for the home folder.
void escapeSystemCwd();
bool underSystemRoot(std::string_view path);
// info.productVersion of the embedded project record ("" when missing).
std::string productVersion();
std::string productVersionFrom(std::string_view record);
// The PATH printed between the login-shell markers, or "" when a marker is missing.
std::string extractMarkedPath(std::string_view output);

}  // namespace korvane
