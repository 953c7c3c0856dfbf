#include "tools/shell.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/keychain.h"
#include "platform/sandbox.h"
#include "support/keyring_fixture.h"
#include "support/mcp_child.h"
#include "support/memory_keychain.h"
#include "support/secret_probe.h"
#include "support/test_env.h"
#include "tools/approval.h"
#include "tools/runs.h"
#include "tools/secrets.h"

namespace korvane {
namespace {

// Commands run approved: these tests are about what happens once they run.
void approveAll() {
  setenv("KORVANE_APPROVED", "1", 1);
  resetApprovalFromEnvironment();
}

TEST(Shell, QuoteAndSeatbeltProfile) {
  EXPECT_EQ(shell::Quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell::Quote(""), "''");
  auto sb = seatbelt(SandboxPolicy{"/Users/me", shell::hiddenDirs(), shell::hiddenFiles()});
  auto lines = split(sb.profile, '\n');
  ASSERT_EQ(lines.size(), 7u);  // six lines, each ended by a newline
  EXPECT_EQ(lines[0], "(version 1)");
  EXPECT_EQ(lines[1], "(allow default)");
  EXPECT_EQ(lines[2].rfind("(deny file-read* (subpath (param \"P0\")) (subpath (param \"P1\"))", 0), 0u);
  EXPECT_TRUE(endsWith(lines[2], "(literal (param \"P21\")))"));
  EXPECT_EQ(lines[3],
            "(deny mach-lookup (global-name \"com.apple.SecurityServer\") (global-name \"com.apple.securityd.xpc\"))");
  EXPECT_EQ(lines[4], "(deny process-exec (literal \"/usr/bin/security\"))");
  ASSERT_EQ(sb.params.size(), 58u);
  EXPECT_EQ(sb.params[0], "-D");
  EXPECT_EQ(sb.params[1], "P0=/Users/me/.ssh");
  EXPECT_EQ(sb.params[21], "P10=/Users/me/Library/Keychains");
  EXPECT_EQ(sb.params[33], "P16=/Users/me/.git-credentials");
  EXPECT_EQ(sb.params[43], "P21=/Users/me/.cargo/credentials.toml");
  // The folders that hold a hidden path cannot be renamed (or removed): the
  // entries themselves, not what lies inside them.
  EXPECT_EQ(lines[5], "(deny file-write* (literal (param \"P22\")) (literal (param \"P23\")) (literal (param \"P24\")) "
                      "(literal (param \"P25\")) (literal (param \"P26\")) (literal (param \"P27\")) (literal "
                      "(param \"P28\")))");
  EXPECT_EQ(std::vector<std::string>(sb.params.begin() + 44, sb.params.end()),
            (std::vector<std::string>{"-D", "P22=/Users/me", "-D", "P23=/Users/me/.config", "-D", "P24=/Users/me/Library",
                                      "-D", "P25=/Users/me/.docker", "-D", "P26=/Users/me/.cargo", "-D",
                                      "P27=/Users/me/Library/Application Support", "-D",
                                      "P28=/Users/me/Library/Application Support/Google"}));

  // What may be read but not changed comes first in that line. Paths go by
  // name there, so a missing start-up file cannot be created either.
  SandboxPolicy policy{"/Users/me", {".ssh", ".config/gh"}, {".docker/config.json"}};
  policy.readOnly = {"/Users/me/Library/Application Support/Korvane", "/Users/me/.zshenv"};
  sb = seatbelt(policy);
  lines = split(sb.profile, '\n');
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "(deny file-write* (subpath (param \"P9\")) (subpath (param \"P10\")) (literal (param \"P11\")) "
                      "(literal (param \"P12\")) (literal (param \"P13\")) (literal (param \"P14\")) (literal "
                      "(param \"P15\")) (literal (param \"P16\")))");
  EXPECT_EQ(std::vector<std::string>(sb.params.begin() + 18, sb.params.begin() + 24),
            (std::vector<std::string>{"-D", "P9=/Users/me/Library/Application Support/Korvane", "-D",
                                      "P10=/Users/me/.zshenv", "-D", "P11=/Users/me"}));
}

TEST(Shell, SharedCredentialsLeaveTheHiddenList) {
  shell::registerSharedCredentials([] { return std::vector<std::string>{".aws", ".config/gcloud", ".nothing"}; });
  auto dirs = shell::hiddenDirs();
  shell::registerSharedCredentials(nullptr);
  EXPECT_EQ(dirs, (std::vector<std::string>{".ssh", ".gnupg", ".kube", ".azure", ".config/gh", ".mozilla",
                                            ".config/google-chrome", ".config/chromium"}));
  EXPECT_EQ(shell::hiddenDirs().size(), 10u);
}

TEST(Shell, SudoAsAWordIsRefusedWithoutAsking) {
  korvane::testing::MemoryKeychain keys;
  unsetenv("KORVANE_APPROVED");
  resetApprovalFromEnvironment();  // would ask (and fail: no window) if it got that far
  struct Case {
    const char* script;
    bool refused;
  } cases[] = {{"echo sudo", true},     {"sudo ls", true},     {"x=1;sudo\tls", true}, {"'sudo' -v", true},
               {"visudo --help", false}, {"pseudo", false},     {"sudoers", false},    {"SUDO", false}};
  for (const auto& c : cases) {
    auto r = shell::ShellAccess(c.script, "");
    ASSERT_FALSE(r.ok()) << c.script;
    bool refused = startsWith(r.status.error().text(), "sudo cannot run in the local shell");
    EXPECT_EQ(refused, c.refused) << c.script << ": " << r.status.error().text();
    if (!c.refused) {
      EXPECT_EQ(r.status.error().text(),
                "could not get the user's approval, so the command did not run: no window to ask in");
    }
  }
}

class SandboxedShell : public ::testing::Test {
 protected:
  void SetUp() override {
    approveAll();
    cwd_ = currentDir().value();
    work_ = home.path() + "/work";
    ASSERT_TRUE(mkdirAll(work_, 0755).ok());
    ASSERT_EQ(chdir(work_.c_str()), 0);
    home.write(".ssh/id_rsa", "PRIVATE KEY");
    home.write(".ssh/known_hosts", "host");
    home.write(".aws/credentials", "[default]\naws_secret_access_key=abc");
    home.write(".azure/azureProfile.json", "{}");
    home.write(".git-credentials", "https://u:token@github.com");
    home.write(".docker/config.json", "{\"auths\":{}}");
    home.write("notes.txt", "hello");
  }
  void TearDown() override {
    (void)!chdir(cwd_.c_str());
    unsetenv("KORVANE_APPROVED");
    resetApprovalFromEnvironment();
    shell::registerSharedCredentials(nullptr);
  }
  WithError<std::string> run(const std::string& script) { return shell::ShellAccess(script, ""); }
  korvane::testing::TempHome home;
  korvane::testing::MemoryKeychain keys;
  std::string cwd_, work_;
};

TEST_F(SandboxedShell, CredentialsAreHiddenTheRestWorks) {
  struct Case {
    std::string script;
    bool ok;
    std::string out;  // substring expected in the output when non-empty
  } cases[] = {
      {"cat ~/.ssh/id_rsa", false, "No such file"},
      {"ls -A ~/.ssh | wc -l", true, "0"},
      {"cat ~/.aws/credentials", false, ""},
      {"cat ~/.git-credentials", false, "Permission denied"},
      {"cat ~/.docker/config.json", false, "Permission denied"},
      {"ls ~", true, "notes.txt"},
      {"cat ~/notes.txt", true, "hello"},
      {"echo made > here.txt && cat " + std::string("here.txt"), true, "made"},
  };
  for (const auto& c : cases) {
    auto r = run(c.script);
    EXPECT_EQ(r.ok(), c.ok) << c.script << ": " << r.value;
    if (!c.out.empty()) {
      EXPECT_NE(r.value.find(c.out), std::string::npos) << c.script << ": " << r.value;
    }
    EXPECT_EQ(r.value.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(r.value.find("aws_secret_access_key"), std::string::npos);
    EXPECT_EQ(r.value.find("token@"), std::string::npos);
  }
  EXPECT_EQ(readFile(work_ + "/here.txt").valueOr(""), "made\n");
  // Nothing was created on the real file system for masks of missing paths.
  EXPECT_FALSE(pathExists(home.home() + "/.gnupg"));
  EXPECT_FALSE(pathExists(home.home() + "/.npmrc"));
}

TEST_F(SandboxedShell, SharedCredentialsBecomeReadable) {
  shell::registerSharedCredentials([] { return std::vector<std::string>{".aws"}; });
  auto aws = run("ls ~/.aws");
  EXPECT_TRUE(aws.ok()) << aws.value;
  EXPECT_EQ(aws.value, "credentials\n");
  auto ssh = run("cat ~/.ssh/id_rsa");
  EXPECT_FALSE(ssh.ok());
  EXPECT_FALSE(run("ls ~/.azure | grep -q azureProfile").ok());
}

TEST_F(SandboxedShell, OutputOrderExitErrorsAndSecrets) {
  auto r = run("echo first >&2; echo second");
  EXPECT_EQ(r.value, "first\nsecond\n");
  EXPECT_TRUE(r.ok());

  auto fail = run("echo word; exit 1");
  EXPECT_EQ(fail.value, "word\n");
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.status.error().text(), "exit status 1");

  ASSERT_TRUE(secrets::set("DB_URL", "postgres://user:pa ss@db/x").ok());
  ASSERT_TRUE(secrets::set("PIN", "123").ok());
  // The shell expands the variables itself, quoted as written.
  auto s = run("echo $SECRET_DB_URL; printf '%s\\n' \"$SECRET_DB_URL\" | wc -l; printf '%s\\n' $SECRET_DB_URL | wc -l; "
               "echo ${SECRET_PIN}; echo '$SECRET_PIN'");
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.value, "$SECRET_DB_URL\n1\n2\n123\n$SECRET_PIN\n");  // 3 bytes are not scrubbed
  ASSERT_TRUE(secrets::clear().ok());
  auto gone = run("echo $SECRET_DB_URL > ran.txt");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.status.error().text().rfind("command not run: no value is held for $SECRET_DB_URL", 0), 0u);
  EXPECT_FALSE(pathExists(work_ + "/ran.txt"));
}

