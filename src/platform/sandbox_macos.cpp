#include "platform/sandbox.h"

namespace korvane {

Result<std::vector<std::string>> sandboxArgv(const SandboxPolicy& policy, const std::vector<std::string>& command) {
  std::vector<std::string> a = {"sandbox-exec", "-p"};
  if (policy.hiddenDirs.empty() && policy.hiddenFiles.empty()) {
    // Only the keychain tool is cut (a connector that must not use it).
    a.push_back("(version 1)(allow default)(deny process-exec (literal \"/usr/bin/security\"))");
  } else {
    Seatbelt sb = seatbelt(policy.home, policy.hiddenDirs, policy.hiddenFiles);
    a.push_back(sb.profile);
    a.insert(a.end(), sb.params.begin(), sb.params.end());
  }
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

}  // namespace korvane
