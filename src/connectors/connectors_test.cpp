#include "connectors/connectors.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "store/jsonstore.h"
#include "support/memory_keychain.h"
#include "support/test_env.h"
#include "tools/approval.h"
#include "tools/shell.h"

namespace korvane {
namespace {

using Calls = std::vector<std::string>;
using Events = std::vector<std::vector<std::string>>;

const char* const kSkills[] = {"korvane-aws",           "korvane-azure", "korvane-cloudflare", "korvane-gcp",
                               "korvane-mongodb-atlas", "korvane-neon",  "korvane-supabase",   "korvane-vercel"};

// Every test runs with a search path of stand-in programs plus links to the
// few system tools they use, so a real cloud program on this machine is never
// found or run.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    bin_ = home.path() + "/bin";
    std::string sys = home.path() + "/sys";
    ASSERT_TRUE(mkdirAll(bin_, 0755).ok());
    ASSERT_TRUE(mkdirAll(sys, 0755).ok());
    for (const char* tool : {"sh", "cat", "sleep", "setsid", "head", "tr", "ls", "grep", "bwrap"}) {
      std::string real = lookPath(tool);
      if (!real.empty()) {
        ASSERT_EQ(symlink(real.c_str(), (sys + "/" + tool).c_str()), 0) << tool;
      }
    }
    setenv("PATH", (bin_ + ":" + sys).c_str(), 1);

    cwd_ = currentDir().value();
    work_ = home.path() + "/work";
    for (const char* s : kSkills) writeSkill(s, "Use " + std::string(s) + ".");
    ASSERT_EQ(chdir(work_.c_str()), 0);

    connectors::setEventSink([this](const std::string& name, const json& args) {
      std::lock_guard<std::mutex> lk(mu_);
      ASSERT_EQ(name, "connector:output");
      events_.push_back(args.get<std::vector<std::string>>());
    });
  }
  void TearDown() override {
    connectors::setEventSink(nullptr);
    connectors::setDeadlineScaleForTesting(1);
    shell::registerSharedCredentials(nullptr);
    (void)!chdir(cwd_.c_str());
    setenv("PATH", oldPath_.c_str(), 1);
  }

  void writeSkill(const std::string& name, const std::string& description) {
    std::string dir = work_ + "/.agents/skills/" + name;
    ASSERT_TRUE(mkdirAll(dir, 0755).ok());
    std::ofstream(dir + "/SKILL.md") << "---\nname: " << name << "\ndescription: " << description << "\n---\n";
  }
  // A program that logs its arguments to calls.log and its standard input to
  // <name>.stdin, then runs body.
  void standIn(const std::string& name, const std::string& body = "exit 0") {
    std::string p = bin_ + "/" + name;
    std::ofstream(p, std::ios::trunc) << "#!/bin/sh\n"
                                      << "{ printf '%s' '" << name
                                      << "'; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'; } >> '"
                                      << bin_ << "/calls.log'\n"
                                      << "cat > '" << bin_ << "/" << name << ".stdin'\n"
                                      << body << "\n";
    ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  }
  Calls calls() {
    auto text = readFile(bin_ + "/calls.log").valueOr("");
    Calls out = split(text, '\n');
    if (!out.empty() && out.back().empty()) out.pop_back();
    (void)removeAll(bin_ + "/calls.log");
    return out;
  }
  std::string stdinOf(const std::string& name) { return readFile(bin_ + "/" + name + ".stdin").valueOr("<none>"); }
  Events events() {
    std::lock_guard<std::mutex> lk(mu_);
    Events out = std::move(events_);
    events_.clear();
    return out;
  }
  std::map<std::string, bool> cache() {
    auto r = jsonstore::Read<std::map<std::string, bool>>(home.dataDir() + "/connector-auth.json");
    EXPECT_TRUE(r.ok()) << r.status.error().text();
    return r.value;
  }
  bool skillInstalled(const std::string& name) {
    return pathExists(home.home() + "/.agents/skills/" + name + "/SKILL.md");
  }

  korvane::testing::TempHome home;
  Connectors svc;
  std::string bin_, work_, cwd_, oldPath_;
  std::mutex mu_;
  Events events_;
};

