#include "tools/ssh.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/paths.h"
#include "base/strings.h"
#include "store/settings.h"
#include "tools/approval.h"
#include "tools/runs.h"
#include "tools/secrets.h"

namespace korvane {

using namespace std::chrono_literals;

namespace {

constexpr long kConnectLimitSeconds = 10;
// A server that does not confirm a new channel in this long is taken as dead.
constexpr auto kChannelOpenLimit = 10s;
constexpr int64_t kDefaultPort = 22;
// Upper bound of one wait for socket input; waiters also wake on each other's progress.
constexpr int kPollMillis = 50;

#ifdef __APPLE__
const char kKnownHostsHint[] = "";
#else
const char kKnownHostsHint[] = " (Korvane only reads that file and never records host keys itself)";
#endif

std::string sshError(ssh_session s, const char* fallback) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  if (e && *e) return e;
  return fallback;
}

// libssh also trusts a system-wide known_hosts file; hosts must be checked
// against the user's own file only, so that option points at an empty file.
class EmptyKnownHosts {
 public:
  ~EmptyKnownHosts() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Result<std::string> path() {
    std::lock_guard<std::mutex> lk(mu_);
    struct stat st {};
    if (!path_.empty() && ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) return path_;
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    std::string tmpl = dir + "/korvane-no-global-known-hosts-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return errnoError("create an empty known_hosts file in " + dir, errno);
    ::close(fd);
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = tmpl;
    return path_;
  }

 private:
  std::mutex mu_;
  std::string path_;
};
EmptyKnownHosts gEmptyKnownHosts;

// Korvane never prompts: being asked at all means the key is encrypted.
int refusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return SSH_ERROR;
}

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

struct SessionFree {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree>;

}  // namespace

namespace sshimpl {

// One open connection. libssh is not thread-safe per session, so every call on
// the session or its channels is made under io_, and only non-blocking calls
// are made there: concurrent commands take turns, and whichever of them pumps
// the socket delivers the data of all of them through their channel callbacks.
class Conn {
 public:
  using Step = std::function<std::optional<Status>()>;

