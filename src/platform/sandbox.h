// Running a command so that it cannot read the user's credentials, reach the
// keyring or session services, or change what Korvane later runs outside it.
// macOS: sandbox-exec with a seatbelt profile. Linux: bubblewrap.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace korvane {

struct SandboxPolicy {
  std::string home;
  std::vector<std::string> hiddenDirs;   // relative to home; read as empty / denied
  std::vector<std::string> hiddenFiles;  // relative to home, or absolute; cannot be read
  // No way to the keyring: no session bus, no keyring sockets or files, no
  // keyring tool, no SSH agent, nothing of the session's runtime folder.
  bool cutKeyring = true;
  // Absolute paths (files or folders) the command may read but not change;
  // those that do not exist are left out.
  std::vector<std::string> readOnly;
};

// Folders the macOS profile always hides (ignored on Linux, where they do not exist).
const std::vector<std::string>& macosHiddenDirs();
// Folders bubblewrap hides whenever the keyring is cut (the GNOME keyring files).
const std::vector<std::string>& linuxKeyringDirs();

// The folders between home (included) and each protected path (excluded),
// shallowest first: renaming one of them would carry a hidden or read-only
// path out from under its mask, so each is pinned in place.
std::vector<std::string> pinnedAncestors(const std::string& home, const std::vector<std::string>& protectedPaths);

struct Seatbelt {
  std::string profile;
  std::vector<std::string> params;  // "-D", "P0=/home/x/.ssh", ...
};
// The seatbelt profile: the hidden dirs (then the macOS folders) as subpaths
// and hidden files as literals are unreadable; the read-only paths and the
// pinned folders cannot be written.
Seatbelt seatbelt(const SandboxPolicy& policy);

// A program that holds up a security boundary (bwrap, sandbox-exec): looked up
// only in the system folders, and only when root owns the file and every
// folder above it and no one else may write to them. A copy elsewhere on PATH
// (~/.local/bin/bwrap) is never used.
Result<std::string> systemProgram(const std::string& name);

// Makes cmd run inside the platform's sandbox: its argument list is wrapped
// and its environment trimmed (Korvane's own variables, the SSH agent, the
// session bus).
Status sandbox(const SandboxPolicy& policy, ProcessSpec& cmd);

// Linux: the bubblewrap argument list (pure apart from looking at which paths exist).
std::vector<std::string> bwrapArgs(const std::string& bwrap, const SandboxPolicy& policy,
                                   const std::vector<std::string>& command);
// Linux: the environment names a sandboxed command must not inherit.
std::vector<std::string> sandboxEnvUnset(const SandboxPolicy& policy);
// Linux: whether the kernel can confine abstract unix sockets (Landlock ABI 6, Linux 6.12).
bool abstractSocketScoping();

}  // namespace korvane
