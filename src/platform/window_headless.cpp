/*
 * Turns stop signals into bytes on a pipe, so that an ordinary loop can wait for them, and runs
 * the mode that has no display. A signal and requestStop() write to the same pipe, and
 * runHeadless() or the GTK loop reads it. The bytes stay there until read, so a stop asked for
 * during startup still ends the wait that follows.
 */
#include "platform/window_headless.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace korvane::window {

namespace {

int gPipe[2] = {-1, -1};

void onStopSignal(int) {
  // The handler can interrupt code that is about to look at errno, so the value is put back after
  // the write.
  int saved = errno;
  char c = 1;
  (void)!::write(gPipe[1], &c, 1);
  errno = saved;
}

class HeadlessShell : public Shell {
 public:
  bool hasWindow() const override { return false; }
  Result<std::string> chooseFolder(const std::string&, const std::string&) override {
    return Error(kNoDisplayPicker);
  }
  Result<std::string> chooseFile(const std::string&, const std::string&) override { return Error(kNoDisplayPicker); }
  Result<std::string> clipboardText() override {
    return Error("no display, so no clipboard to read: paste the text into the page instead");
  }
  Status setClipboardText(const std::string&) override {
    return Error("no display, so no clipboard to write: copy the text from the page instead");
  }
  bool notificationsAvailable() override { return false; }
  Status notify(const std::string&, const std::string&, const std::string&) override {
    return Error("no desktop session to show notifications in");
  }
  void onNotificationResponse(std::function<void()>) override {}
  void show() override {}
  void quit() override { requestStop(); }
};

}  // namespace

LinkTarget linkTarget(const std::string& uri, const std::string& origin, bool newWindow) {
  auto colon = uri.find(':');
  std::string scheme = colon == std::string::npos ? "" : uri.substr(0, colon);
  for (auto& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (scheme == "http" || scheme == "https") {
    bool ours = uri.size() >= origin.size() && uri.compare(0, origin.size(), origin) == 0 &&
                (uri.size() == origin.size() || std::string("/?#").find(uri[origin.size()]) != std::string::npos);
    return ours && !newWindow ? LinkTarget::Window : LinkTarget::SystemBrowser;
  }
  if (scheme == "mailto") return LinkTarget::SystemBrowser;
  if (!newWindow && (scheme == "about" || scheme == "blob" || scheme == "data")) return LinkTarget::Window;
  return LinkTarget::Nowhere;
}

int stopSignalFd() {
  // A refused pipe is not tried again: the once flag is spent and callers keep getting -1.
  static std::once_flag once;
  std::call_once(once, [] {
    // pipe + fcntl rather than pipe2, which macOS lacks.
    if (::pipe(gPipe) != 0) return;
    for (int fd : gPipe) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
  return gPipe[0];
}

void requestStop() {
  if (stopSignalFd() >= 0) onStopSignal(0);
}

Status runHeadless(const std::function<void(Shell&)>& startup, const std::function<void()>& announce) {
  int fd = stopSignalFd();
  if (fd < 0) return Error("cannot watch for Ctrl+C: the system refused a pipe");
  HeadlessShell shell;
  startup(shell);
  announce();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, -1);
    // SA_RESTART does not cover poll, so a signal interrupts it; the next round finds the byte.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  char buf[64];
  // Ends when the non-blocking pipe is empty; leftover bytes would end a later wait at once.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  return {};
}

}  // namespace korvane::window
