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
#include "tools/activity.h"
#include "tools/approval.h"
#include "tools/bounded_output.h"
#include "tools/runs.h"
#include "tools/secrets.h"
#include "tools/shell.h"

namespace korvane {

using namespace std::chrono_literals;

namespace {

// A server that does not answer a channel request in this long is taken as dead.
constexpr auto kChannelOpenLimit = 10s;
// A server that refused a channel (too many at once) is asked again at the
// latest after this long, and at once when one of ours closes.
constexpr auto kChannelRetry = 250ms;
// After TERM, a stopped command has this long to end before KILL; after KILL,
// as long again before Korvane reports it without the server's confirmation.
constexpr auto kStopGrace = 2s;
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

// True when known_hosts marks the server's key @revoked (libssh ignores the
// marker). A revoked key is compromised, so it is refused for every host.
bool revokedHostKey(ssh_session s, const std::string& knownHosts) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return false;
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  if (rc != SSH_OK || !b64) return false;
  std::string blob = b64;
  ssh_string_free_char(b64);
  for (const auto& raw : split(knownHosts, '\n')) {
    std::vector<std::string> fields;
    for (const auto& f : split(replaceAll(trim(raw), "\t", " "), ' '))
      if (!f.empty()) fields.push_back(f);
    // @revoked <hosts> <key type> <base64> [comment]
    if (fields.size() >= 4 && fields[0] == "@revoked" && fields[3] == blob) return true;
  }
  return false;
}

}  // namespace

namespace sshimpl {

std::atomic<int> gLiveThreads{0};

int liveThreadsForTesting() { return gLiveThreads.load(); }

// The threads of one service, counted so that its end can wait for them.
class Threads : public std::enable_shared_from_this<Threads> {
 public:
  void spawn(std::function<void()> fn);
  void waitIdle(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int live_ = 0;
};

void Threads::spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++live_;
  }
  ++gLiveThreads;
  std::thread([self = shared_from_this(), fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what it holds (the connection) goes before it counts as ended
    --gLiveThreads;
    std::lock_guard<std::mutex> lk(self->mu_);
    if (--self->live_ == 0) self->cv_.notify_all();
  }).detach();
}

void Threads::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, limit, [&] { return live_ == 0; });
}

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
    int p[2];
#ifdef __linux__
    int made = ::pipe2(p, O_CLOEXEC);  // no window in which a spawned command inherits it
