/*
 * Runs the connector service against small shell scripts that take the place of the cloud
 * programs, npm and brew. Each script logs its arguments and standard input, and the tests compare
 * those logs, the events sent to the window, the sign-in cache, the installed skills and the error
 * texts. The fixture sets up a temporary home, a closed search path and an event sink, and undoes
 * the process-wide changes afterwards. A second fixture adds a user who answers the private token
 * prompt from another thread. Reading calls or events also clears them, so each check sees only
 * what happened since the last one.
 */
#include "connectors/connectors.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/embedded.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "store/jsonstore.h"
#include "support/memory_keychain.h"
#include "support/test_env.h"
#include "skills/skills.h"
#include "tools/approval.h"
#include "tools/secrets.h"
#include "tools/shell.h"

namespace korvane {
namespace {

using Calls = std::vector<std::string>;
using Events = std::vector<std::vector<std::string>>;

// Every test runs with a search path of stand-in programs plus links to the
// few system tools they use, so a real cloud program on this machine is never
// found or run.
class ConnectorTest : public ::testing::Test {
 protected:
  // The home member is built before SetUp runs, so its folders can already be used here.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    bin_ = home.path() + "/bin";
    std::string sys = home.path() + "/sys";
    ASSERT_TRUE(mkdirAll(bin_, 0755).ok());
    ASSERT_TRUE(mkdirAll(sys, 0755).ok());
    // Tools are looked up while the old search path is still in force. One that this system lacks,
    // such as setsid or bwrap, is simply not linked.
    for (const char* tool : {"sh", "cat", "sleep", "setsid", "head", "tr", "ls", "grep", "bwrap", "env", "sort"}) {
      std::string real = lookPath(tool);
      if (!real.empty()) {
        ASSERT_EQ(symlink(real.c_str(), (sys + "/" + tool).c_str()), 0) << tool;
      }
    }
    // Replaces the search path instead of extending it, which is what keeps real programs out of
    // reach. The scripts' folder comes first, so a script wins over a linked tool of the same
    // name.
    setenv("PATH", (bin_ + ":" + sys).c_str(), 1);

    cwd_ = currentDir().value();
    work_ = home.path() + "/work";
    ASSERT_TRUE(mkdirAll(work_, 0755).ok());
    ASSERT_EQ(chdir(work_.c_str()), 0);

    // On a mismatch ASSERT_EQ leaves only this lambda, but the test still fails. A token request
    // is therefore an error in these tests; SupabaseSignInTest installs a sink that accepts it.
    connectors::setEventSink([this](const std::string& name, const json& args) {
      std::lock_guard<std::mutex> lk(mu_);
      ASSERT_EQ(name, "connector:output");
      events_.push_back(args.get<std::vector<std::string>>());
    });
  }
  // The sink, the deadline scale, the shell's credentials callback, the working directory and PATH
  // belong to the whole process and would carry over into the next test. The sink also captures
  // this fixture, so it must go before the fixture does.
  void TearDown() override {
    connectors::setEventSink(nullptr);
    connectors::setDeadlineScaleForTesting(1);
    shell::registerSharedCredentials(nullptr);
    (void)!chdir(cwd_.c_str());
    setenv("PATH", oldPath_.c_str(), 1);
  }

