// Starting programs by argument list (never through a shell), with the
// environment overlay, working folder, standard input, merged or split output,
// and cancellation that kills the whole process group.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvane {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a slash
  // Entries "KEY=VALUE" appended to the inherited environment; a later entry wins.
  std::vector<std::string> envOverlay;
  std::vector<std::string> envUnset;     // names removed from the inherited environment
  std::string cwd;                       // empty: inherit
  std::optional<std::string> stdinText;  // nullopt: the null device
  bool mergeStderr = true;               // stderr into the stdout pipe, in write order
  bool captureOutput = true;             // false: inherit our stdout/stderr
  bool newSession = false;               // its own session: no controlling terminal
  Ctx ctx;                               // cancelling it kills the process group
  // Runs in the child just before exec (async-signal-safe calls only); a
  // non-zero errno it returns fails the start instead.
  int (*inChild)() = nullptr;
};

// Finds a program as a shell would; "" when not found or not executable.
std::string lookPath(std::string_view program);

class Process {
 public:
  static Result<std::unique_ptr<Process>> start(const ProcessSpec& cmd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  int outFd() const { return out_; }  // -1 when not captured
  int errFd() const { return err_; }  // -1 when merged or not captured
  // Waits for exit and returns the exit error: none for status 0, "exit status N",
  // or "signal: killed".
  Status wait();
  void killGroup();
  // Closes our ends of the output pipes (after reading, to let a stray
  // grandchild that keeps them open not matter).
  void closeOutput();

 private:
  Process() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::mutex mu_;
  bool reaped_ = false;
  std::optional<Status> exit_;
  Ctx ctx_;
  int cancelHandle_ = 0;
  std::thread stdinWriter_;
  // Shared with the cancel action, which may run on another thread.
  struct KillState {
    std::mutex mu;
    pid_t pid = -1;
    bool reaped = false;
    void kill();
  };
  std::shared_ptr<KillState> kill_ = std::make_shared<KillState>();
};

// Reads fd line by line (a line without its "\n"; a trailing "\r" is kept);
// a line longer than maxLine stops the reading with an error, after which the
// rest is read and discarded so the writer never blocks.
Status readLines(int fd, size_t maxLine, const std::function<void(std::string_view)>& onLine);

// Reads everything until end of file.
std::string readAll(int fd);

struct RunOutput {
  std::string out;  // stdout, or stdout and stderr merged
  std::string err;  // stderr when not merged
  Status status;    // start failure or exit error
};

// Starts a program that outlives the call (an opener); reaped in the background.
Status startDetached(std::vector<std::string> argv);

// Runs to completion, collecting output.
RunOutput runProcess(const ProcessSpec& cmd);

}  // namespace korvane
