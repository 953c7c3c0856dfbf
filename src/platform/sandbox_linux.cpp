#include "base/process.h"
#include "platform/sandbox.h"

namespace korvane {

Status sandbox(const SandboxPolicy& policy, ProcessSpec& cmd) {
  std::string bwrap = lookPath("bwrap");
  if (bwrap.empty())
    return Error("cannot sandbox the shell: bubblewrap (bwrap) is not installed — install it (apt install bubblewrap)");
  cmd.argv = bwrapArgs(bwrap, policy, cmd.argv);
  // Not even bwrap's own init process, whose environment the command can read
  // in /proc/1, may carry the bus address.
  if (policy.cutKeyring) cmd.envUnset.push_back("DBUS_SESSION_BUS_ADDRESS");
  return {};
}

}  // namespace korvane
