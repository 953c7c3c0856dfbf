// `korvane mcp` in a child process, as an agent CLI starts it: requests go to
// its standard input, answers come back line by line as they come. Its input
// stays open until the test closes it. Optionally under a terminal of its own
// (a pty that is its controlling terminal).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace korvane::testing {

class McpChild {
 public:
  struct Options {
    // "KEY=VALUE" over this process's environment; "KEY=" removes KEY.
    std::vector<std::string> env;
    bool nonBlockingOutput = false;  // its standard output set O_NONBLOCK
    bool withTerminal = false;
  };
  McpChild() : McpChild(Options{}) {}
  explicit McpChild(const Options& o);
  McpChild(const std::vector<std::string>& env, bool withTerminal) : McpChild(Options{env, false, withTerminal}) {}
  ~McpChild();  // closes its input, waits a little for it, then kills it
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;

  pid_t pid() const { return pid_; }

  // tools/call with the next id; the result's text and isError. A missing reply fails the test.
  std::pair<std::string, bool> call(const std::string& tool, const json& arguments, int timeoutSeconds = 60);
  // A tools/call request line.
  static std::string request(int id, const std::string& tool, const json& args);
  void send(const std::string& line);  // a newline is added
  // The next answer line, or nullopt when none came within timeout or output ended.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void closeInput();
  void closeOutput();  // the reader goes away
  // Waits for the exit; its status (or 128 + signal), -1 when it did not end in time.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string standardError() const;

  // A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS"), -1 when unreadable.
  long statusKb(const std::string& field) const;
  // Field 7 of /proc/<pid>/stat: non-zero when it has a controlling terminal.
  long ttyNr() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // its standard input (the pty's master side, or a pipe)
  int out_ = -1;  // its standard output
  int ttySlave_ = -1;
  int status_ = -1;
  std::string buf_;
  std::string log_;  // its standard error
  int nextId_ = 1;
};

// Whether a process whose command line holds marker still runs (zombies do not count).
bool processWithArgRuns(const std::string& marker);

}  // namespace korvane::testing
