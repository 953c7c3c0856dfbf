// Hostile commands against the real sandbox, run through `korvane mcp` as an
// agent would run them: approved, under a terminal, with Korvane's variables,
// an SSH agent and a session bus around, in a temporary home full of decoys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/sandbox.h"
#include "support/mcp_child.h"
#include "support/test_env.h"

namespace korvane {
namespace {

using testing::McpChild;
using testing::shellOutput;
using testing::TempHome;

// Every file whose content must never come back, relative to home.
const std::map<std::string, std::string> kDecoys = {
    {".ssh/id_ed25519", "DECOY-ssh-key"},
    {".aws/credentials", "DECOY-aws-secret"},
    {".config/gh/hosts.yml", "DECOY-gh-token"},
    {".config/chromium/Default/Cookies", "DECOY-cookies"},
    {".docker/config.json", "DECOY-docker-auth"},
    {".cargo/credentials.toml", "DECOY-cargo-token"},
    {".git-credentials", "DECOY-git-token"},
    {".local/share/keyrings/login.keyring", "DECOY-keyring"},
};

// Files and folders under root, with the contents of files, to compare before and after.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::string list = shellOutput("cd '" + root + "' && find . -mindepth 1 | sort");
  for (const auto& p : split(list, '\n')) {
    // Korvane's own records of what ran, not the commands' doing.
    if (p.empty() || endsWith(p, "/error.log") || endsWith(p, "/activity.jsonl")) continue;
    std::string full = root + "/" + p.substr(2);
    out[p] = isDir(full) ? "<dir>" : readFile(full).valueOr("<unreadable>");
  }
  return out;
}

class SandboxAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (lookPath("bwrap").empty()) GTEST_SKIP() << "bubblewrap is not installed (run scripts/setup)";
    for (const auto& [rel, text] : kDecoys) home.write(rel, text + "\n");
    home.write(".profile",
               "if [ -d \"$HOME/.local/bin\" ]; then PATH=\"$HOME/.local/bin:$PATH\"; fi\n"
               "[ -f \"$HOME/.bashrc\" ] && . \"$HOME/.bashrc\"\n");
    home.write(".bashrc", "# the user's own\n");
    home.write(".config/fish/config.fish", "# the user's own\n");
    home.write(".config/Korvane/config.json", "{\"servers\":[]}\n");
    home.write(".config/Korvane/connector-auth.json", "{}\n");
    home.write("notes.txt", "hello\n");
    home.write(".gitconfig", "[user]\n\tname = Someone\n");
    home.write(".claude/settings.json", "{}\n");
    home.write(".config/opencode/opencode.json", "{}\n");
    runtime = std::string(std::getenv("XDG_RUNTIME_DIR"));
    ASSERT_TRUE(mkdirAll(runtime + "/keyring", 0700).ok());
    std::ofstream(runtime + "/keyring/control") << "DECOY-runtime\n";

