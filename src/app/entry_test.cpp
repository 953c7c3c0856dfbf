#include "app/entry.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_env.h"

namespace korvane {
namespace {

TEST(Entry, ProductVersion) {
  EXPECT_EQ(productVersion(), "0.9.7");
  EXPECT_EQ(productVersionFrom(R"({"info":{"productVersion":"1.2.3"}})"), "1.2.3");
  EXPECT_EQ(productVersionFrom(R"({"info":{}})"), "");
  EXPECT_EQ(productVersionFrom("not json"), "");
}

TEST(Entry, MarkedPath) {
  EXPECT_EQ(extractMarkedPath("motd\n__KORVANE_PATH__/a:/b__END__trailer"), "/a:/b");
  EXPECT_EQ(extractMarkedPath("__KORVANE_PATH__/a:/b"), "");
  EXPECT_EQ(extractMarkedPath("/a:/b__END__"), "");
}

class LoginPath : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = getenv("PATH");
    if (const char* s = getenv("SHELL")) savedShell_ = s;
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    setenv("SHELL", savedShell_.c_str(), 1);
  }
  // A fake login shell that prints noise, then the markers around `path`.
  void fakeShell(const std::string& path) {
    home.write("shell", "#!/bin/sh\necho 'Welcome!'\nprintf '__KORVANE_PATH__%s__END__' '" + path + "'\necho bye\n",
               0755);
    setenv("SHELL", (home.home() + "/shell").c_str(), 1);
  }
  korvane::testing::TempHome home;
  std::string savedPath_, savedShell_;
};

TEST_F(LoginPath, AdoptsOnlyALongerPath) {
  std::string base = "/usr/bin:/bin";
  struct Case {
    std::string login;
    std::string want;
  } cases[] = {
      {"/opt/homebrew/bin:/usr/bin:/bin", "/opt/homebrew/bin:/usr/bin:/bin"},
      {"/usr/bin:/bi", base},   // shorter
      {"/usr/bin:/sb", base},   // as long
  };
  for (const auto& c : cases) {
    setenv("PATH", base.c_str(), 1);
    fakeShell(c.login);
    adoptLoginPATH();
    EXPECT_EQ(std::string(getenv("PATH")), c.want) << c.login;
  }
}

TEST_F(LoginPath, UnsetShellOrFailingShellLeavesPath) {
  setenv("PATH", "/usr/bin:/bin", 1);
  unsetenv("SHELL");
  adoptLoginPATH();
  EXPECT_STREQ(getenv("PATH"), "/usr/bin:/bin");
  home.write("shell", "#!/bin/sh\nprintf '__KORVANE_PATH__/x:/y:/z:/w:/v__END__'\nexit 1\n", 0755);
  setenv("SHELL", (home.home() + "/shell").c_str(), 1);
  adoptLoginPATH();
  EXPECT_STREQ(getenv("PATH"), "/usr/bin:/bin");
}

TEST(Entry, UnderSystemRoot) {
  struct Case {
    const char* root;
    const char* path;
    bool want;
  } cases[] = {
      {"", "C:\\Windows", false},
      {"C:\\Windows", "c:\\windows", true},
      {"C:\\Windows", "C:\\Windows\\System32", true},
      {"C:\\Windows", "C:\\Windows/x", true},
      {"C:\\Windows", "C:\\WindowsApps", false},
      {"C:\\Windows", "C:\\", false},
  };
  const char* saved = getenv("SystemRoot");
  for (const auto& c : cases) {
    setenv("SystemRoot", c.root, 1);
    EXPECT_EQ(underSystemRoot(c.path), c.want) << c.root << " " << c.path;
  }
  if (saved) setenv("SystemRoot", saved, 1);
  else unsetenv("SystemRoot");
}

}  // namespace
}  // namespace korvane