TEST_F(ConnectorTest, CheckAuthRunsTheCheckCommand) {
  struct Case {
    std::string name;
    Calls calls;
    std::string skill;
  } cases[] = {
      {"neon", {"neon me"}, "korvane-neon"},
      {"vercel", {"vercel whoami"}, "korvane-vercel"},
      {"wrangler", {"wrangler whoami"}, "korvane-cloudflare"},
      {"supabase", {"supabase projects list"}, "korvane-supabase"},
      {"az", {"az account get-access-token --query expiresOn -o tsv"}, "korvane-azure"},
      {"aws", {"aws configure get region", "aws sts get-caller-identity --region us-east-1"}, "korvane-aws"},
      {"gcloud",
       {"gcloud config config-helper --force-auth-refresh --format=value(credential.token_expiry) --quiet"},
       "korvane-gcp"},
  };
  for (const auto& c : cases) {
    standIn(c.name);
    auto st = svc.CheckAuth(c.name);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().text();
    EXPECT_EQ(calls(), c.calls) << c.name;
    EXPECT_EQ(stdinOf(c.name), "") << c.name;
    EXPECT_EQ(encode(*st), "{\"name\":\"" + c.name + "\",\"displayName\":\"" + st->displayName +
                               "\",\"installed\":true,\"checked\":true,\"authenticated\":true,\"version\":\"\"}");
    EXPECT_TRUE(cache().at(c.name)) << c.name;
    EXPECT_TRUE(skillInstalled(c.skill)) << c.name;
  }

  standIn("neon", "echo 'not signed in'; exit 1");
  auto st = svc.CheckAuth("neon");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(st->installed && st->checked);
  EXPECT_FALSE(st->authenticated);
  EXPECT_FALSE(cache().at("neon"));
  EXPECT_EQ(events(), (Events{{"neon", "not signed in"}}));
}

TEST_F(ConnectorTest, ConnectSignsInAndRecordsIt) {
  // aws: the region check prints $REGION; its output is not shown.
  const std::string aws =
      "if [ \"$1\" = configure ]; then printf \"$REGION\"; exit ${REGION_EXIT:-0}; fi\necho 'signed in'";
  struct Case {
    std::string name;
    std::string region, regionExit;
    Calls calls;
    std::string stdinText;
  } cases[] = {
      {"aws", "", "0", {"aws configure get region", "aws login --region us-east-1"}, "y\n"},
      {"aws", " \\n\\t", "0", {"aws configure get region", "aws login --region us-east-1"}, "y\n"},
      {"aws", "eu-west-1", "1", {"aws configure get region", "aws login --region us-east-1"}, "y\n"},
      {"aws", "eu-west-1\\n", "0", {"aws configure get region", "aws login"}, "y\n"},
      {"wrangler", "", "", {"wrangler login"}, ""},
      {"neon", "", "", {"neon auth"}, ""},
      {"gcloud", "", "", {"gcloud auth login"}, ""},
      {"az", "", "", {"az login"}, ""},
  };
  for (const auto& c : cases) {
    standIn(c.name, c.name == "aws" ? aws : "echo 'signed in'");
    setenv("REGION", c.region.c_str(), 1);
    setenv("REGION_EXIT", c.regionExit.c_str(), 1);
    auto s = svc.Connect(c.name);
    unsetenv("REGION");
    unsetenv("REGION_EXIT");
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text();
    EXPECT_EQ(calls(), c.calls) << c.name << " " << c.region;
    EXPECT_EQ(stdinOf(c.name), c.stdinText) << c.name;
    EXPECT_EQ(events(), (Events{{c.name, "signed in"}})) << c.name;
    EXPECT_TRUE(cache().at(c.name));
  }
}

TEST_F(ConnectorTest, InstallUsesBrewOrNpm) {
  standIn("npm");
  standIn("brew");
  struct Case {
    std::string name;
    std::string call;
    std::string skill;
  } cases[] = {
      {"wrangler", "npm install -g wrangler", "korvane-cloudflare"},
      {"vercel", "npm install -g vercel", "korvane-vercel"},
      {"neon", "npm install -g neon", "korvane-neon"},
      {"supabase", "npm install -g supabase", "korvane-supabase"},
      {"az", "brew install azure-cli", "korvane-azure"},
      {"aws", "brew install awscli", "korvane-aws"},
      {"gcloud", "brew install --cask gcloud-cli", "korvane-gcp"},
      {"atlas", "brew install mongodb-atlas-cli", "korvane-mongodb-atlas"},
  };
  for (const auto& c : cases) {
    auto s = svc.Install(c.name);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text();
    EXPECT_EQ(calls(), Calls{c.call});
    EXPECT_TRUE(skillInstalled(c.skill)) << c.name;
  }
  EXPECT_FALSE(pathExists(home.dataDir() + "/connector-auth.json"));

  standIn("npm", "echo 'npm ERR! 404 Not Found'; exit 1");
  auto failed = svc.Install("vercel");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "npm ERR! 404 Not Found\n: exit status 1");
  EXPECT_EQ(events(), (Events{{"vercel", "npm ERR! 404 Not Found"}}));

  ASSERT_EQ(unlink((bin_ + "/brew").c_str()), 0);
  auto noBrew = svc.Install("az");
  ASSERT_FALSE(noBrew.ok());
  EXPECT_EQ(noBrew.error().text(),
            ": exec: \"brew\": executable file not found in $PATH (install Homebrew from "
            "https://brew.sh, then try again)");
}

