/*
 * Checks how one harness turn is built and run, first by comparing argument lists directly, then
 * by running shell scripts placed under the harnesses' program names. The scripts save what they
 * received below $STANDIN_OUT, and the tests read those files once runHarness has returned,
 * because the run deletes its own temporary folders on the way out. Relayed lines are collected by
 * an AskWindow and told apart by run id. The working folder, environment, approval and run secrets
 * are shared by the whole process, so a value left behind by one test can change the outcome of
 * the next.
 */
#include "harness/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "harness/config.h"
#include "harness/harness_service.h"
#include "harness/prompt.h"
#include "mcp/catalogue.h"
#include "store/settings.h"
#include "support/ask_window.h"
#include "support/memory_keychain.h"
#include "support/stand_ins.h"
#include "support/test_env.h"
#include "tools/approval.h"
#include "tools/events.h"
#include "tools/runs.h"
#include "tools/secrets.h"
#include "tools/tool_service.h"

namespace korvane::harness {
namespace {

using korvane::testing::AskWindow;

TEST(HarnessArgs, ThreeCommandLines) {
  // allowedTools() draws on the tool catalogue, so the manifest has to be loaded before T is
  // computed; the builders under test call the same function later and must see the same list.
  mcp::loadEmbeddedManifest();
  // Taken from the same functions the builders use, so these cases pin where the texts stand on
  // the command line, not their wording.
  const std::string P = systemPrompt(), T = allowedTools();
  const std::vector<std::string> claudeBase = {"-p", "fix it", "--output-format", "stream-json", "--verbose",
                                               "--include-partial-messages", "--append-system-prompt", P,
                                               "--allowedTools", T, "--disallowedTools",
                                               "Bash,Edit,Write,NotebookEdit"};
  // Both vectors come in by value, so claudeBase stays as it is and can serve as the start of
  // every claude expectation.
  auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The fields of in are prompt, model, resumeId, mcpConfig and workspace, in that order. One
  // input goes through all three builders; each ignores what it has no option for, so the
  // workspace shows up only in the cursor list and mcpConfig only in the claude one.
  struct Case {
    TurnArgs in;
    std::vector<std::string> claude, cursor, opencode;
  } cases[] = {
      {{"fix it", "", "", "", "/tmp/ws"},
       claudeBase,
       {"-p", withSystemPrompt("fix it"), "--output-format", "stream-json", "--stream-partial-output", "--workspace",
        "/tmp/ws", "--trust", "--force", "--approve-mcps"},
       {"run", "--format", "json", "--auto", "--", withSystemPrompt("fix it")}},
      {{"fix it", "sonnet", "", "{\"mcpServers\":{}}", "/tmp/ws"},
       plus(claudeBase, {"--mcp-config", "{\"mcpServers\":{}}", "--model", "sonnet"}),
       {"-p", withSystemPrompt("fix it"), "--output-format", "stream-json", "--stream-partial-output", "--workspace",
        "/tmp/ws", "--trust", "--force", "--approve-mcps", "--model", "sonnet"},
       {"run", "--format", "json", "--auto", "--model", "sonnet", "--", withSystemPrompt("fix it")}},
      // Resuming: the system prompt is already in the harness's session, except
      // for claude, which takes it as an option every time.
      {{"fix it", "", "sess-1", "", "/tmp/ws"},
       plus(claudeBase, {"--resume", "sess-1"}),
       {"-p", "fix it", "--output-format", "stream-json", "--stream-partial-output", "--workspace", "/tmp/ws",
        "--trust", "--force", "--approve-mcps", "--resume", "sess-1"},
       {"run", "--format", "json", "--auto", "--session", "sess-1", "--", "fix it"}},
      {{"fix it", "opus", "sess-1", "{}", "/tmp/ws"},
       plus(claudeBase, {"--mcp-config", "{}", "--model", "opus", "--resume", "sess-1"}),
       {"-p", "fix it", "--output-format", "stream-json", "--stream-partial-output", "--workspace", "/tmp/ws",
        "--trust", "--force", "--approve-mcps", "--model", "opus", "--resume", "sess-1"},
       {"run", "--format", "json", "--auto", "--model", "opus", "--session", "sess-1", "--", "fix it"}},
      // A prompt that looks like an option can only be the prompt: after "--", last.
      {{"--dangerously-skip-permissions", "", "s", "", "/w"},
       [&] {
         // claudeBase carries "fix it" at index 1, where an ordinary prompt goes. A prompt with a
         // leading dash leaves that place and ends the list, so the expectation appends "--" and
         // the prompt, then erases index 1: "-p", "fix it", "--output-format" becomes "-p",
         // "--output-format".
         auto a = plus(claudeBase, {"--resume", "s", "--", "--dangerously-skip-permissions"});
         a.erase(a.begin() + 1);
         return a;
       }(),
       {"-p", "--output-format", "stream-json", "--stream-partial-output", "--workspace", "/w", "--trust",
        "--force", "--approve-mcps", "--resume", "s", "--", "--dangerously-skip-permissions"},
       {"run", "--format", "json", "--auto", "--session", "s", "--", "--dangerously-skip-permissions"}},
      {{"-h", "m", "", "", "/w"},
       [&] {
         // The same "-h" takes two routes here. claude gets it bare, so it moves behind "--".
         // cursor-agent starts a new session, so the prompt is wrapped first; the wrapped text
         // begins with the introduction and not with a dash, and it keeps its place at index 1.
         auto a = plus(claudeBase, {"--model", "m", "--", "-h"});
         a.erase(a.begin() + 1);
         return a;
       }(),
       {"-p", withSystemPrompt("-h"), "--output-format", "stream-json", "--stream-partial-output", "--workspace",
        "/w", "--trust", "--force", "--approve-mcps", "--model", "m"},
       {"run", "--format", "json", "--auto", "--model", "m", "--", withSystemPrompt("-h")}},
  };
  // A failing case is labelled model/resumeId, for example "sonnet/" for the second one.
  for (const auto& c : cases) {
    EXPECT_EQ(claudeArgs(c.in), c.claude) << c.in.model << "/" << c.in.resumeId;
    EXPECT_EQ(cursorArgs(c.in), c.cursor) << c.in.model << "/" << c.in.resumeId;
    EXPECT_EQ(opencodeArgs(c.in), c.opencode) << c.in.model << "/" << c.in.resumeId;
  }
  // Fixes the order inside a wrapped prompt: the introduction comes first and the user's text
  // last, set off by a "---" line.
  EXPECT_TRUE(startsWith(withSystemPrompt("x"), std::string(kIntroduction)));
  EXPECT_TRUE(endsWith(withSystemPrompt("x"), "\n\n---\n\nx"));
}

// Runs with stand-in programs under the harnesses' names; each records what
// it was given below $STANDIN_OUT/<its name>.
class HarnessRun : public ::testing::Test {
 protected:
  // Runs before every test. The starting folder has to be read before chdir, and both folders must
  // exist before anything enters or writes to them. A failed ASSERT here skips the test body, but
  // TearDown still runs.
  void SetUp() override {
    mcp::loadEmbeddedManifest();
    cwd_ = currentDir().value();
    work_ = home.path() + "/work";
    out_ = home.path() + "/out";
    ASSERT_TRUE(mkdirAll(work_, 0755).ok());
    ASSERT_TRUE(mkdirAll(out_, 0755).ok());
    ASSERT_EQ(chdir(work_.c_str()), 0);
    setenv("STANDIN_OUT", out_.c_str(), 1);
    // The run's temporary folders are created below TMPDIR. Pointing it at the test home lets the
    // tests check their exact prefix and that they are gone afterwards.
    setenv("TMPDIR", (home.path()).c_str(), 1);
    resetApprovalFromEnvironment();
    (void)startTurn();  // no pre-approval left from another test
  }
  // The process leaves work_ before the fixture's members are destroyed, so it does not stay in a
  // folder that belongs to the temporary home.
  void TearDown() override {
    (void)!chdir(cwd_.c_str());
    unsetenv("STANDIN_OUT");
    unsetenv("TMPDIR");
  }

