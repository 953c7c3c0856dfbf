// The real `korvane mcp` as an agent runs it: its input stays open until the
// test closes it, and answers are read line by line as they come.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace korvane::testing {

class McpChild {
 public:
  struct Options {
    std::vector<std::string> env;  // "KEY=VALUE" over the inherited environment
    bool nonBlockingOutput = false;  // its standard output set O_NONBLOCK
  };
  McpChild() : McpChild(Options{}) {}
  explicit McpChild(const Options& o);
  ~McpChild();  // kills it if still running
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;

  pid_t pid() const { return pid_; }
  void send(const std::string& line);  // a newline is added
  // The next answer line, or nullopt when none came within timeout or output ended.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // A tools/call request line.
  static std::string call(int id, const std::string& tool, const json& args);
  void closeInput();
  void closeOutput();  // the reader goes away
  // Waits for the exit; its status (or 128 + signal), -1 when it did not end in time.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  int status_ = -1;
};

// Whether a process whose command line holds marker still runs (zombies do not count).
bool processWithArgRuns(const std::string& marker);

}  // namespace korvane::testing
