#include "platform/sandbox.h"

namespace korvane {

bool abstractSocketScoping() { return false; }

Status sandbox(const SandboxPolicy& policy, ProcessSpec& cmd) {
  auto exe = systemProgram("sandbox-exec");
  if (!exe.ok()) return Error("cannot sandbox the shell: " + exe.error().text());
  std::vector<std::string> a = {*exe, "-p"};
  if (policy.hiddenDirs.empty() && policy.hiddenFiles.empty() && policy.readOnly.empty()) {
    // Only the keychain tool is cut (a connector that must not use it).
    a.push_back("(version 1)(allow default)(deny process-exec (literal \"/usr/bin/security\"))");
  } else {
    Seatbelt sb = seatbelt(policy);
    a.push_back(sb.profile);
    a.insert(a.end(), sb.params.begin(), sb.params.end());
  }
  a.insert(a.end(), cmd.argv.begin(), cmd.argv.end());
  cmd.argv = std::move(a);
  for (auto& name : sandboxEnvUnset(policy)) cmd.envUnset.push_back(std::move(name));
  // A session of its own: no controlling terminal to push keystrokes into (TIOCSTI).
  cmd.newSession = true;
  return {};
}

}  // namespace korvane
