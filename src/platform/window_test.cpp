// The real window on a real (virtual) X display: Xvfb, the korvane
// executable, and a probe that reads the window's size and takes its picture.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/bridge_client.h"
#include "support/keyring_fixture.h"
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
  // accessibility bridge is not waited for. In the sanitizer build the leak
  // checker's own scan crashes on WebKit's heap at exit, so it is off here.
  KorvaneProcess k({}, {"DISPLAY=" + x.display(), "KORVANE_LOG=bridge", "NO_AT_BRIDGE=1", "ASAN_OPTIONS=detect_leaks=0"},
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

// A notification service on a private session bus, standing in for the
// desktop's (which needs a desktop session to run): records every Notify.
class NotificationService {
 public:
  explicit NotificationService(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::mutex startMu;
    std::condition_variable started;
    bool ready = false;
    thread_ = std::thread([&] {
      g_main_context_push_thread_default(ctx_);
      GError* err = nullptr;
      conn_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      if (conn_) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&NotificationService::onCall, nullptr, nullptr, {}};
        g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
      }
      if (err) g_error_free(err);
      {
        std::lock_guard<std::mutex> lk(startMu);
        ready = true;
      }
      started.notify_all();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    std::unique_lock<std::mutex> lk(startMu);
    started.wait(lk, [&] { return ready; });
  }
  ~NotificationService() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (conn_) g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "</interface></node>";

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* s = static_cast<NotificationService*>(self);
    if (std::string(method) == "GetCapabilities") {
      const gchar* caps[] = {"body", "actions", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
      return;
    }
    gchar* text = g_variant_print(params, FALSE);
    {
      std::lock_guard<std::mutex> lk(s->mu_);
      s->calls_.push_back(text);
    }
    g_free(text);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST(Window, NotificationsGoToTheDesktopsNotificationService) {
  KORVANE_SKIP_WITHOUT_KEYRING();
  if (lookPath("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb; make test installs it)";
  testing::KeyringFixture keyring;  // a private session bus
  NotificationService notifications(keyring.busAddress());
  TempHome home;
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  std::vector<std::string> env = keyring.envOverlay();
  env.insert(env.end(), {"DISPLAY=" + x.display(), "NO_AT_BRIDGE=1", "BROWSER=true"});
  KorvaneProcess k({"--browser"}, env, {"WAYLAND_DISPLAY"});
  std::string line = k.waitForOut("Ctrl+C", 30000);
  auto at = line.find("http://");
  ASSERT_NE(at, std::string::npos) << k.out() << k.err();
  std::string url = line.substr(at, line.find(' ', at) - at);
  testing::BridgeClient page(url.substr(0, url.find("/?")));
  ASSERT_TRUE(page.login(url));
  ASSERT_FALSE(page.open().empty());

  EXPECT_EQ(page.call("Shell", "InitializeNotifications").value("result", json()), json(true));
  EXPECT_EQ(page.call("Shell", "RequestNotificationAuthorization").value("result", json()), json(true));
  json sent = page.call("Shell", "SendNotification", {"run-1", "Run finished", "3 commands <ran> \"fine\""});
  EXPECT_EQ(sent.value("type", ""), "result") << sent.dump();
  EXPECT_EQ(notifications.calls(),
            std::vector<std::string>{"('Korvane', 0, '', 'Run finished', '3 commands <ran> \"fine\"', "
                                     "['default', 'Open'], {}, -1)"});
  EXPECT_EQ(k.terminate(), "") << k.err();
}

}  // namespace
}  // namespace korvane
