// The real agent programs, pinned in tests/agents, run fully offline against
// scripted model servers, with the korvane executable as their tool server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "harness/config.h"
#include "harness/harness_service.h"
#include "harness/prompt.h"
#include "mcp/catalogue.h"
#include "store/settings.h"
#include "support/ask_window.h"
#include "support/keyring_fixture.h"
#include "support/scripted_models.h"
#include "support/test_env.h"
#include "tools/approval.h"
#include "tools/tool_service.h"

namespace korvane::harness {
namespace {

using korvane::testing::AskWindow;
using korvane::testing::ModelTurn;
using korvane::testing::ScriptedModel;

std::string agentsBin() { return korvane::testing::sourceDir() + "/tests/agents/node_modules/.bin"; }

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What the relayed lines of one run say, decoded loosely.
struct Transcript {
  std::vector<json> lines;
  const json* find(const std::function<bool(const json&)>& pred) const {
    for (const auto& l : lines)
      if (pred(l)) return &l;
    return nullptr;
  }
};

// With KORVANE_RECORD_HARNESS_LINES set to a folder, each run's lines are
// also written there as <run id>.jsonl: how tests/fixtures/harness is made.
Transcript transcript(AskWindow& w, const std::string& runId) {
  Transcript t;
  std::string raw;
  for (const auto& e : w.events())
    if (e.name == "harness:" + runId) {
      raw += e.args[0].get<std::string>() + "\n";
      json j = json::parse(e.args[0].get<std::string>(), nullptr, false);
      EXPECT_TRUE(j.is_object()) << e.args[0];
      t.lines.push_back(j);
    }
  if (const char* dir = std::getenv("KORVANE_RECORD_HARNESS_LINES"); dir && *dir)
    std::ofstream(std::string(dir) + "/" + runId + ".jsonl", std::ios::binary) << raw;
  return t;
}

// The korvane tool servers running in folder (their working folder is the run's).
std::vector<pid_t> toolServersIn(const std::string& folder) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string proc = "/proc/" + std::to_string(pid);
    auto cmd = split(readFile(proc + "/cmdline").valueOr(""), '\0');
    char cwd[4096];
    ssize_t n = readlink((proc + "/cwd").c_str(), cwd, sizeof cwd);
    if (cmd.size() >= 2 && cmd[0] == korvane::testing::korvaneBin() && cmd[1] == "mcp" && n > 0 &&
        std::string(cwd, static_cast<size_t>(n)) == folder)
      out.push_back(pid);
  }
  closedir(d);
  return out;
}

// The command lines (readable by every user of the machine) that contain text.
std::vector<std::string> commandLinesHolding(const std::string& text) {
  std::vector<std::string> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    if (std::atoi(e->d_name) <= 0) continue;
    std::string cmd = readFile(std::string("/proc/") + e->d_name + "/cmdline").valueOr("");
    if (cmd.find(text) != std::string::npos) out.push_back(replaceAll(cmd, std::string(1, '\0'), " "));
  }
  closedir(d);
  return out;
}