TEST_F(ConnectorTest, OutputLinesAreCleanedAndStreamed) {
  standIn("neon",
          "printf '50%%\\r75%%\\r100%%\\n'\n"
          "printf '\\033[1;32mready\\033[0m to go\\n'\n"
          "printf '   \\n\\n'\n"
          "echo 'to stderr' >&2\n"
          "printf 'crlf line\\r\\n'\n"
          "printf '\\033[?25l\\033[2K\\rspinner done\\n'\n"
          "printf 'not an escape: \\033x \\033[\\n'\n"
          "printf 'last, without a newline'\n"
          "exit 3");
  auto s = svc.Connect("neon");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "100%\nready to go\n   \n\nto stderr\ncrlf line\nspinner done\nnot an escape: \x1bx \x1b[\n"
            "last, without a newline\n: exit status 3");
  EXPECT_EQ(events(), (Events{{"neon", "100%"},
                              {"neon", "ready to go"},
                              {"neon", "to stderr"},
                              {"neon", "crlf line"},
                              {"neon", "spinner done"},
                              {"neon", "not an escape: \x1bx \x1b["},
                              {"neon", "last, without a newline"}}));
  EXPECT_FALSE(pathExists(home.dataDir() + "/connector-auth.json"));
  EXPECT_FALSE(skillInstalled("korvane-neon"));

  connectors::setEventSink(nullptr);  // no window yet: nothing is sent, the command still runs
  standIn("neon", "echo quiet");
  EXPECT_TRUE(svc.CheckAuth("neon").ok());
  EXPECT_TRUE(events().empty());
}

TEST_F(ConnectorTest, LongLineStopsTheStreamButNotTheProgram) {
  // 65,535 bytes and a newline fit; 65,536 and a newline do not. A megabyte
  // more must still be drained, or the program would block and never finish.
  standIn("vercel",
          "head -c 65535 /dev/zero | tr '\\0' a; echo\n"
          "head -c 65536 /dev/zero | tr '\\0' b; echo\n"
          "echo after\n"
          "head -c 1048576 /dev/zero | tr '\\0' '\\n'\n"
          "echo done > '" +
              bin_ + "/finished'");
  auto st = svc.CheckAuth("vercel");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(st->authenticated);
  EXPECT_TRUE(pathExists(bin_ + "/finished"));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][1], std::string(65535, 'a'));
}

TEST_F(ConnectorTest, MissingProgramOrUnknownName) {
  home.write(".config/Korvane/connector-auth.json", "{\n  \"supabase\": true\n}");
  auto s = svc.Connect("supabase");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Supabase is not installed");

  auto st = svc.CheckAuth("supabase");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(encode(*st), R"({"name":"supabase","displayName":"Supabase","installed":false,"checked":true,)"
                         R"("authenticated":false,"version":""})");
  EXPECT_EQ(home.read(".config/Korvane/connector-auth.json"), "{\n  \"supabase\": true\n}");

  for (const std::string name : {"heroku", "Neon", ""}) {
    std::string want = "unsupported connector: " + name;
    auto a = svc.CheckAuth(name);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().text(), want);
    EXPECT_EQ(svc.Connect(name).error().text(), want);
    EXPECT_EQ(svc.Install(name).error().text(), want);
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(ConnectorTest, CheckAllReadsOnlyThePathAndTheCache) {
  standIn("neon");
  standIn("az");
  auto expectAll = [&](const std::map<std::string, bool>& known) {
    auto all = svc.CheckAll();
    ASSERT_TRUE(all.ok());
    std::vector<std::string> names;
    for (const auto& s : *all) {
      names.push_back(s.name);
      EXPECT_EQ(s.installed, s.name == "neon" || s.name == "az") << s.name;
      auto it = known.find(s.name);
      EXPECT_EQ(s.checked, it != known.end()) << s.name;
      EXPECT_EQ(s.authenticated, it != known.end() && it->second) << s.name;
      EXPECT_EQ(s.version, "");
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"wrangler", "vercel", "neon", "supabase", "az", "aws", "gcloud", "atlas"}));
    EXPECT_EQ((*all)[6].displayName, "Google Cloud");
  };
  expectAll({});
  home.write(".config/Korvane/connector-auth.json", R"({"az": true, "neon": false, "heroku": true})");
  expectAll({{"az", true}, {"neon", false}});
  EXPECT_TRUE(calls().empty());  // no connector program ran
}