  // A program that logs its arguments to calls.log and its standard input to
  // <name>.stdin, then runs body.
  void standIn(const std::string& name, const std::string& body = "exit 0") {
    // The script reads standard input to its end before body runs, so a caller that kept the input
    // open would hang it. The call log is appended to, while the .stdin file is overwritten: after
    // two runs of one program both calls are listed, but only the last input is left.
    std::string p = bin_ + "/" + name;
    std::ofstream(p, std::ios::trunc) << "#!/bin/sh\n"
                                      << "{ printf '%s' '" << name
                                      << "'; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'; } >> '"
                                      << bin_ << "/calls.log'\n"
                                      << "cat > '" << bin_ << "/" << name << ".stdin'\n"
                                      << body << "\n";
    ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  }
  // Removes the log after reading it, so the next call returns only later runs. The final newline
  // would leave an empty last entry, which is dropped.
  Calls calls() {
    auto text = readFile(bin_ + "/calls.log").valueOr("");
    Calls out = split(text, '\n');
    if (!out.empty() && out.back().empty()) out.pop_back();
    (void)removeAll(bin_ + "/calls.log");
    return out;
  }
  // The marker tells a program that didn't run from one that ran with empty input.
  std::string stdinOf(const std::string& name) { return readFile(bin_ + "/" + name + ".stdin").valueOr("<none>"); }
  // A moved-from vector has no guaranteed content, so it is cleared explicitly before the next
  // events arrive.
  Events events() {
    std::lock_guard<std::mutex> lk(mu_);
    Events out = std::move(events_);
    events_.clear();
    return out;
  }
  // A caller that uses at() on the result gets an exception, and so a failed test, if the
  // connector was not recorded.
  std::map<std::string, bool> cache() {
    auto r = jsonstore::Read<std::map<std::string, bool>>(home.dataDir() + "/connector-auth.json");
    EXPECT_TRUE(r.ok()) << r.status.error().text();
    return r.value;
  }
  // Reduces the result to a Status so that a check fits the same step tables as Connect and
  // Install. A program that reports being signed out still gives an ok Status.
  Status checked(const std::string& name) {
    auto r = svc.CheckAuth(name);
    return r.ok() ? Status() : Status(r.error());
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

// The cases pin the exact command lines. aws has two because its flags come from a region probe;
// the script prints no region, so the default is appended to the check.
TEST_F(ConnectorTest, CheckAuthRunsTheCheckCommand) {
  struct Case {
    std::string name;
    Calls calls;
    std::string skill;
  } cases[] = {
      {"neon", {"neon me"}, "korvane-neon"},
      {"vercel", {"vercel whoami"}, "korvane-vercel"},
      {"wrangler", {"wrangler whoami --json"}, "korvane-cloudflare"},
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
    // A check passes no answers, so the program finds its input empty and already closed and can't
    // wait for someone to type.
    EXPECT_EQ(stdinOf(c.name), "") << c.name;
    // Pins the JSON the page receives, including the field order and the empty version.
    EXPECT_EQ(encode(*st), "{\"name\":\"" + c.name + "\",\"displayName\":\"" + st->displayName +
                               "\",\"installed\":true,\"checked\":true,\"authenticated\":true,\"version\":\"\"}");
    EXPECT_TRUE(cache().at(c.name)) << c.name;
    EXPECT_TRUE(skillInstalled(c.skill)) << c.name;
  }

  // A non-zero exit means signed out, not a failed check: the call succeeds, and the false it
  // records replaces the true from the loop above.
  standIn("neon", "echo 'not signed in'; exit 1");
  auto st = svc.CheckAuth("neon");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(st->installed && st->checked);
  EXPECT_FALSE(st->authenticated);
  EXPECT_FALSE(cache().at("neon"));
  // The scripts in the loop printed nothing, so this line is the only event since the start of the
  // test.
  EXPECT_EQ(events(), (Events{{"neon", "not signed in"}}));
}

// Signs in with each program's own arguments. The aws rows cover the ways its region can count as
// unset.
TEST_F(ConnectorTest, ConnectSignsInAndRecordsIt) {
  // aws: the region check prints $REGION; its output is not shown.
  const std::string aws =
      "if [ \"$1\" = configure ]; then printf \"$REGION\"; exit ${REGION_EXIT:-0}; fi\necho 'signed in'";
  // REGION is used as a printf format, so the backslash sequences become real white space. Blank
  // output counts as no region, and so does eu-west-1 with exit status 1; only eu-west-1 with
  // status 0 leaves out the --region flag.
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
    // For aws this is the input of the login, which ran after the probe and overwrote its file.
    // The probe itself is given no answers.
    EXPECT_EQ(stdinOf(c.name), c.stdinText) << c.name;
    // Exactly one event is expected even for aws, because the region probe runs without a
    // connector and its output is not sent on.
    EXPECT_EQ(events(), (Events{{c.name, "signed in"}})) << c.name;
    EXPECT_TRUE(cache().at(c.name));
  }
}

// Connectors without a brew entry are installed through npm under their program name; the others
// pass their own brew arguments, such as --cask for gcloud.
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
  // Installing says nothing about being signed in, so no cache file may appear.
  EXPECT_FALSE(pathExists(home.dataDir() + "/connector-auth.json"));

  standIn("npm", "echo 'npm ERR! 404 Not Found'; exit 1");
  auto failed = svc.Install("vercel");
  ASSERT_FALSE(failed.ok());
  // The error is the program's whole output, then a colon, then the exit error. The line break
  // before the colon is the one that ended the output line.
  EXPECT_EQ(failed.error().text(), "npm ERR! 404 Not Found\n: exit status 1");
  EXPECT_EQ(events(), (Events{{"vercel", "npm ERR! 404 Not Found"}}));

