#include "support/mcp_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/paths.h"
#include "support/test_env.h"

extern char** environ;

namespace korvane::testing {

McpChild::McpChild(const Options& o) {
  // A server that has gone must fail our writes, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  if (o.nonBlockingOutput) ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
  // No login-shell probe unless a test asks for one; the test's entries win.
  std::vector<std::string> overrides = {"SHELL="};
  overrides.insert(overrides.end(), o.env.begin(), o.env.end());
  auto key = [](const std::string& kv) { return kv.substr(0, kv.find('=') + 1); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& o2 : overrides) replaced |= key(o2) == key(kv);
    if (!replaced) env.push_back(kv);
  }
  for (const auto& kv : overrides) {
    std::erase_if(env, [&](const std::string& e) { return key(e) == key(kv); });
    env.push_back(kv);
  }
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = korvaneBin();
  std::string mcp = "mcp";
  char* argv[] = {bin.data(), mcp.data(), nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 2);
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

McpChild::~McpChild() {
  closeInput();
  closeOutput();
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string McpChild::call(int id, const std::string& tool, const json& args) {
  return json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}})
      .dump();
}

void McpChild::send(const std::string& line) {
  std::string data = line + "\n";
  size_t off = 0;
  while (in_ >= 0 && off < data.size()) {
    ssize_t n = ::write(in_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::optional<std::string> McpChild::readLine(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

void McpChild::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void McpChild::closeOutput() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

int McpChild::wait(std::chrono::milliseconds timeout) {
  if (status_ >= 0) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool processWithArgRuns(const std::string& marker) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = readFile("/proc/" + pid + "/cmdline");
    if (!cmdline.ok() || cmdline->find(marker) == std::string::npos) continue;
    auto stat = readFile("/proc/" + pid + "/stat");
    if (!stat.ok()) continue;
    auto close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') continue;
    found = true;
    break;
  }
  ::closedir(d);
  return found;
}

}  // namespace korvane::testing