TEST_F(ConnectorTest, UnreadableCacheCountsAsEmptyButIsNotOverwritten) {
  standIn("az");
  const std::string broken = "{\"az\": tru";
  home.write(".config/Korvane/connector-auth.json", broken);
  auto all = svc.CheckAll();
  ASSERT_TRUE(all.ok());
  for (const auto& s : *all) EXPECT_FALSE(s.checked) << s.name;
  EXPECT_TRUE(connectors::sharedCredentials().empty());

  auto s = svc.Connect("az");
  EXPECT_FALSE(s.ok());
  auto st = svc.CheckAuth("az");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(home.read(".config/Korvane/connector-auth.json"), broken);
  EXPECT_FALSE(skillInstalled("korvane-azure"));
}

TEST_F(ConnectorTest, SharedCredentialsFollowTheCacheInTableOrder) {
  home.write(".config/Korvane/connector-auth.json",
             R"({"gcloud": true, "atlas": true, "aws": true, "az": false, "neon": true})");
  EXPECT_EQ(connectors::sharedCredentials(), (std::vector<std::string>{".aws", ".config/gcloud"}));
  home.write(".config/Korvane/connector-auth.json", R"({"az": true, "gcloud": true})");
  EXPECT_EQ(connectors::sharedCredentials(), (std::vector<std::string>{".azure", ".config/gcloud"}));
}

TEST_F(ConnectorTest, SignedInProviderIsReadableFromTheShell) {
  korvane::testing::MemoryKeychain keys;
  setenv("KORVANE_APPROVED", "1", 1);
  resetApprovalFromEnvironment();
  connectors::registerWithShell();
  home.write(".azure/azureProfile.json", "{}");
  auto listAzure = [] { return shell::ShellAccess("ls ~/.azure", ""); };

  auto hidden = listAzure();
  EXPECT_EQ(hidden.value, "");

  standIn("az", "[ \"$1\" = login ]");  // signs in; every check fails
  ASSERT_TRUE(svc.Connect("az").ok());
  EXPECT_EQ(connectors::sharedCredentials(), std::vector<std::string>{".azure"});
  auto shown = listAzure();
  EXPECT_TRUE(shown.ok()) << shown.value;
  EXPECT_EQ(shown.value, "azureProfile.json\n");

  auto st = svc.CheckAuth("az");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_FALSE(st->authenticated);
  EXPECT_TRUE(connectors::sharedCredentials().empty());
  EXPECT_EQ(listAzure().value, "");

  unsetenv("KORVANE_APPROVED");
  resetApprovalFromEnvironment();
}

TEST_F(ConnectorTest, SkillIsInstalledAfterEachSuccess) {
  standIn("vercel");
  standIn("npm");
  ASSERT_TRUE(removeAll(work_ + "/.agents/skills/korvane-vercel").ok());
  struct Case {
    const char* step;
    std::function<Status()> run;
    std::string error;
  } cases[] = {
      {"connect", [&] { return svc.Connect("vercel"); },
       "Vercel connected, but installing its skill failed: no skill named \"korvane-vercel\""},
      {"check",
       [&]() -> Status {
         auto r = svc.CheckAuth("vercel");
         return r.ok() ? Status() : Status(r.error());
       },
       "Vercel is signed in, but installing its skill failed: no skill named \"korvane-vercel\""},
      {"install", [&] { return svc.Install("vercel"); },
       "Vercel installed, but installing its skill failed: no skill named \"korvane-vercel\""},
  };
  for (const auto& c : cases) {
    auto s = c.run();
    ASSERT_FALSE(s.ok()) << c.step;
    EXPECT_EQ(s.error().text(), c.error);
  }
  EXPECT_TRUE(cache().at("vercel"));  // signed in all the same

  // An older copy under the unprefixed name goes only if it is the same skill.
  standIn("az");
  standIn("neon");
  home.write(".agents/skills/azure/SKILL.md", "---\nname: azure\ndescription: Use korvane-azure.\n---\n");
  home.write(".agents/skills/neon/SKILL.md", "---\nname: neon\ndescription: The user's own notes.\n---\n");
  ASSERT_TRUE(svc.Connect("az").ok());
  ASSERT_TRUE(svc.CheckAuth("neon").ok());
  EXPECT_TRUE(skillInstalled("korvane-azure"));
  EXPECT_FALSE(pathExists(home.home() + "/.agents/skills/azure"));
  EXPECT_TRUE(skillInstalled("neon"));
}

