// The real window on a real (virtual) X display: Xvfb, the korvane
// executable, and a probe that reads the window's size and takes its picture.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/korvane_process.h"
#include "support/test_env.h"

namespace korvane {
namespace {

using korvane::testing::KorvaneProcess;
using korvane::testing::TempHome;

// Xvfb on the first free display, which it reports itself (-displayfd).
class Xvfb {
 public:
  Xvfb() {
    ProcessSpec spec;
    spec.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    spec.mergeStderr = false;
    auto p = Process::start(spec);
    if (!p.ok()) return;
    proc_ = std::move(*p);
    std::string line;
    char c;
    while (::read(proc_->outFd(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.empty()) display_ = ":" + line;
  }
  ~Xvfb() {
    if (!proc_) return;
    ::kill(proc_->pid(), SIGTERM);
    (void)proc_->wait();
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Process> proc_;
  std::string display_;
};

std::string artifactsDir() {
  const char* a = std::getenv("KORVANE_ARTIFACTS");
  std::string dir = a && *a ? a : "test-artifacts";
  (void)mkdirAll(dir, 0755);
  return dir;
}

TEST(Window, OpensAtItsSizeAndThePageReachesTheBridge) {
  if (lookPath("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb; make test installs it)";
  const char* probe = std::getenv("KORVANE_XPROBE");
  if (!probe || !*probe) GTEST_SKIP() << "KORVANE_XPROBE is not set; run through ctest";
  TempHome home;
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";

  // No session bus: the test never reaches a real keyring, and GTK's
  // accessibility bridge is not waited for.
  KorvaneProcess k({}, {"DISPLAY=" + x.display(), "KORVANE_LOG=bridge", "NO_AT_BRIDGE=1"},
                   {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "BROWSER"});
  ASSERT_TRUE(k.started());
  // The page's own script signed in, opened its event stream and called App.Version.
  std::string called = k.waitForErr("POST /bridge/call 202", 90000);
  ASSERT_FALSE(called.empty()) << "the page never called the bridge; korvane printed:\n" << k.out() << k.err();
  EXPECT_EQ(k.out(), "") << "with a window, no address is printed";
  EXPECT_EQ(k.err().find("token"), std::string::npos) << k.err();

  // The page paints after its call; give it a moment, then look.
  std::string shot = artifactsDir() + "/window.png";
  std::string size;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    int st = 0;
    size = testing::shellOutput("DISPLAY=" + x.display() + " " + probe + " Korvane " + shot + " 2>&1", &st);
    if (st == 0 && i >= 3) break;
  }
  EXPECT_EQ(trim(size), "size 1024x768 min 900x600");
  EXPECT_TRUE(pathExists(shot)) << size;

  EXPECT_EQ(k.terminate(), "") << "Ctrl+C closes the window and ends korvane cleanly:\n" << k.err();
}

}  // namespace
}  // namespace korvane
