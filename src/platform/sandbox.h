// Running a command so that it cannot read the user's credentials or reach
// the keyring. macOS: sandbox-exec with a seatbelt profile. Linux: bubblewrap.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace korvane {

struct SandboxPolicy {
  std::string home;
  std::vector<std::string> hiddenDirs;   // relative to home; read as empty / denied
  std::vector<std::string> hiddenFiles;  // relative to home; cannot be read
  // No way to the keyring: no session bus, no keyring sockets, no keyring tool.
  bool cutKeyring = true;
};

// Folders the macOS profile always hides (ignored on Linux, where they do not exist).
const std::vector<std::string>& macosHiddenDirs();

struct Seatbelt {
  std::string profile;
  std::vector<std::string> params;  // "-D", "P0=/home/x/.ssh", ...
};
// The seatbelt profile hiding dirs (then the macOS folders) as subpaths and files as literals.
Seatbelt seatbelt(const std::string& home, const std::vector<std::string>& hiddenDirs,
                  const std::vector<std::string>& hiddenFiles);

// Makes cmd run inside the platform's sandbox: its argument list is wrapped and,
// where the keyring is cut, the environment it starts with is trimmed too.
Status sandbox(const SandboxPolicy& policy, ProcessSpec& cmd);

// Linux: the bubblewrap argument list (pure apart from looking at which paths exist).
std::vector<std::string> bwrapArgs(const std::string& bwrap, const SandboxPolicy& policy,
                                   const std::vector<std::string>& command);

}  // namespace korvane
