/*
 * Keeps the tool list that clients are shown and carries out the calls they make. SetManifest
 * turns the manifest into one compact JSON text per tool, held in a mutex-guarded list that the
 * server joins into its tools/list answer. callTool reads a call's parameters, picks the tool by
 * name and brings what that tool gives back into one ToolResult, which toolResultJson prints. A
 * tool that fails still yields a result, marked as an error; the JSON-RPC error fields are for bad
 * params and unknown names.
 */
#include "mcp/catalogue.h"

#include <mutex>

#include "base/embedded.h"
#include "base/json.h"
#include "mcp/rpc.h"
#include "base/strings.h"
#include "connectors/connectors.h"
#include "skills/skills.h"
#include "store/overview.h"
#include "store/settings.h"
#include "tools/secrets.h"
#include "tools/shell.h"
#include "tools/ssh.h"
#include "tools/tool_service.h"

namespace korvane::mcp {

namespace {

std::mutex gMu;
std::vector<std::string> gEntries;

const char kProposalText[] =
    "Shown to the user as a card. Do not repeat its contents in your reply. Stop here and wait for their answer; "
    "run nothing until they give it.";

// A missing argument and one of the wrong type both read as the empty string: {"command": 5} gives
// "". The tool that receives it has to deal with that.
std::string argString(const json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// With no output to keep, orErr gives the bare error text, without the [error: ...] frame.
ToolResult fromText(const Result<std::string>& r) {
  if (r.ok()) return {*r, false};
  return {orErr("", r.error()), true};
}

}  // namespace

// The new list is complete before the lock is taken, so rejected text leaves the earlier entries
// in place. Store the manifest before the first tools/list request: the server builds that answer
// once and keeps it.
Status SetManifest(std::string_view manifestJson) {
  auto doc = parseJson(manifestJson);
  if (!doc.ok()) return doc.error();
  if (!doc->is_array()) return Error("tool manifest: not a JSON array");
  // Entries keep their own key order: re-read each as raw text from the array.
  std::vector<std::string> entries;
  auto ordered = nlohmann::ordered_json::parse(manifestJson);
  // dump() already leaves out white space; compactJson matters here for the escapes it puts inside
  // strings.
  for (const auto& e : ordered) entries.push_back(compactJson(e.dump()));
  std::lock_guard<std::mutex> lk(gMu);
  gEntries = std::move(entries);
  return {};
}

void loadEmbeddedManifest() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto text = embeddedManifest().find("tools.json");
    if (text) (void)SetManifest(*text);
  });
}

const std::vector<std::string>& manifestEntries() {
  std::lock_guard<std::mutex> lk(gMu);
  return gEntries;
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const auto& e : manifestEntries()) {
    json j = json::parse(e, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto n = j.find("name");
    if (n == j.end() || !n->is_string() || n->get<std::string>().empty()) continue;
    names.push_back(n->get<std::string>());
  }
  return names;
}

std::string orErr(const std::string& text, const Status& err) {
  if (err.ok()) return text;
  if (text.empty()) return err.error().text();
  // Output produced before the failure is kept: "abc" with the error "exit 1" becomes "abc", a
  // line break and "[error: exit 1]".
  return text + "\n[error: " + err.error().text() + "]";
}

std::string toolResultJson(const ToolResult& r) {
  std::string out = "{\"content\":[{\"text\":";
  appendJsonString(out, r.text);
  out += ",\"type\":\"text\"}],\"isError\":";
  out += r.isError ? "true" : "false";
  out += '}';
  return out;
}

CallOutcome callTool(std::string_view params) {
  CallOutcome out;
  // Parsing runs without exceptions. Broken text gives a discarded value and empty params give
  // null; neither is an object, so both end as -32602.
  json p = params.empty() ? json() : json::parse(params.begin(), params.end(), nullptr, false);
  std::string name;
  bool ok = p.is_object();
  if (ok) {
    auto n = p.find("name");
    // A missing or null name stays empty and ends in the unknown-tool error below, while a name of
    // another type counts as invalid params.
    if (n != p.end() && !n->is_null()) {
      if (!n->is_string()) ok = false;
      else name = n->get<std::string>();
    }
  }
  if (!ok) {
    out.errorCode = -32602;
    out.errorMessage = "invalid params";
    return out;
  }
  static const json kNoArguments;
  auto a = p.find("arguments");
  // A reference into p, not a copy, so p must stay unchanged while the tools read their arguments.
  const json& args = a != p.end() ? *a : kNoArguments;
  // generateOverview takes the arguments text itself.
  std::string rawArgs = rawMember(params, "arguments").value_or("");

  Tool tool;
  ToolResult r;
  if (name == "getSystemInfo") {
    r = fromText(tool.GetSystemInfo());
  } else if (name == "getCwd") {
    r = fromText(tool.GetCwd());
  } else if (name == "getAllowedServers") {
    auto servers = Settings().GetAllowedServers();
    if (!servers.ok()) r = {servers.status.error().text(), true};
    else r = {encode(servers.value), false};
  } else if (name == "useSkill") {
    std::string skill = argString(args, "name");
    std::string text = Skills().Read(skill);
    // An empty text is taken to mean that there is no such skill, and that answer is not marked as
    // an error.
    r = {text.empty() ? "No skill named " + goQuote(skill) + "." : text, false};
  } else if (name == "listConnectors") {
    auto list = Connectors().CheckAll();
    r = list.ok() ? ToolResult{encode(*list), false} : ToolResult{list.error().text(), true};
  } else if (name == "generateOverview") {
    auto s = Overview().GenerateOverview(rawArgs);
    r = {orErr("Overview updated.", s), !s.ok()};
  } else if (name == "proposeProviders" || name == "proposePlan") {
    // The arguments are not looked at here; the fixed text only tells the caller to stop and wait.
    r = {kProposalText, false};
  } else if (name == "askQuestion") {
    r = fromText(tool.AskQuestion(argString(args, "question"), argString(args, "header"), argString(args, "options")));
  } else if (name == "sudoAuth") {
    // Only the secret is requested here. The command is passed along as the reason and is not run.
    auto reply = secrets::requestSecret("sudo", "run: " + argString(args, "command"));
    r = {reply.text, reply.failed};
  } else if (name == "secretRequest") {
    auto reply = secrets::requestSecret(argString(args, "name"), argString(args, "reason"));
    r = {reply.text, reply.failed};
  } else if (name == "shellAccess") {
    auto out = shell::ShellAccess(argString(args, "script"), "");
    r = {orErr(out.value, out.status), !out.ok()};
  } else if (name == "sshConnect" || name == "sshRun" || name == "sshDisconnect") {
    static SSH ssh;  // this tool server's own connections
    // A starting value only: each of the three branches below replaces it.
    Result<std::string> res = Error("");
    if (name == "sshConnect") {
      int64_t port = 0;  // a port of the wrong type ("22", 1.5) stays 0, which means 22
      if (args.is_object())
        if (auto it = args.find("port"); it != args.end() && it->is_number_integer()) port = it->get<int64_t>();
      res = ssh.Connect(argString(args, "host"), port, argString(args, "user"), argString(args, "keyPath"));
    } else if (name == "sshRun") {
      res = ssh.RunRemote(argString(args, "sessionId"), argString(args, "command"), "");
    } else {
      res = ssh.Disconnect(argString(args, "sessionId"));
    }
    r = fromText(res);
  } else {
    out.errorCode = -32602;
    out.errorMessage = "unknown tool: " + name;
    return out;
  }
  out.result = std::move(r);
  return out;
}

}  // namespace korvane::mcp
