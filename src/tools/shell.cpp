#include "tools/shell.h"

#include <algorithm>
#include <mutex>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/sandbox.h"
#include "tools/approval.h"
#include "tools/runs.h"
#include "tools/secrets.h"

namespace korvane::shell {

namespace {

std::mutex gMu;
std::function<std::vector<std::string>()> gShared;

const std::vector<std::string> kHiddenDirs = {
    ".ssh", ".aws", ".gnupg", ".kube", ".azure", ".config/gh", ".config/gcloud", ".mozilla",
    ".config/google-chrome", ".config/chromium",
};

const char kSudoRefusal[] =
    "sudo cannot run in the local shell: it is sandboxed, and the sandbox blocks privilege elevation (this is "
    "deliberate and cannot be turned on). Re-run the command without sudo if it only needs your own permissions. If "
    "it genuinely needs root, it needs a server — use sshConnect, then sudoAuth, then sshRun.";

}  // namespace

void registerSharedCredentials(std::function<std::vector<std::string>()> fn) {
  std::lock_guard<std::mutex> lk(gMu);
  gShared = std::move(fn);
}

std::vector<std::string> hiddenDirs() {
  std::function<std::vector<std::string>()> fn;
  {
    std::lock_guard<std::mutex> lk(gMu);
    fn = gShared;
  }
  std::vector<std::string> shared = fn ? fn() : std::vector<std::string>{};
  std::vector<std::string> out;
  for (const auto& d : kHiddenDirs)
    if (std::find(shared.begin(), shared.end(), d) == shared.end()) out.push_back(d);
  return out;
}

const std::vector<std::string>& hiddenFiles() {
  static const std::vector<std::string> files = {
      ".git-credentials", ".docker/config.json", ".npmrc", ".pypirc", ".netrc", ".cargo/credentials.toml",
  };
  return files;
}

Result<ProcessSpec> Cmd(const Ctx& ctx, const std::string& script) {
  auto home = homeDir();
  if (!home.ok()) return Error("cannot sandbox the shell: home directory is unknown");
  SandboxPolicy policy{*home, hiddenDirs(), hiddenFiles(), true};
  ProcessSpec cmd;
  cmd.argv = {"sh", "-c", script};
  if (auto s = sandbox(policy, cmd); !s.ok()) return s.error();
  cmd.ctx = ctx;
  return cmd;
}

ProcessSpec Command(const Ctx& ctx, const std::vector<std::pair<std::string, std::string>>& extraEnv,
                    const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  for (const auto& [k, v] : extraEnv) cmd.envOverlay.push_back(k + "=" + v);
  cmd.ctx = ctx;
  return cmd;
}

bool Look(const std::string& program) { return !lookPath(program).empty(); }

std::string Quote(const std::string& text) { return "'" + replaceAll(text, "'", "'\\''") + "'"; }

WithError<std::string> ShellAccess(const std::string& script, const std::string& runId) {
  if (containsWord(script, "sudo")) return {"", Error(kSudoRefusal)};
  if (auto s = approve("Run command?", script); !s.ok()) return {"", s};
  auto injected = secrets::inject(script);
  if (!injected.ok()) return {"", injected.error()};
  Run run = startRun(runId);
  auto cmd = Cmd(run.ctx, *injected);
  if (!cmd.ok()) {
    run.finish();
    return {"", cmd.error()};
  }
  auto r = runProcess(*cmd);
  std::string out = secrets::redact(r.out);
  run.finish();
  return {out, r.status};
}

ShellStatusInfo ShellStatus() { return {true, ""}; }

}  // namespace korvane::shell
