#include "app/entry.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/embedded.h"
#include "connectors/connectors.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "errlog/errlog.h"
#include "mcp/server.h"
#include "tools/secrets.h"

namespace korvane {

std::string extractMarkedPath(std::string_view out) {
  constexpr std::string_view kStart = "__KORVANE_PATH__", kEnd = "__END__";
  auto s = out.find(kStart);
  if (s == std::string_view::npos) return {};
  out.remove_prefix(s + kStart.size());
  auto e = out.find(kEnd);
  if (e == std::string_view::npos) return {};
  return std::string(out.substr(0, e));
}

void adoptLoginPATH() {
  const char* shell = std::getenv("SHELL");
  if (!shell || !*shell) return;
  ProcessSpec cmd;
  cmd.argv = {shell, "-ilc", "printf \"__KORVANE_PATH__%s__END__\" \"$PATH\""};
  cmd.mergeStderr = false;
  cmd.ctx = Context::make(nullptr, std::chrono::seconds(10));
  auto r = runProcess(cmd);
  if (!r.status.ok()) return;
  std::string path = extractMarkedPath(r.out);
  if (path.empty()) return;
  const char* cur = std::getenv("PATH");
  if (path.size() > (cur ? std::strlen(cur) : 0)) setenv("PATH", path.c_str(), 1);
}

namespace {
// Unicode simple case folding is what the comparison wants; for the ASCII
// paths that SystemRoot holds, folding ASCII letters is the same.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

bool underSystemRoot(std::string_view path) {
  const char* r = std::getenv("SystemRoot");
  std::string_view root = r ? r : "";
  if (root.empty() || root.size() > path.size()) return false;
  if (!equalFold(path.substr(0, root.size()), root)) return false;
  if (root.size() == path.size()) return true;
  return path[root.size()] == '\\' || path[root.size()] == '/';
}

void escapeSystemCwd() {
  auto cwd = currentDir();
  if (!cwd.ok() || !underSystemRoot(*cwd)) return;
  auto home = homeDir();
  if (home.ok()) (void)::chdir(home->c_str());
}

std::string productVersionFrom(std::string_view record) {
  auto j = parseJson(record);
  if (!j.ok() || !j->is_object()) return {};
  auto info = j->find("info");
  if (info == j->end() || !info->is_object()) return {};
  auto v = info->find("productVersion");
  if (v == info->end() || !v->is_string()) return {};
  return v->get<std::string>();
}

std::string productVersion() {
  auto rec = embeddedProject().find("project.json");
  return rec ? productVersionFrom(*rec) : std::string();
}

int runEntry(int argc, char** argv, WindowRole window) {
  adoptLoginPATH();
  escapeSystemCwd();
  errlog::setVersion(productVersion());
  errlog::setSecretScrubber(secrets::redact);
  connectors::registerWithShell();
  if (argc >= 2 && std::strcmp(argv[1], "mcp") == 0) {
    auto s = mcp::serve();
    if (!s.ok()) {
      errlog::write("mcp", s.error().text());
      return 1;
    }
    return 0;
  }
  if (window) return window(argc, argv);
  std::fprintf(stderr,
               "Korvane %s: this build has no desktop window yet, so nothing was started.\n"
               "The tool server works: run `korvane mcp` (an agent CLI starts it for you).\n",
               productVersion().c_str());
  return 0;
}

}  // namespace korvane
