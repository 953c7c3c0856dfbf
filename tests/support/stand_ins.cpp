/*
 * Puts a folder of shell scripts ahead of the other folders on PATH while the object lives, so
 * that a program looked up by name is found there first.
 */
#include "support/stand_ins.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "base/paths.h"

namespace korvane::testing {

StandIns::StandIns(const std::string& dir, bool systemOnly) : dir_(dir) {
  if (!mkdirAll(dir_, 0755).ok()) throw std::runtime_error("cannot create " + dir_);
  const char* old = std::getenv("PATH");
  savedPath_ = old ? old : "";
  std::string path = dir_ + ":" + (systemOnly ? std::string("/usr/bin:/bin") : savedPath_);
  setenv("PATH", path.c_str(), 1);
}

StandIns::~StandIns() { setenv("PATH", savedPath_.c_str(), 1); }

void StandIns::put(const std::string& name, const std::string& body) const {
  std::string p = dir_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the script is written out before
  // chmod runs.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

}  // namespace korvane::testing
