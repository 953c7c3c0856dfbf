#include "platform/sandbox.h"

namespace korvane {

Status sandbox(const SandboxPolicy& policy, ProcessSpec& cmd) {
  std::vector<std::string> a = {"sandbox-exec", "-p"};
  if (policy.hiddenDirs.empty() && policy.hiddenFiles.empty()) {
    // Only the keychain tool is cut (a connector that must not use it).
    a.push_back("(version 1)(allow default)(deny process-exec (literal \"/usr/bin/security\"))");
  } else {
    Seatbelt sb = seatbelt(policy.home, policy.hiddenDirs, policy.hiddenFiles);
    a.push_back(sb.profile);
    a.insert(a.end(), sb.params.begin(), sb.params.end());
  }
  a.insert(a.end(), cmd.argv.begin(), cmd.argv.end());
  cmd.argv = std::move(a);
  return {};
}

}  // namespace korvane
