// `korvane mcp` in a child process, as an agent CLI starts it: requests go to
// its standard input, results come back line by line. Optionally under a
// terminal of its own (a pty that is its controlling terminal).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace korvane::testing {

class McpChild {
 public:
  // env: entries "KEY=VALUE" added to (or, with an empty value, replacing)
  // this process's environment.
  McpChild(const std::vector<std::string>& env, bool withTerminal);
  ~McpChild();  // closes its input and waits for it
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;

  pid_t pid() const { return pid_; }
  // tools/call; the result's text and isError. A missing reply fails the test.
  std::pair<std::string, bool> call(const std::string& tool, const json& arguments, int timeoutSeconds = 60);
  // A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS"), -1 when unreadable.
  long statusKb(const std::string& field) const;
  // Field 7 of /proc/<pid>/stat: non-zero when it has a controlling terminal.
  long ttyNr() const;

 private:
  std::string readLine(int timeoutSeconds);
  pid_t pid_ = -1;
  int in_ = -1;   // its standard input (the pty's master side, or a pipe)
  int out_ = -1;  // its standard output
  int ttySlave_ = -1;
  std::string buf_;
  std::string log_;  // its standard error
  int nextId_ = 1;
};

}  // namespace korvane::testing