  // With brew gone the start itself fails and there is no output, which selects the branch that
  // adds an install hint. The text begins with a colon because the output in front of it is empty.
  ASSERT_EQ(unlink((bin_ + "/brew").c_str()), 0);
  auto noBrew = svc.Install("az");
  ASSERT_FALSE(noBrew.ok());
  EXPECT_EQ(noBrew.error().text(),
            ": exec: \"brew\": executable file not found in $PATH (install Homebrew from "
            "https://brew.sh, then try again)");
}

// Follows raw terminal output through the line cleaning, into both the events and the error text.
TEST_F(ConnectorTest, OutputLinesAreCleanedAndStreamed) {
  // After a carriage return only the last redraw counts, so 50%, 75%, 100% becomes 100%. Escape
  // sequences are removed before that, which leaves just the text of the spinner line. An escape
  // character without a complete sequence stays as it is, and a last line without a newline is
  // still delivered.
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
  // The error text keeps the blank lines that the events below leave out, and every line in it
  // ends with a newline, even the last one.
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
  // A failed sign-in changes nothing: it returns before the cache is written or the skill is
  // installed.
  EXPECT_FALSE(pathExists(home.dataDir() + "/connector-auth.json"));
  EXPECT_FALSE(skillInstalled("korvane-neon"));

  connectors::setEventSink(nullptr);  // no window yet: nothing is sent, the command still runs
  standIn("neon", "echo quiet");
  EXPECT_TRUE(svc.CheckAuth("neon").ok());
  EXPECT_TRUE(events().empty());
}

// The limit is 65,536 bytes with the newline counted, so the line of a's just fits and the line of
// b's is one byte too long.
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
  // The script writes this file after its megabyte of output, so it exists only if that output was
  // drained to the end.
  EXPECT_TRUE(pathExists(bin_ + "/finished"));
  auto ev = events();
  // The reading ended at the line of b's, so neither that line nor the short one after it becomes
  // an event. The exit status still decides the sign-in state.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][1], std::string(65535, 'a'));
}

// The cache starts out claiming that supabase is signed in, although no such program is on the
// search path.
TEST_F(ConnectorTest, MissingProgramOrUnknownName) {
  home.write(".config/Korvane/connector-auth.json", "{\n  \"supabase\": true\n}");
  auto s = svc.Connect("supabase");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Supabase is not installed");

  // A check reports a missing program as signed out instead of failing. It returns before
  // recording anything, so the true in the cache survives, down to the byte.
  auto st = svc.CheckAuth("supabase");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(encode(*st), R"({"name":"supabase","displayName":"Supabase","installed":false,"checked":true,)"
                         R"("authenticated":false,"version":""})");
  EXPECT_EQ(home.read(".config/Korvane/connector-auth.json"), "{\n  \"supabase\": true\n}");

  // Names must match the table exactly, including case, and the empty string is as unknown as any
  // other.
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
  // The two facts are independent: installed follows the scripts on the search path, while checked
  // and authenticated follow only the cache.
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
    // CheckAll looks the programs up in threads, but each thread fills the slot of its own row, so
    // the order is that of the table whichever finishes first.
    EXPECT_EQ(names,
              (std::vector<std::string>{"wrangler", "vercel", "neon", "supabase", "az", "aws", "gcloud", "atlas"}));
    EXPECT_EQ((*all)[6].displayName, "Google Cloud");
  };
  expectAll({});
  // A recorded false still means the state is known, so neon is checked but not authenticated. The
  // entry for heroku matches no row and is ignored.
  home.write(".config/Korvane/connector-auth.json", R"({"az": true, "neon": false, "heroku": true})");
  expectAll({{"az", true}, {"neon", false}});
  EXPECT_TRUE(calls().empty());  // no connector program ran
}

// Reading and writing treat a damaged cache differently: readers see no entries, while an edit
// fails and leaves the file alone.
TEST_F(ConnectorTest, UnreadableCacheCountsAsEmptyButIsNotOverwritten) {
  standIn("az");
  const std::string broken = "{\"az\": tru";
  home.write(".config/Korvane/connector-auth.json", broken);
  auto all = svc.CheckAll();
  ASSERT_TRUE(all.ok());
  for (const auto& s : *all) EXPECT_FALSE(s.checked) << s.name;
  EXPECT_TRUE(connectors::sharedCredentials().empty());

  // The login command itself succeeds here. The call fails when it records the result, and as the
  // skill is installed only after that, no skill may appear below.
  auto s = svc.Connect("az");
  EXPECT_FALSE(s.ok());
  auto st = svc.CheckAuth("az");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(home.read(".config/Korvane/connector-auth.json"), broken);
  EXPECT_FALSE(skillInstalled("korvane-azure"));
}

