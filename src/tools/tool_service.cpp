#include "tools/tool_service.h"

#include "base/json.h"
#include "base/paths.h"
#include "platform/sysinfo.h"

namespace korvane {

SystemInfo currentSystemInfo() {
  return {osName(), archName(), cpuCount(), hostName(), compilerVersion(), localTimeRFC3339()};
}

Result<std::string> Tool::GetSystemInfo() { return encode(currentSystemInfo()); }

Result<std::string> Tool::GetCwd() { return currentDir(); }

}  // namespace korvane