  // A stand-in that records its arguments, environment, folder and (for
  // cursor-agent) its workspace, then prints body's output.
  void recorder(const std::string& name, const std::string& body = "echo '{\"type\":\"done\"}'\n") {
    // Arguments and environment are written NUL-separated because the system prompt contains
    // newlines, which would break a line-based record. The loop remembers the previous argument,
    // so the value after --workspace or --mcp-config can be copied while it still exists;
    // runHarness removes the originals when the program ends. body comes last, so all records are
    // complete before its first output.
    bin.put(name,
            "out=\"$STANDIN_OUT/" + name + "\"; mkdir -p \"$out\"\n"
            "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out/args\"\n"
            "env -0 > \"$out/env\"\npwd > \"$out/cwd\"\n"
            "prev=; for a in \"$@\"; do\n"
            "  [ \"$prev\" = --workspace ] && cp -a \"$a\" \"$out/workspace\"\n"
            "  [ \"$prev\" = --mcp-config ] && cp \"$a\" \"$out/mcp-config\"\n"
            "  prev=$a\ndone\n" +
                body);
  }
  std::vector<std::string> recordedArgs(const std::string& name) {
    auto parts = split(readFile(out_ + "/" + name + "/args").valueOr(""), '\0');
    // Every argument is followed by a NUL, so splitting leaves one empty piece at the end:
    // "run\0--format\0" gives "run", "--format", "". Dropping just that one keeps a genuine empty
    // last argument.
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
  }
  std::map<std::string, std::string> recordedEnv(const std::string& name) {
    std::map<std::string, std::string> env;
    for (const auto& kv : split(readFile(out_ + "/" + name + "/env").valueOr(""), '\0')) {
      // Cuts at the first "=", so a value with further ones stays whole: "A=b=c" gives A and
      // "b=c". The empty piece after the final NUL has no "=" and is skipped.
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return env;
  }
  static RunEnv runVars(const std::map<std::string, std::string>& env) {
    // A variable the program did not receive is left out instead of being stored as empty, so the
    // size of the result tells how many arrived. The tests also feed this map to claudeMCPConfig
    // and opencodeConfig to rebuild the configuration the run should have written.
    RunEnv out;
    for (const char* k : {"KORVANE_RUN_NONCE", "KORVANE_ASK_ADDR", "KORVANE_ASK_TOKEN", "KORVANE_APPROVED"})
      if (auto it = env.find(k); it != env.end()) out[k] = it->second;
    return out;
  }
  std::string writeFile(const std::string& name, const std::string& bytes) {
    std::string p = home.path() + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned. Binary mode keeps "\r" and "\n" as given.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Returns the lines relayed for one run, in the order the window holds them. Each event must
  // carry exactly one argument, the line itself.
  static std::vector<std::string> lines(AskWindow& w, const std::string& runId) {
    std::vector<std::string> out;
    for (const auto& e : w.events())
      if (e.name == "harness:" + runId) {
        EXPECT_EQ(e.args.size(), 1u);
        out.push_back(e.args[0].get<std::string>());
      }
    return out;
  }

  // home must stay declared above bin: members are initialised in declaration order, and bin's
  // folder is derived from home.path().
  korvane::testing::TempHome home;
  korvane::testing::MemoryKeychain keys;
  korvane::testing::StandIns bin{home.path() + "/bin"};
  std::string cwd_, work_, out_;
};

// Goes through the three harnesses in one process, so that settings, a leftover environment and an
// approval from one run get the chance to leak into the next.
TEST_F(HarnessRun, EnvironmentModelAndConfigurationReachTheProgram) {
  AskWindow window;
  Config cfg;
  // cursor has no entry and opencode has an empty one. modelFor returns "" for both, and the
  // builders then leave out --model.
  cfg.agentModels = std::map<std::string, std::string>{{"claude-code", "claude-opus-4-1"}, {"opencode", ""}};
  ASSERT_TRUE(Settings().Set(cfg).ok());
  for (auto name : {"claude", "cursor-agent", "opencode"}) recorder(name);
  // Left over in our own environment from elsewhere: never this run's values.
  setenv("KORVANE_RUN_NONCE", "stale", 1);
  setenv("KORVANE_APPROVED", "1", 1);

  auto r = runHarness("claude-code", "list my servers", "", "run-claude");
  ASSERT_TRUE(r.ok()) << r.status.error().text();
  EXPECT_EQ(r.value, "{\"type\":\"done\"}");
  auto env = recordedEnv("claude");
  RunEnv vars = runVars(env);
  // Three means nonce, ask address and ask token. A fourth would be the KORVANE_APPROVED=1 set
  // above, which runHarness must strip because no approval was given for this turn.
  ASSERT_EQ(vars.size(), 3u) << claudeMCPConfig(vars);
  EXPECT_EQ(vars["KORVANE_RUN_NONCE"].size(), 32u);
  EXPECT_EQ(vars["KORVANE_RUN_NONCE"].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(vars["KORVANE_ASK_ADDR"], ask::address());
  EXPECT_EQ(vars["KORVANE_ASK_TOKEN"], ask::token());
  EXPECT_EQ(env.count("OPENCODE_CONFIG_CONTENT"), 0u);
  EXPECT_EQ(trim(readFile(out_ + "/claude/cwd").valueOr("")), work_);
  EXPECT_EQ(env["PWD"], work_) << "a stale $PWD sends programs that trust it to the wrong folder";
  auto args = recordedArgs("claude");
  auto cfgArg = std::find(args.begin(), args.end(), "--mcp-config");
  ASSERT_NE(cfgArg, args.end());
  // The folder is created during the run, so its path can be learnt only from the recorded
  // arguments. It is used below to rebuild the expected command line.
  const std::string cfgPath = *(cfgArg + 1);
  EXPECT_TRUE(startsWith(cfgPath, home.path() + "/korvane-claude-")) << cfgPath;
  EXPECT_TRUE(endsWith(cfgPath, "/mcp.json")) << cfgPath;
  EXPECT_FALSE(pathExists(dirName(cfgPath))) << "configuration left behind";
  // Compared through the copy the script made, as the original was deleted with its folder.
  EXPECT_EQ(readFile(out_ + "/claude/mcp-config").valueOr(""), claudeMCPConfig(vars));
  TurnArgs want{"list my servers", "claude-opus-4-1", "", cfgPath, ""};
  EXPECT_EQ(args, claudeArgs(want));
  // Command lines are public on this machine: the ask token must not be on one.
  for (const auto& a : args) EXPECT_EQ(a.find(ask::token()), std::string::npos) << a;

  // opencode: an empty model is no model; the configuration travels in the environment.
  auto o = runHarness("opencode", "and now?", "ses_9", "run-oc");
  ASSERT_TRUE(o.ok()) << o.status.error().text();
  env = recordedEnv("opencode");
  vars = runVars(env);
  // A resumed session gets the bare prompt, without the introduction and policy in front.
  EXPECT_EQ(recordedArgs("opencode"), (std::vector<std::string>{"run", "--format", "json", "--auto", "--session",
                                                                "ses_9", "--", "and now?"}));
  EXPECT_EQ(env["OPENCODE_CONFIG_CONTENT"], opencodeConfig(vars));
  for (const auto& a : recordedArgs("opencode")) EXPECT_EQ(a.find(ask::token()), std::string::npos) << a;
  EXPECT_NE(vars["KORVANE_RUN_NONCE"], "stale");

  // "Go ahead" approves the next run only; cursor-agent gets its workspace.
  approveNextTurn();
  auto c = runHarness("cursor", "deploy", "", "run-cursor");
  ASSERT_TRUE(c.ok()) << c.status.error().text();
  env = recordedEnv("cursor-agent");
  vars = runVars(env);
  EXPECT_EQ(vars["KORVANE_APPROVED"], "1");
  args = recordedArgs("cursor-agent");
  ASSERT_GE(args.size(), 7u);
  EXPECT_EQ(args[1], withSystemPrompt("deploy"));
  // Index 6 follows from the order in cursorArgs: -p, prompt, --output-format, stream-json,
  // --stream-partial-output, --workspace, and then the folder.
  std::string ws = args[6];
  EXPECT_TRUE(startsWith(ws, home.path() + "/korvane-cursor-")) << ws;
  EXPECT_FALSE(pathExists(ws)) << "workspace left behind";
  EXPECT_EQ(readFile(out_ + "/cursor-agent/workspace/.cursor/mcp.json").valueOr(""), claudeMCPConfig(vars));
  EXPECT_EQ(readFile(out_ + "/cursor-agent/workspace/.cursor/cli.json").valueOr(""), kCursorCLIConfig);
  for (const auto& a : args) EXPECT_EQ(a.find(ask::token()), std::string::npos) << a;

  ASSERT_TRUE(runHarness("claude-code", "again", "", "run-2").ok());
  // The cursor run used up the approval, and the "1" still set in this process must not stand in
  // for it.
  EXPECT_EQ(runVars(recordedEnv("claude")).count("KORVANE_APPROVED"), 0u);

  // Unreadable settings: the run goes on with the harness's own default model.
  ASSERT_TRUE(mkdirAll(home.dataDir(), 0700).ok());
  // Replaces the settings saved at the top of the test. modelFor treats a failed read like a
  // missing entry, so claude-opus-4-1 no longer reaches the command line.
  writeFile("home/.config/Korvane/config.json", "{not json");
  ASSERT_TRUE(runHarness("claude-code", "again", "", "run-3").ok());
  args = recordedArgs("claude");
  EXPECT_EQ(std::find(args.begin(), args.end(), "--model"), args.end());
  // These are variables of the test process itself, and TearDown does not remove them.
  unsetenv("KORVANE_RUN_NONCE");
  unsetenv("KORVANE_APPROVED");
}

TEST_F(HarnessRun, AskListenerDownLeavesOutTheAskVariables) {
  // The listener's address is process-wide. Without this check, a listener started elsewhere in
  // the process would add the address and token and break the count of one below.
  if (!ask::address().empty()) GTEST_SKIP() << "this process already runs an ask listener";
  recorder("claude");
  ASSERT_TRUE(runHarness("claude-code", "hi", "", "r").ok());
  auto vars = runVars(recordedEnv("claude"));
  EXPECT_EQ(vars.size(), 1u) << claudeMCPConfig(vars);
  EXPECT_EQ(vars.count("KORVANE_RUN_NONCE"), 1u);
  // The tool server's env block must mirror what the program got: the nonce and nothing else, with
  // no empty entries for the ask variables.
  auto cfg = json::parse(readFile(out_ + "/claude/mcp-config").valueOr("{}"));
  EXPECT_EQ(cfg["mcpServers"]["korvane"]["env"], json({{"KORVANE_RUN_NONCE", vars["KORVANE_RUN_NONCE"]}}));
}

// Just one "\r" is removed from the end of a line, so "x\r\r\n" arrives as "x\r". Lines holding
// nothing but whitespace are dropped, other whitespace is kept, and a last line without a newline
// still counts. With no lines relayed, the result is "" and the run is still a success.
TEST_F(HarnessRun, LinesBecomeEventsAsWritten) {
  struct Case {
    std::string output;
    std::vector<std::string> events;
    std::string result;
  } cases[] = {
      {"a\n\n   \nb\r\n", {"a", "b"}, "b"},
      {"x\r\r\n \t \n{\"k\":\"v\"}\n  indented  \nno newline at the end", {"x\r", "{\"k\":\"v\"}", "  indented  ",
       "no newline at the end"}, "no newline at the end"},
      {"\n\r\n \n", {}, ""},
      {"", {}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    AskWindow window;
    // Printing a prepared file with cat keeps the shell from interpreting the bytes under test.
    std::string file = writeFile("output" + std::to_string(n), c.output);
    bin.put("claude", "cat '" + file + "'\n");
    std::string id = "run-" + std::to_string(n++);
    auto r = Harness().Run("claude-code", "hi", "", id);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(lines(window, id), c.events) << c.output;
  }

  // No window to send to: the lines are read and dropped, the result stands.
  tools::setEventSink(nullptr);
  // runHarness stores each line before it emits it and ignores the emit status, so the result does
  // not depend on anyone listening.
  bin.put("claude", "printf 'one\\ntwo\\n'\n");
  auto r = Harness().Run("claude-code", "hi", "", "no-window");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "two");
}

TEST_F(HarnessRun, LongestLineIsRelayedAndALongerOneStopsRelayingWithoutBlocking) {
  AskWindow window;
  // After the over-long line the program still writes 4 MiB, far more than a
  // pipe holds: it only finishes if the rest is drained.
  bin.put("claude",
          "head -c 8388607 /dev/zero | tr '\\0' x; echo\n"
          "echo after-longest\n"
          "head -c 8388608 /dev/zero | tr '\\0' y; echo\n"
          "head -c 4194304 /dev/zero | tr '\\0' z; echo\n"
          "echo never-relayed\n"
          "touch \"$STANDIN_OUT/finished\"\n");
  auto r = runHarness("claude-code", "hi", "", "long");
  // The program exits with success here; the error comes from the relay alone. The limit counts
  // the newline: 8388607 bytes plus "\n" is exactly kLineBuffer, 8388608, and passes, while one
  // byte more does not. The result therefore stays at the last line relayed before the long one.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().text(),
            "claude printed a line longer than 8 MiB, so Korvane stopped showing its output there and this answer "
            "may be incomplete; ask the agent to continue with shorter output");
  EXPECT_EQ(r.value, "after-longest");
  auto got = lines(window, "long");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 8388607u);
  EXPECT_EQ(got[0].find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(got[1], "after-longest");
  EXPECT_TRUE(pathExists(out_ + "/finished"));
}

TEST_F(HarnessRun, FailuresAndTheirTexts) {
  AskWindow window;
  struct Case {
    std::string script;
    std::string err;  // "" for success
    std::string result;
  } cases[] = {
      {"echo '  Invalid API key · Please run /login  ' >&2\nexit 1\n", "claude exited: Invalid API key · Please run /login", ""},
      {"echo '{\"type\":\"system\"}'\nexit 3\n", "claude exited: exit status 3", "{\"type\":\"system\"}"},
      {"echo partial\nkill -TERM $$\n", "claude exited: signal: terminated", "partial"},
      {"echo answer\necho 'warning: noisy' >&2\n", "", "answer"},
  };
  // The cases follow the choice made in runHarness: trimmed stderr explains a failure, the exit
  // status steps in when stderr is empty, and stderr is ignored when the program succeeds. The
  // last line printed is returned either way. The secret set before each run shows that the
  // cleanup happens on success and failure alike.
  for (const auto& c : cases) {
    ASSERT_TRUE(secrets::set("DB_URL", "postgres://secret").ok());
    bin.put("claude", c.script);
    auto r = runHarness("claude-code", "hi", "", "fails");
    EXPECT_EQ(r.ok() ? "" : r.status.error().text(), c.err) << c.script;
    EXPECT_EQ(r.value, c.result) << c.script;
    EXPECT_TRUE(secrets::names().empty()) << "run secrets outlived the run: " << c.script;
  }

  // Unknown harness: nothing is registered, started or cleared.
  ASSERT_TRUE(secrets::set("DB_URL", "postgres://secret").ok());
  // Puts a real program called "nope" in place, so using an unknown id as a program name would
  // leave a record behind.
  recorder("nope");
  auto unknown = Harness().Run("nope", "hi", "", "x");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "unknown agent harness: \"nope\"");
  EXPECT_FALSE(pathExists(out_ + "/nope"));
  // An unknown id returns before the cleanup guard exists, so the secret is still there.
  EXPECT_EQ(secrets::names(), std::vector<std::string>{"DB_URL"});

  // Not installed.
  const std::string path = std::getenv("PATH");
  // PATH was copied into a string first, because the pointer from getenv may not survive setenv.
  // It is restored before the checks, so a failed ASSERT cannot leave it changed.
  setenv("PATH", (home.path() + "/empty").c_str(), 1);
  auto missing = Harness().Run("opencode", "hi", "", "x");
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "failed to start `opencode` (is it installed and on PATH?): exec: \"opencode\": executable file not "
            "found in $PATH");
  // DB_URL was still set from the unknown-harness case. This run got past the id check, so its
  // cleanup clears the secret even though no program started.
  EXPECT_TRUE(secrets::names().empty());

