/*
 * Checks what the sandbox would hand to its launcher, without launching one: which parent folders
 * get pinned, where programs may be found, and in what order the bwrap arguments come. The tests
 * that need files build them in a temporary home. They change an environment variable just for the
 * call under test and put it back before the first assertion, so a failed check does not carry a
 * fake PATH or agent socket into a later test.
 */
#include "platform/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/paths.h"
#include "support/test_env.h"

namespace korvane {
namespace {

TEST(Sandbox, PinnedAncestors) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> want;
  } cases[] = {
      {{"/h/.ssh"}, {"/h"}},
      {{"/h/.config/gh", "/h/.config/chromium", "/h/.cargo/credentials.toml"}, {"/h", "/h/.config", "/h/.cargo"}},
      {{"/h/.local/share/keyrings", "/h/.local/bin"}, {"/h", "/h/.local", "/h/.local/share"}},
      // Only what lies below home; home itself is pinned with anything below it.
      {{"/run/user/1000", "/etc/passwd", "/h"}, {}},
      {{"/h/a/b/c/d"}, {"/h", "/h/a", "/h/a/b", "/h/a/b/c"}},
      {{"/h//x/./y/"}, {"/h", "/h/x"}},
  };
  // The whole vectors are compared, so order and absence of duplicates count: parents come before
  // children and the path itself is left out. Home is passed with a trailing slash but expected
  // without one.
  for (const auto& c : cases) EXPECT_EQ(pinnedAncestors("/h/", c.paths), c.want) << c.paths[0];
}

TEST(Sandbox, SystemProgramsOnly) {
  korvane::testing::TempHome home;
  // A copy earlier on PATH, as a command could have planted it.
  home.write(".local/bin/sh", "#!/bin/sh\nexec /bin/sh \"$@\"\n", 0755);
  std::string oldPath = std::getenv("PATH");
  setenv("PATH", (home.home() + "/.local/bin:" + oldPath).c_str(), 1);
  // Both lookups run while the planted folder is still first on PATH; restoring it earlier would
  // make the test prove nothing.
  auto sh = systemProgram("sh");
  auto missing = systemProgram("korvane-no-such-program");
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(sh.ok()) << sh.error().text();
  EXPECT_TRUE(*sh == "/usr/bin/sh" || *sh == "/bin/sh") << *sh;
  ASSERT_FALSE(missing.ok());
  // The kind matters as well as the text: sandbox() on Linux picks its install advice by NotFound
  // and gives reinstall advice for other errors.
  EXPECT_TRUE(missing.error().is(ErrKind::NotFound));
  EXPECT_EQ(missing.error().text(), "korvane-no-such-program is not installed in /usr/bin, /bin, /usr/sbin or /sbin");
}

// Binds come before masks, shallow before deep: a later bind would copy the
// host's view over a mask placed below it.
TEST(Sandbox, BubblewrapArgumentOrder) {
  korvane::testing::TempHome home;
  std::string h = home.home();
  home.write(".config/gh/hosts.yml", "x");
  home.write(".docker/config.json", "x");
  home.write(".bashrc", "x");
  home.write(".config/Korvane/config.json", "{}");
  home.write(".local/share/keyrings/login.keyring", "x");
  home.write("agent/agent.sock", "");  // an SSH agent outside the runtime folder
  std::string oldAgent = std::getenv("SSH_AUTH_SOCK") ? std::getenv("SSH_AUTH_SOCK") : "";
  setenv("SSH_AUTH_SOCK", (h + "/agent/agent.sock").c_str(), 1);
  // The policy names .ssh and .zshrc although neither was created above, which sets up the checks
  // for absence at the end.
  SandboxPolicy policy{h, {".ssh", ".config/gh"}, {".docker/config.json"}, true,
                       {h + "/.config/Korvane", h + "/.bashrc", h + "/.zshrc"}};
  auto a = bwrapArgs("/usr/bin/bwrap", policy, {"/bin/sh", "-c", "true"});
  if (oldAgent.empty()) unsetenv("SSH_AUTH_SOCK");
  else setenv("SSH_AUTH_SOCK", oldAgent.c_str(), 1);

  auto at = [&](const std::vector<std::string>& seq) -> long {
    // Adding to i, rather than subtracting from a.size(), keeps the unsigned bound right when seq
    // is longer than a.
    for (size_t i = 0; i + seq.size() <= a.size(); ++i)
      if (std::equal(seq.begin(), seq.end(), a.begin() + static_cast<long>(i))) return static_cast<long>(i);
    return -1;
  };
  std::string rt = std::getenv("XDG_RUNTIME_DIR");
  std::vector<std::vector<std::string>> inOrder = {
      {"/usr/bin/bwrap", "--dev-bind", "/", "/"},
      {"--unshare-pid", "--proc", "/proc", "--die-with-parent", "--new-session"},
      {"--bind", h, h},
      {"--bind", h + "/.config", h + "/.config"},
      {"--ro-bind", h + "/.bashrc", h + "/.bashrc"},
      {"--bind", h + "/.local/share", h + "/.local/share"},
      {"--ro-bind", h + "/.config/Korvane", h + "/.config/Korvane"},
      {"--tmpfs", rt},
      {"--tmpfs", h + "/.config/gh"},
      {"--ro-bind", "/dev/null", h + "/.docker/config.json"},
      {"--ro-bind", "/dev/null", h + "/agent/agent.sock"},
      {"--tmpfs", h + "/.local/share/keyrings"},
      {"--", "/bin/sh", "-c", "true"},
  };
  long last = -1;
  for (const auto& seq : inOrder) {
    long i = at(seq);
    EXPECT_GT(i, last) << seq[0] << " " << seq.back();
    // A missing sequence leaves last alone, so it fails once without spoiling the rest: with
    // positions 0, 4, -1, 9 just the third fails, and 9 is compared with 4.
    if (i >= 0) last = i;
  }
  // Nothing is created for what does not exist: no mask over .ssh, no bind of .zshrc.
  EXPECT_EQ(at({"--tmpfs", h + "/.ssh"}), -1);
  EXPECT_EQ(at({"--ro-bind", h + "/.zshrc", h + "/.zshrc"}), -1);
  EXPECT_FALSE(pathExists(h + "/.ssh"));
  EXPECT_FALSE(pathExists(h + "/.zshrc"));

  auto unset = sandboxEnvUnset(policy);
  for (const char* name : {"SSH_AUTH_SOCK", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL"})
    EXPECT_NE(std::find(unset.begin(), unset.end(), name), unset.end()) << name;
}

}  // namespace
}  // namespace korvane
