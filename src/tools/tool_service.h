// The bound service `Tool`: system facts, the working folder, and (as they
// are built) questions, approvals, the shell and run secrets.
#pragma once

#include <string>

#include "base/error.h"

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
};

SystemInfo currentSystemInfo();

}  // namespace korvane
