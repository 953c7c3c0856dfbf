#include "support/sshd_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"

extern char** environ;

namespace korvane::testing {

namespace {

const char kSshd[] = "/usr/sbin/sshd";

// A file that cannot be read looks the same as an empty one, and the callers treat both as "not
// there yet".
std::string readText(const std::string& path) {
  auto r = readFile(path);
  return r.ok() ? *r : std::string();
}

void writeText(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

bool run(const std::string& command, std::string* why) {
  int status = 0;
  // Standard error is merged into the output so that the message in why shows what the command
  // complained about.
  std::string out = shellOutput(command + " 2>&1", &status);
  if (status == 0) return true;
  if (why) *why = "`" + command + "` failed: " + out;
  return false;
}

// Binds addr:port (0: any free port) and returns the port, or 0.
int bindable(const char* addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // With port 0 the kernel picks a free one, and getsockname below reads back which. A fixed port
  // comes back as itself, and a failed bind leaves got at 0.
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    got = ntohs(a.sin_port);
  }
  ::close(fd);
  return got;
}

bool accepts(const char* addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// An exclusive lock between test processes (ctest runs them in parallel);
// released when the returned descriptor is closed. -1 when it timed out.
int lockFile(const std::string& path, std::chrono::seconds wait) {
  // The lock belongs to the open file, so a child that inherited the descriptor would keep it
  // held; O_CLOEXEC prevents that for the sshd started later. O_NOFOLLOW refuses a symbolic link
  // at the path.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  auto until = std::chrono::steady_clock::now() + wait;
  // The non-blocking attempt is repeated every 50 ms because a blocking flock could not honour the
  // deadline.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fd;
}

// The test user, its password and its sudo rule. Parallel test processes share
// the user, so they share one password too: made once, kept readable by root only.
std::mutex gUserMu;
std::string gPassword;
const char kStateDir[] = "/var/lib/korvane-tests";

bool ensureUser(std::string* why) {
  std::lock_guard<std::mutex> lk(gUserMu);
  // A non-empty password means that this process has finished the whole setup, so later servers
  // skip the file lock and the commands.
  if (!gPassword.empty()) return true;
  int lock = lockFile("/tmp/korvane-test-user.lock", std::chrono::seconds(60));
  if (lock < 0) {
    *why = "could not lock /tmp/korvane-test-user.lock";
    return false;
  }
  // Closing the descriptor releases the lock on every way out, including the early failures below.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  std::string u = SshServer::kUser;
  if (!::getpwnam(u.c_str()) && !run("useradd -m -s /bin/bash " + u, why)) return false;
  (void)mkdirAll(kStateDir, 0700);
  std::string passwordFile = std::string(kStateDir) + "/" + u + ".password";
  // The stored password wins over a new one. Changing it would break test processes that already
  // hold the old value in memory, and setting the same one again below does them no harm.
  std::string password = trim(readText(passwordFile));
  if (password.empty()) {
    auto hex = randomHex(12);
    if (!hex.ok()) {
      *why = hex.error().text();
      return false;
    }
    password = *hex;
    writeText(passwordFile, password + "\n", 0600);
  }
  if (!run("echo '" + u + ":" + password + "' | chpasswd", why)) return false;
  // A global timestamp lets a later command find sudo already authenticated
  // (as NOPASSWD rules do), so the password it was fed stays unread.
  std::string rule = u + " ALL=(ALL:ALL) ALL\nDefaults:" + u + " lecture=never, timestamp_type=global\n";
  std::string sudoers = "/etc/sudoers.d/" + u;
  // Writing truncates the file first, so it is left alone when already right, as another test
  // process may be running sudo at that moment.
  if (readText(sudoers) != rule) writeText(sudoers, rule, 0440);
  // sshd's privilege separation folder.
  (void)mkdirAll("/run/sshd", 0755);
  // Set last, so that a setup which failed halfway is tried again by the next call.
  gPassword = password;
  return true;
}

std::string publicKey(const std::string& file) { return trim(readText(file)); }

}  // namespace

// One pass over /proc groups all processes by parent, then a walk from root gathers children,
// grandchildren and so on. With 10 the parent of 11 and 11 of 12, root 10 gives 11 and 12; root
// itself is not in the result. Processes that vanish during the scan read as empty and are
// skipped.
std::vector<pid_t> descendantsOf(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::string stat = readText("/proc/" + std::string(e->d_name) + "/stat");
      // The command name stands in parentheses and may itself contain blanks or ")", so fields are
      // counted from the last one: "12 (a) b) S 7" gives state S and parent 7.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      children[ppid].push_back(pid);
    }
    ::closedir(d);
  }
  std::vector<pid_t> out, todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

std::string SshServer::unavailableReason() {
  if (::geteuid() != 0)
    return "the SSH tests need root: they start sshd and create the test user korvanetest (run them as root, as CI "
           "does)";
  if (::access(kSshd, X_OK) != 0) return "sshd is not installed (run scripts/setup: it installs openssh-server)";
  if (lookPath("ssh-keygen").empty()) return "ssh-keygen is not installed (run scripts/setup)";
  return "";
}

std::unique_ptr<SshServer> SshServer::start(bool withPort22, std::string* why) {
  SshServerOptions o;
  o.withPort22 = withPort22;
  return start(o, why);
}

std::unique_ptr<SshServer> SshServer::start(const SshServerOptions& options, std::string* why) {
  bool withPort22 = options.withPort22;
  std::string reason = unavailableReason();
  if (!reason.empty()) {
    *why = reason;
    return nullptr;
  }
  if (!ensureUser(why)) return nullptr;

  // From here on the object owns what is created, so each early return below runs the destructor,
  // which removes the folder, the script and the port 22 lock.
  std::unique_ptr<SshServer> s(new SshServer());
  char tmpl[] = "/tmp/korvane-sshd-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *why = "mkdtemp failed";
    return nullptr;
  }
  s->dir_ = tmpl;
  // sshd reads the authorized keys as the test user.
  ::chmod(tmpl, 0755);
  const std::string& d = s->dir_;
  std::string kg = "ssh-keygen -q -C korvane-test ";
  // host_ed25519 is the key sshd presents; other_host_ed25519 is never configured and only serves
  // foreignKnownHostsLine(). The id_ keys are for clients, the _enc ones protected by the
  // passphrase.
  if (!run(kg + "-t ed25519 -N '' -f " + d + "/host_ed25519", why) ||
      !run(kg + "-t ed25519 -N '' -f " + d + "/other_host_ed25519", why) ||
      !run(kg + "-t ed25519 -N '' -f " + d + "/id_ed25519", why) ||
      !run(kg + "-t ed25519 -N " + kPassphrase + " -f " + d + "/id_ed25519_enc", why))
    return nullptr;
  // RSA keys take seconds to make on a busy machine: only where asked for.
  if (options.rsaKeys &&
      (!run(kg + "-t rsa -b 2048 -m PEM -N '' -f " + d + "/id_rsa", why) ||
       !run("cp " + d + "/id_rsa " + d + "/id_rsa_enc && cp " + d + "/id_rsa.pub " + d + "/id_rsa_enc.pub", why) ||
       !run("ssh-keygen -q -p -m PEM -P '' -N " + std::string(kPassphrase) + " -f " + d + "/id_rsa_enc", why)))
    return nullptr;
  writeText(d + "/authorized_keys",
            publicKey(d + "/id_ed25519.pub") + "\n" + (options.rsaKeys ? publicKey(d + "/id_rsa.pub") + "\n" : "") +
                publicKey(d + "/id_ed25519_enc.pub") + "\n",
            0644);

