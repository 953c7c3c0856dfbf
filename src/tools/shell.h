// The sandboxed local shell (the shellAccess tool) and the small process
// helpers other modules use: Command, Look, Quote.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace korvane {

struct ShellStatusInfo {
  bool ready = true;
  std::string message;
};
template <class V>
void fields(V& v, ShellStatusInfo& s) {
  v("ready", s.ready);
  v("message", s.message);
}

namespace shell {

// Credential folders of signed-in connectors; they are no longer hidden.
void registerSharedCredentials(std::function<std::vector<std::string>()> fn);
std::vector<std::string> hiddenDirs();
const std::vector<std::string>& hiddenFiles();

// Start-up files of the common shells, relative to home: read-only inside.
const std::vector<std::string>& startupFiles();
// Files and folders that make programs Korvane runs outside the sandbox run
// code: the shells' start-up files, git's and the agent CLIs' configuration.
std::vector<std::string> configPaths(const std::string& home);
// What a sandboxed command may read but not change: the data folder, the
// configuration paths above and the PATH folders under home.
std::vector<std::string> readOnlyPaths(const std::string& home);

// A prepared sandboxed `sh -c script`, not yet started.
Result<ProcessSpec> Cmd(const Ctx& ctx, const std::string& script);
// A prepared command with extra environment entries, not sandboxed.
ProcessSpec Command(const Ctx& ctx, const std::vector<std::pair<std::string, std::string>>& extraEnv,
                    const std::string& program, const std::vector<std::string>& args);
bool Look(const std::string& program);
// Single quotes, each inner ' as '\''.
std::string Quote(const std::string& text);

// The shellAccess tool: refusal of sudo, approval, secrets, sandboxed run, scrubbing.
WithError<std::string> ShellAccess(const std::string& script, const std::string& runId);
ShellStatusInfo ShellStatus();

}  // namespace shell
}  // namespace korvane