#else
    int made = ::pipe(p);
    if (made == 0)
      for (int fd : p) fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    if (made == 0) {
      fcntl(p[1], F_SETFL, O_NONBLOCK);
      closeRead_ = p[0];
      closeWrite_ = p[1];
    }
  }
  ~Conn() {
    close();
    if (ev_) ssh_event_free(ev_);
    ssh_free(s_);
    if (closeRead_ >= 0) ::close(closeRead_);
    if (closeWrite_ >= 0) ::close(closeWrite_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool usable() const { return ev_ != nullptr && closeRead_ >= 0; }

  // Keeps reading while no command runs, so that the server's keep-alive
  // probes are answered and an idle connection is not dropped; ends when the
  // connection is closed or lost.
  static void watch(std::shared_ptr<Conn> conn, Threads& threads) {
    threads.spawn([conn] { conn->drive([] { return std::optional<Status>(); }, Clock::time_point::max(), nullptr, 1000); });
  }
  ssh_session session() const { return s_; }  // only inside a step

  void close() {
    std::lock_guard<std::mutex> lk(io_);
    if (closed_) return;
    closed_ = true;
    if (ev_) ssh_event_remove_session(ev_, s_);
    ssh_disconnect(s_);  // also frees every channel of the session
    // Ends the poll of whichever waiter holds it now rather than at its timeout.
    if (closeWrite_ >= 0) (void)!::write(closeWrite_, "x", 1);
    cv_.notify_all();
  }

  // Channels of this connection closed so far; only inside a step.
  uint64_t channelsFreed() const { return freed_; }
  // Only inside withIo: a channel was freed, a refused opener may try again.
  void noteChannelFreed() {
    ++freed_;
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
        pollfd p[2] = {{fd_, POLLIN, 0}, {closeRead_, POLLIN, 0}};
        ::poll(p, 2, waitMs);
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
  int closeRead_ = -1, closeWrite_ = -1;  // readable once the connection is closed
  std::mutex io_;
  std::condition_variable cv_;
  bool polling_ = false;
  bool closed_ = false;
  uint64_t freed_ = 0;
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
  bool refused = false;  // the last open was refused by a live server
  std::optional<int> exitStatus;
  std::string exitSignal;
  BoundedOutput out;
  std::atomic<bool> abort{false};

  Job() {
    cb.userdata = this;
    cb.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int, void* u) {
      // Standard output and error land in one buffer in arrival order.
      static_cast<Job*>(u)->out.append(std::string_view(static_cast<const char*>(data), len));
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

  // One request for a session channel. A refusal by a server that is still
  // connected (an open failure with a reason code, as when MaxSessions is
  // reached) sets refused; the connection itself is fine then.
  Status open(Clock::time_point deadline) {
    refused = false;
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
          std::string why = sshError(s, "the server refused to open a channel");
          refused = ssh_get_error_code(s) == SSH_REQUEST_DENIED && ssh_is_connected(s);
          // A refused channel cannot be opened again; the next try takes a new one.
          ssh_remove_channel_callbacks(ch, &cb);
          ssh_channel_free(ch);
          ch = nullptr;
          return Error(why);
        },
        deadline, &abort);
  }

  // Waits until another channel of the connection closes, or until the deadline.
  Status awaitFreeChannel(Clock::time_point deadline) {
    uint64_t seen = 0;
    bool first = true;
    Status st = conn->drive(
        [&]() -> std::optional<Status> {
          if (first) {
            seen = conn->channelsFreed();
            first = false;
          }
          if (conn->channelsFreed() != seen) return Status();
          return std::nullopt;
        },
        deadline, &abort);
    return st.ok() || st.error().is(ErrKind::Timeout) ? Status() : st;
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

  void signal(const char* name) {
    conn->withIo([&](ssh_session) {
      if (ch && execDone && !remoteClosed) ssh_channel_request_send_signal(ch, name);
    });
  }

  bool closedBy(Clock::time_point deadline) {
    return conn
        ->drive([this]() -> std::optional<Status> { return remoteClosed ? std::optional<Status>(Status()) : std::nullopt; },
                deadline, nullptr)
        .ok();
  }

  // After an abort: sshd leaves a command running when only its channel goes
  // away, so the remote process group is signalled first. TERM comes first,
  // because sudo passes it on to its root child, which KILL (ending sudo
  // only) would leave running. True once the server closed the channel,
  // which it does when the command's output has no writer left.
  bool stop() {
    bool started = false;
    conn->withIo([&](ssh_session) { started = ch && execDone && !remoteClosed; });
    if (!started) return true;
    signal("TERM");
    if (closedBy(Clock::now() + kStopGrace)) return true;
    signal("KILL");
    return closedBy(Clock::now() + kStopGrace);
  }

  void release() {
    conn->withIo([this](ssh_session) {
      if (!ch) return;
      ssh_remove_channel_callbacks(ch, &cb);
      ssh_channel_free(ch);
      ch = nullptr;
      conn->noteChannelFreed();
    });
  }
};

struct Outcome {
  BoundedOutput out;
  std::string failure;  // empty when the command succeeded
  json exit = 0;        // for the activity record: the status, or what ended it
  bool ended = true;    // false: stopped, but the server did not confirm the end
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
  Outcome o;
  if (aborted) o.ended = job.stop();
  job.release();  // no callback touches the job after this
  o.out = std::move(job.out);
  if (!st.ok()) {
    o.failure = aborted ? "killed" : st.error().text();
    o.exit = o.failure;
  } else if (!job.exitSignal.empty()) {
    o.failure = "remote command was killed by signal " + job.exitSignal;
    o.exit = "signal: " + job.exitSignal;
  } else if (!job.exitStatus) {
    o.failure = "remote command exited without exit status or exit signal";
    o.exit = "no exit status";
  } else if (*job.exitStatus != 0) {
    o.failure = "remote command exited with status " + std::to_string(*job.exitStatus);
    o.exit = *job.exitStatus;
  }
  return o;
}

}  // namespace
}  // namespace sshimpl

using sshimpl::Conn;

std::vector<std::string> defaultKeyPaths(const std::string& home) {
  return {pathJoin(home, ".ssh/id_ed25519"), pathJoin(home, ".ssh/id_rsa")};
}

SSH::SSH() : threads_(std::make_shared<sshimpl::Threads>()) {}

