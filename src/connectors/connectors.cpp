#include "connectors/connectors.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

#include "base/context.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/sandbox.h"
#include "skills/skills.h"
#include "store/jsonstore.h"
#include "tools/secrets.h"
#include "tools/shell.h"

namespace korvane {

namespace {

using Flags = std::function<std::vector<std::string>(const Ctx&)>;

struct Connector {
  std::string name;
  std::string displayName;
  std::vector<std::string> login;      // empty: "login"
  std::vector<std::string> authCheck;  // empty: "whoami"
  std::string answers;                 // fed to standard input during sign-in
  Flags flags;                         // appended to sign-in and check
  std::string skill;
  std::vector<std::string> brew;  // after "brew install"; empty: npm install -g
  std::string credentials;        // relative to home; shared with the shell once signed in
  bool noKeychain = false;        // may not start the system's keychain tool
  // Set for the status check only: keeps a program that is signed out from
  // starting its own browser sign-in and waiting for it.
  std::vector<std::string> checkEnv = {};
  // Signs in with an access token the user types into Korvane's private
  // prompt (the run secret of this name), fed to the sign-in on standard input.
  std::string tokenSecret = {};
  std::string tokenReason = {};
};

using AuthCache = std::map<std::string, bool>;

constexpr size_t kMaxLine = 64 * 1024;
constexpr std::chrono::seconds kInstallDeadline{600};
constexpr std::chrono::seconds kSignInDeadline{300};
// Once the program has exited, what it wrote is already in the pipe; a
// survivor holding the pipe open (a browser it launched) is not waited for.
constexpr std::chrono::milliseconds kQuietAfterExit{200};
constexpr std::chrono::milliseconds kMaxAfterExit{3000};
constexpr std::chrono::milliseconds kTokenPoll{100};

std::atomic<double> gDeadlineScale{1.0};
std::mutex gSinkMu;
connectors::EventSink gSink;

std::vector<std::string> awsRegionIfUnset(const Ctx& ctx);

const std::vector<Connector>& table() {
  static const std::vector<Connector> rows = {
      // Plain whoami exits 0 when signed out; with --json it exits 1.
      {"wrangler", "Cloudflare", {}, {"whoami", "--json"}, "", nullptr, "korvane-cloudflare", {}, "", false},
      {"vercel", "Vercel", {}, {}, "", nullptr, "korvane-vercel", {}, "", false},
      // Signed out, any neon command starts a browser sign-in unless it runs as CI.
      {"neon", "Neon", {"auth"}, {"me"}, "", nullptr, "korvane-neon", {}, "", false, {"CI=1"}},
      // supabase login has no browser flow without a terminal, but takes a
      // token on standard input.
      {"supabase",
       "Supabase",
       {},
       {"projects", "list"},
       "",
       nullptr,
       "korvane-supabase",
       {},
       "",
       false,
       {},
       "SUPABASE_ACCESS_TOKEN",
       "Sign Supabase in: create an access token at https://supabase.com/dashboard/account/tokens and paste it "
       "here. Korvane hands it to supabase login; the agent never sees it."},
      {"az",
       "Azure",
       {},
       {"account", "get-access-token", "--query", "expiresOn", "-o", "tsv"},
       "",
       nullptr,
       "korvane-azure",
       {"azure-cli"},
       ".azure",
       false},
      {"aws", "AWS", {}, {"sts", "get-caller-identity"}, "y\n", awsRegionIfUnset, "korvane-aws", {"awscli"}, ".aws",
       false},
      {"gcloud",
       "Google Cloud",
       {"auth", "login"},
       {"config", "config-helper", "--force-auth-refresh", "--format=value(credential.token_expiry)", "--quiet"},
       "",
       nullptr,
       "korvane-gcp",
       {"--cask", "gcloud-cli"},
       ".config/gcloud",
       false},
      {"atlas",
       "MongoDB Atlas",
       {"auth", "login", "--force", "--skipConfig"},
       {"projects", "list"},
       "",
       nullptr,
       "korvane-mongodb-atlas",
       {"mongodb-atlas-cli"},
       "",
       true},
  };
  return rows;
}

Result<const Connector*> find(const std::string& name) {
  for (const auto& c : table())
    if (c.name == name) return &c;
  return Error("unsupported connector: " + name);
}

Ctx deadline(std::chrono::seconds d) {
  auto scaled = std::chrono::duration_cast<Clock::duration>(d * gDeadlineScale.load());
  return Context::make(nullptr, scaled);
}

std::string authFile() { return dataFile("connector-auth.json"); }

bool emitEvent(const std::string& name, const json& args) {
  connectors::EventSink sink;
  {
    std::lock_guard<std::mutex> lk(gSinkMu);
    sink = gSink;
  }
  if (!sink) return false;
  sink(name, args);
  return true;
}

void emitOutput(const std::string& name, const std::string& line) {
  (void)emitEvent("connector:output", json::array({name, line}));
}

// Deletes every match of \x1b\[[0-9;?]*[ -/]*[@-~]. The three classes are
// disjoint, so a greedy scan finds exactly the regular expression's matches.
std::string stripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == '?')) ++j;
      while (j < s.size() && s[j] >= ' ' && s[j] <= '/') ++j;
      if (j < s.size() && s[j] >= '@' && s[j] <= '~') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