  s->port_ = bindable("127.0.0.1", 0);
  if (withPort22) {
    // One test process at a time can own 127.0.0.2:22; the others wait their turn.
    s->port22Lock_ = lockFile("/tmp/korvane-test-sshd-22.lock", std::chrono::seconds(120));
    s->port22_ = s->port22Lock_ >= 0 && bindable("127.0.0.2", 22) == 22;
  }
  if (!s->port_) {
    *why = "no free port on 127.0.0.1";
    return nullptr;
  }
  std::string conf = "ListenAddress 127.0.0.1:" + std::to_string(s->port_) + "\n";
  if (s->port22_) conf += "ListenAddress 127.0.0.2:22\n";
  conf += "HostKey " + d + "/host_ed25519\n"
          "PidFile " + d + "/sshd.pid\n"
          "AllowUsers " + std::string(kUser) + "\n"
          "PermitRootLogin no\n";
  if (options.passwordOnly)
    conf += "PubkeyAuthentication no\n"
            "PasswordAuthentication yes\n";
  else
    conf += "PubkeyAuthentication yes\n"
            "PasswordAuthentication no\n";
  if (options.keyCheckSeconds > 0) {
    // The keys come from a command that takes its time. sshd runs it only
    // from a path that root owns all the way up.
    std::string script = std::string(kStateDir) + "/slow-key-check-" + std::to_string(s->port_);
    writeText(script,
              "#!/bin/sh\nsleep " + std::to_string(options.keyCheckSeconds) + "\ncat " + d + "/authorized_keys\n",
              0755);
    conf += "AuthorizedKeysFile none\nAuthorizedKeysCommand " + script + "\nAuthorizedKeysCommandUser root\n";
    // The script lies outside the server's folder, so removing that folder would leave it behind.
    s->cleanup_.push_back(script);
  } else {
    conf += "AuthorizedKeysFile " + d + "/authorized_keys\n";
  }
  conf += "KbdInteractiveAuthentication no\n"
          "UsePAM yes\n"
          "StrictModes no\n"
          "PrintMotd no\n"
          "UseDNS no\n"
          // MaxSessions stays at its default (10 channels per connection), as on real servers.
          "MaxStartups 64\n"
          // Drops a client that leaves its keep-alive probes unanswered for a few seconds.
          "ClientAliveInterval 1\n"
          "ClientAliveCountMax 2\n"
          "LogLevel ERROR\n";
  writeText(d + "/sshd_config", conf, 0644);
  if (!s->launch(why)) return nullptr;
  return s;
}

