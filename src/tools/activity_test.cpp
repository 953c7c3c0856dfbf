/*
 * Drives the activity record through its real writers and reads it back, both as raw lines of the
 * file and through list(), exportCopy() and the Activity service. Recorders and append() cover
 * escaping, scrubbing, cutting, rotation and filtering; then the local shell, tool server
 * processes and an SSH session produce entries whose decision, exit, size and run are compared
 * with a table. Entries lie oldest first in the file but list() returns them newest first, so
 * tests that compare by position reverse its result. Approval, the window mark and the home folder
 * are state of the whole process, so fixtures set them up and undo them around each test.
 */
#include "tools/activity.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "errlog/errlog.h"
#include "platform/sysinfo.h"
#include "support/ask_window.h"
#include "support/keyring_fixture.h"
#include "support/mcp_child.h"
#include "support/memory_keychain.h"
#include "support/sshd_fixture.h"
#include "support/test_env.h"
#include "tools/approval.h"
#include "tools/runs.h"
#include "tools/shell.h"
#include "tools/ssh.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using activity::Entry;
using activity::Filter;
using testing::AskWindow;
using testing::McpChild;
using testing::TempHome;

// The file's lines without their newlines. The split leaves an empty piece after the final
// newline, which is dropped so that size() equals the number of entries; a file that can't be read
// gives an empty list. A last line with no newline would still be returned.
std::vector<std::string> fileLines(const std::string& file) {
  std::vector<std::string> out = split(readFile(file).valueOr(""), '\n');
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Decodes strictly, unlike list(), which passes over what it can't read. A bad line fails the test
// but doesn't stop it: the caller goes on with whatever e holds.
Entry parsed(const std::string& line) {
  Entry e;
  EXPECT_TRUE(decode(line, e).ok()) << line;
  return e;
}

// Approves every command of this process, or takes that back. Changing the variable is not enough
// by itself: the approval code takes its state from the environment when it is reset, so both
// steps are needed, in this order.
void approveAll(bool on) {
  if (on) setenv("KORVANE_APPROVED", "1", 1);
  else unsetenv("KORVANE_APPROVED");
  resetApprovalFromEnvironment();
}

// A temporary home and an in-memory keychain for each test. GoogleTest builds a new fixture object
// per test, so entries and secrets of one test don't show up in the next.
class ActivityRecord : public ::testing::Test {
 protected:
  // Both settings outlive the fixture object. Left on, the window mark would change the engine of
  // later entries, and the approval would turn later "asked" decisions into "turn approved".
  void TearDown() override {
    activity::setWindowProcess(false);
    approveAll(false);
  }
  std::vector<std::string> lines() { return fileLines(activity::path()); }
  // A whole line as a writer of this version writes it.
  static std::string line(const std::string& time, const std::string& command) {
    Entry e;
    e.time = time;
    e.where = "local";
    e.command = command;
    e.decision = activity::kTurnApproved;
    return encode(e) + "\n";
  }
  TempHome home;
  testing::MemoryKeychain keys;
};

// Whatever the agent writes, it stays one line of its own, reads back as
// written (scrubbed), and no value of a secret or the OpenRouter key lands on disk.
TEST_F(ActivityRecord, HostileCommandsStayOneLineAndKeepNoSecret) {
  const std::string secret = "hunter2-very-secret";
  ASSERT_TRUE(secrets::set("DB_PASSWORD", secret).ok());
  keys.set("Korvane", "openrouter-api-key", encodeStored("sk-or-v1-abcdef"));
  // Tries to close the JSON string and object early and start a second entry on a line of its own.
  // If the newline or quote reached the file unescaped, the line count below would rise by more
  // than one.
  const std::string forged =
      "x\"}\n{\"time\":\"2020-01-01T00:00:00Z\",\"where\":\"local\",\"command\":\"forged\",\"decision\":\"turn "
      "approved\",\"exit\":0}\n";
  struct Case {
    const char* name;
    std::string command, recorded;
  };
  // Each command with the text expected back after decoding. Control characters and line
  // separators survive unchanged because JSON escapes them on disk; each invalid byte becomes
  // U+FFFD, so two bad bytes give two replacements. Values of secrets become their placeholder, in
  // Base64 too.
  const Case cases[] = {
      {"newlines and returns", "echo a\necho b\r\n\n", "echo a\necho b\r\n\n"},
      {"terminal escapes", "printf '\x1b[2J\x1b]0;owned\x07\x1b[31mred'", "printf '\x1b[2J\x1b]0;owned\x07\x1b[31mred'"},
      {"a forged entry", forged, forged},
      {"line separators", "echo \xe2\x80\xa8 \xe2\x80\xa9 </script>", "echo \xe2\x80\xa8 \xe2\x80\xa9 </script>"},
      {"invalid UTF-8", "echo \xff\xfe", "echo \xef\xbf\xbd\xef\xbf\xbd"},
      {"a placeholder as written", "psql \"$SECRET_DB_PASSWORD\"", "psql \"$SECRET_DB_PASSWORD\""},
      {"the value written out", "psql postgres://u:" + secret + "@db", "psql postgres://u:$SECRET_DB_PASSWORD@db"},
      {"the value in Base64", "echo " + base64Encode(secret) + " | base64 -d", "echo $SECRET_DB_PASSWORD | base64 -d"},
      {"the OpenRouter key", "curl -H 'Bearer sk-or-v1-abcdef'", "curl -H 'Bearer [openrouter key]'"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { activity::Recorder r("local", c.command, "run-1"); }
    auto all = lines();
    // Exactly one more line per command, whatever newlines the command holds. The check also
    // guards all.back(), which needs a line to exist.
    ASSERT_EQ(all.size(), ++n);
    EXPECT_EQ(parsed(all.back()).command, c.recorded);
  }
  // The text filter finds the forged text inside its one real entry, never as an entry of its own.
  auto found = activity::list(Filter{"forged"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].command, forged);

  // Huge: cut at 64 KiB, after scrubbing, so a value lying across the cut is
  // gone whole; and never inside a character.
  const size_t max = activity::kMaxCommand;
  { activity::Recorder r("root@10.0.0.1:22", std::string(max - 6, 'a') + secret + std::string(1 << 20, 'b'), ""); }
  { activity::Recorder r("local", std::string(max - 1, 'a') + "\xc3\xa9" + std::string(3000, 'b'), ""); }
  auto all = lines();
  ASSERT_EQ(all.size(), n + 2);
  std::string across = parsed(all[n]).command, wide = parsed(all[n + 1]).command;
  // The command itself fills at most 64 KiB; the 512 bytes leave room for the note and the other
  // fields of the line.
  EXPECT_LT(all[n].size(), max + 512);
  // The secret starts 6 bytes before the limit. Scrubbing first turns it into $SECRET_DB_PASSWORD,
  // of which the cut keeps "$SECRE"; cutting first would have left "hunter", a piece of the value
  // that no longer matches and so would stay.
  EXPECT_EQ(across, std::string(max - 6, 'a') + "$SECRE\n[… 1.0 MB of the command left out …]");
  // The two-byte character begins at the last byte allowed, so the cut steps back to keep max - 1
  // bytes. Left out are those 2 bytes and the 3000 after them, 3002 in all, shown as 3.0 KB.
  EXPECT_EQ(wide, std::string(max - 1, 'a') + "\n[… 3.0 KB of the command left out …]");
  n += 2;

  // Looks at the raw bytes rather than decoded entries, since decoding would hide whether a
  // control character was escaped on disk.
  std::string file = readFile(activity::path()).valueOr("");
  for (const std::string& leak : {secret, base64Encode(secret), std::string("sk-or-v1-abcdef"), std::string("\x1b"),
                                  std::string("\r"), std::string("\xe2\x80\xa8")})
    EXPECT_EQ(file.find(leak), std::string::npos) << "on disk: " << goQuote(leak);
}

TEST_F(ActivityRecord, PrivateFileTornLinesAndRotation) {
  // Private: the folder 0700 and the file 0600, even one that was left readable.
  { activity::Recorder r("local", "echo first", ""); }
  struct stat st{};
  ASSERT_EQ(stat(home.dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Loosens the mode by hand; the next append has to tighten it again, not just create new files
  // with the right mode.
  ASSERT_EQ(chmod(activity::path().c_str(), 0644), 0);
  { activity::Recorder r("local", "echo second", ""); }
  ASSERT_EQ(stat(activity::path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A line torn by a failed write, the next writer's line run into it, and a
  // last line still being written: the whole entries read back, nothing else.
  std::string a = line("2026-03-01T10:00:00Z", "one"), b = line("2026-03-01T10:01:00Z", "two"),
              c = line("2026-03-01T10:02:00Z", "three");
  // The pieces are: a whole; 40 bytes of b with a whole b run into them; a line that isn't JSON;
  // an empty line; c whole; and c without its newline. That last piece is complete JSON, yet
  // without its newline it counts as still being written, so "three" is expected once.
  home.write(".config/Korvane/activity.jsonl",
             a + b.substr(0, 40) + b + "not json at all\n\n" + c + c.substr(0, c.size() - 1));
  std::vector<std::string> seen;
  for (const auto& e : activity::list({})) seen.push_back(e.command);
  EXPECT_EQ(seen, (std::vector<std::string>{"three", "two", "one"}));
  auto exported = activity::exportCopy();
  ASSERT_TRUE(exported.ok()) << exported.error().text();
  // The copy holds the recovered line of b without the torn 40 bytes before it, and is in file
  // order, oldest first.
  EXPECT_EQ(readFile(*exported).valueOr(""), a + b + c);

  // Rotation past 10 MiB, not at it; readers go on into the older generation.
  std::string filler;
  while (filler.size() < static_cast<size_t>(activity::kRotateAbove)) filler += line("2026-03-01T09:00:00Z", "old");
  // Brings the file to exactly kRotateAbove bytes, newline included. The filler's last line may be
  // cut short by this; readers skip it and find a whole "old" entry before it.
  filler.resize(activity::kRotateAbove - 1);
  filler += "\n";
  home.write(".config/Korvane/activity.jsonl", filler);
  { activity::Recorder r("local", "at the limit", ""); }
  EXPECT_FALSE(pathExists(activity::path() + ".1"));
  {
    // Anyone who can read the file can lock it (a sandboxed command can read it): the entry is
    // appended without rotating rather than waiting for the lock for ever.
    int held = ::open(activity::path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // An flock belongs to the open file description, so this one conflicts with the descriptor the
    // writer opens even though both are in the same process. Closing held releases it, which lets
    // the next append rotate.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    { activity::Recorder r("local", "past it, the file locked", ""); }
    ::close(held);
    EXPECT_FALSE(pathExists(activity::path() + ".1"));
  }
  { activity::Recorder r("local", "past it", ""); }
  ASSERT_TRUE(pathExists(activity::path() + ".1"));
  // The file is moved before the new entry is written, so the entry that triggers the rotation is
  // the first line of the new generation.
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(parsed(lines()[0]).command, "past it");
  // One entry comes from the new file and three from activity.jsonl.1, which shows that the order
  // and the limit run across both.
  auto newest = activity::list({}, 4);
  ASSERT_EQ(newest.size(), 4u);
  EXPECT_EQ(newest[0].command, "past it");
  EXPECT_EQ(newest[1].command, "past it, the file locked");
  EXPECT_EQ(newest[2].command, "at the limit");
  EXPECT_EQ(newest[3].command, "old");
}

TEST_F(ActivityRecord, ListFiltersNewestFirstAtMostFiveHundred) {
  const char* decisions[] = {activity::kAskedRun, activity::kTurnApproved, activity::kDenied};
  for (int i = 0; i < 600; ++i) {
    // Entry i is one minute after entry i - 1, odd ones are remote, and the decision repeats every
    // three. The counts expected below follow from these rules.
    Entry e;
    e.time = formatRFC3339(1772359200 + 60 * i, false);  // 2026-03-01T10:00:00Z onwards
    e.where = i % 2 ? "root@10.0.0.1:22" : "local";
    e.command = "Echo step " + std::to_string(i);
    e.decision = decisions[i % 3];
    activity::append(e);
  }
  auto all = activity::list({});
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().command, "Echo step 599");
  // 600 entries less the limit of 500 leaves out the oldest hundred, 0 to 99.
  EXPECT_EQ(all.back().command, "Echo step 100");

  struct Case {
    const char* name;
    Filter filter;
    std::vector<std::string> want;  // the first ones, newest first
    size_t count;
  };
  const int64_t t0 = 1772359200;
  // "step 59" matches 59 and 590 to 599, so 11. "All together" needs i even and divisible by 3, at
  // most 20 and with a text starting at 1: of 0, 6, 12 and 18 that leaves 12 and 18. The time
  // range finds entries 10 to 12, which lie beyond the newest 500, so the limit must count matches
  // and not lines read.
  const Case cases[] = {
      {"text, any case", {"ECHO STEP 59"}, {"Echo step 599", "Echo step 598", "Echo step 597"}, 11},
      {"where", {"", "root@10.0.0.1:22"}, {"Echo step 599", "Echo step 597"}, 300},
      {"decision", {"", "", activity::kDenied}, {"Echo step 599", "Echo step 596"}, 200},
      {"time range, both ends inclusive", {"", "", "", t0 + 60 * 10, t0 + 60 * 12}, {"Echo step 12", "Echo step 11", "Echo step 10"}, 3},
      {"from only", {"", "", "", t0 + 60 * 598}, {"Echo step 599", "Echo step 598"}, 2},
      {"all together", {"step 1", "local", activity::kAskedRun, t0, t0 + 60 * 20}, {"Echo step 18", "Echo step 12"}, 2},
      {"nothing matches", {"no such command"}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = activity::list(c.filter);
    EXPECT_EQ(got.size(), c.count);
    for (size_t i = 0; i < c.want.size() && i < got.size(); ++i) EXPECT_EQ(got[i].command, c.want[i]);
  }

  // Offsets count: the same instant written in two zones.
  EXPECT_EQ(activity::parseTime("2026-03-01T14:03:07+01:00"), activity::parseTime("2026-03-01T13:03:07Z"));
  // The fraction is dropped. 13:03:07 at half an hour behind UTC is 13:33:07Z, hence the 1800
  // seconds added to 13:03:07Z.
  EXPECT_EQ(activity::parseTime("2026-03-01T13:03:07.25-00:30"), std::optional<int64_t>(1772370187 + 1800));
  for (const char* bad : {"", "yesterday", "2026-03-01 13:03:07Z", "2026-03-01T13:03:07", "2026-03-01T13:03:07+1"})
    EXPECT_FALSE(activity::parseTime(bad)) << bad;
}

TEST_F(ActivityRecord, ExportCopiesToDownloadsOrHomeAndShowsIt) {
  // Stands in for the desktop's opener and notes the arguments it was called with. It comes first
  // on PATH, and with no session bus address the request to show a copy ends up here.
  home.write("bin/xdg-open", "#!/bin/sh\necho \"$@\" >> \"$HOME/opened\"\n", 0755);
  testing::ScopedEnv path("PATH", home.home() + "/bin:" + getenv("PATH"));
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  Activity service;

  auto none = service.Export();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "there is nothing to export yet: no command has been recorded");

  { activity::Recorder r("local", "echo hello", ""); }
  auto first = service.Export();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(dirName(*first), home.home());  // no Downloads folder
  // The two fallbacks differ, so two failed reads can't pass as equal files.
  EXPECT_EQ(readFile(*first).valueOr(""), readFile(activity::path()).valueOr("-"));
  struct stat st{};
  ASSERT_EQ(stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(mkdirAll(home.home() + "/Downloads", 0755).ok());
  auto second = service.Export(), third = service.Export();
  ASSERT_TRUE(second.ok() && third.ok());
  EXPECT_EQ(dirName(*second), home.home() + "/Downloads");
  // The two exports run back to back, so a name made from the time alone could be the same for
  // both.
  EXPECT_NE(*second, *third) << "a second export in the same second replaced the first";
  EXPECT_TRUE(startsWith(baseName(*second), "korvane-activity-") && endsWith(*second, ".jsonl")) << *second;
  // Each copy is shown selected in the file manager (here: its folder). The
  // openers run on their own, so they may finish in any order.
  EXPECT_TRUE(testing::eventually([&] { return fileLines(home.home() + "/opened").size() >= 3; }));
  // A multiset, because the two copies in Downloads open the same folder; a set would hide a
  // missing call.
  std::multiset<std::string> opened;
  for (const auto& line : fileLines(home.home() + "/opened")) opened.insert(line);
  EXPECT_EQ(opened, (std::multiset<std::string>{home.home(), home.home() + "/Downloads", home.home() + "/Downloads"}));
}

// The shell's path: every way a command can go, with its decision and outcome;
// in the window the entries are the direct engine's and each raises an event.
TEST_F(ActivityRecord, ShellCommandsRecordTheirDecisionAndOutcome) {
  if (lookPath("bwrap").empty()) GTEST_SKIP() << "bubblewrap is not installed (run scripts/setup)";
  activity::setWindowProcess(true);
  // Answers by words in the command. "not now, please" is none of the choices offered, and the
  // table expects it to be recorded as denied.
  AskWindow window([](const Question& q) -> std::optional<std::string> {
    if (q.command.find("deny me") != std::string::npos) return "Deny";
    if (q.command.find("talk back") != std::string::npos) return "not now, please";
    if (q.command.find("all of them") != std::string::npos) return "Run everything this turn";
    return "Run";
  });
  ASSERT_TRUE(secrets::set("HELD", "held-value").ok());
  struct Case {
    std::string command;
    std::string decision;
    json exit;
    int64_t outputBytes;
  };
  // The order matters: "Run everything this turn" is answered second to last, so the last command
  // runs without a question as "turn approved". An exit of "" marks commands that didn't run,
  // among them the approved one whose placeholder names no held secret. Output counts stdout and
  // stderr with newlines, before scrubbing: held-value is 10 bytes, while $SECRET_HELD would be
  // 12.
  const Case cases[] = {
      {"sudo ls", activity::kRefusedSudo, "", 0},
      {"echo one", activity::kAskedRun, 0, 4},
      {"echo deny me", activity::kDenied, "", 0},
      {"echo talk back", activity::kDenied, "", 0},
      {"echo fail >&2; exit 3", activity::kAskedRun, 3, 5},
      {"echo $SECRET_NOT_HELD", activity::kAskedRun, "", 0},
      {"echo all of them", activity::kAskedRunAll, 0, 12},
      {"printf %s \"$SECRET_HELD\"", activity::kTurnApproved, 0, 10},
  };
  // The index in the table becomes the run id, which ties each entry to its case when they are
  // compared below.
  for (const auto& c : cases) (void)shell::ShellAccess(c.command, "run-" + std::to_string(&c - cases));
  auto got = activity::list({});
  ASSERT_EQ(got.size(), std::size(cases));
  std::reverse(got.begin(), got.end());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].command);
    EXPECT_EQ(got[i].command, cases[i].command);
    EXPECT_EQ(got[i].where, "local");
    EXPECT_EQ(got[i].decision, cases[i].decision);
    EXPECT_EQ(got[i].exit, cases[i].exit);
    EXPECT_EQ(got[i].outputBytes, cases[i].outputBytes);
    EXPECT_EQ(got[i].runId, "run-" + std::to_string(i));
    EXPECT_EQ(got[i].engine, "openrouter");
    EXPECT_TRUE(activity::parseTime(got[i].time)) << got[i].time;
  }
  std::vector<std::string> events;
  for (const auto& e : window.events())
    if (e.name == "activity:appended") events.push_back(e.args[0]["command"].get<std::string>());
  // One event per command, refused and denied ones included. Counted here, before the commands
  // below add more.
  EXPECT_EQ(events.size(), std::size(cases));

  // A cancelled command; then one with nobody to ask.
  std::thread t([] { (void)shell::ShellAccess("sleep 30", "run-cancel"); });
  // Gives the sleep time to start, so the cancel meets a running command. The bound of 300 ms on
  // the recorded time leaves slack for a slow start.
  std::this_thread::sleep_for(500ms);
  cancelRun("run-cancel");
  t.join();
  Entry cancelled = activity::list({}, 1).at(0);
  EXPECT_EQ(cancelled.exit, "cancelled");
  EXPECT_GE(cancelled.ms, 300);
  // Ends the approval given for the whole turn above. With it still in force "echo nobody" would
  // run without asking and never notice that there is no window.
  startTurn();
  ask::setEmit(nullptr);
  (void)shell::ShellAccess("echo nobody", "run-alone");
  EXPECT_EQ(activity::list({}, 1).at(0).decision, activity::kNoWindow);
}

// Writing the record never fails a command; the failure goes to the error log.
TEST_F(ActivityRecord, AWriteFailureNeverFailsTheCommand) {
  if (lookPath("bwrap").empty()) GTEST_SKIP() << "bubblewrap is not installed (run scripts/setup)";
  // Nothing answers questions in this test, so the command has to be approved beforehand.
  approveAll(true);
  ASSERT_TRUE(mkdirAll(activity::path(), 0700).ok());  // a folder where the file belongs
  auto r = shell::ShellAccess("echo still runs", "");
  ASSERT_TRUE(r.ok()) << r.status.error().text();
  EXPECT_EQ(r.value, "still runs\n");
  std::string log = readFile(errlog::path()).valueOr("");
  EXPECT_NE(log.find("[activity] a command could not be added to the activity record: open "), std::string::npos)
      << log;
  EXPECT_EQ(log.find("still runs"), std::string::npos) << "the command itself has no place in the error log";
}

// Tool servers started as a harness starts them: the real `korvane mcp`, the
// window's ask channel in this process, secrets in a real keyring.
class ToolServerActivity : public testing::KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    // A skip in the base SetUp() returns only from that function, so it has to be checked before
    // going on.
    if (IsSkipped()) return;
    if (lookPath("bwrap").empty()) GTEST_SKIP() << "bubblewrap is not installed (run scripts/setup)";
  }
  // What a tool server is started with: the test keyring, plus the nonce and engine name that it
  // must copy into runId and engine of its entries.
  std::vector<std::string> env(const std::string& nonce, const std::string& engine, bool approved) {
    std::vector<std::string> e = keyring().envOverlay();
    e.insert(e.end(), {"SHELL=", "KORVANE_RUN_NONCE=" + nonce, "KORVANE_ENGINE=" + engine,
                       std::string("KORVANE_APPROVED=") + (approved ? "1" : "")});
    return e;
  }
  TempHome home;
};

TEST_F(ToolServerActivity, ApprovedDeniedFailingAndSecretCommands) {
  const std::string value = "tok-3f9a7c21-e5d0";
  AskWindow window([](const Question& q) -> std::optional<std::string> {
    return q.command.find("rm -rf") != std::string::npos ? "Deny" : "Run";
  });
  const std::string approvedRun(32, 'a'), askedRun(32, 'b');
  {
    McpChild server(env(approvedRun, "claude-code", true), false);
    auto r = server.call("shellAccess", {{"script", "echo approved"}});
    EXPECT_FALSE(r.second) << r.first;
  }
  {
    std::vector<std::string> e = env(askedRun, "opencode", false);
    // This server isn't approved beforehand, so it needs the window's channel to ask. The first
    // one did without.
    for (const auto& kv : window.childEnv()) e.push_back(kv);
    McpChild server(e, false);
    auto denied = server.call("shellAccess", {{"script", "rm -rf ~/work"}});
    // The second half of the result is true when the tool reports an error; a denial and a
    // non-zero exit both do.
    EXPECT_TRUE(denied.second) << denied.first;
    auto failing = server.call("shellAccess", {{"script", "ls /no/such/folder"}});
    EXPECT_TRUE(failing.second) << failing.first;
    // Stored while the server is already running, so the server can't rely on secrets read at its
    // start.
    ASSERT_TRUE(secrets::set("API_TOKEN", value).ok());
    // The agent wrote the value itself, beside its placeholder.
    auto secret = server.call(
        "shellAccess", {{"script", "test \"$SECRET_API_TOKEN\" = '" + value + "' && echo \"$SECRET_API_TOKEN\""}});
    EXPECT_FALSE(secret.second) << secret.first;
    // The comparison in the script succeeded, so the command ran with the real value, and only the
    // returned text and the record carry the placeholder.
    EXPECT_EQ(secret.first, "$SECRET_API_TOKEN\n");
  }
  // Read after both servers are gone. The file is in order of writing, so it lines up with the
  // table without reversing.
  auto got = fileLines(activity::path());
  ASSERT_EQ(got.size(), 4u) << readFile(activity::path()).valueOr("");
  struct Want {
    std::string command, decision;
    json exit;
    std::string runId, engine;
  };
  const Want want[] = {
      {"echo approved", activity::kTurnApproved, 0, approvedRun, "claude-code"},
      {"rm -rf ~/work", activity::kDenied, "", askedRun, "opencode"},
      {"ls /no/such/folder", activity::kAskedRun, 2, askedRun, "opencode"},
      {"test \"$SECRET_API_TOKEN\" = '$SECRET_API_TOKEN' && echo \"$SECRET_API_TOKEN\"", activity::kAskedRun, 0,
       askedRun, "opencode"},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].command);
    Entry e = parsed(got[i]);
    EXPECT_EQ(e.command, want[i].command);
    EXPECT_EQ(e.where, "local");
    EXPECT_EQ(e.decision, want[i].decision);
    EXPECT_EQ(e.exit, want[i].exit);
    EXPECT_EQ(e.runId, want[i].runId);
    EXPECT_EQ(e.engine, want[i].engine);
  }
  std::string file = readFile(activity::path()).valueOr("");
  EXPECT_EQ(file.find(value), std::string::npos);
  EXPECT_EQ(file.find(base64Encode(value)), std::string::npos);
}