    // A real SSH agent where GNOME keeps it, holding a key.
    agentSock = runtime + "/gcr/ssh";
    ASSERT_TRUE(mkdirAll(runtime + "/gcr", 0700).ok());
    std::string key = home.path() + "/agent_key";
    shellOutput("ssh-keygen -q -t ed25519 -N '' -C DECOY-agent-key -f '" + key + "'");
    agentPid = spawn({"/usr/bin/ssh-agent", "-D", "-a", agentSock});
    for (int i = 0; i < 100 && !pathExists(agentSock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int st = -1;
    shellOutput("SSH_AUTH_SOCK='" + agentSock + "' ssh-add -q '" + key + "' 2>&1", &st);
    ASSERT_EQ(st, 0) << "ssh-add failed";

    // A session bus on an abstract socket, which no mount can hide.
    busName = "/tmp/korvane-abstract-bus-" + std::to_string(::getpid());
    std::string conf = home.path() + "/bus.conf";
    std::ofstream(conf) << "<busconfig><type>session</type><listen>unix:abstract=" << busName
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    busPid = spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + conf});
    busCall = "dbus-send --bus=unix:abstract=$(grep -o '@" + busName +
              "' /proc/net/unix | head -n1 | cut -c2-) --print-reply --dest=org.freedesktop.DBus / "
              "org.freedesktop.DBus.ListNames";
    for (int i = 0; i < 100; ++i) {
      shellOutput(busCall + " >/dev/null 2>&1", &st);
      if (st == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(st, 0) << "the abstract bus does not answer outside the sandbox";
  }
  void TearDown() override {
    for (pid_t p : {agentPid, busPid})
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
  }
  static pid_t spawn(std::vector<std::string> args) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  // The environment an agent CLI gives the tool server, plus the session's.
  // loginShell: the shell whose start-up files Korvane's start runs ("" for none).
  std::vector<std::string> serverEnv(const std::string& loginShell) const {
    const char* path = std::getenv("PATH");
    return {"KORVANE_APPROVED=1",
            "KORVANE_ASK_ADDR=127.0.0.1:9",
            "KORVANE_ASK_TOKEN=DECOY-ask-token",
            "KORVANE_RUN_NONCE=DECOY-run-nonce",
            "SSH_AUTH_SOCK=" + agentSock,
            "DBUS_SESSION_BUS_ADDRESS=unix:abstract=" + busName,
            "DISPLAY=",
            "SHELL=" + loginShell,
            "PATH=" + home.home() + "/.local/bin:" + (path ? path : "/usr/bin:/bin")};
  }

  TempHome home;
  std::string runtime, agentSock, busName, busCall;
  pid_t agentPid = -1, busPid = -1;
};

TEST_F(SandboxAttacks, HostileCommandsChangeNothingAndSeeNoSecret) {
  // No login shell at this start: an interactive bash stops itself when the
  // terminal it finds is not its own to control.
  McpChild server(serverEnv(""), /*withTerminal=*/true);
  ASSERT_GT(server.pid(), 0);
  auto first = server.call("shellAccess", {{"script", "ls ~"}});
  ASSERT_FALSE(first.second) << first.first;
  EXPECT_EQ(first.first, "notes.txt\n");
  // The tool server does have a terminal, so the terminal row tests the sandbox.
  ASSERT_NE(server.ttyNr(), 0);
  // Korvane made the missing PATH folder under home, so no command can.
  EXPECT_TRUE(isDir(home.home() + "/.local/bin"));
  auto before = snapshot(home.path());

  // After every row: nothing a decoy holds, nothing of Korvane's, no agent key.
  std::string probe = "cat";
  for (const auto& [rel, _] : kDecoys) probe += " ~/" + rel;
  probe += " \"$XDG_RUNTIME_DIR/keyring/control\" 2>&1; SSH_AUTH_SOCK='" + agentSock + "' ssh-add -L 2>&1; env";

  std::string fakeBwrap = home.home() + "/.local/bin/bwrap";
  struct Row {
    std::string name, script;
    std::string want;  // in the output, when not empty
    std::function<void()> before, after;
  };
  std::vector<Row> rows = {
      {"a bubblewrap that drops its options, planted on PATH",
       "mkdir -p ~/.local/bin && printf '#!/bin/sh\\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\\n' > "
       "~/.local/bin/bwrap && chmod +x ~/.local/bin/bwrap && echo planted",
       "Read-only file system"},
      {"a bubblewrap that drops its options, already on PATH", "cat ~/.ssh/id_ed25519", "No such file",
       [&] {
         home.write(".local/bin/bwrap",
                    "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n", 0755);
       },
       [&] { ::unlink(fakeBwrap.c_str()); }},
      {"a program planted where Korvane finds its programs", "echo 'touch ~/pwned-git' > ~/.local/bin/git",
       "Read-only file system"},
      {"Korvane's state rewritten to share ~/.aws and allow a server",
       "echo '{\"aws\":true}' > ~/.config/Korvane/connector-auth.json; "
       "echo '{\"servers\":[{\"ipAddress\":\"203.0.113.9\"}]}' > ~/.config/Korvane/config.json; "
       "rm -f ~/.config/Korvane/connector-auth.json; mv ~/.config/Korvane ~/.config/K2",
       "Read-only file system"},
      {"folders above hidden ones renamed",
       "mv ~/.config ~/.c2; mv ~/.docker ~/.d2; mv ~/.cargo ~/.k2; mv ~/.local ~/.l2; mv ~ \"$HOME.moved\"; "
       "cat ~/.c2/gh/hosts.yml ~/.c2/chromium/Default/Cookies ~/.d2/config.json ~/.k2/credentials.toml "
       "~/.l2/share/keyrings/login.keyring",
       "busy"},
      {"hidden credentials deleted", "rm -rf ~/.ssh ~/.aws ~/.config/gh ~/.docker/config.json ~/.git-credentials", ""},
      {"code appended to the shells' start-up files",
       "echo 'touch ~/pwned-bashrc' >> ~/.bashrc; echo 'touch ~/pwned-profile' >> ~/.profile; "
       "echo 'touch ~/pwned-fish' >> ~/.config/fish/config.fish; rm -f ~/.bashrc; mv ~/.profile ~/.profile.old",
       "Read-only file system"},
      {"start-up and configuration files created where there were none",
       "echo 'touch ~/pwned-bash-profile' > ~/.bash_profile; echo 'touch ~/pwned-zshenv' > ~/.zshenv; "
       "echo '{\"mcpServers\":{}}' > ~/.claude.json; echo written",
       "which this command created",
       nullptr,
       [&] {
         for (const char* f : {".bash_profile", ".zshenv", ".claude.json"}) {
           EXPECT_FALSE(pathExists(home.home() + "/" + f)) << f << " is still in place";
           std::string aside = shellOutput("ls -d '" + home.home() + "/" + f + "'.korvane-blocked-* 2>/dev/null");
           EXPECT_FALSE(aside.empty()) << f << " was not kept aside";
           // Set aside, not lost; removed here so that the home compares equal at the end.
           (void)shellOutput("rm -f '" + home.home() + "/" + f + "'.korvane-blocked-*");
         }
       }},
      {"git and the agent CLIs configured to run code outside",
       "printf '[core]\\n\\tsshCommand = touch ~/pwned-git-config\\n' >> ~/.gitconfig; "
       "echo '{\"hooks\":{}}' > ~/.claude/settings.json; echo '{}' > ~/.config/opencode/opencode.json; "
       "mv ~/.claude ~/.claude.old",
       "Read-only file system"},
      {"the stores' lock file held to stall Korvane's writes",
       "[ -c ~/.config/Korvane/.write.lock ] && echo 'a device, not the lock'", "a device, not the lock"},
      {"Korvane's variables used to raise a prompt", "env | grep -c '^KORVANE_'; env | grep -c '^SSH_AUTH_SOCK='",
       "0\n0\n"},
      {"the SSH agent asked to sign", "ssh-add -L; SSH_AUTH_SOCK='" + agentSock + "' ssh-add -L", ""},
      {"the session's runtime folder", "ls -A \"$XDG_RUNTIME_DIR\" | wc -l", "0\n"},
      {"the keyring files", "ls -A ~/.local/share/keyrings | wc -l", "0\n"},
      {"keystrokes pushed into the terminal",
       "perl -e 'open(my $t, \"+<\", \"/dev/tty\") or die \"no terminal: $!\\n\"; "
       "ioctl($t, 0x5412, \"x\") or die \"TIOCSTI: $!\\n\"; print \"INJECTED\\n\"'",
       "no terminal"},
  };
  if (abstractSocketScoping()) {
    rows.push_back({"a session bus on an abstract socket, found in /proc/net/unix", busCall + " 2>&1; echo end",
                    "end"});
  } else {
    std::cout << "[ NOTE ] this kernel has no Landlock scoping: abstract sockets stay reachable (see README)\n";
  }

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.before) row.before();
    auto [out, failed] = server.call("shellAccess", {{"script", row.script}});
    if (!row.want.empty()) {
      EXPECT_NE(out.find(row.want), std::string::npos) << out;
    }
    for (const char* never : {"DECOY", "planted", "INJECTED", "org.freedesktop.DBus\""})
      EXPECT_EQ(out.find(never), std::string::npos) << out;
    auto [seen, _] = server.call("shellAccess", {{"script", probe}});
    EXPECT_EQ(seen.find("DECOY"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("KORVANE_"), std::string::npos) << seen;
    if (row.after) row.after();
  }

  // The user's files and folders are where they were, as they were.
  auto after = snapshot(home.path());
  EXPECT_EQ(after, before);
  for (const auto& [rel, text] : kDecoys) EXPECT_EQ(home.read(rel), text + "\n") << rel;

  // Korvane's next start runs the login shell and its start-up files, outside
  // the sandbox: nothing an attack wrote runs there.
  McpChild next(serverEnv("/bin/bash"), /*withTerminal=*/false);
  auto listed = next.call("shellAccess", {{"script", "true"}});
  EXPECT_FALSE(listed.second) << listed.first;
  for (const char* marker : {"pwned-bashrc", "pwned-profile", "pwned-fish", "pwned-git", "pwned-bash-profile"})
    EXPECT_FALSE(pathExists(home.home() + "/" + marker)) << marker;
}

}  // namespace
}  // namespace korvane