std::string cleanLine(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);  // a CRLF line end is just a line end
  std::string line = stripAnsi(raw);
  // A progress display that redraws itself: keep its final state.
  if (auto cr = line.rfind('\r'); cr != std::string::npos) line.erase(0, cr + 1);
  return line;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies the program's output into the relay until end of output, or shortly
// after the program has exited even if something it started still holds the
// pipe, so the caller never waits on that.
void pump(int from, int to, const std::atomic<bool>& exited) {
  char buf[65536];
  std::optional<Clock::time_point> exitSeen;
  Clock::time_point lastData = Clock::now();
  bool relayOpen = true;
  while (true) {
    int timeout = 100;
    if (exited.load()) {
      auto now = Clock::now();
      if (!exitSeen) exitSeen = lastData = now;
      auto left = std::min(lastData + kQuietAfterExit, *exitSeen + kMaxAfterExit) - now;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      if (ms <= 0) break;
      timeout = static_cast<int>(std::min<long long>(ms, timeout));
    }
    pollfd p{from, POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = ::read(from, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    lastData = Clock::now();
    if (relayOpen) relayOpen = writeAll(to, buf, static_cast<size_t>(got));
  }
}

// Korvane's own variables (the ask channel's address and token, the run
// nonce) and the SSH agent are not for the cloud programs, nor for anything a
// cloned project's scripts make them run.
std::vector<std::string> privateVariables() {
  std::vector<std::string> names = {"SSH_AUTH_SOCK"};
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    if (startsWith(kv, "KORVANE_")) names.emplace_back(kv.substr(0, kv.find('=')));
  }
  return names;
}

struct RunResult {
  std::string output;  // cleaned lines, each with a newline
  Status status;       // start failure or exit error
};

// Runs exe with args until it exits or ctx's deadline kills it (with its
// process group). With a connector, its lines go out as events and its own
// program may be kept from the keychain tool.
RunResult run(const Ctx& ctx, const Connector* c, const std::string& answers, const std::string& exe,
              const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  ProcessSpec cmd;
  cmd.argv.push_back(exe);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.envUnset = privateVariables();
  cmd.envOverlay = std::move(env);
  if (c && c->noKeychain && exe == c->name) {
    auto home = homeDir();
    if (auto s = sandbox(SandboxPolicy{home.ok() ? *home : "", {}, {}, true}, cmd); !s.ok()) return {"", s};
  }
  if (!answers.empty()) cmd.stdinText = answers;
  cmd.mergeStderr = true;
  cmd.ctx = ctx;

  int relay[2];
  if (::pipe2(relay, O_CLOEXEC) != 0) return {"", errnoError("pipe", errno)};
  auto started = Process::start(cmd);
  if (!started.ok()) {
    ::close(relay[0]);
    ::close(relay[1]);
    return {"", started.error()};
  }
  Process& proc = **started;

  std::atomic<bool> exited{false};
  Status exitStatus;
  std::thread waiter([&] {
    exitStatus = proc.wait();
    exited.store(true);
  });
  std::thread pumper([&] {
    pump(proc.outFd(), relay[1], exited);
    ::close(relay[1]);
  });

  RunResult r;
  // A line over the limit ends the reading; readLines then drains the rest.
  (void)readLines(relay[0], kMaxLine, [&](std::string_view raw) {
    std::string line = cleanLine(raw);
    // The answers may be a token; a program that echoes it must not show it.
    if (answers.size() >= 4) line = replaceAll(std::move(line), answers, "[hidden]");
    r.output += line + "\n";
    if (c && !trim(line).empty()) emitOutput(c->name, line);
  });
  ::close(relay[0]);
  pumper.join();
  waiter.join();
  r.status = exitStatus;
  if (!exitStatus.ok() && ctx->reason() == ErrKind::Timeout) {
    Error e = Error::wrap("", exitStatus.error(), " (it did not finish in time and was stopped)");
    e.kind = ErrKind::Timeout;
    r.status = e;
  }
  return r;
}

std::vector<std::string> awsRegionIfUnset(const Ctx& ctx) {
  auto r = run(ctx, nullptr, "", "aws", {"configure", "get", "region"});
  if (r.status.ok() && !trim(r.output).empty()) return {};
  return {"--region", "us-east-1"};
}

std::vector<std::string> withFlags(const Ctx& ctx, const Connector& c, std::vector<std::string> args) {
  if (c.flags) {
    auto extra = c.flags(ctx);
    args.insert(args.end(), extra.begin(), extra.end());
  }
  return args;
}

Error commandFailed(const RunResult& r) { return Error::wrap(r.output + ": ", r.status.error()); }

Status record(const std::string& name, bool signedIn) {
  return jsonstore::Edit<AuthCache>(authFile(), [&](AuthCache m) {
    m[name] = signedIn;
    return m;
  });
}

AuthCache readCache() {
  auto r = jsonstore::Read<AuthCache>(authFile());
  return r.ok() ? r.value : AuthCache{};
}

Status installSkill(const Connector& c, const std::string& verb) {
  if (auto s = skills::Install(c.skill); !s.ok())
    return Error::wrap(c.displayName + " " + verb + ", but installing its skill failed: ", s.error());
  // An older copy under the unprefixed name; kept unless it is the same skill.
  (void)skills::RemoveLegacy(c.skill.substr(std::string_view("korvane-").size()), c.skill);
  return {};
}

ConnectorStatus newStatus(const Connector& c) {
  ConnectorStatus s;
  s.name = c.name;
  s.displayName = c.displayName;
  return s;
}

// Raises the window's private secret prompt and waits until the user answers
// (Harness.ResolveSecret stores the value, then removes the request file),
// declines (the file goes, no value) or the sign-in's time runs out. The
// request carries a nonce of its own, so no run's watcher raises it twice.
Result<std::string> askForToken(const Ctx& ctx, const Connector& c) {
  const std::string path = secrets::requestPath();
  std::map<std::string, std::string> request = {
      {"nonce", secrets::newNonce()}, {"name", c.tokenSecret}, {"reason", c.tokenReason}};
  if (auto st = jsonstore::Write(path, request); !st.ok()) return st.error();
  if (!emitEvent("secret:request", json::array({c.tokenSecret, c.tokenReason}))) {
    ::unlink(path.c_str());
    return Error(c.displayName + " signs in with an access token typed into Korvane's window; connect it from "
                                 "Settings, Connectors in the window");
  }
  while (true) {
    if (ctx->done()) {
      ::unlink(path.c_str());
      Error e(c.displayName + " sign-in stopped: no access token was given in time; choose Connect again");
      e.kind = ErrKind::Timeout;
      return e;
    }
    if (!pathExists(path)) break;
    ctx->sleepFor(kTokenPoll);
  }
  std::string token = trim(secrets::get(c.tokenSecret));
  if (token.empty())
    return Error(c.displayName + " was not connected: the access token was declined; choose Connect again to enter one");
  return token;
}

}  // namespace