SSH::~SSH() {
  std::map<std::string, std::shared_ptr<Conn>> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    all.swap(clients_);
  }
  for (auto& [_, c] : all) c->close();
  // A thread that outlived the service could free its session at exit while
  // libssh and the crypto library are being torn down.
  threads_->waitIdle(2 * kStopGrace + 1s);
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
  auto knownHostsText = readFile(knownHosts);
  if (!knownHostsText.ok())
    return Error::wrap("can't read ~/.ssh/known_hosts: ", knownHostsText.error(),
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
  long timeout = connectLimitSeconds_;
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
  if (revokedHostKey(s.get(), *knownHostsText))
    return fail("knownhosts: the server's host key is marked @revoked in ~/.ssh/known_hosts, so it must never be "
                "trusted — do not connect; ask the server's administrator for its new host key");
  // ssh_get_error says nothing for these outcomes; the wording matches the hint.
  switch (ssh_session_is_known_server(s.get())) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER: {
      std::string entry = p == kDefaultPort ? bareHost : "[" + bareHost + "]:" + std::to_string(p);
      return fail("knownhosts: key mismatch — the server's host key is not the one recorded in ~/.ssh/known_hosts, "
                  "which can mean someone is intercepting the connection; if the server was legitimately re-keyed "
                  "(for example reinstalled), run ssh-keygen -R " +
                  shell::Quote(entry) + " and ssh in once from a terminal to record the new key");
    }
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return fail("knownhosts: key is unknown");
    default:
      return fail("knownhosts: " + sshError(s.get(), "cannot check the host key"));
  }
  int auth = ssh_userauth_publickey(s.get(), nullptr, key.get());
  if (auth == SSH_AUTH_AGAIN)
    return fail("the server gave no answer to the key sign-in within " + std::to_string(connectLimitSeconds_) +
                "s (it did not refuse the key; it may be overloaded, or its sign-in checks hang) — try again later");
  if (auth == SSH_AUTH_ERROR) return fail("sign-in failed: " + sshError(s.get(), "the connection was lost"));
  if (auth != SSH_AUTH_SUCCESS) {
    int methods = ssh_userauth_list(s.get(), nullptr);
    if (auth == SSH_AUTH_DENIED && !(methods & SSH_AUTH_METHOD_PUBLICKEY) &&
        (methods & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE)))
      return fail("the server offers only password sign-in for " + user +
                  ", and Korvane signs in with a key only — add the public key of " + keyUsed +
                  " (its .pub file) to ~/.ssh/authorized_keys of " + user +
                  " on the server (ssh-copy-id does that), and make sure its sshd allows keys (PubkeyAuthentication "
                  "yes)");
    return fail("the server refused key " + keyUsed + " for " + user + " (" +
                sshError(s.get(), auth == SSH_AUTH_PARTIAL ? "further authentication required" : "access denied") +
                ")");
  }

  auto conn = std::make_shared<Conn>(std::move(s));
  if (!conn->usable()) return fail("cannot watch the connection");
  Conn::watch(conn, *threads_);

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

namespace {

// Secrets reach the remote shell on its standard input, never on its command
// line, which every user of the server can read: one line per value, as octal
// escapes for printf %b (the x keeps $(...) from eating trailing newlines).
std::string secretPrelude(const std::vector<std::pair<std::string, std::string>>& env, std::string& input) {
  std::string script;
  for (const auto& [name, value] : env) {
    for (unsigned char c : value) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        input += static_cast<char>(c);
      } else {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\0%03o", c);
        input += esc;
      }
    }
    input += '\n';
    script += "IFS= read -r __korvane_v || exit 1; " + name + "=$(printf '%bx' \"$__korvane_v\"); " + name + "=${" +
              name + "%x}; export " + name + "\n";
  }
  if (!env.empty()) script += "unset __korvane_v\n";
  return script;
}

}  // namespace