  explicit Conn(SessionPtr s) : s_(s.release()) {
    ssh_set_blocking(s_, 0);
    ev_ = ssh_event_new();
    if (ev_ && ssh_event_add_session(ev_, s_) != SSH_OK) {
      ssh_event_free(ev_);
      ev_ = nullptr;
    }
    fd_ = ssh_get_fd(s_);
  }
  ~Conn() {
    close();
    if (ev_) ssh_event_free(ev_);
    ssh_free(s_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool usable() const { return ev_ != nullptr; }

  // Keeps reading while no command runs, so that the server's keep-alive
  // probes are answered and an idle connection is not dropped; ends when the
  // connection is closed or lost.
  static void watch(std::shared_ptr<Conn> conn) {
    std::thread([conn] { conn->drive([] { return std::optional<Status>(); }, Clock::time_point::max(), nullptr, 1000); })
        .detach();
  }
  ssh_session session() const { return s_; }  // only inside a step

  void close() {
    std::lock_guard<std::mutex> lk(io_);
    if (closed_) return;
    closed_ = true;
    if (ev_) ssh_event_remove_session(ev_, s_);
    ssh_disconnect(s_);  // also frees every channel of the session
    cv_.notify_all();
  }

  // Wakes the waiters so that they look at their abort flags.
  void wake() {
    std::lock_guard<std::mutex> lk(io_);
    cv_.notify_all();
  }

  // Runs fn under io_ unless the connection is closed.
  void withIo(const std::function<void(ssh_session)>& fn) {
    std::lock_guard<std::mutex> lk(io_);
    if (!closed_) fn(s_);
  }

  // Calls step under io_ until it returns a status. Between tries one waiter
  // polls the socket without the lock and pumps what arrived; the others wait
  // for its wake-up. Timeout and Cancelled (abort) are returned as such.
  Status drive(const Step& step, Clock::time_point deadline, const std::atomic<bool>* abort,
               int pollMillis = kPollMillis) {
    std::unique_lock<std::mutex> lk(io_);
    for (;;) {
      if (closed_) return Error("the connection was closed");
      if (auto r = step()) return *r;
      if (!ssh_is_connected(s_) || (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
        return Error("connection lost: " + sshError(s_, "disconnected"));
      if (abort && abort->load()) return Error("aborted", ErrKind::Cancelled);
      int waitMs = pollMillis;
      if (deadline != Clock::time_point::max()) {
        auto now = Clock::now();
        if (now >= deadline) return Error("timed out", ErrKind::Timeout);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        waitMs = static_cast<int>(std::min<int64_t>(waitMs, left));
      }
      if (!polling_) {
        polling_ = true;
        lk.unlock();
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, waitMs);
        lk.lock();
        polling_ = false;
        if (!closed_) ssh_event_dopoll(ev_, 0);
        cv_.notify_all();
      } else {
        cv_.wait_for(lk, std::chrono::milliseconds(waitMs));
      }
    }
  }

 private:
  ssh_session s_;
  ssh_event ev_ = nullptr;
  int fd_ = -1;
  std::mutex io_;
  std::condition_variable cv_;
  bool polling_ = false;
  bool closed_ = false;
};

namespace {

// One command on its own channel. Fields other than abort are touched only
// under the connection's io lock (callbacks run inside libssh calls made there).
struct Job {
  std::shared_ptr<Conn> conn;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::string script, input;
  size_t written = 0;
  bool execDone = false, eofSent = false, remoteClosed = false;
  std::optional<int> exitStatus;
  std::string exitSignal;
  std::string out;
  std::atomic<bool> abort{false};

  Job() {
    cb.userdata = this;
    cb.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int, void* u) {
      // Standard output and error land in one buffer in arrival order.
      static_cast<Job*>(u)->out.append(static_cast<const char*>(data), len);
      return static_cast<int>(len);
    };
    cb.channel_close_function = [](ssh_session, ssh_channel, void* u) { static_cast<Job*>(u)->remoteClosed = true; };
    cb.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* u) {
      static_cast<Job*>(u)->exitStatus = status;
    };
    cb.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* sig, int, const char*, const char*,
                                         void* u) { static_cast<Job*>(u)->exitSignal = sig && *sig ? sig : "?"; };
    ssh_callbacks_init(&cb);
  }

  Status open() {
    return conn->drive(
        [this]() -> std::optional<Status> {
          ssh_session s = conn->session();
          if (!ch) {
            ch = ssh_channel_new(s);
            if (!ch) return Error(sshError(s, "cannot create a channel"));
            ssh_set_channel_callbacks(ch, &cb);
          }
          int rc = ssh_channel_open_session(ch);
          if (rc == SSH_OK) return Status();
          if (rc == SSH_AGAIN) return std::nullopt;
          return Error(sshError(s, "the server refused to open a channel"));
        },
        Clock::now() + kChannelOpenLimit, nullptr);
  }

  // Runs the script to the remote close; standard input is written as the
  // window allows while output is read.
  Status run() {
    return conn->drive(
        [this]() -> std::optional<Status> {
          ssh_session s = conn->session();
          if (!execDone) {
            int rc = ssh_channel_request_exec(ch, script.c_str());
            if (rc == SSH_AGAIN) return std::nullopt;
            if (rc != SSH_OK) return Error(sshError(s, "the server refused to run the command"));
            execDone = true;
          }
          while (written < input.size() && !remoteClosed) {
            int n = ssh_channel_write(ch, input.data() + written, static_cast<uint32_t>(input.size() - written));
            if (n < 0) return Error(sshError(s, "writing standard input failed"));
            if (n == 0) break;
            written += static_cast<size_t>(n);
          }
          if (written >= input.size() && !eofSent && !remoteClosed) {
            ssh_channel_send_eof(ch);
            eofSent = true;
          }
          if (remoteClosed) return Status();
          return std::nullopt;
        },
        Clock::time_point::max(), &abort);
  }

  // After an abort: stop the remote process group before closing the channel,
  // since sshd leaves a command running when only its channel goes away.
  void kill() {
    conn->withIo([this](ssh_session) {
      if (ch && execDone && !remoteClosed) ssh_channel_request_send_signal(ch, "KILL");
    });
  }

  void release() {
    conn->withIo([this](ssh_session) {
      if (!ch) return;
      ssh_remove_channel_callbacks(ch, &cb);
      ssh_channel_free(ch);
      ch = nullptr;
    });
  }
};

struct Outcome {
  std::string out;
  std::string failure;  // empty when the command succeeded
};

// The one-slot queue between the command thread and the waiting call.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Outcome> result;
  bool cancelled = false;
};

Outcome finish(Job& job, const Status& st) {
  bool aborted = !st.ok() && st.error().is(ErrKind::Cancelled);
  if (aborted) job.kill();
  job.release();  // no callback touches the job after this
  Outcome o;
  o.out = job.out;
  if (!st.ok()) {
    o.failure = aborted ? "killed" : st.error().text();
  } else if (!job.exitSignal.empty()) {
    o.failure = "remote command was killed by signal " + job.exitSignal;
  } else if (!job.exitStatus) {
    o.failure = "remote command exited without exit status or exit signal";
  } else if (*job.exitStatus != 0) {
    o.failure = "remote command exited with status " + std::to_string(*job.exitStatus);
  }
  return o;
}

}  // namespace
}  // namespace sshimpl