Result<std::vector<ConnectorStatus>> Connectors::CheckAll() {
  const AuthCache cache = readCache();
  const auto& rows = table();
  std::vector<ConnectorStatus> out(rows.size());
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < rows.size(); ++i) {
    tasks.emplace_back([&, i] {
      ConnectorStatus s = newStatus(rows[i]);
      s.installed = shell::Look(rows[i].name);
      if (auto it = cache.find(rows[i].name); it != cache.end()) {
        s.checked = true;
        s.authenticated = it->second;
      }
      out[i] = std::move(s);
    });
  }
  for (auto& t : tasks) t.join();
  return out;
}

Result<ConnectorStatus> Connectors::CheckAuth(const std::string& name) {
  auto found = find(name);
  if (!found.ok()) return found.error();
  const Connector& c = **found;
  Ctx ctx = deadline(kSignInDeadline);
  ConnectorStatus s = newStatus(c);
  s.checked = true;
  if (!shell::Look(c.name)) return s;
  s.installed = true;
  auto args = withFlags(ctx, c, c.authCheck.empty() ? std::vector<std::string>{"whoami"} : c.authCheck);
  // Only the exit status counts; the output is just shown.
  s.authenticated = run(ctx, &c, "", c.name, args, c.checkEnv).status.ok();
  if (auto st = record(c.name, s.authenticated); !st.ok()) return st.error();
  if (!s.authenticated) return s;
  if (auto st = installSkill(c, "is signed in"); !st.ok()) return st.error();
  return s;
}