// Ten tool servers append at once while the record crosses its rotation size:
// every entry arrives whole, once, and no generation replaces another.
TEST_F(ToolServerActivity, TenServersAppendAtOnceAcrossRotation) {
  std::string filler, one = encode(Entry{"2026-03-01T09:00:00Z", "local", "filler"}) + "\n";
  size_t fillers = 0;
  // Stops a little over 20000 bytes below the rotation size. Entries here exceed 2000 bytes, so
  // about ten of them cross it, early in the run while all servers are writing. The 1000 entries
  // come to a few megabytes, too little for a second rotation, so two generations hold everything.
  for (; filler.size() + one.size() < static_cast<size_t>(activity::kRotateAbove) - 20000; ++fillers) filler += one;
  home.write(".config/Korvane/activity.jsonl", filler);

  const std::string pad(2000, '.');
  std::vector<std::thread> threads;
  for (int s = 0; s < 10; ++s)
    threads.emplace_back([&, s] {
      // Refused at once, so the servers spend their time appending.
      McpChild server(env(std::string(32, static_cast<char>('0' + s)), "claude-code", true), false);
      for (int i = 0; i < 100; ++i)
        (void)server.call("shellAccess",
                          {{"script", "sudo true # server " + std::to_string(s) + " entry " + std::to_string(i) + pad}});
    });
  // The servers live inside the threads, so after the joins nothing is appending any more.
  for (auto& t : threads) t.join();

  ASSERT_TRUE(pathExists(activity::path() + ".1")) << "the test meant to cross the rotation size";
  std::set<std::string> seen;
  size_t old = 0;
  for (const std::string& file : {activity::path() + ".1", activity::path()})
    for (const auto& l : fileLines(file)) {
      Entry e = parsed(l);
      if (e.command == "filler") {
        // Fillers are counted too: a lost or overwritten older generation would show as a number
        // below fillers.
        ++old;
        continue;
      }
      EXPECT_EQ(e.decision, activity::kRefusedSudo);
      EXPECT_TRUE(endsWith(e.command, pad)) << l.substr(0, 200);
      // The server and entry numbers make each command unique without its padding, so a failed
      // insert means an entry was written twice.
      EXPECT_TRUE(seen.insert(e.command.substr(0, e.command.size() - pad.size())).second) << "twice: " << e.command;
    }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(old, fillers);
}

