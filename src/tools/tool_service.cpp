/*
 * Entry points of the bound service, most of them thin forwards to free functions in the shell,
 * ask, approval, run and secret modules. No state is held here, so calls share data only through
 * those modules. The methods with logic of their own check or parse string arguments first, and
 * bad input returns an Error before anything is forwarded.
 */
#include "tools/tool_service.h"

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/sysinfo.h"
#include "tools/approval.h"
#include "tools/ask.h"
#include "tools/runs.h"
#include "tools/secrets.h"

namespace korvane {

SystemInfo currentSystemInfo() {
  return {osName(), archName(), cpuCount(), hostName(), compilerVersion(), localTimeRFC3339()};
}

Result<std::string> Tool::GetSystemInfo() { return encode(currentSystemInfo()); }

Result<std::string> Tool::GetCwd() { return currentDir(); }

Result<std::string> Tool::AskQuestion(const std::string& question, const std::string& header,
                                      const std::string& options) {
  Question q;
  q.question = trim(question);
  if (q.question.empty()) return Error("question required");
  q.header = trim(header);
  std::string opts = trim(options);
  // Blank options skip parsing. A JSON null passes too and leaves q.options untouched, while []
  // assigns an empty list.
  if (!opts.empty()) {
    auto j = parseJson(opts);
    bool ok = j.ok() && (j->is_array() || j->is_null());
    std::vector<std::string> list;
    if (ok && j->is_array()) {
      for (const auto& item : *j) {
        if (!item.is_string()) {
          // One non-string rejects the whole list: ["a", 1] stops at 1 and returns the error
          // below, so no partial list reaches askUser.
          ok = false;
          break;
        }
        list.push_back(item.get<std::string>());
      }
      q.options = std::move(list);
    }
    if (!ok) return Error("options must be a JSON array of strings");
  }
  q.allowOther = true;
  return ask::askUser(q);
}

void Tool::ApproveNextTurn() { approveNextTurn(); }

void Tool::Cancel(const std::string& runId) { cancelRun(runId); }

Status Tool::SetRunSecret(const std::string& name, const std::string& value) {
  if (!secrets::validName(name))
    return Error("invalid secret name " + goQuote(name) + ": letters, digits and underscores only");
  return secrets::set(name, value);
}

Status Tool::ClearRunSecrets() {
  // Runs before the clear, so the turn starts even when clearing fails; the returned Status covers
  // the clear alone.
  startTurn();
  return secrets::clear();
}

}  // namespace korvane

namespace korvane {

WithError<std::string> Tool::ShellAccess(const std::string& script, const std::string& runId) {
  return shell::ShellAccess(script, runId);
}

ShellStatusInfo Tool::ShellStatus() { return shell::ShellStatus(); }

}  // namespace korvane
