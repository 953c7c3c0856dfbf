// The update as the window role wires it: a copy of the real korvane in
// browser mode, its App methods called over the bridge, the update server
// played by the test.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "app/entry.h"
#include "app/update.h"
#include "base/paths.h"
#include "base/strings.h"
#include "support/bridge_client.h"
#include "support/korvane_process.h"
#include "support/test_env.h"
#include "support/update_server.h"

namespace korvane::app {
namespace {

using korvane::testing::BridgeClient;
using korvane::testing::KorvaneProcess;
using korvane::testing::eventually;
using korvane::testing::ScopedEnv;
using korvane::testing::shellOutput;
using korvane::testing::TempHome;
using korvane::testing::UpdateServer;

// The processes whose executable is path, or was before it was renamed to
// path.old or deleted.
std::vector<pid_t> runningFrom(const std::string& path) {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0 && startsWith(std::string(buf, static_cast<size_t>(n)), path)) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

// The sign-in addresses printed so far, in order.
std::vector<std::string> addresses(const std::string& out) {
  std::vector<std::string> found;
  std::regex re(R"(http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{64})");
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) found.push_back(it->str());
  return found;
}

std::string originOf(const std::string& address) { return address.substr(0, address.find("/?token=")); }

class InstalledKorvane : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.path();
    exe = root + "/opt/korvane";
    ASSERT_TRUE(mkdirAll(root + "/opt", 0755).ok());
    int st = 0;
    shellOutput("cp -p '" + korvane::testing::korvaneBin() + "' '" + exe + "'", &st);
    ASSERT_EQ(st, 0);
    installed = *readFile(exe);
    server.emplace(root + "/server");
    bin.emplace("KORVANE_BIN", exe);
  }
  void TearDown() override {
    // A restarted copy runs on its own; it goes with the test.
    for (pid_t pid : runningFrom(exe)) ::kill(pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return runningFrom(exe).empty(); }));
    k.reset();  // its output readers end once no copy holds the pipes
  }
  void start() {
    k = std::make_unique<KorvaneProcess>(
        std::vector<std::string>{"--browser"},
        std::vector<std::string>{"KORVANE_UPDATE_URL=" + server->base(), "SSL_CERT_FILE=" + server->certFile(),
                                 "BROWSER=true"},
        std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY"});
  }

  TempHome home;
  std::string root, exe, installed;
  std::optional<UpdateServer> server;
  std::optional<ScopedEnv> bin;
  std::unique_ptr<KorvaneProcess> k;
};

TEST_F(InstalledKorvane, StartUpClearsTheOldExecutableAndUpdateNeverInstallsWhatItCantVerify) {
  ASSERT_EQ(::symlink(exe.c_str(), (exe + ".old").c_str()), 0);  // what an earlier update left
  server->serve("/manifest", R"({"version":"1.2.0"})");
  // A build signed with a key this binary was not made with.
  int st = 0;
  shellOutput("set -e; cd " + root + " && openssl genpkey -algorithm ed25519 -out k.pem && mkdir b && "
              "printf '#!/bin/sh\\necho pwned\\n' >b/korvane && chmod 755 b/korvane && "
              "tar -czf b.tar.gz -C b korvane && openssl pkeyutl -sign -rawin -inkey k.pem -in b.tar.gz -out b.sig",
              &st);
  ASSERT_EQ(st, 0);
  server->serve("/downloads/linux/latest", *readFile(root + "/b.tar.gz"));
  server->serve("/downloads/linux/latest.sig", *readFile(root + "/b.sig"));

  start();
  ASSERT_TRUE(k->started());
  ASSERT_TRUE(eventually([&] { return addresses(k->out()).size() == 1; }, 15000)) << k->out() << k->err();
  EXPECT_FALSE(pathExists(exe + ".old")) << "start-up removes what an earlier update left";
  EXPECT_TRUE(pathExists(exe));

  auto found = addresses(k->out());
  ASSERT_EQ(found.size(), 1u) << k->out();
  BridgeClient page(originOf(found[0]));
  ASSERT_TRUE(page.login(found[0]));
  ASSERT_FALSE(page.open().empty());

  json version = page.call("App", "Version");
  EXPECT_EQ(version.value("result", json()), json({{"current", productVersion()}, {"latest", "1.2.0"}})) << version;

  json update = page.call("App", "Update");
  ASSERT_EQ(update.value("type", ""), "error") << update;
  if (buildReleaseKey().empty())
    EXPECT_EQ(update.value("error", ""), "this build has no release key, so it can't verify an update");
  else
    EXPECT_EQ(update.value("error", ""),
              "update failed signature check: the archive isn't signed with this build's release key");
  EXPECT_EQ(*readFile(exe), installed) << "byte for byte the build that was installed";
  EXPECT_FALSE(pathExists(exe + ".old"));
  EXPECT_EQ(shellOutput("ls -A " + root + "/opt"), "korvane\n");

  // An update server that accepts but never answers, then one that is gone.
  server->stall("/manifest", R"({"version":"1.2.0"})", 0);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(page.post(7, "App", "Version"), 202);
  version = page.outcome(7, 15000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  EXPECT_EQ(version.value("result", json()), json({{"current", productVersion()}, {"latest", ""}})) << version;
  server->stop();
  version = page.call("App", "Version");
  EXPECT_EQ(version.value("result", json()), json({{"current", productVersion()}, {"latest", ""}})) << version;

  EXPECT_EQ(k->terminate(), "") << k->err();
}

// What a successful update leaves: the running file renamed to <exe>.old and
// a new one at <exe>. Restart starts the new one, which clears the old.
TEST_F(InstalledKorvane, RestartStartsWhatIsInstalledNowAndQuits) {
  start();
  ASSERT_TRUE(k->started());
  ASSERT_TRUE(eventually([&] { return addresses(k->out()).size() == 1; }, 15000)) << k->out() << k->err();
  auto first = addresses(k->out());
  BridgeClient page(originOf(first[0]));
  ASSERT_TRUE(page.login(first[0]));
  ASSERT_FALSE(page.open().empty());
  const pid_t before = runningFrom(exe).at(0);

  ASSERT_EQ(::rename(exe.c_str(), (exe + ".old").c_str()), 0);
  int st = 0;
  shellOutput("cp -p '" + exe + ".old' '" + exe + "'", &st);
  ASSERT_EQ(st, 0);

  ASSERT_EQ(page.post(1, "App", "Restart"), 202);
  // The new process prints its own address on the output it inherited.
  ASSERT_TRUE(eventually([&] { return addresses(k->out()).size() == 2; }, 15000)) << k->out() << k->err();
  ASSERT_TRUE(eventually([&] { return !pathExists("/proc/" + std::to_string(before)); }))
      << "the old process quits by itself";
  EXPECT_EQ(k->terminate(), "") << "and cleanly";

  auto pids = runningFrom(exe);
  ASSERT_EQ(pids.size(), 1u);
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pids[0]) + "/exe").c_str(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), exe) << "the new build, not the one renamed aside";
  EXPECT_EQ(*readFile("/proc/" + std::to_string(pids[0]) + "/cmdline"), exe + std::string("\0--browser\0", 11))
      << "started as the first one was";
  EXPECT_TRUE(eventually([&] { return !pathExists(exe + ".old"); })) << "its start-up removed the old build";

  std::string second = addresses(k->out())[1];
  BridgeClient again(originOf(second));
  ASSERT_TRUE(again.login(second));
  ASSERT_FALSE(again.open().empty());
  EXPECT_EQ(again.call("App", "Version").value("type", ""), "result");
}

}  // namespace
}  // namespace korvane::app
