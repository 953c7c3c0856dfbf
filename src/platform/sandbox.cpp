#include "platform/sandbox.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"

extern char** environ;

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

const std::vector<std::string>& linuxKeyringDirs() {
  static const std::vector<std::string> dirs = {".local/share/keyrings"};
  return dirs;
}

namespace {

// A hidden file is named relative to home unless its path is absolute.
std::string homePath(const std::string& home, const std::string& f) {
  return startsWith(f, "/") ? cleanPath(f) : pathJoin(home, f);
}

// True when path lies strictly below dir.
bool below(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() && startsWith(path, dir) && path[dir.size()] == '/';
}

size_t depth(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

}  // namespace

std::vector<std::string> pinnedAncestors(const std::string& home, const std::vector<std::string>& protectedPaths) {
  std::string root = cleanPath(home);
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& raw : protectedPaths) {
    std::string p = cleanPath(raw);
    if (!below(p, root)) continue;
    if (seen.insert(root).second) out.push_back(root);
    for (std::string d = dirName(p); below(d, root); d = dirName(d))
      if (seen.insert(d).second) out.push_back(d);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return depth(a) < depth(b); });
  return out;
}

Seatbelt seatbelt(const SandboxPolicy& policy) {
  Seatbelt sb;
  size_t n = 0;
  auto add = [&](std::vector<std::string>& clauses, const char* kind, const std::string& path) {
    std::string param = "P" + std::to_string(n++);
    clauses.push_back(std::string("(") + kind + " (param \"" + param + "\"))");
    sb.params.push_back("-D");
    sb.params.push_back(param + "=" + path);
  };
  std::vector<std::string> unreadable, unwritable;
  for (const auto& d : policy.hiddenDirs) add(unreadable, "subpath", pathJoin(policy.home, d));
  for (const auto& d : macosHiddenDirs()) add(unreadable, "subpath", pathJoin(policy.home, d));
  for (const auto& f : policy.hiddenFiles) add(unreadable, "literal", homePath(policy.home, f));
  // Paths the command may read but not change; seatbelt rules go by path, so
  // one that does not exist yet cannot be created either.
  for (const auto& p : policy.readOnly) add(unwritable, "subpath", cleanPath(p));
  // Only the folder entries themselves: what lies inside stays writable.
  std::vector<std::string> protectedPaths;
  for (const auto& d : policy.hiddenDirs) protectedPaths.push_back(pathJoin(policy.home, d));
  for (const auto& d : macosHiddenDirs()) protectedPaths.push_back(pathJoin(policy.home, d));
  for (const auto& f : policy.hiddenFiles) protectedPaths.push_back(homePath(policy.home, f));
  for (const auto& p : policy.readOnly) protectedPaths.push_back(p);
  for (const auto& a : pinnedAncestors(policy.home, protectedPaths)) add(unwritable, "literal", a);

  sb.profile = "(version 1)\n(allow default)\n(deny file-read* " + join(unreadable, " ") +
               ")\n"
               "(deny mach-lookup (global-name \"com.apple.SecurityServer\") (global-name "
               "\"com.apple.securityd.xpc\"))\n"
               "(deny process-exec (literal \"/usr/bin/security\"))\n";
  if (!unwritable.empty()) sb.profile += "(deny file-write* " + join(unwritable, " ") + ")\n";
  return sb;
}

namespace {

const char* const kSystemDirs[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

std::string octal(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// Why path (or a folder above it) could be changed by someone other than root; "" when it cannot.
std::string notRootOnly(const std::string& path) {
  for (std::string p = path;; p = dirName(p)) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return p + " cannot be examined";
    if (st.st_uid != 0) return p + " is owned by uid " + std::to_string(st.st_uid) + ", not root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return p + " is writable by others (mode " + octal(st.st_mode) + ")";
    if (p == "/" || p.empty() || p == ".") return "";
  }
}

std::mutex gProgramsMu;
std::map<std::string, std::string> gPrograms;  // resolved once; failures are looked up again

}  // namespace

Result<std::string> systemProgram(const std::string& name) {
  {
    std::lock_guard<std::mutex> lk(gProgramsMu);
    if (auto it = gPrograms.find(name); it != gPrograms.end()) return it->second;
  }
  std::string refused;
  for (const char* dir : kSystemDirs) {
    std::string candidate = std::string(dir) + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0)
      continue;
    char real[PATH_MAX];
    if (!::realpath(candidate.c_str(), real)) continue;
    std::string why = notRootOnly(real);
    if (why.empty()) why = notRootOnly(dir);
    if (!why.empty()) {
      if (refused.empty()) refused = candidate + " is not used: " + why;
      continue;
    }
    std::lock_guard<std::mutex> lk(gProgramsMu);
    gPrograms[name] = candidate;
    return candidate;
  }
  if (!refused.empty()) return Error(refused);
  return Error(name + " is not installed in /usr/bin, /bin, /usr/sbin or /sbin", ErrKind::NotFound);
}