TEST_F(ConnectorTest, AtlasCannotStartTheKeychainTool) {
  // A keyring tool that answers whenever it can be started.
  standIn("secret-tool", "echo token");
  const std::string probe =
      "if secret-tool lookup service atlas >/dev/null 2>&1; then echo keyring-reachable; "
      "else echo keyring-blocked; fi\necho \"bus=${DBUS_SESSION_BUS_ADDRESS:-none}\"";
  standIn("atlas", probe);
  standIn("brew", probe);
  const char* oldBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string savedBus = oldBus ? oldBus : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home.path() + "/no-bus").c_str(), 1);
#if defined(__APPLE__)
  standIn("sandbox-exec", "shift 2; exec \"$@\"");
#endif
  auto s = svc.Connect("atlas");
  auto install = svc.Install("atlas");
  auto check = svc.CheckAuth("atlas");
  if (oldBus)
    setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE(install.ok()) << install.error().text();
  ASSERT_TRUE(check.ok()) << check.error().text();
  EXPECT_TRUE(check->authenticated);

  Calls c = calls();
#if defined(__APPLE__)
  ASSERT_GE(c.size(), 1u);
  EXPECT_EQ(c[0],
            "sandbox-exec -p (version 1)(allow default)(deny process-exec (literal \"/usr/bin/security\")) atlas auth "
            "login --force --skipConfig");
#else
  std::string bus = "bus=unix:path=" + home.path() + "/no-bus";
  EXPECT_EQ(c, (Calls{"atlas auth login --force --skipConfig", "brew install mongodb-atlas-cli",
                      "secret-tool lookup service atlas", "atlas projects list"}));
  EXPECT_EQ(events(), (Events{{"atlas", "keyring-blocked"},
                              {"atlas", "bus=none"},
                              {"atlas", "keyring-reachable"},  // brew is not the connector's own program
                              {"atlas", bus},
                              {"atlas", "keyring-blocked"},
                              {"atlas", "bus=none"}}));
#endif
}

// True once pid has gone (or is only waiting to be reaped).
bool gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").valueOr("");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(ConnectorTest, DeadlineKillsTheProgramAndItsChildren) {
  connectors::setDeadlineScaleForTesting(0.002);  // five minutes become 0.6 s
  standIn("neon", "sleep 30 & echo $! > '" + bin_ + "/child.pid'\necho waiting\nsleep 30");
  auto start = std::chrono::steady_clock::now();
  auto s = svc.Connect("neon");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "waiting\n: signal: killed (it did not finish in time and was stopped)");
  EXPECT_TRUE(s.error().is(ErrKind::Timeout));
  EXPECT_LT(took, std::chrono::seconds(10));
  pid_t child = std::stoi(trim(readFile(bin_ + "/child.pid").valueOr("0")));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(gone(child));
  EXPECT_FALSE(pathExists(home.dataDir() + "/connector-auth.json"));
}

TEST_F(ConnectorTest, ProgramThatLeavesAHelperRunningStillFinishes) {
  // The helper (as a browser the program opened would) keeps the output pipe
  // open in a session of its own, beyond the reach of the process group.
  standIn("wrangler", "setsid sleep 30 & echo $! > '" + bin_ + "/helper.pid'\necho 'You are logged in'");
  auto start = std::chrono::steady_clock::now();
  auto st = svc.CheckAuth("wrangler");
  auto took = std::chrono::steady_clock::now() - start;
  pid_t helper = std::stoi(trim(readFile(bin_ + "/helper.pid").valueOr("0")));
  if (helper > 0) ::kill(helper, SIGKILL);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(st->authenticated);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(events(), (Events{{"wrangler", "You are logged in"}}));
}

}  // namespace
}  // namespace korvane