using sshimpl::Conn;

std::vector<std::string> defaultKeyPaths(const std::string& home) {
  return {pathJoin(home, ".ssh/id_ed25519"), pathJoin(home, ".ssh/id_rsa")};
}

SSH::~SSH() {
  std::map<std::string, std::shared_ptr<Conn>> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    all.swap(clients_);
  }
  for (auto& [_, c] : all) c->close();
}

Result<std::string> SSH::Connect(const std::string& host, int64_t port, const std::string& user,
                                 const std::string& keyPath) {
  auto servers = Settings().GetAllowedServers();
  if (!servers.ok()) return servers.status.error();
  bool allowed = std::any_of(servers.value.begin(), servers.value.end(),
                             [&](const Server& s) { return s.ipAddress == host; });
  if (!allowed)
    return Error("host " + goQuote(host) +
                 " is not among the servers allowed in Settings; ask the user to add it under Settings, Servers, "
                 "or use a host that getAllowedServers lists");

  auto home = homeDir();
  if (!home.ok()) return home.error();

  std::vector<std::string> candidates = keyPath.empty() ? defaultKeyPaths(*home) : std::vector<std::string>{keyPath};
  KeyPtr key;
  std::string keyUsed;
  std::optional<Error> lastErr;
  for (const auto& path : candidates) {
    auto text = readFile(path);
    if (!text.ok()) {
      lastErr = text.error();
      continue;
    }
    bool askedForPassphrase = false;
    ssh_key k = nullptr;
    int rc = ssh_pki_import_privkey_base64(text->c_str(), nullptr, refusePassphrase, &askedForPassphrase, &k);
    std::fill(text->begin(), text->end(), '\0');
    if (rc == SSH_OK && k) {
      key.reset(k);
      keyUsed = path;
      break;
    }
    if (k) ssh_key_free(k);
    if (askedForPassphrase)
      return Error("key " + path +
                   " is passphrase-protected; Korvane can't prompt for passphrases — use an unencrypted key or add "
                   "one via ssh-keygen");
    lastErr = Error::wrap("parse " + path + ": ",
                          Error("not a private key that can be read (expected an OpenSSH or PEM private key file)"));
  }
  if (!key) return Error::wrap("no usable private key (tried [" + join(candidates, " ") + "]): ", *lastErr);

  std::string knownHosts = pathJoin(*home, ".ssh/known_hosts");
  // libssh treats a missing file like an unlisted host; read it first to say which it is.
  if (auto kh = readFile(knownHosts); !kh.ok())
    return Error::wrap("can't read ~/.ssh/known_hosts: ", kh.error(),
                       std::string(" — ssh into the server once from a terminal to record its host key") +
                           kKnownHostsHint);

  int64_t p = port <= 0 ? kDefaultPort : port;
  std::string address = host + ":" + std::to_string(p);
  auto fail = [&](const std::string& why) {
    return Error("connect " + user + "@" + address + " failed: " + why +
                 " (if 'knownhosts: key is unknown', ssh in once from a terminal first)");
  };
  if (p > 65535) return fail("invalid port " + std::to_string(p));
  auto emptyGlobal = gEmptyKnownHosts.path();
  if (!emptyGlobal.ok()) return fail(emptyGlobal.error().text());

  SessionPtr s(ssh_new());
  if (!s) return fail("cannot create an SSH session");
  // An IPv6 literal comes in brackets for the address; libssh wants it bare.
  std::string bareHost = host;
  if (bareHost.size() >= 2 && bareHost.front() == '[' && bareHost.back() == ']')
    bareHost = bareHost.substr(1, bareHost.size() - 2);
  unsigned int uport = static_cast<unsigned int>(p);
  long timeout = kConnectLimitSeconds;
  bool processConfig = false;  // never read ~/.ssh/config
  int noDelay = 1;             // each command is a few small packets; Nagle would hold them back
  if (ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &processConfig) < 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_HOST, bareHost.c_str()) < 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_PORT, &uport) < 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_USER, user.c_str()) < 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout) < 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_NODELAY, &noDelay) < 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str()) < 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, emptyGlobal->c_str()) < 0)
    return fail(sshError(s.get(), "invalid connection settings"));

  if (ssh_connect(s.get()) != SSH_OK) return fail(sshError(s.get(), "connection failed"));
  // ssh_get_error says nothing for these outcomes; the wording matches the hint.
  switch (ssh_session_is_known_server(s.get())) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return fail("knownhosts: key mismatch");
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return fail("knownhosts: key is unknown");
    default:
      return fail("knownhosts: " + sshError(s.get(), "cannot check the host key"));
  }
  int auth = ssh_userauth_publickey(s.get(), nullptr, key.get());
  if (auth != SSH_AUTH_SUCCESS)
    return fail("the server refused key " + keyUsed + " for " + user + " (" +
                sshError(s.get(), auth == SSH_AUTH_PARTIAL ? "further authentication required" : "access denied") +
                ")");

  auto conn = std::make_shared<Conn>(std::move(s));
  if (!conn->usable()) return fail("cannot watch the connection");
  Conn::watch(conn);

  std::string id = user + "@" + address;
  std::shared_ptr<Conn> old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto& slot = clients_[id];
    old = std::move(slot);
    slot = conn;
  }
  if (old) old->close();
  return id;
}