// SSH: where is the session id; the outcome is the remote status, a time-out
// or a cancel; a session that does not exist records nothing.
TEST(SshActivity, RemoteCommandsRecordSessionAndOutcome) {
  std::string why;
  auto srv = testing::SshServer::start(false, &why);
  if (!srv) GTEST_SKIP() << "no test sshd: " << why;
  TempHome home;
  testing::MemoryKeychain keys;
  srv->installClient(home);
  // Replaces the questions, so the commands that run are recorded as "turn approved". The sudo
  // command is refused all the same.
  approveAll(true);
  SSH ssh;
  auto id = ssh.Connect("127.0.0.1", srv->port(), testing::SshServer::kUser, "");
  ASSERT_TRUE(id.ok()) << id.error().text();

  (void)ssh.RunRemote(*id, "echo hi; exit 3", "r1");
  (void)ssh.RunRemote(*id, "sudo id", "r2");
  (void)ssh.RunRemote("nobody@10.9.9.9:22", "echo lost", "r3");
  // Makes the time-out quick to reach. The recorded text still says 120s, as the table below
  // expects.
  ssh.setCommandLimitForTesting(300ms);
  (void)ssh.RunRemote(*id, "sleep 20", "r4");
  // Back to a long limit, so that the next command ends by the cancel and not by the time-out.
  ssh.setCommandLimitForTesting(120s);
  auto pending = std::async(std::launch::async, [&] { return ssh.RunRemote(*id, "sleep 21", "r5"); });
  // Repeats the cancel every 100 ms, up to 50 times, because one sent before the run has begun
  // might find nothing to stop. The loop ends as soon as the command has returned.
  for (int i = 0; i < 50 && pending.wait_for(100ms) != std::future_status::ready; ++i) cancelRun("r5");
  (void)pending.get();

  auto got = activity::list({});
  // Five commands were sent, but the one for the unknown session leaves no entry.
  ASSERT_EQ(got.size(), 4u);
  std::reverse(got.begin(), got.end());
  struct Want {
    std::string command, decision;
    json exit;
    int64_t outputBytes;
  };
  const Want want[] = {
      {"echo hi; exit 3", activity::kTurnApproved, 3, 3},
      {"sudo id", activity::kRefusedSudo, "", 0},
      {"sleep 20", activity::kTurnApproved, "timed out after 120s", 0},
      {"sleep 21", activity::kTurnApproved, "cancelled", 0},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].command);
    EXPECT_EQ(got[i].where, *id);
    EXPECT_EQ(got[i].command, want[i].command);
    EXPECT_EQ(got[i].decision, want[i].decision);
    EXPECT_EQ(got[i].exit, want[i].exit);
    EXPECT_EQ(got[i].outputBytes, want[i].outputBytes);
  }
  // Index 2 is the command stopped by the 300 ms limit; the bound is set slightly lower to allow
  // for timing.
  EXPECT_GE(got[2].ms, 250);
  // A plain TEST has no TearDown() of the fixture above, so the approval is taken back here.
  approveAll(false);
}

}  // namespace
}  // namespace korvane