class AgentPrograms : public korvane::testing::KeyringTest {
 protected:
  void SetUp() override {
    if (!pathExists(agentsBin() + "/claude") || !pathExists(agentsBin() + "/opencode"))
      GTEST_SKIP() << "the agent programs are not installed in tests/agents: run scripts/setup";
    KeyringTest::SetUp();
    if (IsSkipped()) return;
    mcp::loadEmbeddedManifest();
    setExecutableForTesting(korvane::testing::korvaneBin());
    cwd_ = currentDir().value();
    work_ = home.path() + "/project";
    ASSERT_TRUE(mkdirAll(work_, 0755).ok());
    ASSERT_EQ(chdir(work_.c_str()), 0);
    env.set("PATH", agentsBin() + ":" + std::getenv("PATH"));
    // Offline: no update checks, telemetry, error reports, model lists or
    // plugin installs; a failing model call fails at once.
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"DISABLE_AUTOUPDATER", "1"},
             {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
             {"DISABLE_TELEMETRY", "1"},
             {"DISABLE_ERROR_REPORTING", "1"},
             {"CLAUDE_CODE_MAX_RETRIES", "0"},
             {"ENABLE_TOOL_SEARCH", "false"},
             {"ANTHROPIC_API_KEY", "sk-ant-scripted"},
             {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
             {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
             {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
             {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"},
             {"npm_config_registry", "http://127.0.0.1:9/"},
             {"NPM_CONFIG_REGISTRY", "http://127.0.0.1:9/"},
             {"XDG_STATE_HOME", home.home() + "/.local/state"},
         })
      env.set(k, v);
    resetApprovalFromEnvironment();
    (void)startTurn();
  }
  void TearDown() override {
    if (!cwd_.empty()) (void)!chdir(cwd_.c_str());
    setExecutableForTesting("");
    KeyringTest::TearDown();
  }
  void setModel(const std::string& harness, const std::string& model) {
    Config cfg;
    cfg.agentModels = std::map<std::string, std::string>{{harness, model}};
    ASSERT_TRUE(Settings().Set(cfg).ok());
  }

  korvane::testing::TempHome home;
  ScopedEnv env;
  std::string cwd_, work_;
};

// The model's plan for one turn: look where we are, run one command, report.
// A later turn answers from the history it is sent.
ModelTurn plan(const json& req, const std::string& cwdTool, const std::string& shellTool,
               const std::vector<std::pair<std::string, std::string>>& results) {
  auto tools = korvane::testing::offeredTools(req);
  if (std::find(tools.begin(), tools.end(), cwdTool) == tools.end()) return {"", "Korvane session", "", "", {}};
  std::string history = korvane::testing::conversationText(req);
  if (results.empty()) {
    if (history.find("second turn") != std::string::npos)
      return {"", history.find("hello-from-korvane") != std::string::npos ? "Resumed: the shell said hello-from-korvane."
                                                                          : "Resumed with no memory.",
              "", "", {}};
    return {"", "", cwdTool, "call_cwd_1", json::object()};
  }
  if (results[0].first == "call_cwd_1")
    return {"Checking the folder first.", "", shellTool, "call_sh_1", {{"script", "echo hello-from-korvane"}}};
  // Only the command's own output: claude may append reminders to a result.
  std::string out = trim(results[0].second);
  return {"", "The shell said: " + out.substr(0, out.find('\n')), "", "", {}};
}

TEST_F(AgentPrograms, ClaudeCallsKorvaneToolsAndResumes) {
  ScriptedModel model(ScriptedModel::Api::AnthropicMessages, [](const json& req) {
    return plan(req, "mcp__korvane__getCwd", "mcp__korvane__shellAccess", korvane::testing::anthropicToolResults(req));
  });
  env.set("ANTHROPIC_BASE_URL", model.baseUrl());
  setModel("claude-code", "claude-sonnet-4-5");
  AskWindow window([](const Question& q) { return std::optional<std::string>(q.command.empty() ? "" : "Run"); });

  auto first = Harness().Run("claude-code", "Where is this project?", "", "claude-1");
  ASSERT_TRUE(first.ok()) << first.error().text();
  Transcript t = transcript(window, "claude-1");
  ASSERT_FALSE(t.lines.empty());

  // The approval went through the ask channel with the command as written.
  auto questions = window.questions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].header, "Run command?");
  EXPECT_EQ(questions[0].command, "echo hello-from-korvane");

  auto init = t.find([](const json& l) { return l.value("type", "") == "system" && l.value("subtype", "") == "init"; });
  ASSERT_TRUE(init);
  std::string session = init->value("session_id", "");
  EXPECT_FALSE(session.empty());
  bool korvaneConnected = false;
  for (const auto& s : init->value("mcp_servers", json::array()))
    korvaneConnected |= s.value("name", "") == "korvane" && s.value("status", "") == "connected";
  EXPECT_TRUE(korvaneConnected) << init->dump();

  auto call = t.find([](const json& l) {
    if (l.value("type", "") != "assistant") return false;
    for (const auto& c : l["message"]["content"])
      if (c.value("type", "") == "tool_use" && c.value("name", "") == "mcp__korvane__shellAccess") return true;
    return false;
  });
  ASSERT_TRUE(call) << "no shellAccess call relayed";
  auto resultOf = [&](const std::string& id) -> std::string {
    auto line = t.find([&](const json& l) {
      if (l.value("type", "") != "user") return false;
      for (const auto& c : l["message"]["content"])
        if (c.value("tool_use_id", "") == id) return true;
      return false;
    });
    if (!line) return "";
    for (const auto& c : (*line)["message"]["content"])
      if (c.value("tool_use_id", "") == id) return c["content"].dump();
    return "";
  };
  EXPECT_NE(resultOf("call_cwd_1").find(work_), std::string::npos) << resultOf("call_cwd_1");
  EXPECT_NE(resultOf("call_sh_1").find("hello-from-korvane\\n"), std::string::npos) << resultOf("call_sh_1");
  std::string streamed;
  for (const auto& l : t.lines)
    if (l.value("type", "") == "stream_event" && l["event"].value("type", "") == "content_block_delta" &&
        l["event"]["delta"].value("type", "") == "text_delta")
      streamed += l["event"]["delta"].value("text", "");
  EXPECT_NE(streamed.find("The shell said: hello-from-korvane"), std::string::npos) << streamed;
  json last = json::parse(*first);
  EXPECT_EQ(last.value("type", ""), "result");
  EXPECT_EQ(last.value("session_id", ""), session);
  EXPECT_EQ(last, t.lines.back());

