#include "app/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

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

namespace {

constexpr size_t kMaxProbeOutput = 4u << 20;

// The login shell's standard output until the shell exits or the deadline
// passes, whichever is first. A job its start-up files leave behind may keep
// the pipe open for as long as it likes; nothing waits for it.
Result<std::string> probeOutput(const std::string& shell, std::chrono::milliseconds deadline) {
  ProcessSpec cmd;
  cmd.argv = {shell, "-ilc", "printf \"__KORVANE_PATH__%s__END__\" \"$PATH\""};
  cmd.mergeStderr = false;
  // No controlling terminal: an interactive shell in a background group would
  // stop at its first touch of the terminal and cost the whole deadline.
  cmd.newSession = true;
  auto started = Process::start(cmd);
  if (!started.ok()) return started.error();
  std::unique_ptr<Process> proc = std::move(*started);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  Status status;
  std::thread waiter([&] {
    status = proc->wait();
    (void)!::write(wake[1], "x", 1);
  });
  std::string out;
  auto until = Clock::now() + deadline;
  Clock::time_point drainUntil{};  // set when the shell exits
  bool exited = false, timedOut = false, keep = true;
  constexpr std::string_view kEnd = "__END__";
  char chunk[4096];
  // Standard error is read too (and dropped), so that a chatty start-up file
  // never blocks. poll skips the entries whose descriptor is -1.
  pollfd fds[3] = {{proc->outFd(), POLLIN, 0}, {proc->errFd(), POLLIN, 0}, {wake[0], POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || !exited) {
    auto now = Clock::now();
    if (!exited && now >= until) {
      timedOut = true;
      break;
    }
    // Once the shell is gone, only what is already in the pipes, for a moment at most: a job it
    // left behind may keep writing for ever.
    if (exited && now >= drainUntil) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    int ready = ::poll(fds, 3, exited ? 0 : static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      timedOut = !exited;
      break;
    }
    if (ready == 0) {
      if (exited) break;  // nothing more is waiting in the pipes
      continue;
    }
    if (fds[2].revents) {
      exited = true;
      drainUntil = Clock::now() + std::chrono::milliseconds(250);
      fds[2].fd = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      if (i != 0 || !keep) continue;
      // The marked PATH is all that is wanted: past it, or past a bound without it, what comes
      // is read and dropped (a start-up file may print without end, and must not block).
      size_t from = out.size() >= kEnd.size() ? out.size() - kEnd.size() + 1 : 0;
      out.append(chunk, static_cast<size_t>(n));
      if (out.find(kEnd, from) != std::string::npos && !extractMarkedPath(out).empty()) keep = false;
      if (out.size() > kMaxProbeOutput) keep = false;
    }
  }
  if (timedOut) proc->killGroup();
  waiter.join();
  ::close(wake[0]);
  ::close(wake[1]);
  proc->closeOutput();
  if (timedOut) return Error("login shell did not finish in time", ErrKind::Timeout);
  if (!status.ok()) return status.error();
  return out;
}

}  // namespace

void adoptLoginPATH() {
  const char* shell = std::getenv("SHELL");
  if (!shell || !*shell) return;
  auto out = probeOutput(shell, std::chrono::seconds(10));
  if (!out.ok()) return;
  std::string path = extractMarkedPath(*out);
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
  // A reader that goes away must not end the process: writes fail instead.
  ::signal(SIGPIPE, SIG_IGN);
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