// The value travels in the command's environment: intact whatever it holds,
// never on a command line, and scrubbed on the way back in every form, even
// when another run clears the secrets while the command runs.
TEST_F(SandboxedShell, SecretReachesTheCommandIntactAndComesBackScrubbed) {
  std::string value = korvane::testing::awkwardSecret();
  ASSERT_TRUE(secrets::set("DB_PASSWORD", value).ok());
  std::string ready = work_ + "/ready", go = work_ + "/go";
  WithError<std::string> r;
  std::thread t([&] { r = run(korvane::testing::secretProbe("DB_PASSWORD", ready, go)); });
  for (int i = 0; i < 200 && !pathExists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(pathExists(ready));
  EXPECT_EQ(korvane::testing::cmdlinesHolding({value, "pa$(id -un)ss", "second line"}), std::vector<int>{});
  EXPECT_TRUE(secrets::clear().ok());  // another run ends
  std::ofstream(go).put('\n');
  t.join();
  EXPECT_TRUE(r.ok()) << r.status.error().text();
  EXPECT_EQ(r.value, korvane::testing::secretProbeScrubbed("DB_PASSWORD", value));
  EXPECT_EQ(r.value.find("second line"), std::string::npos);
}

// 100 MB of output: the result holds its beginning and end, and the tool
// server's memory stays near what it uses idle.
TEST_F(SandboxedShell, LargeOutputIsBounded) {
  korvane::testing::McpChild server({"KORVANE_APPROVED=1", "SHELL="}, /*withTerminal=*/false);
  auto idle = server.call("shellAccess", {{"script", "echo idle"}});
  ASSERT_EQ(idle.first, "idle\n");
  long idleKb = server.statusKb("VmHWM");
  auto [out, failed] = server.call(
      "shellAccess", {{"script", "echo first; yes 'a line of output' | head -c 100000000; echo; echo last"}});
  long peakKb = server.statusKb("VmHWM");
  EXPECT_FALSE(failed);
  EXPECT_LT(out.size(), 1100u * 1024);
  EXPECT_TRUE(startsWith(out, "first\na line of output\n")) << out.substr(0, 100);
  EXPECT_TRUE(endsWith(out, "a line of output\na line of output\nlast\n")) << out.substr(out.size() - 100);
  EXPECT_NE(out.find("\n[… 99.0 MB of output left out …]\n"), std::string::npos);
  ASSERT_GT(idleKb, 0);
#ifdef __SANITIZE_ADDRESS__
  // The address sanitizer keeps freed blocks in quarantine for a while.
  constexpr long kSlackKb = 64 * 1024;
#else
  constexpr long kSlackKb = 16 * 1024;
#endif
  EXPECT_LT(peakKb - idleKb, kSlackKb) << "idle " << idleKb << " kB, after " << peakKb << " kB";
}

TEST_F(SandboxedShell, CancelEndsTheCommandWithOutputSoFar) {
  WithError<std::string> r;
  std::thread t([&] { r = shell::ShellAccess("echo started; sleep 30 & sleep 30; echo never", "run-1"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  cancelRun("run-1");
  cancelRun("run-1");      // twice does nothing more
  cancelRun("not-a-run");  // unknown does nothing
  t.join();
  EXPECT_EQ(r.value, "started\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().text(), "signal: killed");
}

TEST(ShellStatus, AlwaysReady) {
  auto s = shell::ShellStatus();
  EXPECT_TRUE(s.ready);
  EXPECT_EQ(s.message, "");
}

// The keyring holding run secrets and the OpenRouter key is out of reach.
class SandboxKeyring : public korvane::testing::KeyringTest {
 protected:
  korvane::testing::TempHome home;
};

TEST_F(SandboxKeyring, KeyringIsCutOff) {
  approveAll();
  ASSERT_TRUE(secrets::set("DB_URL", "keyring-held-value").ok());
  std::string lookup = "secret-tool lookup service Korvane account run-secrets:DB_URL";
  std::string busCall = "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                        "org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Service string:Collections";
  // Outside the sandbox both work: the checks below test the sandbox, not the setup.
  int st = -1;
  std::string outside = korvane::testing::shellOutput(lookup, &st);
  ASSERT_EQ(st, 0) << "secret-tool could not read the test keyring";
  std::string stored = encodeStored("keyring-held-value");
  EXPECT_EQ(trim(outside), stored);
  korvane::testing::shellOutput(busCall + " >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);

  std::string addr = keyring().busAddress();
  for (const std::string& script : {lookup, busCall, "DBUS_SESSION_BUS_ADDRESS='" + addr + "' " + busCall,
                                    "DBUS_SESSION_BUS_ADDRESS='" + addr + "' " + lookup}) {
    auto r = shell::ShellAccess(script, "");
    EXPECT_FALSE(r.ok()) << script << ":\n" << r.value;
    EXPECT_EQ(r.value.find(stored), std::string::npos) << script;
    EXPECT_EQ(r.value.find("/org/freedesktop/secrets/collection"), std::string::npos) << script;
  }
  // No other process's environment (or root) is visible to learn the address from.
  auto procs = shell::ShellAccess(
      "for p in /proc/[0-9]*; do cat $p/environ; done 2>/dev/null | tr '\\0' '\\n' | grep -c DBUS_SESSION_BUS_ADDRESS",
      "");
  EXPECT_EQ(procs.value, "0\n");
  unsetenv("KORVANE_APPROVED");
  resetApprovalFromEnvironment();
}

}  // namespace
}  // namespace korvane
