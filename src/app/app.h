// The bound service `App`: the version check, the project folder (choosing it,
// making it the current folder, cloning into the workspaces folder), the
// native pickers and the error log.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "base/error.h"
#include "platform/window.h"

namespace korvane::app {

struct VersionInfo {
  std::string current, latest;
};
template <class V>
void fields(V& v, VersionInfo& i) {
  v("current", i.current);
  v("latest", i.latest);
}

// The update server's HTTPS base address: KORVANE_UPDATE_URL when set, else
// the address this build was made with ("" for none).
std::string updateBaseUrl();

// The folder name a repository text gives (its last element less ".git"),
// or "cannot derive a folder name from %q".
Result<std::string> repoFolder(const std::string& repository);

class App {
 public:
  // The window context, handed over by the start-up hook.
  void setShell(window::Shell* shell) { shell_.store(shell); }

  VersionInfo Version();
  Status ChangeCwd(const std::string& path);
  Result<std::string> CloneRepo(const std::string& repository);
  Result<std::string> WorkspacesDir();
  std::string ShellPath(const std::string& path) { return path; }
  Result<std::string> ChooseDirectory();
  Result<std::string> ChooseKeyFile();
  void LogError(const std::string& source, const std::string& message);
  Status ShowErrorLog();

  // Tests shorten the 5-second limit of the version check.
  void setVersionLimitForTesting(std::chrono::milliseconds limit) { versionLimit_ = limit; }

 private:
  std::atomic<window::Shell*> shell_{nullptr};
  std::chrono::milliseconds versionLimit_{std::chrono::seconds(5)};
};

}  // namespace korvane::app