std::vector<std::string> sandboxEnvUnset(const SandboxPolicy& policy) {
  // Korvane's own variables would let a command raise prompts in Korvane's
  // name (the ask channel's address and token) or act as its run.
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    if (startsWith(name, "KORVANE_")) names.emplace_back(name);
  }
  // The SSH agent signs with the user's keys although ~/.ssh is hidden.
  names.push_back("SSH_AUTH_SOCK");
  // Not even bubblewrap's own init process, whose environment the command can
  // read in /proc/1, may carry the way to the keyring.
  if (policy.cutKeyring)
    for (const char* n : {"DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL"}) names.push_back(n);
  return names;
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

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::vector<std::string> bwrapArgs(const std::string& bwrap, const SandboxPolicy& policy,
                                   const std::vector<std::string>& command) {
  std::vector<std::string> a = {bwrap, "--dev-bind", "/", "/"};
  // A fresh /proc in a fresh pid namespace: other processes' /proc/<pid>/root
  // would otherwise lead around every mask below. A session of its own: no
  // controlling terminal to push keystrokes into (TIOCSTI).
  a.insert(a.end(), {"--unshare-pid", "--proc", "/proc", "--die-with-parent", "--new-session"});

  // Masks only over paths that exist: bwrap would create a missing target on
  // the real file system.
  std::vector<std::string> tmpfsDirs, nullFiles, readOnly;
  auto hideDir = [&](const std::string& p) {
    if (isDir(p)) tmpfsDirs.push_back(cleanPath(p));
  };
  auto hideFile = [&](const std::string& p) {
    if (pathExists(p) && !isDir(p)) nullFiles.push_back(cleanPath(p));
  };
  for (const auto& d : policy.hiddenDirs) hideDir(pathJoin(policy.home, d));
  for (const auto& f : policy.hiddenFiles) hideFile(homePath(policy.home, f));
  for (const auto& p : policy.readOnly)
    if (pathExists(p)) readOnly.push_back(cleanPath(p));

  if (policy.cutKeyring) {
    for (const auto& d : linuxKeyringDirs()) hideDir(pathJoin(policy.home, d));
    if (std::string data = env("XDG_DATA_HOME"); !data.empty()) hideDir(pathJoin(data, "keyrings"));
    // The session's runtime folder holds the bus, the keyring's control
    // socket, the SSH agent (gcr/ssh), Wayland and the portals: none of it.
    std::vector<std::string> runtime;
    if (std::string rt = env("XDG_RUNTIME_DIR"); !rt.empty() && isDir(rt)) runtime.push_back(cleanPath(rt));
    std::string own = "/run/user/" + std::to_string(::getuid());
    if (isDir(own) && std::find(runtime.begin(), runtime.end(), own) == runtime.end()) runtime.push_back(own);
    for (const auto& r : runtime) tmpfsDirs.push_back(r);
    auto outsideRuntime = [&](const std::string& p) {
      return std::none_of(runtime.begin(), runtime.end(), [&](const std::string& r) { return below(cleanPath(p), r); });
    };
    for (const std::string& sock : {busSocketPath(env("DBUS_SESSION_BUS_ADDRESS")), env("SSH_AUTH_SOCK")})
      if (!sock.empty() && outsideRuntime(sock)) hideFile(sock);
    if (std::string ctl = env("GNOME_KEYRING_CONTROL"); !ctl.empty() && outsideRuntime(ctl)) hideDir(ctl);
    // Every copy of the keyring tool: a PATH search would run the next one.
    std::vector<std::string> seen;
    for (const auto& dir : split(env("PATH"), ':')) {
      std::string tool = pathJoin(dir.empty() ? "." : dir, "secret-tool");
      if (std::find(seen.begin(), seen.end(), tool) != seen.end()) continue;
      seen.push_back(tool);
      hideFile(tool);
    }
    for (const char* fixed : {"/usr/bin/secret-tool", "/bin/secret-tool", "/usr/local/bin/secret-tool"}) {
      if (std::find(seen.begin(), seen.end(), fixed) == seen.end()) hideFile(fixed);
    }
    // An abstract-namespace socket (unix:abstract=) cannot be masked by a
    // mount; Landlock confines those where the kernel has it (sandbox()).
  }

  // Binds first, shallowest first: a later bind copies its source as the host
  // sees it and would cover any mask placed below it earlier.
  std::vector<std::string> protectedPaths = tmpfsDirs;
  protectedPaths.insert(protectedPaths.end(), nullFiles.begin(), nullFiles.end());
  protectedPaths.insert(protectedPaths.end(), readOnly.begin(), readOnly.end());
  std::vector<std::pair<std::string, bool>> binds;  // path, read-only
  for (const auto& p : pinnedAncestors(policy.home, protectedPaths)) {
    if (std::find(readOnly.begin(), readOnly.end(), p) != readOnly.end()) continue;
    // A pin inside a read-only folder stays read-only.
    bool inReadOnly = std::any_of(readOnly.begin(), readOnly.end(), [&](const std::string& r) { return below(p, r); });
    binds.emplace_back(p, inReadOnly);
  }
  for (const auto& p : readOnly) binds.emplace_back(p, true);
  std::stable_sort(binds.begin(), binds.end(),
                   [](const auto& x, const auto& y) { return depth(x.first) < depth(y.first); });
  for (const auto& [p, ro] : binds) a.insert(a.end(), {ro ? "--ro-bind" : "--bind", p, p});

  std::vector<std::pair<std::string, bool>> masks;  // path, is a folder
  for (const auto& d : tmpfsDirs) masks.emplace_back(d, true);
  for (const auto& f : nullFiles) masks.emplace_back(f, false);
  std::stable_sort(masks.begin(), masks.end(),
                   [](const auto& x, const auto& y) { return depth(x.first) < depth(y.first); });
  for (const auto& [p, dir] : masks) {
    if (dir) a.insert(a.end(), {"--tmpfs", p});
    else a.insert(a.end(), {"--ro-bind", "/dev/null", p});
  }
  a.push_back("--");
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

}  // namespace korvane
