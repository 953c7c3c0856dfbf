#include "tools/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/paths.h"
#include "base/strings.h"
#include "errlog/errlog.h"
#include "platform/sandbox.h"
#include "store/jsonstore.h"
#include "tools/activity.h"
#include "tools/approval.h"
#include "tools/bounded_output.h"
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

const std::vector<std::string>& startupFiles() {
  static const std::vector<std::string> files = {
      ".profile", ".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".bash_aliases",
      ".zshenv",  ".zprofile", ".zshrc",   ".zlogin",      ".zlogout",     ".config/fish",
  };
  return files;
}

std::vector<std::string> configPaths(const std::string& home) {
  std::vector<std::string> out;
  std::string root = cleanPath(home);
  // Korvane's start runs the login shell (its PATH probe) outside the sandbox.
  for (const auto& f : startupFiles()) out.push_back(pathJoin(root, f));
  if (const char* z = std::getenv("ZDOTDIR"); z && *z && cleanPath(z) != root)
    for (const char* f : {".zshenv", ".zprofile", ".zshrc", ".zlogin", ".zlogout"}) out.push_back(pathJoin(z, f));
  // Their configuration can make them run code: git's (CloneRepo) and the
  // agent CLIs' (hooks, extra tool servers).
  for (const char* f : {".gitconfig", ".config/git", ".claude", ".claude.json", ".config/opencode", ".cursor"})
    out.push_back(pathJoin(root, f));
  return out;
}

std::vector<std::string> readOnlyPaths(const std::string& home) {
  std::vector<std::string> out;
  std::string root = cleanPath(home);
  auto underHome = [&](const std::string& p) { return startsWith(p, root + "/") && p.size() > root.size() + 1; };
  // Korvane's own state decides what the next command may read
  // (connector-auth.json) and which servers are allowed (config.json). Made
  // now if missing, so that a command cannot make it first.
  std::string data = dataDir();
  if (startsWith(data, "/")) {
    (void)mkdirAll(data, 0700);
    out.push_back(cleanPath(data));
  }
  for (auto& p : configPaths(home)) out.push_back(std::move(p));
  // Programs Korvane starts outside the sandbox are found through PATH. A
  // missing folder there is made (empty) so that no command can fill it.
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path ? path : "", ':')) {
    if (!startsWith(dir, "/")) continue;
    std::string d = cleanPath(dir);
    if (!underHome(d) || std::find(out.begin(), out.end(), d) != out.end()) continue;
    if (!isDir(d)) (void)mkdirAll(d, 0755);
    out.push_back(d);
  }
  return out;
}

Result<ProcessSpec> Cmd(const Ctx& ctx, const std::string& script) {
  auto home = homeDir();
  if (!home.ok()) return Error("cannot sandbox the shell: home directory is unknown");
  auto sh = systemProgram("sh");
  if (!sh.ok()) return Error("cannot sandbox the shell: " + sh.error().text());
  SandboxPolicy policy{*home, hiddenDirs(), hiddenFiles(), true, readOnlyPaths(*home)};
  // Even a read-only file can be locked: a command holding the stores' lock would stall Korvane's
  // writes. Made now if missing, so the mask has a file to cover.
  if (std::string lock = pathJoin(dataDir(), jsonstore::kLockFile); startsWith(lock, "/")) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    policy.hiddenFiles.push_back(lock);
  }
  ProcessSpec cmd;
  cmd.argv = {*sh, "-c", script};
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

namespace {

// Runs cmd to its end, its output (standard output and error together) going
// into out as it comes.
Status runBounded(const ProcessSpec& cmd, BoundedOutput& out) {
  auto started = Process::start(cmd);
  if (!started.ok()) return started.error();
  Process& proc = **started;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(proc.outFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(std::string_view(buf, static_cast<size_t>(n)));
  }
  return proc.wait();
}

std::vector<std::string> absentPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  struct stat st{};
  for (const auto& p : paths)
    if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) out.push_back(p);
  return out;
}

std::vector<std::string> setAsideCreated(const std::vector<std::string>& absent) {
  std::vector<std::string> notes;
  struct stat st{};
  for (const auto& p : absent) {
    if (::lstat(p.c_str(), &st) != 0) continue;
    // Kept, not deleted: the user may still want to read what the command wrote.
    std::string aside = p + ".korvane-blocked-" + std::to_string(::time(nullptr));
    for (int n = 2; ::lstat(aside.c_str(), &st) == 0; ++n)
      aside = p + ".korvane-blocked-" + std::to_string(::time(nullptr)) + "-" + std::to_string(n);
    std::string note;
    if (::rename(p.c_str(), aside.c_str()) == 0)
      note = "[Korvane moved " + p + ", which this command created, to " + aside +
             ": commands may not create shell start-up files or the configuration of programs Korvane runs "
             "outside its sandbox]";
    else
      note = "[Korvane could not move aside " + p + ", which this command created (" +
             std::string(std::strerror(errno)) + "): remove it before Korvane or a login shell starts again]";
    errlog::write("shell", note);
    notes.push_back(std::move(note));
  }
  return notes;
}

// The activity record's outcome: the status, the signal, "cancelled", or ""
// when the command never started.
json exitOf(const Status& status, bool cancelled) {
  if (status.ok()) return 0;
  const Error& e = status.error();
  if (e.kind != ErrKind::Exit) return "";
  if (cancelled) return "cancelled";
  if (e.code > 0) return e.code;
  return e.text();
}

}  // namespace

WithError<std::string> ShellAccess(const std::string& script, const std::string& runId) {
  activity::Recorder record("local", script, runId);
  if (containsWord(script, "sudo")) {
    record.decided(activity::kRefusedSudo);
    return {"", Error(kSudoRefusal)};
  }
  if (auto s = approve("Run command?", script, record.decision()); !s.ok()) return {"", s};
  auto prepared = secrets::prepare(script);
  if (!prepared.ok()) return {"", prepared.error()};
  record.keepScrubber(prepared->scrubber);
  Run run = startRun(runId);
  auto cmd = Cmd(run.ctx, script);
  if (!cmd.ok()) {
    run.finish();
    return {"", cmd.error()};
  }
  // The values travel in the environment, never in the script text, which
  // every local user could read in /proc/*/cmdline.
  for (const auto& [name, value] : prepared->env) cmd->envOverlay.push_back(name + "=" + value);
  BoundedOutput out;
  // Bubblewrap protects only what exists: a start-up or configuration file the command creates
  // where there was none is moved aside once it ends, before anything outside could run it.
  std::vector<std::string> absent;
  if (auto home = homeDir(); home.ok()) absent = absentPaths(configPaths(*home));
  record.started();
  Status status = runBounded(*cmd, out);
  for (const auto& note : setAsideCreated(absent)) out.append("\n" + note + "\n");
  record.ended(exitOf(status, run.ctx->done()), out.total());
  // Values cleared while the command ran (another run ending) are still scrubbed.
  secrets::Scrubber& scrubber = prepared->scrubber;
  scrubber.add(secrets::readAll());
  std::string text = out.finish(scrubber);
  run.finish();
  return {text, status};
}

ShellStatusInfo ShellStatus() { return {true, ""}; }

}  // namespace korvane::shell
