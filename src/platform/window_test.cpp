// The real window on a real (virtual) X display: Xvfb, the korvane
// executable, and a probe that reads the window's size and takes its picture.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/bridge_client.h"
#include "support/korvane_process.h"
#include "support/test_env.h"
#include "platform/window.h"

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

// Kept after the run, beside the executables: build/test-artifacts.
std::string artifactsDir() {
  std::string dir = dirName(testing::korvaneBin()) + "/test-artifacts";
  (void)mkdirAll(dir, 0755);
  return dir;
}

// The probe is built beside korvane.
std::string probePath() {
  std::string p = dirName(testing::korvaneBin()) + "/korvane_xprobe";
  return pathExists(p) ? p : "";
}

TEST(Window, LinksLeaveTheWindowForTheBrowserOrNowhere) {
  using window::LinkTarget;
  const std::string origin = "http://127.0.0.1:4242";
  struct Case {
    const char* uri;
    bool newWindow;
    LinkTarget want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4242/", false, LinkTarget::Window},
      {"http://127.0.0.1:4242/?token=abc", false, LinkTarget::Window},
      {"http://127.0.0.1:4242#/settings", false, LinkTarget::Window},
      {"about:blank", false, LinkTarget::Window},
      {"blob:http://127.0.0.1:4242/x", false, LinkTarget::Window},
      {"http://127.0.0.1:42420/", false, LinkTarget::SystemBrowser},  // another port is another site
      {"http://127.0.0.1:4242.evil.example/", false, LinkTarget::SystemBrowser},
      {"https://docs.example.com/page", false, LinkTarget::SystemBrowser},
      {"HTTPS://EXAMPLE.COM", false, LinkTarget::SystemBrowser},
      {"mailto:ops@example.com", false, LinkTarget::SystemBrowser},
      {"http://127.0.0.1:4242/", true, LinkTarget::SystemBrowser},
      {"https://example.com", true, LinkTarget::SystemBrowser},
      {"about:blank", true, LinkTarget::Nowhere},
      {"file:///etc/passwd", false, LinkTarget::Nowhere},
      {"javascript:alert(1)", true, LinkTarget::Nowhere},
      {"vscode://open?x", false, LinkTarget::Nowhere},
      {"-help", false, LinkTarget::Nowhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(window::linkTarget(c.uri, origin, c.newWindow), c.want);
  }
}

TEST(Window, OpensAtItsSizeAndThePageReachesTheBridge) {
  if (lookPath("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb; make test installs it)";
  std::string probe = probePath();
  if (probe.empty()) GTEST_SKIP() << "korvane_xprobe is not built beside korvane: cmake --build build";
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

// Browser mode on a display: no window of ours, but GTK still gives the page
// the native pickers and the clipboard.
TEST(Window, BrowserModeOnADisplayHasPickersAndTheClipboard) {
  if (lookPath("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb; make test installs it)";
  std::string probe = probePath();
  if (probe.empty()) GTEST_SKIP() << "korvane_xprobe is not built beside korvane: cmake --build build";
  TempHome home;
  (void)mkdirAll(home.home() + "/.ssh", 0700);
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  KorvaneProcess k({"--browser"}, {"DISPLAY=" + x.display(), "NO_AT_BRIDGE=1", "BROWSER=true"},
                   {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"});
  std::string line = k.waitForOut("Ctrl+C", 30000);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << k.out() << k.err();
  testing::BridgeClient page(m[0]);
  ASSERT_TRUE(page.login(line.substr(line.find("http://"), line.find(' ', line.find("http://")) - line.find("http://"))));
  ASSERT_FALSE(page.open().empty());

  EXPECT_EQ(page.call("Shell", "ClipboardSetText", {"copied from Korvane"}).value("result", json("unset")), json(nullptr));
  EXPECT_EQ(page.call("Shell", "ClipboardGetText").value("result", ""), "copied from Korvane");

  ASSERT_EQ(page.post(1, "App", "ChooseKeyFile"), 202);
  std::string shot = artifactsDir() + "/key-picker.png", found;
  for (int i = 0; i < 80 && found.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    int st = 0;
    std::string out = testing::shellOutput("DISPLAY=" + x.display() + " " + probe + " 'Choose SSH key' " + shot + " 2>&1", &st);
    if (st == 0) found = out;
  }
  EXPECT_FALSE(found.empty()) << "no picker titled \"Choose SSH key\" appeared";
  EXPECT_TRUE(page.outcome(1, 0).is_null()) << "the call waits for the person";
  EXPECT_EQ(k.terminate(), "") << "Ctrl+C ends korvane even with a picker open:\n" << k.err();
}

}  // namespace
}  // namespace korvane