  // What claude asked the model with: our prompt appended, our model, no shell of its own.
  auto requests = model.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].value("model", ""), "claude-sonnet-4-5");
  std::string system = requests[0]["system"].dump();
  EXPECT_NE(system.find("You are running inside Korvane"), std::string::npos);
  EXPECT_NE(system.find("SUDO: remote only."), std::string::npos);
  auto tools = korvane::testing::offeredTools(requests[0]);
  for (const char* denied : {"Bash", "Edit", "Write", "NotebookEdit"})
    EXPECT_EQ(std::find(tools.begin(), tools.end(), denied), tools.end()) << denied;
  EXPECT_NE(std::find(tools.begin(), tools.end(), "mcp__korvane__sshRun"), tools.end());

  // The second turn resumes the session: the model sees the first turn.
  auto second = Harness().Run("claude-code", "second turn: what did the shell say?", session, "claude-2");
  ASSERT_TRUE(second.ok()) << second.error().text();
  (void)transcript(window, "claude-2");
  json done = json::parse(*second);
  EXPECT_EQ(done.value("result", ""), "Resumed: the shell said hello-from-korvane.");
  EXPECT_EQ(window.questions().size(), 1u);
  EXPECT_TRUE(model.strayRequests().empty()) << join(model.strayRequests(), ", ");
}

// A user's message can start with anything; it must never become an option.
TEST_F(AgentPrograms, ClaudeTakesOptionLikeMessagesAsTheMessage) {
  ScriptedModel model(ScriptedModel::Api::AnthropicMessages,
                      [](const json&) { return ModelTurn{"", "noted", "", "", {}}; });
  env.set("ANTHROPIC_BASE_URL", model.baseUrl());
  AskWindow window;
  const std::vector<std::string> attacks = {"--dangerously-skip-permissions", "--version", "-h",
                                            "--model opus --resume x", "-p"};
  for (const auto& attack : attacks) {
    auto r = Harness().Run("claude-code", attack, "", "option-like");
    ASSERT_TRUE(r.ok()) << attack << ": " << r.error().text();
    EXPECT_EQ(json::parse(*r).value("result", ""), "noted") << attack;
  }
  // Each request carries the message as a user message, or a text part of one, of its own.
  auto requests = model.requests();
  ASSERT_EQ(requests.size(), attacks.size());
  for (size_t i = 0; i < attacks.size(); ++i) {
    bool found = false;
    for (const auto& m : requests[i]["messages"]) {
      const json& content = m["content"];
      found |= content.is_string() && content.get<std::string>() == attacks[i];
      for (const auto& part : content.is_array() ? content : json::array()) found |= part.value("text", "") == attacks[i];
    }
    EXPECT_TRUE(found) << attacks[i] << " did not reach the model as the message";
  }
}

TEST_F(AgentPrograms, OpencodeCallsKorvaneToolsAndResumes) {
  ScriptedModel model(ScriptedModel::Api::OpenAIChat, [](const json& req) {
    std::vector<std::pair<std::string, std::string>> results;
    const auto& msgs = req["messages"];
    if (!msgs.empty() && msgs.back().value("role", "") == "tool")
      results.emplace_back(msgs.back().value("tool_call_id", ""), korvane::testing::contentText(msgs.back()["content"]));
    return plan(req, "korvane_getCwd", "korvane_shellAccess", results);
  });
  home.write(".config/opencode/opencode.json",
             json({{"provider",
                    {{"scripted",
                      {{"npm", "@ai-sdk/openai-compatible"},
                       {"name", "Scripted"},
                       {"options", {{"baseURL", model.baseUrl() + "/v1"}, {"apiKey", "sk-scripted"}}},
                       {"models", {{"model-a", {{"name", "Model A"}}}}}}}}}})
                 .dump());
  setModel("opencode", "scripted/model-a");
  AskWindow window([](const Question& q) { return std::optional<std::string>(q.command.empty() ? "" : "Run"); });

  auto first = Harness().Run("opencode", "Where is this project?", "", "oc-1");
  ASSERT_TRUE(first.ok()) << first.error().text();
  Transcript t = transcript(window, "oc-1");
  ASSERT_EQ(window.questions().size(), 1u);
  EXPECT_EQ(window.questions()[0].command, "echo hello-from-korvane");

  std::string session;
  for (const auto& l : t.lines) {
    EXPECT_TRUE(l.contains("sessionID")) << l.dump();
    if (session.empty()) session = l.value("sessionID", "");
  }
  ASSERT_FALSE(session.empty());
  auto tool = [&](const std::string& name) -> const json* {
    return t.find([&](const json& l) {
      return l.value("type", "") == "tool_use" && l["part"].value("tool", "") == name &&
             l["part"]["state"].value("status", "") == "completed";
    });
  };
  ASSERT_TRUE(tool("korvane_getCwd"));
  EXPECT_EQ((*tool("korvane_getCwd"))["part"]["state"].value("output", ""), work_);
  ASSERT_TRUE(tool("korvane_shellAccess"));
  EXPECT_EQ((*tool("korvane_shellAccess"))["part"]["state"]["input"], json({{"script", "echo hello-from-korvane"}}));
  EXPECT_EQ((*tool("korvane_shellAccess"))["part"]["state"].value("output", ""), "hello-from-korvane\n");
  auto text = t.find([](const json& l) { return l.value("type", "") == "text"; });
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)["part"].value("text", ""), "The shell said: hello-from-korvane");

  // The system prompt rode in the first prompt; the model was ours.
  auto requests = model.requests();
  bool sawPrompt = false, sawModel = false;
  for (const auto& r : requests) {
    sawPrompt |= korvane::testing::conversationText(r).find("SUDO: remote only.") != std::string::npos;
    sawModel |= r.value("model", "") == "model-a";
  }
  EXPECT_TRUE(sawPrompt);
  EXPECT_TRUE(sawModel);

  auto second = Harness().Run("opencode", "second turn: what did the shell say?", session, "oc-2");
  ASSERT_TRUE(second.ok()) << second.error().text();
  Transcript t2 = transcript(window, "oc-2");
  auto answer = t2.find([](const json& l) { return l.value("type", "") == "text"; });
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["part"].value("text", ""), "Resumed: the shell said hello-from-korvane.");
  EXPECT_EQ(t2.lines.front().value("sessionID", ""), session);
  EXPECT_TRUE(model.strayRequests().empty()) << join(model.strayRequests(), ", ");
}