Result<std::string> SSH::RunRemote(const std::string& sessionId, const std::string& command,
                                   const std::string& runId) {
  std::string sudoPassword;
  if (containsWord(command, "sudo")) {
    sudoPassword = secrets::get("sudo");
    if (sudoPassword.empty())
      return Error(
          "this command uses sudo but the user has not authenticated yet: call sudoAuth once, then re-run this "
          "command unchanged");
  }

  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = clients_.find(sessionId); it != clients_.end()) conn = it->second;
  }
  if (!conn) return Error("no session " + goQuote(sessionId) + " — call Connect first (or the connection was dropped)");

  if (auto ok = approve("Run on " + sessionId + "?", command); !ok.ok()) return ok.error();
  auto injected = secrets::inject(command);
  if (!injected.ok()) return injected.error();

  auto job = std::make_shared<sshimpl::Job>();
  job->conn = conn;
  if (auto opened = job->open(); !opened.ok()) {
    job->release();
    {
      std::lock_guard<std::mutex> lk(mu_);
      // A reconnect may have replaced the entry meanwhile; that one stays.
      if (auto it = clients_.find(sessionId); it != clients_.end() && it->second == conn) clients_.erase(it);
    }
    conn->close();
    std::string why = opened.error().is(ErrKind::Timeout)
                          ? "no answer to a channel request within " + std::to_string(kChannelOpenLimit.count()) + "s"
                          : opened.error().text();
    return Error("session " + goQuote(sessionId) + " is dead (" + why + ") — reconnect with Connect");
  }

  if (!sudoPassword.empty()) {
    job->input = sudoPassword + "\n";
    job->script = "sudo -S -p '' -v || { echo 'sudo authentication failed' >&2; exit 1; }\n"
                  "exec 0</dev/null\n" +
                  *injected + "\n__korvane_rc=$?\nexit $__korvane_rc";
  } else {
    job->script = *injected;
  }

  auto slot = std::make_shared<sshimpl::Slot>();
  std::thread([job, slot] {
    auto outcome = sshimpl::finish(*job, job->run());
    {
      std::lock_guard<std::mutex> lk(slot->mu);
      slot->result = std::move(outcome);
    }
    slot->cv.notify_all();
  }).detach();

  Run run = startRun(runId);
  auto deadline = Clock::now() + commandLimit_;
  int handle = run.ctx->onCancel([slot] {
    {
      std::lock_guard<std::mutex> lk(slot->mu);
      slot->cancelled = true;
    }
    slot->cv.notify_all();
  });
  std::optional<sshimpl::Outcome> outcome;
  bool cancelled = false;
  {
    std::unique_lock<std::mutex> lk(slot->mu);
    slot->cv.wait_until(lk, deadline, [&] { return slot->result.has_value() || slot->cancelled; });
    outcome = std::move(slot->result);
    cancelled = slot->cancelled;
  }
  run.ctx->removeOnCancel(handle);
  run.finish();

  if (!outcome) {
    job->abort = true;
    conn->wake();
    if (cancelled) return Error("command cancelled: " + command);
    return Error("command timed out after 120s and was killed: " + command);
  }
  std::string text = std::move(outcome->out);
  if (!outcome->failure.empty()) text += "\n[command failed: " + outcome->failure + "]";
  return secrets::redact(text);
}

Result<std::string> SSH::Disconnect(const std::string& sessionId) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = clients_.find(sessionId); it != clients_.end()) {
      conn = std::move(it->second);
      clients_.erase(it);
    }
  }
  if (!conn) return Error("no session " + goQuote(sessionId));
  conn->close();
  return "disconnected " + sessionId;
}

}  // namespace korvane