// The file lists gcloud before aws, but the result follows the table. az is left out because it is
// signed out; atlas and neon are signed in but have no folder to share.
TEST_F(ConnectorTest, SharedCredentialsFollowTheCacheInTableOrder) {
  home.write(".config/Korvane/connector-auth.json",
             R"({"gcloud": true, "atlas": true, "aws": true, "az": false, "neon": true})");
  EXPECT_EQ(connectors::sharedCredentials(), (std::vector<std::string>{".aws", ".config/gcloud"}));
  home.write(".config/Korvane/connector-auth.json", R"({"az": true, "gcloud": true})");
  EXPECT_EQ(connectors::sharedCredentials(), (std::vector<std::string>{".azure", ".config/gcloud"}));
}

// Follows one credentials folder through sign-in and back: hidden, readable after Connect, then
// hidden again after a failed check.
TEST_F(ConnectorTest, SignedInProviderIsReadableFromTheShell) {
  korvane::testing::MemoryKeychain keys;
  // The approval is read from the environment only when it is reset, so the variable must be set
  // first. The same pair of steps at the end of the test withdraws it again.
  setenv("KORVANE_APPROVED", "1", 1);
  resetApprovalFromEnvironment();
  connectors::registerWithShell();
  home.write(".azure/azureProfile.json", "{}");
  auto listAzure = [] { return shell::ShellAccess("ls ~/.azure", ""); };

  // The folder exists and holds a file, so an empty listing shows that the sandbox hides its
  // content.
  auto hidden = listAzure();
  EXPECT_EQ(hidden.value, "");

  // The test command is the script's last, so its status becomes the exit status: 0 for login and
  // 1 for the check.
  standIn("az", "[ \"$1\" = login ]");  // signs in; every check fails
  ASSERT_TRUE(svc.Connect("az").ok());
  EXPECT_EQ(connectors::sharedCredentials(), std::vector<std::string>{".azure"});
  auto shown = listAzure();
  EXPECT_TRUE(shown.ok()) << shown.value;
  EXPECT_EQ(shown.value, "azureProfile.json\n");

  // The failed check records false, which is enough to withdraw the folder from the next shell
  // command.
  auto st = svc.CheckAuth("az");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_FALSE(st->authenticated);
  EXPECT_TRUE(connectors::sharedCredentials().empty());
  EXPECT_EQ(listAzure().value, "");

  unsetenv("KORVANE_APPROVED");
  resetApprovalFromEnvironment();
}

// A skill that can't be installed makes each step fail, but the message still says that the step
// itself worked.
TEST_F(ConnectorTest, SkillIsInstalledAfterEachSuccess) {
  standIn("vercel");
  standIn("npm");
  // A plain file where a folder is needed makes the skill installation fail without touching the
  // sign-in.
  home.write(".agents", "a file where the skills folder should be");
  struct Case {
    const char* step;
    std::function<Status()> run;
    std::string error;
  } cases[] = {
      {"connect", [&] { return svc.Connect("vercel"); },
       "Vercel connected, but installing its skill failed: lstat "},
      {"check",
       [&]() -> Status {
         auto r = svc.CheckAuth("vercel");
         return r.ok() ? Status() : Status(r.error());
       },
       "Vercel is signed in, but installing its skill failed: lstat "},
      {"install", [&] { return svc.Install("vercel"); },
       "Vercel installed, but installing its skill failed: lstat "},
  };
  for (const auto& c : cases) {
    auto s = c.run();
    ASSERT_FALSE(s.ok()) << c.step;
    // Only the start is compared, because the rest of the message depends on the temporary path
    // and the system.
    EXPECT_TRUE(startsWith(s.error().text(), c.error)) << s.error().text();
  }
  // The sign-in is recorded before the skill is installed, so the failure above doesn't undo it.
  EXPECT_TRUE(cache().at("vercel"));  // signed in all the same
  ASSERT_TRUE(removeAll(home.home() + "/.agents").ok());

  // An older copy under the unprefixed name goes only if it is the same skill.
  standIn("az");
  standIn("neon");
  // The azure copy repeats the description of the built-in skill and so counts as the same one.
  // The neon copy has a description of its own and must stay.
  auto azure = skills::frontmatter(*embeddedSkills().find("korvane-azure/SKILL.md"));
  home.write(".agents/skills/azure/SKILL.md", "---\nname: azure\ndescription: " + azure.description + "\n---\n");
  home.write(".agents/skills/neon/SKILL.md", "---\nname: neon\ndescription: The user's own notes.\n---\n");
  ASSERT_TRUE(svc.Connect("az").ok());
  ASSERT_TRUE(svc.CheckAuth("neon").ok());
  EXPECT_TRUE(skillInstalled("korvane-azure"));
  EXPECT_FALSE(pathExists(home.home() + "/.agents/skills/azure"));
  EXPECT_TRUE(skillInstalled("neon"));
}

