#include "harness/runner.h"

#include <fcntl.h>

#include <thread>

#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "harness/config.h"
#include "harness/prompt.h"
#include "mcp/catalogue.h"
#include "store/settings.h"
#include "tools/approval.h"
#include "tools/ask.h"
#include "tools/events.h"
#include "tools/runs.h"
#include "tools/secrets.h"

namespace korvane::harness {

namespace {

bool blank(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}

// Runs its action when the scope ends, whichever way it ends.
template <class F>
struct AtExit {
  F fn;
  ~AtExit() { fn(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

std::string modelFor(const std::string& harness) {
  auto cfg = Settings().Get();
  if (!cfg.ok() || !cfg.value.agentModels) return {};
  auto it = cfg.value.agentModels->find(harness);
  return it == cfg.value.agentModels->end() ? std::string() : it->second;
}

}  // namespace

const std::vector<HarnessProgram>& harnessTable() {
  static const std::vector<HarnessProgram> table = {
      {"claude-code", "claude"},
      {"cursor", "cursor-agent"},
      {"opencode", "opencode"},
  };
  return table;
}

std::string programFor(const std::string& id) {
  for (const auto& h : harnessTable())
    if (id == h.id) return h.program;
  return {};
}

namespace {
// claude and cursor-agent take "-p" as a flag and the prompt as a free
// argument, so a prompt beginning with "-" would be read as options (a pasted
// "--dangerously-skip-permissions" among them). Such a prompt goes last,
// after "--", where it can only be the prompt.
std::vector<std::string> withPrompt(std::vector<std::string> options, const std::string& prompt) {
  if (!prompt.empty() && prompt[0] == '-') {
    options.insert(options.end(), {"--", prompt});
    return options;
  }
  options.insert(options.begin() + 1, prompt);
  return options;
}
}  // namespace

std::vector<std::string> claudeArgs(const TurnArgs& t) {
  std::vector<std::string> a = {"-p",
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--include-partial-messages",
                                "--append-system-prompt",
                                systemPrompt(),
                                "--allowedTools",
                                allowedTools(),
                                "--disallowedTools",
                                "Bash,Edit,Write,NotebookEdit"};
  if (!t.mcpConfig.empty()) a.insert(a.end(), {"--mcp-config", t.mcpConfig});
  if (!t.model.empty()) a.insert(a.end(), {"--model", t.model});
  if (!t.resumeId.empty()) a.insert(a.end(), {"--resume", t.resumeId});
  return withPrompt(std::move(a), t.prompt);
}

std::vector<std::string> cursorArgs(const TurnArgs& t) {
  std::vector<std::string> a = {"-p",      "--output-format", "stream-json", "--stream-partial-output",
                                "--workspace", t.workspace,   "--trust",     "--force",
                                "--approve-mcps"};
  if (!t.model.empty()) a.insert(a.end(), {"--model", t.model});
  if (!t.resumeId.empty()) a.insert(a.end(), {"--resume", t.resumeId});
  return withPrompt(std::move(a), t.resumeId.empty() ? withSystemPrompt(t.prompt) : t.prompt);
}

std::vector<std::string> opencodeArgs(const TurnArgs& t) {
  std::vector<std::string> a = {"run", "--format", "json", "--auto"};
  if (!t.model.empty()) a.insert(a.end(), {"--model", t.model});
  if (!t.resumeId.empty()) a.insert(a.end(), {"--session", t.resumeId});
  a.insert(a.end(), {"--", t.resumeId.empty() ? withSystemPrompt(t.prompt) : t.prompt});
  return a;
}

WithError<std::string> runHarness(const std::string& harness, const std::string& prompt,
                                  const std::string& resumeId, const std::string& runId) {
  const std::string program = programFor(harness);
  if (program.empty()) return {"", Error("unknown agent harness: " + goQuote(harness))};

  mcp::loadEmbeddedManifest();  // the catalogue behind --allowedTools; start-up has usually loaded it
  Run run = startRun(runId);
  std::string workspace, configDir;
  std::thread watcher;
  AtExit cleanup{[&] {
    if (!workspace.empty()) (void)removeAll(workspace);
    if (!configDir.empty()) (void)removeAll(configDir);
    (void)secrets::clear();
    run.finish();
    if (watcher.joinable()) watcher.join();
  }};

  const std::string nonce = secrets::newNonce();
  watcher = std::thread([ctx = run.ctx, nonce] { secrets::watchSecretRequest(ctx, nonce); });

  TurnArgs turn{prompt, modelFor(harness), resumeId, "", ""};
  RunEnv env{{"KORVANE_RUN_NONCE", nonce}};
  if (std::string addr = ask::address(); !addr.empty()) {
    env["KORVANE_ASK_ADDR"] = addr;
    env["KORVANE_ASK_TOKEN"] = ask::token();
  }
  if (startTurn()) env["KORVANE_APPROVED"] = "1";

  ProcessSpec cmd;
  cmd.argv = {program};
  // Only this run decides these; values inherited from our own environment
  // (an approval above all) must not reach the tool server.
  cmd.envUnset = {"KORVANE_RUN_NONCE", "KORVANE_ASK_ADDR", "KORVANE_ASK_TOKEN", "KORVANE_APPROVED"};
  for (const auto& [k, v] : env) cmd.envOverlay.push_back(k + "=" + v);
  // Programs that trust $PWD (opencode does) would otherwise work in the folder
  // we were started in, not the project folder chosen since.
  if (auto cwd = currentDir(); cwd.ok()) cmd.envOverlay.push_back("PWD=" + *cwd);
  std::vector<std::string> args;
  if (harness == "claude-code") {
    auto dir = claudeConfigFolder(env);
    if (!dir.ok()) return {"", dir.error()};
    configDir = *dir;
    if (!configDir.empty()) turn.mcpConfig = configDir + "/mcp.json";
    args = claudeArgs(turn);
  } else if (harness == "cursor") {
    auto ws = cursorWorkspace(env);
    if (!ws.ok()) return {"", ws.error()};
    workspace = turn.workspace = *ws;
    args = cursorArgs(turn);
  } else {
    cmd.envOverlay.push_back("OPENCODE_CONFIG_CONTENT=" + opencodeConfig(env));
    args = opencodeArgs(turn);
  }
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.mergeStderr = false;
  cmd.ctx = run.ctx;

  auto started = Process::start(cmd);
  if (!started.ok())
    return {"", Error::wrap("failed to start `" + program + "` (is it installed and on PATH?): ", started.error())};
  Process& proc = **started;

#ifdef F_SETPIPE_SZ
  // A roomier pipe means fewer wake-ups when a harness prints fast; where the
  // system refuses, the default pipe does.
  (void)::fcntl(proc.outFd(), F_SETPIPE_SZ, 1 << 20);
#endif
  std::string errText;
  std::thread errReader([&] { errText = readAll(proc.errFd()); });
  const std::string event = "harness:" + runId;
  // One payload reused for every line: no allocation per line once it has
  // grown, and it holds the last line relayed when the output ends.
  json payload = json::array({""});
  std::string& last = payload[0].get_ref<std::string&>();
  Status relay = readLines(proc.outFd(), kLineBuffer, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line)) return;
    last.assign(line);
    (void)tools::emit(event, payload);
  });
  errReader.join();
  Status exit = proc.wait();

  if (!exit.ok()) {
    std::string why = trim(errText);
    return {last, Error(program + " exited: " + (why.empty() ? exit.error().text() : why))};
  }
  // The program ran to its end, but part of what it said never reached the
  // user: that is not a success.
  if (!relay.ok() && startsWith(relay.error().text(), "line too long"))
    return {last, Error(program + " printed a line longer than 8 MiB, so Korvane stopped showing its output there "
                                  "and this answer may be incomplete; ask the agent to continue with shorter output")};
  if (!relay.ok()) return {last, Error::wrap("reading the output of " + program + ": ", relay.error())};
  return {last, {}};
}

}  // namespace korvane::harness