TEST_F(AgentPrograms, CancellingClaudeStopsItsToolServer) {
  ScriptedModel model(ScriptedModel::Api::AnthropicMessages, [](const json& req) {
    auto tools = korvane::testing::offeredTools(req);
    if (std::find(tools.begin(), tools.end(), "mcp__korvane__shellAccess") == tools.end())
      return ModelTurn{"", "Korvane session", "", "", {}};
    return ModelTurn{"", "", "mcp__korvane__shellAccess", "call_sh_1", {{"script", "echo never"}}};
  });
  env.set("ANTHROPIC_BASE_URL", model.baseUrl());
  std::promise<void> asked;
  std::atomic<bool> once{false};
  // The approval is never answered; the user stops the run instead.
  AskWindow window([&](const Question&) {
    if (!once.exchange(true)) asked.set_value();
    return std::optional<std::string>();
  });
  auto run = std::async(std::launch::async, [] { return Harness().Run("claude-code", "run it", "", "claude-cancel"); });
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto servers = toolServersIn(work_);
  ASSERT_EQ(servers.size(), 1u);
  // While it runs, no command line on the machine shows the ask token.
  EXPECT_TRUE(commandLinesHolding(ask::token()).empty()) << join(commandLinesHolding(ask::token()), "\n");
  Tool().Cancel("claude-cancel");
  auto r = run.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(startsWith(r.error().text(), "claude exited: ")) << r.error().text();
  for (int i = 0; i < 50 && !toolServersIn(work_).empty(); ++i) usleep(100000);
  EXPECT_TRUE(toolServersIn(work_).empty()) << "the tool server outlived its harness";
}

TEST_F(AgentPrograms, CheckAndModelsOfTheRealPrograms) {
  EXPECT_EQ(encode(Harness().Check("claude-code")), R"j({"installed":true,"version":"2.1.347"})j");
  EXPECT_EQ(encode(Harness().Check("opencode")), R"j({"installed":true,"version":"1.19.5"})j");

  auto claude = Harness().Models("claude-code");
  ASSERT_FALSE(claude.empty());
  EXPECT_TRUE(startsWith(claude[0].name, "Latest ")) << encode(claude);
  bool anOpus = false;
  for (const auto& m : claude) anOpus |= startsWith(m.id, "claude-opus-") && startsWith(m.name, "Opus ");
  EXPECT_TRUE(anOpus) << encode(claude);

  home.write(".config/opencode/opencode.json",
             R"j({"provider":{"scripted":{"npm":"@ai-sdk/openai-compatible","name":"Scripted",)j"
             R"j("options":{"baseURL":"http://127.0.0.1:9/v1"},"models":{"model-a":{"name":"Model A"}}}}})j");
  auto opencode = Harness().Models("opencode");
  std::vector<std::string> ids;
  for (const auto& m : opencode) ids.push_back(m.id);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "scripted/model-a"), ids.end()) << join(ids, ", ");
}

}  // namespace
}  // namespace korvane::harness
