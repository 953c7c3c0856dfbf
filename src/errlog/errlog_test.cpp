/*
 * Tests the error log against a temporary home, so its file and folder are real but belong to the
 * test. The fixture fixes the version that entries carry; each test then calls write or reveal and
 * reads the file, its mode bits or its rotated neighbour back from disk. Since write returns
 * nothing, the state on disk is what the tests can judge it by.
 */
#include "errlog/errlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "base/paths.h"
#include "support/memory_keychain.h"
#include "support/test_env.h"

namespace korvane {
namespace {

class ErrorLog : public ::testing::Test {
 protected:
  void SetUp() override { errlog::setVersion("0.9.7"); }
  // A log that cannot be read counts as empty, so a missing file shows up as a failed comparison
  // instead of a crash.
  std::string log() { return readFile(errlog::path()).valueOr(""); }
  korvane::testing::TempHome home;
  korvane::testing::MemoryKeychain keys;
};

TEST_F(ErrorLog, LineFormatTrimAndContinuationLines) {
  EXPECT_EQ(errlog::path(), home.dataDir() + "/error.log");
  // Outer blank lines and spaces are trimmed, while inner lines stay in the same entry with four
  // spaces in front. That indent lets a reader tell a continuation from a new entry, which starts
  // with a timestamp.
  errlog::write("ask", "\n\n  first\nsecond\nthird  \n\n");
  std::string text = log();
  std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) v0\.9\.7 linux/(amd64|arm64) \[ask\] first
    second
    third
$)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(ErrorLog, CreatesPrivateFolderAndFile) {
  errlog::write("mcp", "boom");
  struct stat st{};
  ASSERT_EQ(stat(home.dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(errlog::path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ErrorLog, ScrubsTheOpenRouterKeyOfFourBytesOrMore) {
  keys.set("Korvane", "openrouter-api-key", encodeStored("sk-or-v1-secret"));
  errlog::write("app", "request with sk-or-v1-secret failed (sk-or-v1-secret)");
  EXPECT_NE(log().find("request with [openrouter key] failed ([openrouter key])"), std::string::npos) << log();
  EXPECT_EQ(log().find("sk-or-v1-secret"), std::string::npos);

  // Three bytes fall under the four-byte minimum; masking such a short string would blot out
  // ordinary words.
  keys.set("Korvane", "openrouter-api-key", "abc");  // a plain value, too short to scrub
  errlog::write("app", "abc stays");
  EXPECT_NE(log().find("] abc stays"), std::string::npos);
}

TEST_F(ErrorLog, RotatesOnlyPastOneMebibyte) {
  ASSERT_TRUE(mkdirAll(home.dataDir(), 0700).ok());
  {
    // Exactly 1048576 bytes is at the limit, not past it, so the next write must still append to
    // this file.
    std::ofstream(errlog::path(), std::ios::binary) << std::string(1048576, 'a');
  }
  errlog::write("app", "in place");
  EXPECT_FALSE(pathExists(errlog::path() + ".1"));
  EXPECT_GT(log().size(), 1048576u);

  // Size is judged before the entry is added: the previous write went past the limit, and this one
  // moves that file to ".1" and starts a fresh one.
  errlog::write("app", "rotated");  // now over the limit
  ASSERT_TRUE(pathExists(errlog::path() + ".1"));
  EXPECT_EQ(log().find("aaaa"), std::string::npos);
  EXPECT_NE(log().find("[app] rotated"), std::string::npos);
  EXPECT_EQ(log().find("in place"), std::string::npos);
  EXPECT_LT(log().size(), 200u);
}

TEST_F(ErrorLog, AFolderThatCannotBeCreatedIsIgnored) {
  ASSERT_TRUE(mkdirAll(home.home() + "/.config", 0755).ok());
  // A plain file occupies the folder's name, so creating the data folder has to fail; its content
  // must survive the attempt.
  home.write(".config/Korvane", "a file where the folder belongs");
  errlog::write("app", "nowhere to go");  // must neither crash nor throw
  EXPECT_EQ(home.read(".config/Korvane"), "a file where the folder belongs");
}

TEST_F(ErrorLog, RevealOpensTheFolderOrSelectsTheFile) {
  // A stand-in opener records what it was asked to open.
  home.write("bin/xdg-open", "#!/bin/sh\necho \"$@\" >> \"$HOME/opened\"\n", 0755);
  std::string savedPath = getenv("PATH");
  std::string savedBus = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  setenv("PATH", (home.home() + "/bin:" + savedPath).c_str(), 1);
  // With no session bus address, reveal has to use xdg-open, which the script above replaces
  // through PATH.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The opener may still be running when reveal returns, so this polls for up to 200 times 10 ms,
  // about two seconds. Counting newlines makes sure that a line is complete before it is compared.
  auto waitOpened = [&](size_t lines) {
    for (int i = 0; i < 200; ++i) {
      std::string t = home.read("opened");
      if (static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) >= lines) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return home.read("opened");
  };
  ASSERT_TRUE(errlog::reveal().ok());
  EXPECT_TRUE(isDir(home.dataDir()));
  EXPECT_EQ(waitOpened(1), home.dataDir() + "\n");
  errlog::write("app", "x");
  ASSERT_TRUE(errlog::reveal().ok());
  // Once the log exists, this route still opens the folder and does not pass the file's path.
  EXPECT_EQ(waitOpened(2), home.dataDir() + "\n" + home.dataDir() + "\n");
  setenv("PATH", savedPath.c_str(), 1);
  if (!savedBus.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
}

}  // namespace
}  // namespace korvane
