#include "base/process.h"
#include "platform/sandbox.h"

namespace korvane {

Result<std::vector<std::string>> sandboxArgv(const SandboxPolicy& policy, const std::vector<std::string>& command) {
  std::string bwrap = lookPath("bwrap");
  if (bwrap.empty())
    return Error("cannot sandbox the shell: bubblewrap (bwrap) is not installed — install it (apt install bubblewrap)");
  return bwrapArgs(bwrap, policy, command);
}

}  // namespace korvane