  // The Cursor workspace cannot be made: that error, and nothing started.
  ASSERT_TRUE(secrets::set("DB_URL", "postgres://secret").ok());
  recorder("cursor-agent");
  // With no folder to create the workspace in, cursorWorkspace fails and runHarness returns before
  // Process::start. The cleanup guard is already active by then, so the secret goes as well.
  setenv("TMPDIR", (home.path() + "/no-such-folder").c_str(), 1);
  auto noWs = Harness().Run("cursor", "hi", "", "x");
  ASSERT_FALSE(noWs.ok());
  EXPECT_TRUE(startsWith(noWs.error().text(), "mkdtemp ")) << noWs.error().text();
  EXPECT_FALSE(pathExists(out_ + "/cursor-agent"));
  EXPECT_TRUE(secrets::names().empty());
}

// Killed processes take a moment to finish dying; wait a little for that.
bool gone(pid_t pid) {
  // Up to 100 tries 50 ms apart, about five seconds. Signal 0 delivers nothing and only asks
  // whether the process can be signalled.
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0) return true;
    // An orphan whose new parent does not reap it stays as a zombie: dead all the same.
    auto stat = readFile("/proc/" + std::to_string(pid) + "/stat").valueOr("");
    // The command name stands in parentheses and may itself contain spaces or ")", so the search
    // runs from the right. In "123 (sh) Z 1" the state letter is two characters after the last
    // ")". If the file cannot be read, the text is empty and the kill check decides alone.
    auto close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') return true;
    usleep(50000);
  }
  return false;
}

