/*
 * Spawns the server with its input on a pipe or pseudo-terminal, its output on a pipe and its
 * standard error in a log file, and exchanges one JSON-RPC message per line with it. call() ties
 * this together: request() builds the message, send() writes it, and readLine() takes the next
 * line from buf_, which also keeps bytes read beyond it. The destructor closes the input first,
 * then waits for the child. processWithArgRuns() stands apart and searches /proc.
 */
#include "support/mcp_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "support/test_env.h"

extern char** environ;

namespace korvane::testing {

McpChild::McpChild(const Options& o) {
  // A server that has gone must fail our writes, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  // No login-shell probe unless a test asks for one; the test's entries win.
  std::vector<std::string> overrides = {"SHELL="};
  overrides.insert(overrides.end(), o.env.begin(), o.env.end());
  // The '=' stays in the key, so "PATH=/bin" gives "PATH=" and cannot match a longer name such as
  // "PATHEXT=".
  auto key = [](const std::string& kv) { return kv.substr(0, kv.find('=') + 1); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& kv : overrides) {
    std::erase_if(env, [&](const std::string& e) { return key(e) == key(kv); });
    // An entry with nothing after '=' only removes the variable. "SHELL=" comes first in the list,
    // so a test's own SHELL entry is still added afterwards.
    if (kv.back() != '=') env.push_back(kv);
  }
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
  // The flag belongs to the open pipe end, not to the descriptor number, so the child's standard
  // output shares it.
  if (o.nonBlockingOutput) ::fcntl(outPipe[1], F_SETFL, ::fcntl(outPipe[1], F_GETFL) | O_NONBLOCK);
  int inRead = -1;
  std::vector<std::string> args;
  if (o.withTerminal) {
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
  // The pid separates test processes, and the counter separates children within one process.
  log_ = "/tmp/korvane-mcp-child-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by adddup2 lose O_CLOEXEC while the originals close on exec. The child thus
  // does not hold the writing end of its own input, which would keep it from seeing end of file.
  posix_spawn_file_actions_adddup2(&fa, inRead, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  // With our copy of the writing end closed, the child's exit can show up here as end of file.
  out_ = outPipe[0];
  // With a terminal, inRead is ttySlave_, which the destructor closes.
  if (!o.withTerminal) ::close(inRead);
}

McpChild::~McpChild() {
  closeInput();
  if (ttySlave_ >= 0) ::close(ttySlave_);
  // Its input is closed; it ends by itself. Anything left after a while is killed.
  if (pid_ > 0 && wait(std::chrono::seconds(5)) < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeOutput();
  if (!log_.empty()) ::unlink(log_.c_str());
}

std::string McpChild::request(int id, const std::string& tool, const json& args) {
  return json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}})
      .dump();
}

void McpChild::send(const std::string& line) {
  std::string data = line + "\n";
  size_t off = 0;
  // write() may take only part of the data, so the rest is retried. Other errors end the loop
  // silently, and the caller notices only by a missing reply.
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
    // Buffered lines are served before the deadline is looked at, so even a zero timeout returns a
    // line already received.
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
    // At end of file an unfinished last line stays in buf_ and is not returned.
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::pair<std::string, bool> McpChild::call(const std::string& tool, const json& arguments, int timeoutSeconds) {
  send(request(nextId_++, tool, arguments));
  // The reply is simply the next line; its id is not compared. Replies to messages sent directly
  // with send() must be read before call() is used.
  auto reply = readLine(std::chrono::seconds(timeoutSeconds));
  EXPECT_TRUE(reply) << "no reply from korvane mcp to " << tool << " within " << timeoutSeconds
                     << "s; its standard error:\n"
                     << standardError();
  if (!reply) return {"", true};
  // With exceptions turned off, invalid JSON gives a discarded value, so it becomes a test failure
  // below.
  auto j = json::parse(*reply, nullptr, false);
  if (j.is_discarded() || !j.contains("result")) {
    ADD_FAILURE() << "unexpected reply: " << *reply;
    return {"", true};
  }
  return {j["result"]["content"][0]["text"].get<std::string>(), j["result"].value("isError", false)};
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
  // A child can be reaped only once, so the stored status answers later calls.
  if (status_ >= 0 || pid_ <= 0) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // An exit code of 3 gives 3; death by SIGKILL gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string McpChild::standardError() const { return readFile(log_).valueOr(""); }

long McpChild::statusKb(const std::string& field) const {
  auto text = readFile("/proc/" + std::to_string(pid_) + "/status");
  if (!text.ok()) return -1;
  std::istringstream in(*text);
  std::string line;
  // Comparing with the colon included keeps a field from matching a longer name. For "VmRSS:\t
  // 1234 kB" atol() skips the blanks, stops at the unit and gives 1234.
  while (std::getline(in, line))
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

long McpChild::ttyNr() const {
  auto text = readFile("/proc/" + std::to_string(pid_) + "/stat");
  if (!text.ok()) return 0;
  // The command name stands in parentheses and may itself contain spaces or ')', so the fields are
  // counted from the last one. In "42 (a) b) S 1 42 42 0" reading starts at "S".
  auto close = text->rfind(')');
  std::istringstream rest(text->substr(close + 2));
  std::string state;
  long ppid, pgrp, session, tty;
  rest >> state >> ppid >> pgrp >> session >> tty;
  return tty;
}

bool processWithArgRuns(const std::string& marker) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = readFile("/proc/" + pid + "/cmdline");
    // Arguments in cmdline are separated by NUL bytes, so the marker has to lie within a single
    // argument. The calling process is searched as well.
    if (!cmdline.ok() || cmdline->find(marker) == std::string::npos) continue;
    auto stat = readFile("/proc/" + pid + "/stat");
    if (!stat.ok()) continue;
    auto close = stat->rfind(')');
    // A zombie has already ended and only waits to be reaped, so it does not count as running.
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') continue;
    found = true;
    break;
  }
  ::closedir(d);
  return found;
}

}  // namespace korvane::testing
