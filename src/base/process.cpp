/*
 * Starts child programs and collects their output and exit status. Process::start() forks and
 * returns once the exec has succeeded or failed; the caller then reads outFd() and errFd() to the
 * end and calls wait(), as runProcess() does. Waiting first could hang, since a child blocked on a
 * full pipe doesn't exit. Each child leads its own process group, so a kill also reaches
 * descendants still in that group. The kill state sits in a shared block with its own mutex,
 * because a cancelled context may fire from another thread.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace korvane {

namespace {

bool isExecutable(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

void writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // With SIGPIPE ignored, a reader that has gone shows up here as EPIPE, and the rest of the
      // input is dropped.
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// In the child: descriptors that a library opened without close-on-exec must
// not leak into the program.
void cloexecFrom(int lowest) {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  // The descriptors are marked and not closed, because the exec status pipe must stay writable
  // until execve succeeds.
  if (::close_range(static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = lowest; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

std::string lookPath(std::string_view program) {
  if (program.empty()) return {};
  std::string p(program);
  if (p.find('/') != std::string::npos) return isExecutable(p) ? p : std::string();
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry means the current folder: "/bin::/usr/bin" tries "./prog" second, and an
    // unset PATH tries only that.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + p;
    if (isExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

Result<std::unique_ptr<Process>> Process::start(const ProcessSpec& cmd) {
  // A program that exits before reading its input must not take us down with SIGPIPE.
  static const bool sigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipeIgnored;
  if (cmd.argv.empty()) return Error("exec: no command");
  std::string prog = lookPath(cmd.argv[0]);
  if (prog.empty()) {
    if (cmd.argv[0].find('/') != std::string::npos)
      return Error("fork/exec " + cmd.argv[0] + ": no such file or directory", ErrKind::NotFound, ENOENT);
    return Error("exec: \"" + cmd.argv[0] + "\": executable file not found in $PATH", ErrKind::NotFound, ENOENT);
  }

  // Everything the child needs is built before fork: only async-signal-safe calls after.
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string_view name = kv.substr(0, eq);
    if (std::find(cmd.envUnset.begin(), cmd.envUnset.end(), name) != cmd.envUnset.end()) continue;
    envStore.emplace_back(kv);
  }
  for (const auto& kv : cmd.envOverlay) {
    auto eq = kv.find('=');
    // The "=" is part of the key, so "A=1" replaces "A=0" but leaves "AB=2" alone. Overlays come
    // after the removals above, so a name in envUnset can still be set here.
    std::string key = kv.substr(0, eq == std::string::npos ? kv.size() : eq + 1);
    for (auto it = envStore.begin(); it != envStore.end();) {
      if (it->compare(0, key.size(), key) == 0 && (eq != std::string::npos || it->size() == key.size() ||
                                                    (*it)[key.size()] == '='))
        it = envStore.erase(it);
      else
        ++it;
    }
    envStore.push_back(kv);
  }
  std::vector<char*> envp;
  // envp points into envStore's strings, so envStore must not change from here until the exec.
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = cmd.argv;
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {outPipe, errPipe, inPipe, execPipe})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  };
  // Close-on-exec keeps a program started at the same time by another thread from inheriting a
  // write end, which would hold back end of file here.
  auto mkpipe = [](int p[2]) { return ::pipe2(p, O_CLOEXEC) == 0; };
  if ((cmd.captureOutput && !mkpipe(outPipe)) || (cmd.captureOutput && !cmd.mergeStderr && !mkpipe(errPipe)) ||
      (cmd.stdinText && !mkpipe(inPipe)) || !mkpipe(execPipe)) {
    int e = errno;
    closeAll();
    return errnoError("pipe", e);
  }
  int devnull = -1;
  if (!cmd.stdinText) devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    closeAll();
    if (devnull >= 0) ::close(devnull);
    return errnoError("fork", e);
  }
  if (pid == 0) {
    if (cmd.newSession) ::setsid();
    else ::setpgid(0, 0);
    // The signal mask and ignored signals survive exec, so both are reset, or the program would
    // start with our blocked signals and with SIGPIPE ignored.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    int in = cmd.stdinText ? inPipe[0] : devnull;
    // dup2 clears close-on-exec on the copy, so the program keeps its standard streams while the
    // original descriptors close.
    if (in >= 0) ::dup2(in, 0);
    if (cmd.captureOutput) {
      ::dup2(outPipe[1], 1);
      ::dup2(cmd.mergeStderr ? outPipe[1] : errPipe[1], 2);
    }
    if (!cmd.cwd.empty() && ::chdir(cmd.cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(execPipe[1], &e, sizeof e);
      _exit(127);
    }
    if (cmd.inChild) {
      if (int e = cmd.inChild()) {
        (void)!::write(execPipe[1], &e, sizeof e);
        _exit(127);
      }
    }
    cloexecFrom(3);
    ::execve(prog.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(execPipe[1], &e, sizeof e);
    _exit(127);
  }
  // Also from the parent, so killGroup works at once. Not for a new session:
  // a group leader cannot start one, and the child has by the time exec reports.
  if (!cmd.newSession) ::setpgid(pid, pid);
  if (devnull >= 0) ::close(devnull);
  ::close(execPipe[1]);
  execPipe[1] = -1;
  int childErr = 0;
  // The read ends with 0 bytes when a successful exec closes the child's write end, or with an
  // errno the child wrote. It would not end after a successful exec if our own write end were
  // still open, hence the close above.
  ssize_t n;
  do n = ::read(execPipe[0], &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  ::close(execPipe[0]);
  execPipe[0] = -1;
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    ::waitpid(pid, nullptr, 0);
    closeAll();
    if (!cmd.cwd.empty() && childErr == ENOENT)
      return errnoError("chdir " + cmd.cwd, childErr);
    return errnoError("fork/exec " + prog, childErr);
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->kill_->pid = pid;
  if (cmd.captureOutput) {
    p->out_ = outPipe[0];
    ::close(outPipe[1]);
    if (!cmd.mergeStderr) {
      p->err_ = errPipe[0];
      ::close(errPipe[1]);
    }
  }
  if (cmd.stdinText) {
    ::close(inPipe[0]);
    // Input larger than the pipe buffer would block here before anyone reads the output, so a
    // thread with its own copy writes it. Closing the descriptor gives the program its end of
    // file.
    int w = inPipe[1];
    std::string text = *cmd.stdinText;
    p->stdinWriter_ = std::thread([w, text = std::move(text)] {
      writeAllFd(w, text);
      ::close(w);
    });
  }
  if (cmd.ctx) {
    p->ctx_ = cmd.ctx;
    // A context that is already cancelled runs the action at once, so kill_->pid must be set by
    // now. The action holds the shared state, so it doesn't depend on the lifetime of the Process.
    auto ks = p->kill_;
    p->cancelHandle_ = cmd.ctx->onCancel([ks] { ks->kill(); });
  }
  return p;
}

void Process::killGroup() { kill_->kill(); }

void Process::KillState::kill() {
  std::lock_guard<std::mutex> lk(mu);
  // A negative pid addresses the group: 500 becomes kill(-500). Once wait() has set reaped nothing
  // is sent, as the system may reuse the number, and the initial -1 is refused because it would
  // turn into kill(1).
  if (!reaped && pid > 0) ::kill(-pid, SIGKILL);
}

Status Process::wait() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The result is cached, since a second waitpid on the same child would fail with ECHILD.
    if (exit_) return *exit_;
  }
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, 0);
  while (r < 0 && errno == EINTR);
  Status result;
  if (r < 0) result = errnoError("wait", errno);
  else if (WIFEXITED(st) && WEXITSTATUS(st) != 0)
    result = Error("exit status " + std::to_string(WEXITSTATUS(st)), ErrKind::Exit, WEXITSTATUS(st));
  else if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    std::string name = sig == SIGKILL ? "killed" : sig == SIGTERM ? "terminated" : strsignal(sig);
    result = Error("signal: " + name, ErrKind::Exit, -1);
  }
  {
    std::lock_guard<std::mutex> lk(kill_->mu);
    kill_->reaped = true;
  }
  std::lock_guard<std::mutex> lk(mu_);
  // Set even when waitpid failed, so the destructor doesn't kill and wait again.
  reaped_ = true;
  exit_ = result;
  return result;
}

void Process::closeOutput() {
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  out_ = err_ = -1;
}

Process::~Process() {
  if (ctx_) ctx_->removeOnCancel(cancelHandle_);
  bool running;
  {
    std::lock_guard<std::mutex> lk(mu_);
    running = !reaped_;
  }
  // The kill comes before the join below, because a writer stuck on a full stdin pipe returns only
  // when the reader takes more or closes its end.
  if (running) {
    killGroup();
    wait();
  }
  if (stdinWriter_.joinable()) stdinWriter_.join();
  closeOutput();
}

Status readLines(int fd, size_t maxLine, const std::function<void(std::string_view)>& onLine) {
  // Lines are handed out straight from the read buffer; only a line that
  // spans reads is gathered in partial, so each byte is scanned once.
  constexpr size_t kChunk = 256 * 1024;
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  std::string partial;
  Status result;
  bool draining = false;
  auto tooLong = [&] {
    draining = true;
    partial = std::string();
    result = Error("line too long (over " + std::to_string(maxLine) + " bytes)");
  };
  while (true) {
    ssize_t n = ::read(fd, chunk.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!draining) result = errnoError("read", errno);
      break;
    }
    if (n == 0) break;
    if (draining) continue;
    std::string_view data(chunk.get(), static_cast<size_t>(n));
    while (!data.empty()) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        // A line and its newline must fit in maxLine.
        if (partial.size() + data.size() >= maxLine) tooLong();
        else partial.append(data);
        break;
      }
      // With maxLine 64, 63 bytes and the newline pass (63 + 1 = 64) and 64 bytes fail; the test
      // above rejects an unfinished line at 64 for the same reason.
      if (partial.size() + nl + 1 > maxLine) {
        tooLong();
        break;
      }
      if (partial.empty()) {
        onLine(data.substr(0, nl));
      } else {
        partial.append(data.substr(0, nl));
        onLine(partial);
        partial.clear();
      }
      data.remove_prefix(nl + 1);
    }
  }
  if (!draining && !partial.empty()) onLine(partial);
  return result;
}

std::string readAll(int fd) {
  std::string out;
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

Status startDetached(std::vector<std::string> argv) {
  ProcessSpec cmd;
  cmd.argv = std::move(argv);
  cmd.captureOutput = false;
  auto p = Process::start(cmd);
  if (!p.ok()) return p.error();
  // The thread owns the Process, whose destructor would kill a program still running, so it is
  // destroyed only after wait().
  std::thread([proc = std::shared_ptr<Process>(std::move(*p))] { (void)proc->wait(); }).detach();
  return {};
}

RunOutput runProcess(const ProcessSpec& cmd) {
  RunOutput r;
  auto p = Process::start(cmd);
  if (!p.ok()) {
    r.status = p.error();
    return r;
  }
  Process& proc = **p;
  if (proc.errFd() >= 0) {
    // Both pipes are read at once: reading stdout to its end first would hang if the program
    // filled the stderr pipe and stopped.
    std::thread t([&] { r.err = readAll(proc.errFd()); });
    r.out = readAll(proc.outFd());
    t.join();
  } else if (proc.outFd() >= 0) {
    r.out = readAll(proc.outFd());
  }
  r.status = proc.wait();
  return r;
}

}  // namespace korvane
