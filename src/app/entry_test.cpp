/*
 * Checks the start-up steps that run before a role is chosen: reading the product version,
 * adopting the login shell's PATH and recognising a folder under SystemRoot. The LoginPath tests
 * point SHELL at small scripts in a temporary home and watch what adoptLoginPATH does to this
 * process's own environment, so the fixture saves and restores it. Several tests also time the
 * call, since a probe that waits out its deadline would still give the right PATH. The terminal
 * test goes further and starts the real program under a pty.
 */
#include "app/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/paths.h"
#include "support/test_env.h"

extern char** environ;

namespace korvane {
namespace {

TEST(Entry, ProductVersion) {
  // This reads the record embedded in the binary under test, so the expected text has to move with
  // the version in project.json.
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

// adoptLoginPATH changes the environment of the whole test process; without the restore in
// TearDown, one test's PATH would leak into the next.
class LoginPath : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = getenv("PATH");
    if (const char* s = getenv("SHELL")) savedShell_ = s;
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    // A SHELL that was unset comes back as an empty string, which adoptLoginPATH treats the same
    // way.
    setenv("SHELL", savedShell_.c_str(), 1);
  }
  // A fake login shell that prints noise, then the markers around `path`.
  void fakeShell(const std::string& path) {
    // The script ignores the arguments the probe passes and prints fixed text, so the outcome
    // depends on `path` and not on the machine's own shell.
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
    // Reset for each case, because an adopted path would otherwise be the one the next case is
    // compared with.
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
  // This path has 14 characters against the 13 of /usr/bin:/bin, so length alone would let it in;
  // only the exit status of 1 keeps it out.
  home.write("shell", "#!/bin/sh\nprintf '__KORVANE_PATH__/x:/y:/z:/w:/v__END__'\nexit 1\n", 0755);
  setenv("SHELL", (home.home() + "/shell").c_str(), 1);
  adoptLoginPATH();
  EXPECT_STREQ(getenv("PATH"), "/usr/bin:/bin");
}

// Start-up files that leave a job holding the output, flood standard error or
// linger: the probe ends with the shell, not with the last holder of its pipe.
TEST_F(LoginPath, EndsWithTheShellWhateverItsStartUpFilesLeave) {
  // The jobs outlive the shell that started them, so each script records the pid for the test to
  // kill afterwards.
  std::string pidFile = home.path() + "/lingering.pid";
  struct Case {
    const char* name;
    std::string before;  // shell lines before the markers are printed
    // Whether the marked PATH is sure to be read: a flood may come first and fill the bound.
    bool adopted = true;
  } cases[] = {
      {"a setsid child keeps the output open",
       "setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 30' &\nwhile [ ! -s " + pidFile + " ]; do :; done\n"},
      {"a background job keeps the output open", "sleep 30 &\necho $! > " + pidFile + "\n"},
      {"a megabyte on standard error", "head -c 1048576 /dev/zero | tr '\\0' x >&2\n"},
      {"a job that never stops writing to the output", "yes spam &\necho $! > " + pidFile + "\n", false},
  };
  for (const auto& c : cases) {
    ::unlink(pidFile.c_str());
    home.write("shell", "#!/bin/sh\n" + c.before + "printf '__KORVANE_PATH__/opt/long/bin:/usr/bin:/bin__END__'\n", 0755);
    setenv("SHELL", (home.home() + "/shell").c_str(), 1);
    setenv("PATH", "/usr/bin:/bin", 1);
    auto t0 = std::chrono::steady_clock::now();
    adoptLoginPATH();
    auto took = std::chrono::steady_clock::now() - t0;
    if (c.adopted) {
      EXPECT_STREQ(getenv("PATH"), "/opt/long/bin:/usr/bin:/bin") << c.name;
    }
    // The deadline is 10 seconds; the shell itself is done at once.
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
    // The standard error case writes no pid file, and the unlink above keeps a stale one from
    // being read. The check for a positive pid matters because kill with 0 would signal the test's
    // own process group.
    if (auto pid = readFile(pidFile); pid.ok() && std::atoi(pid->c_str()) > 0) ::kill(std::atoi(pid->c_str()), SIGKILL);
  }
}

// Under a terminal (as when started from one): a shell that touches the
// terminal must not stop there and hold up every start.
TEST_F(LoginPath, AShellThatReadsTheTerminalDoesNotHoldUpStart) {
  home.write("shell", "#!/bin/sh\nread answer < /dev/tty\nprintf '__KORVANE_PATH__/x__END__'\n", 0755);
  // O_NOCTTY keeps the pty from becoming the controlling terminal of the test itself.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string slave = ::ptsname(master);
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::string bin = korvane::testing::korvaneBin(), shell = "SHELL=" + home.home() + "/shell";
  std::vector<std::string> env = {shell};
  // The inherited SHELL is left out rather than followed by a second one, as getenv in the child
  // could find either. envp points into these strings, so env must be complete before envp is
  // filled.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "SHELL=", 6) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {bin.c_str(), "mcp", nullptr};
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A session of its own whose controlling terminal is the pty.
    ::setsid();
    // On Linux a session leader without a controlling terminal gets one by opening a tty without
    // O_NOCTTY, which is why setsid comes first.
    int tty = ::open(slave.c_str(), O_RDWR);
    if (tty < 0) ::_exit(126);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(tty, 2);
    ::execve(bin.c_str(), const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  // The request waits in the pipe until the server starts reading, which runEntry allows only
  // after the PATH probe is over. The time to the reply therefore includes the probe.
  ASSERT_EQ(::write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  pollfd p{out[0], POLLIN, 0};
  // Twenty seconds is more than the probe's ten, so a probe that stalls still gets its answer
  // through and fails at the clearer time check below.
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  auto took = std::chrono::steady_clock::now() - t0;
  char buf[256] = {};
  ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_LT(took, std::chrono::seconds(5)) << "the probe waited for its deadline";
  ::close(in[1]);
  // With its input closed the server is expected to finish by itself, with status 0.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(out[0]);
  ::close(master);
}

// WindowsApps shares every letter of the root but goes on with 'A' instead of a separator, so a
// plain prefix test would wrongly accept it.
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