// The restriction applies only when the connector's own program is run. brew, started for the same
// connector, keeps its normal surroundings.
TEST_F(ConnectorTest, AtlasCannotStartTheKeychainTool) {
  // A keyring tool that answers whenever it can be started.
  standIn("secret-tool", "echo token");
  // Prints two lines: whether the keyring tool could be started, and which session bus address the
  // program sees.
  const std::string probe =
      "if secret-tool lookup service atlas >/dev/null 2>&1; then echo keyring-reachable; "
      "else echo keyring-blocked; fi\necho \"bus=${DBUS_SESSION_BUS_ADDRESS:-none}\"";
  standIn("atlas", probe);
  standIn("brew", probe);
  // An unset variable and an empty one are different, so the pointer is kept to decide whether to
  // restore the value or remove it.
  const char* oldBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string savedBus = oldBus ? oldBus : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home.path() + "/no-bus").c_str(), 1);
#if defined(__APPLE__)
  // Drops the -p option and the profile text, then runs the remaining command without any
  // restriction.
  standIn("sandbox-exec", "shift 2; exec \"$@\"");
#endif
  // All three steps run before the first assertion, so the bus address is put back even if one of
  // them failed.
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
  // A successful start of secret-tool leaves a line in the call log. The only one comes from the
  // brew run; the two atlas runs tried as well but left none.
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

// What the real programs print and how they exit, recorded by
// tests/fixtures/connectors/record.mjs. A stand-in replays the recording whose
// arguments and environment match its call; any other call exits 0, as
// `wrangler whoami` does when signed out, so a check that runs an unrecorded
// command reads as signed in and fails the signed-out rows.
TEST_F(ConnectorTest, StatusChecksAgainstRecordedOutputs) {
  const std::string dir = korvane::testing::sourceDir() + "/tests/fixtures/connectors";
  struct Recording {
    std::string state;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit = 0;
    std::string output;
  };
  const std::map<std::string, std::string> skillOf = {
      {"wrangler", "korvane-cloudflare"}, {"vercel", "korvane-vercel"}, {"neon", "korvane-neon"},
      {"supabase", "korvane-supabase"}};
  int rows = 0;
  for (const auto& [program, skill] : skillOf) {
    auto text = readFile(dir + "/" + program + ".json");
    ASSERT_TRUE(text.ok()) << program;
    json doc = json::parse(*text);
    // One check may have several recordings per state, for instance with different environments,
    // so they are grouped and replayed together.
    std::map<std::string, std::vector<Recording>> byState;
    for (const auto& r : doc["recordings"])
      byState[r["state"]].push_back({r["state"], r["args"], r["env"], r["exit"], r["output"]});
    // Both states are needed: with only one of them, a check that gives the same answer every time
    // could pass.
    ASSERT_TRUE(byState.count("signed out") && byState.count("signed in")) << program;

    for (const auto& [state, recs] : byState) {
      SCOPED_TRACE(program + " " + state + " (" + doc["package"].get<std::string>() + ")");
      // Builds a chain of if blocks, one per recording, in which the first match prints its file
      // and exits. The output is kept in a file so that its bytes need no quoting in the script.
      std::string body;
      for (size_t i = 0; i < recs.size(); ++i) {
        std::string out = bin_ + "/" + program + "." + std::to_string(i) + ".out";
        std::ofstream(out, std::ios::binary) << recs[i].output;
        body += "if [ \"$*\" = '" + join(recs[i].args, " ") + "' ]";
        // An unset variable reads as empty here, so a recording made with CI=1 matches only if the
        // check really sets it.
        for (const auto& [k, v] : recs[i].env) body += " && [ \"${" + k + ":-}\" = '" + v + "' ]";
        body += "; then cat '" + out + "'; exit " + std::to_string(recs[i].exit) + "; fi\n";
      }
      body += "echo \"no recording for: $*\" >&2; exit 0";
      standIn(program, body);
      // The map visits "signed in" before "signed out", so the skill installed by the first would
      // otherwise still be there when the second expects none.
      ASSERT_TRUE(removeAll(home.home() + "/.agents").ok());

      auto st = svc.CheckAuth(program);
      ASSERT_TRUE(st.ok()) << st.error().text();
      bool signedIn = state == "signed in";
      EXPECT_EQ(st->authenticated, signedIn);
      EXPECT_EQ(cache().at(program), signedIn);
      EXPECT_EQ(skillInstalled(skill), signedIn);
      Calls ran = calls();
      // None of these four connectors has a flags function, so a check starts exactly one program.
      ASSERT_EQ(ran.size(), 1u);
      bool recorded = false;
      // Compares the arguments only. A call with the right arguments but the wrong environment is
      // caught below, by the script's "no recording" line.
      for (const auto& r : recs) recorded |= ran[0] == program + " " + join(r.args, " ");
      EXPECT_TRUE(recorded) << ran[0];
      auto ev = events();
      EXPECT_FALSE(ev.empty());
      for (const auto& e : ev) {
        EXPECT_EQ(e[0], program);
        EXPECT_EQ(e[1].find('\x1b'), std::string::npos) << e[1];
        EXPECT_EQ(e[1].find("no recording"), std::string::npos) << e[1];
      }
      ++rows;
    }
  }
  // Four programs with at least two states each give eight rows, so a loop that skipped its work
  // would fail here.
  EXPECT_GE(rows, 8);
}

