/*
 * Builds a secret full of shell metacharacters, a shell script that prints it in several
 * encodings, and the output expected once each printed form is replaced by the variable's name.
 * The ready and go files hold the script halfway, giving a test time to scan /proc for command
 * lines that contain the secret.
 */
#include "support/secret_probe.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

#include "base/paths.h"
#include "base/strings.h"
#include "support/test_env.h"

namespace korvane::testing {

std::string awkwardSecret() {
  return "pa$(id -un)ss 'single' \"double\" `id` ; & | * ? \\n >>>??? tail\nsecond line\n";
}

std::string secretProbe(const std::string& name, const std::string& readyFile, const std::string& goFile) {
  // The script text names only the variable, so the value itself never appears in it; the double
  // quotes prevent word splitting and globbing.
  std::string v = "\"$SECRET_" + name + "\"";
  return "printf %s " + v + " | wc -c; printf %s " + v + " | sha256sum | cut -d' ' -f1; echo ready > " + readyFile +
         "; while [ ! -e " + goFile + " ]; do sleep 0.05; done; printf '%s\\n' " + v + "; printf %s " + v +
         " | base64 -w0; echo; printf %s " + v + " | base64; printf %s " + v + " | base64 -w0 | tr '+/' '-_'; echo; "
         "printf %s " + v + " | base64 -w0 | tr '+/' '-_' | tr -d =; echo";
}

std::string secretProbeScrubbed(const std::string& name, const std::string& value) {
  std::string file = "/tmp/korvane-secret-probe-" + std::to_string(::getpid());
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(value.data(), 1, value.size(), f);
    std::fclose(f);
  }
  // Hashing from a file keeps the value's quotes and final newline away from the shell.
  std::string sha = trim(shellOutput("sha256sum < " + file + " | cut -d' ' -f1"));
  ::unlink(file.c_str());
  std::string p = "$SECRET_" + name + "\n";
  // One placeholder line for each of the five forms printed after the wait.
  return std::to_string(value.size()) + "\n" + sha + "\n" + p + p + p + p + p;
}

std::vector<int> cmdlinesHolding(const std::vector<std::string>& fragments) {
  std::vector<int> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    // Names such as "self" convert to 0 and are skipped.
    if (pid <= 0) continue;
    auto text = readFile("/proc/" + std::string(e->d_name) + "/cmdline");
    if (!text.ok()) continue;
    for (const auto& f : fragments)
      if (text->find(f) != std::string::npos) {
        pids.push_back(pid);
        break;
      }
  }
  ::closedir(d);
  return pids;
}

}  // namespace korvane::testing
