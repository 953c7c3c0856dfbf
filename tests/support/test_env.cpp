/*
 * Swaps environment variables for a scope, and supplies helpers that poll, run shell commands,
 * locate the binary and probe a port. TempHome and ScopedEnv record the old values before setting
 * new ones, and keep unset apart from empty so that both come back as they were. The environment
 * belongs to the whole process, so nested scopes must end in reverse order.
 */
#include "support/test_env.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/paths.h"

namespace korvane::testing {

namespace {
const char* kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
}

TempHome::TempHome() {
  char tmpl[] = "/tmp/korvane-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const char* v : kVars) {
    if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
    else unset_.emplace_back(v);
  }
  std::string h = home();
  (void)mkdirAll(h, 0755);
  (void)mkdirAll(root_ + "/runtime", 0700);
  setenv("HOME", h.c_str(), 1);
  // Without this variable the XDG default is $HOME/.config, which agrees with the path dataDir()
  // builds.
  unsetenv("XDG_CONFIG_HOME");
  setenv("XDG_DATA_HOME", (h + "/.local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (h + "/.cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
}

TempHome::~TempHome() {
  for (auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  for (auto& k : unset_) unsetenv(k.c_str());
  (void)removeAll(root_);
}

void TempHome::write(const std::string& relative, const std::string& content, int mode) const {
  std::string p = home() + "/" + relative;
  (void)mkdirAll(dirName(p), 0755);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string TempHome::read(const std::string& relative) const {
  // A failed read gives an empty string, so callers cannot tell a missing file from an empty one.
  auto r = readFile(home() + "/" + relative);
  return r.ok() ? *r : std::string();
}

// Only the pointer to name is kept, so the string must outlive this object; a literal does.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_, old_->c_str(), 1);
  else unsetenv(name_);
}

bool eventually(const std::function<bool()>& fn, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // fn runs at least once, even with a zero timeout. The deadline is checked only after a failed
  // try, so a slow fn can overrun it.
  while (!fn()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

std::string shellOutput(const std::string& command, int* status) {
  FILE* f = popen(command.c_str(), "r");
  if (!f) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  // A shell that exits with 3 gives 3; one ended by a signal gives -1. When popen fails, status is
  // left untouched.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string korvaneBin() {
  const char* b = std::getenv("KORVANE_BIN");
  if (b && *b) return b;
  // Built beside the test binary.
  char self[4096];
  // readlink adds no terminator, so one byte of the buffer is held back for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "korvane";
  self[n] = 0;
  return dirName(self) + "/korvane";
}

std::string sourceDir() {
  const char* s = std::getenv("KORVANE_SOURCE_DIR");
#ifdef KORVANE_SOURCE_DIR
  return s ? s : KORVANE_SOURCE_DIR;
#else
  return s ? s : ".";
#endif
}

bool anotherSocketCouldShare(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // bind alone decides the result, and the socket never listens. False also comes back when no
  // socket could be made.
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

}  // namespace korvane::testing