// Starts sshd from the configuration already on disk and polls until it accepts connections. On
// failure no process is left running and why includes sshd's log, except when the spawn itself
// failed.
bool SshServer::launch(std::string* why) {
  std::string conf = dir_ + "/sshd_config", log = dir_ + "/sshd.log";
  // -D keeps sshd in the foreground, so the spawned pid is the listening process and can be waited
  // for and killed. argv below points into these strings, which must therefore outlive the spawn.
  std::vector<std::string> args = {kSshd, "-D", "-E", log, "-f", conf};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, kSshd, nullptr, nullptr, argv.data(), environ) != 0) {
    *why = "cannot start sshd";
    return false;
  }
  pid_ = pid;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // waitpid has already reaped the process, so its number may be reused; clearing it keeps
      // stop() from signalling a stranger.
      pid_ = -1;
      *why = "sshd exited at start: " + readText(log);
      return false;
    }
    // With port 22 in use both addresses must answer, otherwise a test could connect to the second
    // one too early.
    if (accepts("127.0.0.1", port_) && (!port22_ || accepts("127.0.0.2", 22))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  *why = "sshd did not start listening within 10s: " + readText(log);
  return false;
}

void SshServer::stop() {
  if (pid_ <= 0) return;
  // Collected before the kill: once sshd is dead its children get another parent and could no
  // longer be found from pid_. Killing them as well cuts the open sessions, not just the listener.
  auto below = descendantsOf(pid_);
  ::kill(pid_, SIGKILL);
  for (pid_t p : below) ::kill(p, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // The listening sockets close with the process; wait until the port is free again.
  for (int i = 0; i < 100 && accepts("127.0.0.1", port_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Ports, host key and configuration are unchanged, so known_hosts entries written earlier still
// match. Does nothing while the server is running.
bool SshServer::resume(std::string* why) {
  if (pid_ > 0) return true;
  return launch(why);
}

// sshd has to be gone before the lock is released, or the next process waiting for port 22 would
// find it still taken.
SshServer::~SshServer() {
  stop();
  if (port22Lock_ >= 0) ::close(port22Lock_);
  if (!dir_.empty()) (void)removeAll(dir_);
  for (const auto& f : cleanup_) ::unlink(f.c_str());
}

// Empty until a start() in this process has got through the user setup; all servers share the one
// value.
const std::string& SshServer::password() const { return gPassword; }

std::string SshServer::privateKey(const std::string& name) const { return readText(dir_ + "/" + name); }

namespace {
std::string hostPattern(const std::string& host, int port) {
  return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}
}  // namespace

std::string SshServer::knownHostsLine(const std::string& host, int port) const {
  // "ssh-ed25519 AAAA... comment" without the comment.
  auto parts = split(publicKey(dir_ + "/host_ed25519.pub"), ' ');
  return hostPattern(host, port) + " " + parts[0] + " " + parts[1] + "\n";
}

// Same host, but the key that sshd does not hold, so a client that checks it sees a changed host
// key.
std::string SshServer::foreignKnownHostsLine(const std::string& host, int port) const {
  auto parts = split(publicKey(dir_ + "/other_host_ed25519.pub"), ' ');
  return hostPattern(host, port) + " " + parts[0] + " " + parts[1] + "\n";
}

// Gives a test's home the unencrypted key, the host keys of the addresses in use and a matching
// server list, so a client can connect without a prompt about an unknown host.
void SshServer::installClient(const TempHome& home) const {
  home.write(".ssh/id_ed25519", privateKey("id_ed25519"));
  std::string known = knownHostsLine("127.0.0.1", port_);
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (port22_) {
    known += knownHostsLine("127.0.0.2", 22);
    hosts.push_back("127.0.0.2");
  }
  home.write(".ssh/known_hosts", known, 0644);
  allowServers(home, hosts);
}

// Hosts are pasted into the JSON without escaping, so pass plain names or addresses. Two hosts
// become ids s0 and s1, and an empty list gives an empty servers array. The user is always the
// test user.
void SshServer::allowServers(const TempHome& home, const std::vector<std::string>& hosts) {
  std::string servers;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i) servers += ",";
    servers += "{\"id\":\"s" + std::to_string(i) + "\",\"name\":\"test " + std::to_string(i) + "\",\"ipAddress\":\"" +
               hosts[i] + "\",\"port\":\"22\",\"user\":\"" + kUser + "\",\"keyPath\":\"\"}";
  }
  home.write(".config/Korvane/config.json", "{\"servers\":[" + servers + "]}\n");
}

}  // namespace korvane::testing