Status Connectors::Connect(const std::string& name) {
  auto found = find(name);
  if (!found.ok()) return found.error();
  const Connector& c = **found;
  Ctx ctx = deadline(kSignInDeadline);
  if (!shell::Look(c.name)) return Error(c.displayName + " is not installed");
  std::string answers = c.answers;
  if (!c.tokenSecret.empty()) {
    auto token = askForToken(ctx, c);
    if (!token.ok()) return token.error();
    answers = *token;
  }
  auto args = withFlags(ctx, c, c.login.empty() ? std::vector<std::string>{"login"} : c.login);
  auto r = run(ctx, &c, answers, c.name, args);
  if (!r.status.ok()) return commandFailed(r);
  if (auto st = record(c.name, true); !st.ok()) return st;
  return installSkill(c, "connected");
}

Status Connectors::Install(const std::string& name) {
  auto found = find(name);
  if (!found.ok()) return found.error();
  const Connector& c = **found;
  Ctx ctx = deadline(kInstallDeadline);
  std::string exe = c.brew.empty() ? "npm" : "brew";
  std::vector<std::string> args = {"install"};
  if (c.brew.empty()) args.insert(args.end(), {"-g", c.name});
  else args.insert(args.end(), c.brew.begin(), c.brew.end());
  auto r = run(ctx, &c, "", exe, args);
  if (!r.status.ok()) {
    if (r.output.empty() && r.status.error().is(ErrKind::NotFound)) {
      const char* hint = c.brew.empty() ? " (install Node.js, which provides npm, then try again)"
                                        : " (install Homebrew from https://brew.sh, then try again)";
      return Error::wrap(": ", r.status.error(), hint);
    }
    return commandFailed(r);
  }
  return installSkill(c, "installed");
}

namespace connectors {

std::vector<std::string> sharedCredentials() {
  AuthCache cache = readCache();
  std::vector<std::string> out;
  for (const auto& c : table()) {
    if (c.credentials.empty()) continue;
    if (auto it = cache.find(c.name); it != cache.end() && it->second) out.push_back(c.credentials);
  }
  return out;
}

void registerWithShell() { shell::registerSharedCredentials(sharedCredentials); }

void setEventSink(EventSink sink) {
  std::lock_guard<std::mutex> lk(gSinkMu);
  gSink = std::move(sink);
}

void setDeadlineScaleForTesting(double scale) { gDeadlineScale.store(scale > 0 ? scale : 1.0); }

}  // namespace connectors
}  // namespace korvane