Result<std::string> SSH::RunRemote(const std::string& sessionId, const std::string& command,
                                   const std::string& runId) {
  activity::Recorder record(sessionId, command, runId);
  std::string sudoPassword;
  if (containsWord(command, "sudo")) {
    sudoPassword = secrets::get("sudo");
    if (sudoPassword.empty()) {
      record.decided(activity::kRefusedSudo);
      return Error(
          "this command uses sudo but the user has not authenticated yet: call sudoAuth once, then re-run this "
          "command unchanged");
    }
  }

  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = clients_.find(sessionId); it != clients_.end()) conn = it->second;
  }
  if (!conn) {
    record.discard();  // no such session: there was nowhere to run it
    return Error("no session " + goQuote(sessionId) + " — call Connect first (or the connection was dropped)");
  }

  if (auto ok = approve("Run on " + sessionId + "?", command, record.decision()); !ok.ok()) return ok.error();
  auto prepared = secrets::prepare(command);
  if (!prepared.ok()) return prepared.error();
  record.keepScrubber(prepared->scrubber);

  auto job = std::make_shared<sshimpl::Job>();
  job->conn = conn;
  auto slot = std::make_shared<sshimpl::Slot>();
  // Registered before the channel is asked for: waiting for one can be cancelled too.
  Run run = startRun(runId);
  auto deadline = Clock::now() + commandLimit_;
  int handle = run.ctx->onCancel([job, slot, conn] {
    {
      std::lock_guard<std::mutex> lk(slot->mu);
      slot->cancelled = true;
    }
    slot->cv.notify_all();
    job->abort = true;
    conn->wake();
  });
  auto done = [&] {
    run.ctx->removeOnCancel(handle);
    run.finish();
  };

  // A server refuses channels beyond its MaxSessions (10 by default) while the
  // connection stays healthy: the command waits for one of ours to close.
  while (true) {
    auto opened = job->open(Clock::now() + kChannelOpenLimit);
    if (opened.ok()) break;
    job->release();
    if (opened.error().is(ErrKind::Cancelled)) {
      done();
      record.ended("cancelled", 0);
      return Error("command cancelled: " + command);
    }
    if (!job->refused) {
      // Anything else: the connection is gone.
      done();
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
    if (Clock::now() >= deadline) {
      done();
      return Error("command not run: the server refused every new channel on session " + goQuote(sessionId) +
                   " for 120s (" + opened.error().text() +
                   ") — it allows only so many commands at once on one connection; wait for the running ones to "
                   "finish, then re-run this command");
    }
    auto waited = job->awaitFreeChannel(std::min(deadline, Clock::now() + kChannelRetry));
    if (!waited.ok() && waited.error().is(ErrKind::Cancelled)) {
      done();
      record.ended("cancelled", 0);
      return Error("command cancelled: " + command);
    }
  }

  job->script = secretPrelude(prepared->env, job->input);
  if (!sudoPassword.empty()) {
    job->input += sudoPassword + "\n";
    job->script += "sudo -S -p '' -v || { echo 'sudo authentication failed' >&2; exit 1; }\n"
                   "exec 0</dev/null\n" +
                   command + "\n__korvane_rc=$?\nexit $__korvane_rc";
  } else {
    job->script += command;
  }

  record.started();
  threads_->spawn([job, slot] {
    auto outcome = sshimpl::finish(*job, job->run());
    {
      std::lock_guard<std::mutex> lk(slot->mu);
      slot->result = std::move(outcome);
    }
    slot->cv.notify_all();
  });

  std::optional<sshimpl::Outcome> outcome;
  bool stopped = false, cancelled = false;
  {
    std::unique_lock<std::mutex> lk(slot->mu);
    slot->cv.wait_until(lk, deadline, [&] { return slot->result.has_value() || slot->cancelled; });
    cancelled = slot->cancelled;
    if (cancelled || !slot->result) {
      // Stop it, and wait for the thread, which waits for the server to
      // confirm the end (TERM, then KILL).
      stopped = true;
      job->abort = true;
      conn->wake();
      slot->cv.wait_for(lk, 2 * kStopGrace + 1s, [&] { return slot->result.has_value(); });
    }
    outcome = std::move(slot->result);
  }
  done();
  if (stopped) record.ended(cancelled ? "cancelled" : "timed out after 120s", outcome ? outcome->out.total() : 0);
  else record.ended(outcome->exit, outcome->out.total());

  if (stopped) {
    std::string msg =
        cancelled ? "command cancelled: " + command : "command timed out after 120s and was killed: " + command;
    if (!outcome || !outcome->ended)
      msg += " (it was sent TERM and then KILL, but the server has not confirmed that it ended — check with ps on "
             "the server)";
    return Error(msg);
  }
  secrets::Scrubber& scrubber = prepared->scrubber;
  // Values cleared while the command ran (another run ending) are still scrubbed.
  scrubber.add(secrets::readAll());
  std::string text = outcome->out.finish(scrubber);
  if (!outcome->failure.empty()) text += scrubber.scrub("\n[command failed: " + outcome->failure + "]");
  return text;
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