TEST_F(ConnectorTest, ProgramsNeverSeeKorvaneVariablesOrTheSshAgent) {
  const std::map<std::string, std::string> privateVars = {
      {"KORVANE_ASK_ADDR", "http://127.0.0.1:1"}, {"KORVANE_ASK_TOKEN", "0123456789abcdef0123456789abcdef"},
      {"KORVANE_RUN_NONCE", "fedcba9876543210fedcba9876543210"}, {"KORVANE_APPROVED", "1"},
      {"KORVANE_ANYTHING_ELSE", "x"}, {"SSH_AUTH_SOCK", "/run/user/0/gcr/ssh"}};
  for (const auto& [k, v] : privateVars) setenv(k.c_str(), v.c_str(), 1);
  // Serves as the control: an ordinary variable must still be inherited. It also gives each
  // program one line to write, so a program that didn't run is noticed.
  setenv("AWS_PROFILE", "inherited", 1);
  // Every program writes what it can see of them.
  const std::string seen = "env | grep -E '^(KORVANE_|SSH_AUTH_SOCK|AWS_PROFILE)' | sort >> '" + bin_ + "/seen'";
  // Covers every way a program is started: with a region probe, with a check environment, through
  // npm and brew, and in the sandbox used for atlas.
  for (const char* p : {"aws", "neon", "atlas", "npm", "brew"}) standIn(p, seen);
  struct Step {
    const char* label;
    std::function<Status()> run;
    // aws counts twice because the region probe must be kept from these variables as well.
    int programs;  // how many programs it starts
  } steps[] = {
      {"aws sign-in (with its region probe)", [&] { return svc.Connect("aws"); }, 2},
      {"aws check", [&] { return checked("aws"); }, 2},
      {"neon check", [&] { return checked("neon"); }, 1},
      {"npm install", [&] { return svc.Install("vercel"); }, 1},
      {"brew install", [&] { return svc.Install("az"); }, 1},
      {"atlas sign-in in its sandbox", [&] { return svc.Connect("atlas"); }, 1},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(removeAll(bin_ + "/seen").ok());
    auto s = step.run();
    EXPECT_TRUE(s.ok()) << step.label << ": " << s.error().text();
    std::string want;
    // One line per program and nothing else: a private variable that got through would add a line
    // and break the match.
    for (int i = 0; i < step.programs; ++i) want += "AWS_PROFILE=inherited\n";
    EXPECT_EQ(readFile(bin_ + "/seen").valueOr("<nothing ran>"), want) << step.label;
  }
  for (const auto& [k, v] : privateVars) {
    // The variables are removed only for the child process, so Korvane itself still has them after
    // the runs.
    EXPECT_STREQ(std::getenv(k.c_str()), v.c_str()) << k;  // Korvane's own stay as they were
    unsetenv(k.c_str());
  }
  unsetenv("AWS_PROFILE");
}

