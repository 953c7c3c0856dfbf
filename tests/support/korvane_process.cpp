/*
 * Runs the executable with three threads beside the test's own: two copy its output streams into
 * buffers, and one waits for its exit. mu_ guards the buffers and the exit state, and each change
 * wakes cv_, on which waitFor() and terminate() block. The destructor joins the threads, since
 * they use the object's members.
 */
#include "support/korvane_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/test_env.h"

namespace korvane::testing {

KorvaneProcess::KorvaneProcess(std::vector<std::string> args, std::vector<std::string> overlay,
                               std::vector<std::string> unset) {
  ProcessSpec spec;
  spec.argv = {korvaneBin()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.envOverlay = std::move(overlay);
  spec.envUnset = std::move(unset);
  spec.mergeStderr = false;
  auto p = Process::start(spec);
  // After a failed start proc_ stays null and no thread exists, which the destructor and
  // terminate() check.
  if (!p.ok()) return;
  proc_ = std::move(*p);
  auto pump = [this](int fd, std::string& buf) {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      // Locked only after read() returns, so a silent child does not block the other threads.
      std::lock_guard<std::mutex> lk(mu_);
      buf.append(chunk, static_cast<size_t>(n));
      cv_.notify_all();
    }
  };
  outReader_ = std::thread(pump, proc_->outFd(), std::ref(out_));
  errReader_ = std::thread(pump, proc_->errFd(), std::ref(err_));
  waiter_ = std::thread([this] {
    Status st = proc_->wait();
    std::lock_guard<std::mutex> lk(mu_);
    status_ = st.ok() ? "" : st.error().text();
    exited_ = true;
    cv_.notify_all();
  });
}

KorvaneProcess::~KorvaneProcess() {
  if (!proc_) return;
  bool exited;
  {
    std::lock_guard<std::mutex> lk(mu_);
    exited = exited_;
  }
  // Without this the joins below would last as long as the child runs.
  if (!exited) proc_->killGroup();
  waiter_.join();
  outReader_.join();
  errReader_.join();
}
std::string KorvaneProcess::waitFor(std::string& buf, const std::string& text, int timeoutMs) {
  std::unique_lock<std::mutex> lk(mu_);
  std::string line;
  cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
    auto at = buf.find(text);
    if (at == std::string::npos) return false;
    // In "a\nport 80\nb" the text "port" is at 2, the line starts at 2 and ends at 9. A line
    // without its newline yet is returned as far as it has come.
    auto start = buf.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    auto end = buf.find('\n', at);
    line = buf.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
  });
  return line;
}

std::string KorvaneProcess::out() {
  std::lock_guard<std::mutex> lk(mu_);
  return out_;
}

std::string KorvaneProcess::err() {
  std::lock_guard<std::mutex> lk(mu_);
  return err_;
}

std::string KorvaneProcess::terminate(int timeoutMs) {
  if (!proc_) return "not started";
  ::kill(proc_->pid(), SIGTERM);
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return exited_; })) return "still running";
  return status_;
}

}  // namespace korvane::testing
