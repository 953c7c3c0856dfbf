#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/process.h"
#include "platform/sandbox.h"

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif
#ifndef __NR_landlock_restrict_self
#define __NR_landlock_restrict_self 446
#endif

namespace korvane {

namespace {

// struct landlock_ruleset_attr as of Linux 6.12; older headers lack `scoped`.
struct LandlockRulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};
constexpr uint32_t kLandlockCreateRulesetVersion = 1U << 0;
constexpr uint64_t kLandlockScopeAbstractUnixSocket = 1ULL << 0;
constexpr long kFirstAbiWithScopes = 6;

long landlockAbi() {
  static const long abi = [] {
    long v = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, kLandlockCreateRulesetVersion);
    return v < 0 ? 0L : v;
  }();
  return abi;
}

// In the child, before bwrap starts: the command and everything it starts may
// no longer connect to abstract unix sockets made outside, such as a session
// bus at unix:abstract=. Nothing else is restricted.
int scopeAbstractSockets() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  LandlockRulesetAttr attr{0, 0, kLandlockScopeAbstractUnixSocket};
  long fd = ::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return errno;
  long r = ::syscall(__NR_landlock_restrict_self, fd, 0);
  int e = errno;
  ::close(static_cast<int>(fd));
  return r == 0 ? 0 : e;
}

}  // namespace

bool abstractSocketScoping() { return landlockAbi() >= kFirstAbiWithScopes; }

Status sandbox(const SandboxPolicy& policy, ProcessSpec& cmd) {
  auto bwrap = systemProgram("bwrap");
  if (!bwrap.ok()) {
    if (bwrap.error().is(ErrKind::NotFound))
      return Error("cannot sandbox the shell: bubblewrap (bwrap) is not installed in /usr/bin, /bin, /usr/sbin or "
                   "/sbin — install it (apt install bubblewrap); a copy elsewhere on PATH is never used");
    return Error("cannot sandbox the shell: " + bwrap.error().text() +
                 " — reinstall it as root (apt install --reinstall bubblewrap)");
  }
  cmd.argv = bwrapArgs(*bwrap, policy, cmd.argv);
  for (auto& name : sandboxEnvUnset(policy)) cmd.envUnset.push_back(std::move(name));
  struct stat st{};
  // A set-user-id bwrap could not gain its rights under no_new_privs, which
  // Landlock needs; such a system keeps abstract sockets open (README).
  bool setuid = ::stat(bwrap->c_str(), &st) == 0 && (st.st_mode & S_ISUID);
  if (policy.cutKeyring && abstractSocketScoping() && !setuid) cmd.inChild = scopeAbstractSockets;
  return {};
}

}  // namespace korvane
