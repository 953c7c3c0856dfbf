// korvane --browser as a person starts it: the printed address, the browser
// it opens, the start-up and shutdown hooks against a real keyring.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "support/bridge_client.h"
#include "support/keyring_fixture.h"
#include "support/korvane_process.h"
#include "support/test_env.h"
#include "tools/secrets.h"

namespace korvane {
namespace {

using korvane::testing::BridgeClient;
using korvane::testing::KorvaneProcess;
using korvane::testing::TempHome;

bool eventually(const std::function<bool()>& fn, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!fn()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class BrowserMode : public korvane::testing::KeyringTest {};

TEST_F(BrowserMode, PrintsTheAddressOpensABrowserAndClearsSecretsAtBothEnds) {
  TempHome home;
  // A run secret left behind by an earlier process.
  ASSERT_TRUE(secrets::set("LEFT_OVER", "stale-value").ok());
  ASSERT_EQ(secrets::names(), std::vector<std::string>{"LEFT_OVER"});

  std::string opened = home.path() + "/opened.txt";
  home.write("bin/browser", "#!/bin/sh\nprintf '%s\\n' \"$@\" >>" + opened + "\n", 0755);
  std::vector<std::string> env = keyring().envOverlay();
  env.push_back("BROWSER=" + home.home() + "/bin/browser");
  env.push_back("XDG_RUNTIME_DIR=" + home.path());
  KorvaneProcess k({"--browser"}, env, {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(k.started());

  std::string line = k.waitForOut("Ctrl+C");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")))
      << k.out() << k.err();
  const std::string url = m[0], origin = "http://127.0.0.1:" + m[1].str(), token = m[2];

  // The browser got a file only the user can read, which leads to the address.
  ASSERT_TRUE(eventually([&] { return pathExists(opened); }));
  std::string given = trim(*readFile(opened));
  EXPECT_EQ(given.find(token), std::string::npos) << "another user could read the token from " << given;
  struct stat st {};
  ASSERT_EQ(::stat(given.c_str(), &st), 0) << given;
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_NE(readFile(given)->find(url), std::string::npos);

  EXPECT_TRUE(eventually([] { return secrets::names().empty(); })) << "start-up clears left-over run secrets";

  BridgeClient page(origin);
  ASSERT_TRUE(page.login(url));
  ASSERT_FALSE(page.open().empty());
  // A turn the person approved as a whole: its commands need no question.
  EXPECT_EQ(page.call("Tool", "ApproveNextTurn").value("type", ""), "result");
  EXPECT_EQ(page.call("Tool", "ClearRunSecrets").value("type", ""), "result");
  EXPECT_EQ(page.call("Tool", "SetRunSecret", {"DB_URL", "postgres://secret"}).value("type", ""), "result");
  EXPECT_EQ(secrets::get("DB_URL"), "postgres://secret");

  // A command still running when Korvane quits is stopped with it.
  ASSERT_EQ(page.post(1, "Tool", "ShellAccess", {"sleep 37.25", "run-1"}), 202);
  bool running = eventually([] { return !testing::shellOutput("pgrep -f 'sleep 37[.]25'").empty(); }, 5000);
  // Without a usable sandbox (no bubblewrap) the command fails at once instead.
  if (!running) {
    EXPECT_EQ(page.outcome(1)["type"], "error");
  }

  EXPECT_EQ(k.terminate(), "") << k.err();
  EXPECT_TRUE(secrets::names().empty()) << "shutdown clears the run secrets";
  if (running) {
    EXPECT_TRUE(eventually([] { return testing::shellOutput("pgrep -f 'sleep 37[.]25'").empty(); }, 5000));
  }
  EXPECT_FALSE(pathExists(given)) << "the sign-in file goes with the process";
  // Exactly one line, holding the address.
  EXPECT_EQ(k.out(), line + "\n");
}

}  // namespace
}  // namespace korvane
