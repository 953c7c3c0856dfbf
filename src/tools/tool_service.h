// The bound service `Tool`: system facts, the working folder, and (as they
// are built) questions, approvals, the shell and run secrets.
#pragma once

#include <string>

#include "base/error.h"
#include "tools/shell.h"

namespace korvane {

struct SystemInfo {
  std::string os, arch;
  int64_t cpus = 0;
  std::string hostname, compiler, time;
};
template <class V>
void fields(V& v, SystemInfo& s) {
  v("os", s.os);
  v("arch", s.arch);
  v("cpus", s.cpus);
  v("hostname", s.hostname);
  v("compiler", s.compiler);
  v("time", s.time);
}

class Tool {
 public:
  Result<std::string> GetSystemInfo();
  Result<std::string> GetCwd();
  // The askQuestion tool: options is empty or a JSON array of strings.
  Result<std::string> AskQuestion(const std::string& question, const std::string& header,
                                  const std::string& options);
  void ApproveNextTurn();
  void Cancel(const std::string& runId);
  Status SetRunSecret(const std::string& name, const std::string& value);
  Status ClearRunSecrets();
  // The sandboxed shell; output and error both come back.
  WithError<std::string> ShellAccess(const std::string& script, const std::string& runId);
  ShellStatusInfo ShellStatus();
};

SystemInfo currentSystemInfo();

}  // namespace korvane
