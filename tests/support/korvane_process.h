// The korvane executable started by a test, its output collected as it
// comes, stopped with SIGTERM the way Ctrl+C stops it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace korvane::testing {

class KorvaneProcess {
 public:
  // Starts korvaneBin() with args; the environment is the test's plus overlay, less unset.
  KorvaneProcess(std::vector<std::string> args, std::vector<std::string> overlay = {},
                 std::vector<std::string> unset = {});
  ~KorvaneProcess();  // kills what still runs

  bool started() const { return proc_ != nullptr; }
  // Waits until standard output (or error) holds text; "" on timeout, else the whole line.
  std::string waitForOut(const std::string& text, int timeoutMs = 15000) { return waitFor(out_, text, timeoutMs); }
  std::string waitForErr(const std::string& text, int timeoutMs = 15000) { return waitFor(err_, text, timeoutMs); }
  std::string out();
  std::string err();
  // SIGTERM, then waits: the exit status text ("" for status 0), or "still running".
  std::string terminate(int timeoutMs = 10000);

 private:
  std::string waitFor(std::string& buf, const std::string& text, int timeoutMs);
  std::unique_ptr<Process> proc_;
  std::thread outReader_, errReader_, waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool exited_ = false;
  std::string status_;
};

}  // namespace korvane::testing