// The script starts a background child and records both process ids before it prints "started".
// That child inherits the output pipes, so one that lived on would also hold them open.
TEST_F(HarnessRun, CancelKillsTheProgramAndItsChildren) {
  for (auto [harness, program] : {std::pair<std::string, std::string>{"claude-code", "claude"}, {"cursor", "cursor-agent"}}) {
    AskWindow window;
    ASSERT_TRUE(secrets::set("DB_URL", "postgres://secret").ok());
    bin.put(program,
            "sleep 300 &\necho $! > \"$STANDIN_OUT/child\"\necho $$ > \"$STANDIN_OUT/self\"\n"
            "prev=; for a in \"$@\"; do [ \"$prev\" = --workspace ] && echo \"$a\" > \"$STANDIN_OUT/ws\"; prev=$a; done\n"
            "echo started\nwait\n");
    std::string id = "cancel-" + harness;
    auto run = std::async(std::launch::async, [&] { return runHarness(harness, "hi", "", id); });
    // "started" is printed after the files are written, so its arrival means that self, child and
    // ws can be read.
    ASSERT_TRUE(window.waitFor("harness:" + id, 1, 20000));
    pid_t self = std::stoi(readFile(out_ + "/self").value());
    pid_t child = std::stoi(readFile(out_ + "/child").value());
    std::string ws = trim(readFile(out_ + "/ws").valueOr(""));
    // claude gets no --workspace, so ws is empty and both sides are false. For cursor the folder
    // has to exist while the program is running, which gives the later check that it is gone its
    // meaning.
    EXPECT_EQ(harness == "cursor", !ws.empty() && pathExists(ws));

    Tool().Cancel(id);
    // Once get returns, runHarness has finished its cleanup, so the workspace and secrets can be
    // checked at once. The processes may need the short wait in gone.
    auto r = run.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status.error().text(), program + " exited: signal: killed");
    EXPECT_EQ(r.value, "started");
    EXPECT_TRUE(gone(self));
    EXPECT_TRUE(gone(child)) << "the program's own child survived";
    if (!ws.empty()) {
      EXPECT_FALSE(pathExists(ws));
    }
    EXPECT_TRUE(secrets::names().empty());
    // Unregistered: cancelling again is a no-op.
    Tool().Cancel(id);
  }
}

