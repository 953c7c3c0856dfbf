#include "platform/sandbox.h"

#include <algorithm>
#include <cstdlib>

#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"

namespace korvane {

const std::vector<std::string>& macosHiddenDirs() {
  static const std::vector<std::string> dirs = {
      "Library/Keychains",
      "Library/Cookies",
      "Library/Application Support/Google/Chrome",
      "Library/Application Support/Firefox",
      "Library/Application Support/BraveSoftware",
      "Library/Application Support/Arc",
  };
  return dirs;
}

Seatbelt seatbelt(const std::string& home, const std::vector<std::string>& hiddenDirs,
                  const std::vector<std::string>& hiddenFiles) {
  Seatbelt sb;
  std::vector<std::string> clauses;
  auto add = [&](const char* kind, const std::string& rel) {
    std::string param = "P" + std::to_string(clauses.size());
    clauses.push_back(std::string("(") + kind + " (param \"" + param + "\"))");
    sb.params.push_back("-D");
    sb.params.push_back(param + "=" + pathJoin(home, rel));
  };
  for (const auto& d : hiddenDirs) add("subpath", d);
  for (const auto& d : macosHiddenDirs()) add("subpath", d);
  for (const auto& f : hiddenFiles) add("literal", f);
  sb.profile = "(version 1)\n(allow default)\n(deny file-read* " + join(clauses, " ") +
               ")\n"
               "(deny mach-lookup (global-name \"com.apple.SecurityServer\") (global-name "
               "\"com.apple.securityd.xpc\"))\n"
               "(deny process-exec (literal \"/usr/bin/security\"))\n";
  return sb;
}

namespace {

// The socket path of a unix:path= bus address, or "".
std::string busSocketPath(const std::string& address) {
  for (const auto& part : split(address, ';')) {
    auto colon = part.find(':');
    if (colon == std::string::npos || part.substr(0, colon) != "unix") continue;
    for (const auto& kv : split(part.substr(colon + 1), ',')) {
      if (startsWith(kv, "path=")) return kv.substr(5);
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> bwrapArgs(const std::string& bwrap, const SandboxPolicy& policy,
                                   const std::vector<std::string>& command) {
  std::vector<std::string> a = {bwrap, "--dev-bind", "/", "/"};
  // A fresh /proc in a fresh pid namespace: other processes' /proc/<pid>/root
  // would otherwise lead around every mask below.
  a.insert(a.end(), {"--unshare-pid", "--proc", "/proc", "--die-with-parent"});
  // Masks only over paths that exist: bwrap would create a missing target on
  // the real file system.
  auto hideDir = [&](const std::string& p) {
    if (isDir(p)) a.insert(a.end(), {"--tmpfs", p});
  };
  auto hideFile = [&](const std::string& p) {
    if (pathExists(p) && !isDir(p)) a.insert(a.end(), {"--ro-bind", "/dev/null", p});
  };
  for (const auto& d : policy.hiddenDirs) hideDir(pathJoin(policy.home, d));
  for (const auto& f : policy.hiddenFiles) hideFile(pathJoin(policy.home, f));
  if (policy.cutKeyring) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string sock = bus ? busSocketPath(bus) : "";
    if (!sock.empty()) hideFile(sock);
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
      hideFile(pathJoin(rt, "bus"));
      hideDir(pathJoin(rt, "keyring"));
    }
    // Every copy of the keyring tool: a PATH search would run the next one.
    std::vector<std::string> seen;
    const char* path = std::getenv("PATH");
    for (const auto& dir : split(path ? path : "", ':')) {
      std::string tool = pathJoin(dir.empty() ? "." : dir, "secret-tool");
      if (std::find(seen.begin(), seen.end(), tool) != seen.end()) continue;
      seen.push_back(tool);
      hideFile(tool);
    }
    for (const char* fixed : {"/usr/bin/secret-tool", "/bin/secret-tool", "/usr/local/bin/secret-tool"}) {
      if (std::find(seen.begin(), seen.end(), fixed) == seen.end()) hideFile(fixed);
    }
    // The bus address leaves the environment (sandbox() does that); an
    // abstract-namespace socket (unix:abstract=) cannot be masked by a mount and
    // stays reachable to a command that guesses its name, since the network
    // namespace is shared.
  }
  a.push_back("--");
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

}  // namespace korvane
