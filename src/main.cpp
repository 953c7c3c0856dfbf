// The window role: the ask listener, the bound services behind the bridge,
// the start-up and shutdown hooks, and the window (or the system browser).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/entry.h"
#include "app/update.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/embedded.h"
#include "bridge/server.h"
#include "bridge/services.h"
#include "connectors/connectors.h"
#include "errlog/errlog.h"
#include "platform/window.h"
#include "store/overview.h"
#include "tools/activity.h"
#include "tools/ask.h"
#include "tools/events.h"
#include "tools/runs.h"
#include "tools/secrets.h"

namespace korvane {
namespace {

// A page that sends the browser on to the sign-in address. The browser is
// given this file rather than the address itself: a program's arguments are
// visible to every user of the machine, the file only to its owner.
Result<std::string> writeOpener(const std::string& loginUrl) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime && *runtime && isDir(runtime) ? std::string(runtime) : dataDir();
  auto made = mkdirAll(dir, 0700);
  if (!made.ok()) return made.error();
  std::string path = pathJoin(dir, "korvane-open-" + std::to_string(::getpid()) + ".html");
  std::string q = jsonQuote(loginUrl);
  std::string html = "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Korvane</title>\n"
                     "<meta http-equiv=\"refresh\" content=\"0;url=" + loginUrl + "\">\n"
                     "<script>location.replace(" + q + ")</script>\n";
  // A fresh file of our own: never through a link someone else left there.
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("cannot write " + path, errno);
  bool ok = ::write(fd, html.data(), html.size()) == static_cast<ssize_t>(html.size());
  ::close(fd);
  if (!ok) return Error("cannot write " + path);
  return path;
}

// $BROWSER (the first of its colon-separated programs), else xdg-open.
void openInBrowser(const std::string& target) {
  std::string program = "xdg-open";
  if (const char* b = std::getenv("BROWSER"); b && *b) {
    for (auto& p : split(b, ':'))
      if (!trim(p).empty()) {
        program = trim(p);
        break;
      }
  }
  auto started = startDetached({program, target});
  if (!started.ok())
    std::fprintf(stderr, "korvane: cannot start a browser (%s: %s): open the address above yourself\n",
                 program.c_str(), started.error().text().c_str());
}

bool logsBridge() {
  const char* v = std::getenv("KORVANE_LOG");
  return v && containsWord(v, "bridge");
}

int runWindowRole(int argc, char** argv) {
  bool browserMode = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--browser") == 0) browserMode = true;

  auto listening = ask::serve();
  if (!listening.ok()) errlog::write("ask", "listener unavailable: " + listening.error().text());

  // The services live as long as the process: calls still running at the end
  // must not find them gone.
  // Commands run here are the direct engine's ("openrouter" in the activity record).
  activity::setWindowProcess();
  // Static, so that a leak checker sees them as still reachable.
  static auto* services = new bridge::Services();
  static auto* shellOpsPtr = new bridge::ShellService();
  auto& shellOps = *shellOpsPtr;
  auto registry = std::make_shared<bridge::Registry>();
  bridge::bindServices(*registry, *services);
  bridge::bindShell(*registry, shellOps);

  bridge::ServerOptions opt;
  opt.preferredPort = bridge::preferredPort(getuid());
  if (logsBridge()) opt.log = [](const std::string& line) { std::fprintf(stderr, "korvane: bridge: %s\n", line.c_str()); };
  auto serverPtr = std::make_shared<bridge::Server>(registry, embeddedInterface(), opt);
  bridge::Server& server = *serverPtr;
  if (auto s = server.start(); !s.ok()) {
    errlog::write("app", s.error().text());
    std::fprintf(stderr, "korvane: %s\n", s.error().text().c_str());
    return 1;
  }

  auto startup = [&](window::Shell& shell) {
    services->app.setShell(&shell);
    shellOps.setShell(&shell);
    // Each sink keeps the server alive for an emitter that still holds it.
    auto srv = serverPtr;
    tools::setEventSink([srv](const std::string& name, const json& args) { srv->emit(name, args); });
    ask::setEmit([srv](const std::string& name, const json& payload) { srv->emit(name, json::array({payload})); });
    setOverviewEventSink([srv](const std::string& name) { srv->emit(name, json::array()); });
    connectors::setEventSink([srv](const std::string& name, const json& args) { srv->emit(name, args); });
    (void)secrets::clear();
    app::updater().setQuit([&shell] { shell.quit(); });
    app::removeReplacedExe();
    shell.onNotificationResponse([&shell] { shell.show(); });
  };

  std::string opener;
  auto announce = [&] {
    std::printf("Korvane is running at %s (Ctrl+C stops it)\n", server.loginUrl().c_str());
    std::fflush(stdout);
    auto file = writeOpener(server.loginUrl());
    if (!file.ok()) {
      std::fprintf(stderr, "korvane: %s: open the address above yourself\n", file.error().text().c_str());
      return;
    }
    opener = *file;
    openInBrowser(opener);
  };

  Status ran;
  std::string why;
  if (!browserMode && window::canOpenWindow(&why)) {
    ran = window::run(window::Options{}, server.loginUrl(), startup);
  } else {
    if (!browserMode && (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")))
      std::fprintf(stderr, "korvane: cannot open the window (%s), so the page opens in the browser\n", why.c_str());
    ran = window::runWithoutWindow(startup, announce);
  }

  services->app.setShell(nullptr);
  shellOps.setShell(nullptr);
  app::updater().setQuit(nullptr);
  // The shutdown hook: nothing keeps running, no secret stays behind.
  cancelAllRuns();
  (void)secrets::clear();
  tools::setEventSink(nullptr);
  ask::setEmit(nullptr);
  setOverviewEventSink(nullptr);
  connectors::setEventSink(nullptr);
  server.stop();
  if (!opener.empty()) ::unlink(opener.c_str());
  if (!ran.ok()) {
    errlog::write("app", ran.error().text());
    std::fprintf(stderr, "korvane: %s\n", ran.error().text().c_str());
  }
  return 0;
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) { return korvane::runEntry(argc, argv, korvane::runWindowRole); }