// The user's side of the private prompt: answers a "secret:request" the way
// the window does (Harness.ResolveSecret), from another thread.
class SupabaseSignInTest : public ConnectorTest {
 protected:
  void SetUp() override {
    // The base fixture must come first, as it creates the folder the script is written to. Its
    // event sink is replaced later by answerWith.
    ConnectorTest::SetUp();
    // Speaks like supabase login 2.117: no terminal and no token is an
    // error; a token on standard input is checked for its form and stored.
    standIn("supabase",
            "tok=$(cat '" + bin_ + "/supabase.stdin')\n"
            "[ \"$*\" = login ] || { echo \"unexpected: $*\"; exit 2; }\n"
            "if [ -z \"$tok\" ]; then echo 'Cannot use automatic login flow inside non-TTY environments. Please "
            "provide --token flag or set the SUPABASE_ACCESS_TOKEN environment variable.'; exit 1; fi\n"
            "[ -n \"$ECHO_TOKEN\" ] && echo \"debug: read $tok\"\n"
            "if echo \"$tok\" | grep -Eqx 'sbp_[a-f0-9]{40}'; then printf %s \"$tok\" > '" +
                home.home() + "/access-token'; echo 'You are now logged in. Happy coding!'; exit 0; fi\n"
            "echo 'cannot save provided token: Invalid access token format. Must be like `sbp_0102...1920`.'\n"
            "exit 1");
  }
  // The answering threads must end before the base class takes the fixture's surroundings down,
  // and destroying a thread that was not joined would end the process. Tests that joined them
  // already have emptied the list.
  void TearDown() override {
    for (auto& t : answers_) t.join();
    unsetenv("ECHO_TOKEN");
    ConnectorTest::TearDown();
  }
  // Routes events: "secret:request" is answered with answer (nullopt: never).
  void answerWith(std::optional<std::string> answer) {
    // The sink runs inside Connect, on the caller's thread, so it must return before the wait for
    // the token can begin. The answer therefore comes from a new thread, 50 ms later, and is
    // picked up when Connect next polls.
    connectors::setEventSink([this, answer](const std::string& name, const json& args) {
      std::lock_guard<std::mutex> lk(mu_);
      if (name != "secret:request") {
        events_.push_back(args.get<std::vector<std::string>>());
        return;
      }
      requests_.push_back(args.get<std::vector<std::string>>());
      if (!answer) return;
      answers_.emplace_back([answer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)secrets::resolveSecret("SUPABASE_ACCESS_TOKEN", *answer);
      });
    });
  }
  korvane::testing::MemoryKeychain keys;
  std::vector<std::thread> answers_;
  std::vector<std::vector<std::string>> requests_;
};

// Each row is one way the user or the program can behave. The first three must connect, and the
// last two must leave no trace of a sign-in.
TEST_F(SupabaseSignInTest, TokenFromThePrivatePromptGoesToLoginOnStandardInput) {
  // The prefix is followed by 40 hexadecimal digits, the form the script's pattern accepts.
  const std::string token = "sbp_0123456789abcdef0123456789abcdef01234567";
  struct Case {
    const char* label;
    std::optional<std::string> answer;
    bool echo;
    std::string error;  // "" when it connects
  } cases[] = {
      {"token given", token, false, ""},
      {"token pasted with a newline", " " + token + "\n", false, ""},
      {"program echoes what it read", token, true, ""},
      {"declined", "", false, "Supabase was not connected: the access token was declined; choose Connect again to enter one"},
      {"not a token", "sbp_not-a-token", false,
       "cannot save provided token: Invalid access token format. Must be like `sbp_0102...1920`.\n: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the cache, the stored token and the secret of the previous row, so a token left over
    // from it can't make this one succeed.
    ASSERT_TRUE(removeAll(home.dataDir()).ok());
    ASSERT_TRUE(removeAll(home.home() + "/access-token").ok());
    ASSERT_TRUE(secrets::clear().ok());
    if (c.echo) setenv("ECHO_TOKEN", "1", 1);
    else unsetenv("ECHO_TOKEN");
    answerWith(c.answer);
    auto s = svc.Connect("supabase");
    // Connect has returned by now, so no new thread can be added while the list is joined and
    // cleared.
    for (auto& t : answers_) t.join();
    answers_.clear();

    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0][0], "SUPABASE_ACCESS_TOKEN");
    EXPECT_NE(requests_[0][1].find("https://supabase.com/dashboard/account/tokens"), std::string::npos);
    requests_.clear();
    // The request file is gone after every outcome, including a declined one; its removal is what
    // ends the wait in Connect.
    EXPECT_FALSE(pathExists(secrets::requestPath()));
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().text();
      EXPECT_EQ(home.read("access-token"), token);
      // The white space around the pasted token is trimmed before it is handed on, and no newline
      // is added.
      EXPECT_EQ(stdinOf("supabase"), token);
      EXPECT_TRUE(cache().at("supabase"));
      EXPECT_TRUE(skillInstalled("korvane-supabase"));
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.error);
      EXPECT_FALSE(pathExists(home.home() + "/access-token"));
      EXPECT_FALSE(pathExists(home.dataDir() + "/connector-auth.json"));
    }
    Calls ran = calls();
    // A declined prompt must stop before the program is started, so that row expects no call at
    // all.
    EXPECT_EQ(ran, c.answer && !trim(*c.answer).empty() ? Calls{"supabase login"} : Calls{});
    // In the row where the program echoes its input, the event must show [hidden] in place of the
    // token.
    for (const auto& e : events()) EXPECT_EQ(e[1].find(token), std::string::npos) << e[1];
    (void)removeAll(home.home() + "/.agents");
  }
}

