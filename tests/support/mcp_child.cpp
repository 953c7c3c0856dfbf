#include "support/mcp_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "support/test_env.h"

extern char** environ;

namespace korvane::testing {

McpChild::McpChild(const std::vector<std::string>& env, bool withTerminal) {
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('=') + 1);
    bool replaced = false;
    for (const auto& o : env) replaced = replaced || o.compare(0, key.size(), key) == 0;
    if (!replaced) envStore.push_back(kv);
  }
  for (const auto& o : env)
    if (o.back() != '=') envStore.push_back(o);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);

  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
  int inRead = -1;
  std::vector<std::string> args;
  if (withTerminal) {
    in_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(in_);
    ::unlockpt(in_);
    ttySlave_ = ::open(::ptsname(in_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw: bytes pass as written, no echo, no line editing.
    termios t{};
    ::tcgetattr(ttySlave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(ttySlave_, TCSANOW, &t);
    inRead = ttySlave_;
    // A session of its own whose controlling terminal is its standard input.
    args = {"/usr/bin/setsid", "-w", "-c", korvaneBin(), "mcp"};
  } else {
    int inPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return;
    in_ = inPipe[1];
    inRead = inPipe[0];
    args = {korvaneBin(), "mcp"};
  }
  static int serial = 0;
  log_ = "/tmp/korvane-mcp-child-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".log";
  const std::string& log = log_;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inRead, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  out_ = outPipe[0];
  if (!withTerminal) ::close(inRead);
}

McpChild::~McpChild() {
  if (in_ >= 0) ::close(in_);
  if (ttySlave_ >= 0) ::close(ttySlave_);
  if (pid_ > 0) {
    // Its input is closed; it ends by itself. Anything left after a while is killed.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
  ::unlink(log_.c_str());
}

std::string McpChild::readLine(int timeoutSeconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (true) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return {};
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::pair<std::string, bool> McpChild::call(const std::string& tool, const json& arguments, int timeoutSeconds) {
  json req = {{"jsonrpc", "2.0"},
              {"id", nextId_++},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}};
  std::string line = req.dump() + "\n";
  EXPECT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::string reply = readLine(timeoutSeconds);
  EXPECT_FALSE(reply.empty()) << "no reply from korvane mcp to " << tool << " within " << timeoutSeconds
                              << "s; its standard error:\n"
                              << readFile(log_).valueOr("");
  if (reply.empty()) return {"", true};
  auto j = json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.contains("result")) {
    ADD_FAILURE() << "unexpected reply: " << reply;
    return {"", true};
  }
  return {j["result"]["content"][0]["text"].get<std::string>(), j["result"].value("isError", false)};
}

long McpChild::statusKb(const std::string& field) const {
  auto text = readFile("/proc/" + std::to_string(pid_) + "/status");
  if (!text.ok()) return -1;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

long McpChild::ttyNr() const {
  auto text = readFile("/proc/" + std::to_string(pid_) + "/stat");
  if (!text.ok()) return 0;
  auto close = text->rfind(')');
  std::istringstream rest(text->substr(close + 2));
  std::string state;
  long ppid, pgrp, session, tty;
  rest >> state >> ppid >> pgrp >> session >> tty;
  return tty;
}

}  // namespace korvane::testing
