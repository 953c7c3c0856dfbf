// Small stand-in programs for tests: a private folder put first on PATH for
// the test's lifetime, holding shell scripts under the names of the programs
// that the code under test looks up.
#pragma once

#include <string>

namespace korvane::testing {

class StandIns {
 public:
  // dir is created when missing; PATH becomes dir + ":" + the old PATH, or,
  // with systemOnly, dir + ":/usr/bin:/bin" (nothing the user installed).
  explicit StandIns(const std::string& dir, bool systemOnly = false);
  ~StandIns();  // restores PATH
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // Writes an executable "#!/bin/sh" script with body under name.
  void put(const std::string& name, const std::string& body) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string savedPath_;
};

}  // namespace korvane::testing