// Covers the two ways in which no token can come: a window whose user doesn't answer, and no
// window at all.
TEST_F(SupabaseSignInTest, NoAnswerOrNoWindow) {
  connectors::setDeadlineScaleForTesting(0.002);  // five minutes become 0.6 s
  answerWith(std::nullopt);
  auto s = svc.Connect("supabase");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Supabase sign-in stopped: no access token was given in time; choose Connect again");
  EXPECT_TRUE(s.error().is(ErrKind::Timeout));
  // The request must not outlast the attempt, or a prompt could be answered when nobody is waiting
  // for it.
  EXPECT_FALSE(pathExists(secrets::requestPath()));

  // Without a sink the event can't be delivered, so Connect removes its request and fails at once
  // instead of waiting for the deadline.
  connectors::setEventSink(nullptr);  // the tool server: no window to ask
  s = svc.Connect("supabase");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "Supabase signs in with an access token typed into Korvane's window; connect it from Settings, "
            "Connectors in the window");
  EXPECT_FALSE(pathExists(secrets::requestPath()));
  EXPECT_TRUE(calls().empty());
}

// True once pid has gone (or is only waiting to be reaped).
bool gone(pid_t pid) {
  // Checks up to 100 times, 20 ms apart, so a process gets about two seconds to disappear.
  for (int i = 0; i < 100; ++i) {
    // Signal 0 delivers nothing and only tests whether the process can be found.
    if (::kill(pid, 0) != 0) return true;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").valueOr("");
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the search starts from the end. In "12 (sleep) Z 1" the state letter is two places after the
    // bracket. Where there is no /proc the text is empty and only the signal test counts.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(ConnectorTest, DeadlineKillsTheProgramAndItsChildren) {
  connectors::setDeadlineScaleForTesting(0.002);  // five minutes become 0.6 s
  // The script leaves a child in the background and then sleeps itself, so both must be killed for
  // the test to pass. The child's id goes to a file because the test can't learn it otherwise.
  standIn("neon", "sleep 30 & echo $! > '" + bin_ + "/child.pid'\necho waiting\nsleep 30");
  auto start = std::chrono::steady_clock::now();
  auto s = svc.Connect("neon");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "waiting\n: signal: killed (it did not finish in time and was stopped)");
  EXPECT_TRUE(s.error().is(ErrKind::Timeout));
  // Far below the 30 seconds the sleeps would take, yet roomy enough for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(10));
  pid_t child = std::stoi(trim(readFile(bin_ + "/child.pid").valueOr("0")));
  // A missing file gives 0, and signalling process 0 would address the test's own process group,
  // so this must hold before the next check.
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
  // Killed before the assertions, so a failing test doesn't leave the helper running. It has a
  // session of its own, so nothing else here would stop it.
  if (helper > 0) ::kill(helper, SIGKILL);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(st->authenticated);
  // The output is given up shortly after the program exits, 200 ms after the last data and 3
  // seconds at most, so the 30 seconds of the helper must not show in the time taken.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(events(), (Events{{"wrangler", "You are logged in"}}));
}

}  // namespace
}  // namespace korvane
