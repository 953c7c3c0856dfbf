/*
 * Builds what a harness program needs to start this executable as its MCP tool server. The
 * executable's path is worked out first, from the recorded path and the folder current at start,
 * and goes with the run's environment into compact JSON. That text is either returned or written
 * to private files in a fresh temporary folder, which is removed again if a later step fails. On
 * success the caller owns the folder and has to remove it.
 */
#include "harness/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "mcp/catalogue.h"
#include "platform/executable.h"

namespace korvane::harness {

namespace {

// Taken before main runs, so a later change of folder does not move it.
const Result<std::string> gStartDir = currentDir();

// Guards gTestExecutable, which selfMCP reads and setExecutableForTesting replaces.
std::mutex gMu;
std::string gTestExecutable;

json envObject(const RunEnv& env) {
  json o = json::object();
  for (const auto& [k, v] : env) o[k] = v;
  return o;
}

std::string compact(const json& j) {
  JsonWriter w;
  w.value(j);  // keys in ascending byte order
  return w.take();
}

std::string mcpConfigFor(const std::string& self, const RunEnv& env) {
  json server = {{"args", json::array({"mcp"})}, {"command", self}, {"env", envObject(env)}};
  return compact({{"mcpServers", {{"korvane", server}}}});
}

// An empty TMPDIR counts as unset; otherwise the template would lose its folder.
std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

Status writePrivate(const std::string& path, const std::string& text) {
  // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so the text
  // cannot land in a file somebody else placed there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open " + path, errno);
  Status result;
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600 before any
  // byte is written.
  if (::fchmod(fd, 0600) != 0) result = errnoError("chmod " + path, errno);
  std::string_view rest = text;
  while (result.ok() && !rest.empty()) {
    // write may accept fewer bytes than asked, so the loop drops what was taken and goes on with
    // the rest. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = errnoError("write " + path, errno);
    else rest.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a late write failure, but an earlier error is kept because it names the real
  // cause.
  if (::close(fd) != 0 && result.ok()) result = errnoError("close " + path, errno);
  return result;
}

}  // namespace

Result<std::string> absoluteExecutable(const std::string& recorded, const Result<std::string>& startDir) {
  if (recorded.empty()) return Error("cannot find executable path");
  if (recorded[0] == '/') return recorded;
  if (!startDir.ok()) return startDir.error();
  std::string rel = recorded;
  // "./bin/korvane" started in "/w" becomes "/w/bin/korvane". A bare "./" is left alone, since
  // stripping it would leave no name.
  if (rel.size() > 2 && startsWith(rel, "./")) rel.erase(0, 2);
  return *startDir + "/" + rel;
}

Result<std::string> selfMCP() {
  {
    std::lock_guard<std::mutex> lk(gMu);
    if (!gTestExecutable.empty()) return gTestExecutable;
  }
  return absoluteExecutable(recordedExecutablePath(), gStartDir);
}

void setExecutableForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lk(gMu);
  gTestExecutable = path;
}

std::string claudeMCPConfig(const RunEnv& env) {
  auto self = selfMCP();
  // The error is reduced to an empty string here; claudeConfigFolder relies on that to recognise
  // that there is no configuration.
  return self.ok() ? mcpConfigFor(*self, env) : std::string();
}

std::string opencodeConfig(const RunEnv& env) {
  auto self = selfMCP();
  if (!self.ok()) return {};
  json server = {{"command", json::array({*self, "mcp"})},
                 {"enabled", true},
                 {"environment", envObject(env)},
                 {"type", "local"}};
  return compact({{"mcp", {{"korvane", server}}}, {"permission", {{"bash", "deny"}, {"edit", "deny"}}}});
}

namespace {
// A fresh folder only we can enter, "<prefix>" plus a random suffix, in the
// system's temporary folder.
Result<std::string> privateTempDir(const char* prefix) {
  std::string tmpl = pathJoin(tempRoot(), std::string(prefix) + "XXXXXX");
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy. tmpl
  // stays unchanged for the error message.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return errnoError("mkdtemp " + tmpl, errno);  // 0700
  return std::string(buf.data());
}
}  // namespace

Result<std::string> cursorWorkspace(const RunEnv& env) {
  // Resolved before the folder is made, so this failure has nothing to clean up.
  auto self = selfMCP();
  if (!self.ok()) return self.error();
  auto dir = privateTempDir("korvane-cursor-");
  if (!dir.ok()) return dir.error();
  std::string cursor = *dir + "/.cursor";
  Status s;
  // mkdir's mode is cut by the umask, hence the chmod to get exactly 0700.
  if (::mkdir(cursor.c_str(), 0700) != 0 || ::chmod(cursor.c_str(), 0700) != 0)
    s = errnoError("mkdir " + cursor, errno);
  if (s.ok()) s = writePrivate(cursor + "/mcp.json", mcpConfigFor(*self, env));
  if (s.ok()) s = writePrivate(cursor + "/cli.json", kCursorCLIConfig);
  if (!s.ok()) {
    (void)removeAll(*dir);
    return s.error();
  }
  return *dir;
}

Result<std::string> claudeConfigFolder(const RunEnv& env) {
  std::string text = claudeMCPConfig(env);
  // An empty path is a success here, not an error; callers must check for it before using the
  // result as a folder.
  if (text.empty()) return std::string();
  auto dir = privateTempDir("korvane-claude-");
  if (!dir.ok()) return dir.error();
  if (auto s = writePrivate(*dir + "/mcp.json", text); !s.ok()) {
    (void)removeAll(*dir);
    return s.error();
  }
  return *dir;
}

std::string allowedTools() {
  std::string out;
  for (const auto& name : mcp::Names()) {
    // The comma goes before each name but the first, so an empty catalogue gives "" and there is
    // no trailing comma.
    if (!out.empty()) out += ',';
    out += "mcp__korvane__" + name;
  }
  return out;
}

}  // namespace korvane::harness
