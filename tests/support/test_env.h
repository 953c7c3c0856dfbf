// Test isolation: a temporary HOME (and XDG folders) per test, never the user's own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

class TempHome {
 public:
  TempHome();   // creates /tmp/korvane-test-XXXXXX, sets HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME
  ~TempHome();  // restores the environment and removes the folder
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string dataDir() const { return home() + "/.config/Korvane"; }
  // Writes a file below home (creating folders), mode 0600 unless given.
  void write(const std::string& relative, const std::string& content, int mode = 0600) const;
  std::string read(const std::string& relative) const;

 private:
  std::string root_;
  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<std::string> unset_;
};

// Sets an environment variable for a scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Polls fn until it holds or timeoutMs has passed; whether it held.
bool eventually(const std::function<bool()>& fn, int timeoutMs = 10000);

// Runs a shell command line and returns its standard output (for fixtures).
std::string shellOutput(const std::string& command, int* status = nullptr);
// The korvane executable under test.
std::string korvaneBin();
std::string sourceDir();

// Binds 127.0.0.1:port the way a hostile process of the same user would try to
// share a listener (SO_REUSEPORT); true when the kernel let it.
bool anotherSocketCouldShare(int port);

}  // namespace korvane::testing