TEST_F(HarnessRun, SecretRequestsOfThisRunReachTheWindow) {
  AskWindow window;
  // The script cannot work out the request path itself, so it receives it through the inherited
  // environment.
  setenv("STANDIN_REQUEST", secrets::requestPath().c_str(), 1);
  ASSERT_TRUE(mkdirAll(dirName(secrets::requestPath()), 0700).ok());
  // First a request of some other run (ignored), then this run's own; the
  // program waits until the window resolves it.
  bin.put("claude",
          "printf '{\"nonce\":\"%s\",\"name\":\"OTHER\",\"reason\":\"x\"}' 0123456789abcdef0123456789abcdef > "
          "\"$STANDIN_REQUEST\"\nsleep 0.6\n"
          "printf '{\"nonce\":\"%s\",\"name\":\"DB_URL\",\"reason\":\"run the migration\"}' \"$KORVANE_RUN_NONCE\" > "
          "\"$STANDIN_REQUEST\"\necho asked\n"
          "i=0; while [ -e \"$STANDIN_REQUEST\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\necho resolved\n");
  // Runs on another thread because the program waits for an answer that this thread gives. The
  // pause of 0.6 s lets the watcher see the foreign request before the second one overwrites it.
  // The script then polls for the file to disappear, at most 400 times 0.05 s, or about 20
  // seconds.
  auto run = std::async(std::launch::async, [&] { return runHarness("claude-code", "hi", "", "secret-run"); });
  ASSERT_TRUE(window.waitFor("secret:request", 1, 20000));
  std::vector<json> requests;
  for (const auto& e : window.events())
    if (e.name == "secret:request") requests.push_back(e.args);
  // Exactly one event means that the request with the foreign nonce was dropped and the run's own
  // was announced once, with name and reason as its arguments.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], json::array({"DB_URL", "run the migration"}));
  ASSERT_TRUE(Harness().ResolveSecret("DB_URL", "postgres://u:pw@db/prod").ok());
  auto r = run.get();
  ASSERT_TRUE(r.ok()) << r.status.error().text();
  EXPECT_EQ(r.value, "resolved");
  EXPECT_TRUE(secrets::names().empty()) << "the run's secret outlived it";
  unsetenv("STANDIN_REQUEST");
}

TEST_F(HarnessRun, ConcurrentRunsKeepTheirOwnLines) {
  AskWindow window;
  // $2 is the prompt, because claudeArgs puts it right after -p. Each output line thus names its
  // run, as in "A 0" to "A 199".
  bin.put("claude", "i=0; while [ $i -lt 200 ]; do echo \"$2 $i\"; i=$((i+1)); done\n");
  auto a = std::async(std::launch::async, [] { return runHarness("claude-code", "A", "", "run-a"); });
  auto b = std::async(std::launch::async, [] { return runHarness("claude-code", "B", "", "run-b"); });
  // Each call keeps its last line in its own payload, so neither result may come from the other
  // run.
  EXPECT_EQ(a.get().value, "A 199");
  EXPECT_EQ(b.get().value, "B 199");
  for (auto [id, who] : {std::pair<std::string, std::string>{"run-a", "A"}, {"run-b", "B"}}) {
    auto got = lines(window, id);
    ASSERT_EQ(got.size(), 200u);
    // Comparing by index checks order as well as origin: a lost, repeated or swapped line shows up
    // at its position.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], who + " " + std::to_string(i));
  }
}

}  // namespace
}  // namespace korvane::harness
