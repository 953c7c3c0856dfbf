/*
 * Runs a D-Bus daemon and a gnome-keyring-daemon as child processes and points the test process at
 * them. The first fixture starts the bus through sharedBus(), and gBus holds it until
 * stopBusAtExit() runs; each fixture then checks that GLib's session connection is that bus,
 * spawns its own keyring daemon and polls until it answers. The order matters: the address
 * variable must be set before GLib opens the connection, and the polling goes through that
 * connection. gMu guards gBus and gFixtureAlive. On Apple platforms the interface is stubbed and
 * the constructor throws.
 */
#include "support/keyring_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "platform/keychain.h"

#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#if !defined(__APPLE__)
#include <gio/gio.h>
#endif

namespace korvane::testing {

void KeyringTest::SetUp() {
  // When the tools are missing, the macro's GTEST_SKIP returns from SetUp here, so keyring_ stays
  // null and TearDown resets an empty pointer.
  KORVANE_SKIP_WITHOUT_KEYRING();
  keyring_ = std::make_unique<KeyringFixture>();
}

#if defined(__APPLE__)

bool keyringToolsAvailable() { return false; }
std::string keyringToolsMissingReason() {
  return "the private Secret Service keyring (dbus-daemon + gnome-keyring-daemon) runs on Linux only";
}
KeyringFixture::KeyringFixture() { throw std::runtime_error(keyringToolsMissingReason()); }
KeyringFixture::~KeyringFixture() = default;
const std::string& KeyringFixture::busAddress() const {
  // The function returns a reference, so the empty string needs static lifetime.
  static const std::string none;
  return none;
}
pid_t KeyringFixture::busPid() const { return -1; }
std::vector<std::string> KeyringFixture::envOverlay() const { return {}; }
void KeyringFixture::stopKeyring() {}

#else

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBusVar = "DBUS_SESSION_BUS_ADDRESS";
// gnome-keyring in a private session needs a non-empty password to create and
// unlock the login keyring without prompting.
constexpr const char* kUnlockPassword = "korvane-test-keyring";

std::string makeTempDir(const char* pattern) {
  std::string tmpl = pattern;
  // mkdtemp writes the chosen name over the trailing XXXXXX in place, hence the writable copy in
  // tmpl.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  return tmpl;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string readText(const std::string& path) {
  auto r = readFile(path);
  // A file that cannot be read gives the same result as an empty one. The callers rely on it:
  // startBus() keeps polling and sweepStaleFolders() leaves the folder alone.
  return r.ok() ? *r : std::string();
}

// The last part of a daemon's log, for error messages.
std::string logTail(const std::string& path) {
  std::string s = readText(path);
  // Keeps the last 2000 bytes: of a 5000-byte log the first 3000 are dropped and replaced by the
  // ellipsis.
  if (s.size() > 2000) s = "…" + s.substr(s.size() - 2000);
  return s.empty() ? "(" + path + " is empty)" : path + ":\n" + s;
}

// True while the child runs; reaps it once it has exited.
bool childAlive(pid_t pid) {
  // waitpid() would take -1 as any child and 0 as any child of our process group, so "no process"
  // must stop here.
  if (pid <= 0) return false;
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid, &st, WNOHANG);
  while (r < 0 && errno == EINTR);
  // Only 0 means still running. The pid means it was reaped just now, and -1 that there is no such
  // child, as when an earlier call reaped it; both count as gone.
  return r == 0;
}

// SIGTERM, up to three seconds to go, then SIGKILL; always reaped.
void stopChild(pid_t pid) {
  if (pid <= 0) return;
  // childAlive() may have reaped the child just now. Its pid is then free for reuse, so it must
  // not be signalled any more.
  if (!childAlive(pid)) return;
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < deadline) {
    if (!childAlive(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Starts a daemon as our child, in a session of its own, with exactly the given
// environment, standard input from stdinFd (or the null device) and its output
// in logPath; it dies with the thread that started it.
pid_t spawnDaemon(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdinFd,
                  const std::string& stdoutPath, const std::string& stderrPath) {
  // execve() does not search PATH, so the program is resolved here, before the fork, where
  // allocating memory is still allowed.
  std::string program = lookPath(args.at(0));
  if (program.empty()) throw std::runtime_error(args[0] + " is not on PATH");
  // execve() takes pointers to mutable strings, so these copies own the text. The pointer arrays
  // are filled only after the copies are complete and stay valid until the exec.
  std::vector<std::string> argStore = args, envStore = env;
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in = stdinFd >= 0 ? stdinFd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (in < 0 || out < 0 || err < 0) {
    // Saved first because the close() calls below may overwrite errno.
    int e = errno;
    // A descriptor passed as stdinFd belongs to the caller and is not closed here, on failure or
    // on success.
    for (int fd : {in, out, err})
      if (fd >= 0 && fd != stdinFd) ::close(fd);
    throw std::runtime_error("cannot open the files of " + args[0] + ": " + std::strerror(e));
  }
  long maxFd = sysconf(_SC_OPEN_MAX);
  // Bounds the fallback loop that closes descriptors in the child: an undetermined limit (-1) or
  // one of 1048576 both become 65536.
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
  // Taken before the fork so that the child can compare it with its getppid().
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl() took effect, no death signal would ever come. A changed
    // parent pid reveals that, and the child leaves.
    if (::getppid() != parent) _exit(127);
#endif
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
#if defined(__linux__) && defined(SYS_close_range)
    // This condition governs the loop below: descriptors are closed one by one only when
    // close_range fails, for example on a kernel that lacks it, or is not compiled in.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
      for (long fd = 3; fd < maxFd; ++fd) ::close(static_cast<int>(fd));
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve() fails. _exit() skips the exit handlers and stdio buffers copied
    // from the parent.
    _exit(127);
  }
  // Kept before the close() calls, which may change errno. After a successful fork the child has
  // its own copies of these descriptors.
  int forkErr = errno;
  for (int fd : {in, out, err})
    if (fd != stdinFd) ::close(fd);
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(forkErr)));
  return pid;
}

// Each folder records the process it belongs to; folders left behind by a test
// process that was killed (its daemons died with it) are removed by the next one.
void writeOwner(const std::string& dir) { writeText(dir + "/owner.pid", std::to_string(::getpid()) + "\n"); }

void sweepStaleFolders() {
  DIR* d = ::opendir("/tmp");
  if (!d) return;
  // Paths are collected first and removed after the walk, so /tmp is not changed by us while
  // readdir() goes through it.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (name.rfind("korvane-bus-", 0) != 0 && name.rfind("korvane-keyring-", 0) != 0) continue;
    std::string dir = "/tmp/" + name;
    std::string owner = readText(dir + "/owner.pid");
    // A folder exists for a moment before writeOwner() has run, so one without an owner may belong
    // to a process that is just starting and is left alone.
    if (owner.empty()) continue;
    pid_t pid = static_cast<pid_t>(std::atol(owner.c_str()));
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 delivers nothing and only tests for existence. Only ESRCH proves the owner gone;
    // EPERM means it runs under another user, so its folder stays.
    if (::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(dir);
  }
  ::closedir(d);
  for (const auto& dir : stale) (void)removeAll(dir);
}

// Builds the environment from nothing, so the daemons do not inherit the test's own variables,
// such as a real session's bus address; only PATH is carried over.
std::vector<std::string> baseEnv(const std::string& home) {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  env.push_back("HOME=" + home);
  env.push_back("LC_ALL=C.UTF-8");
  return env;
}

// The process's private session bus (see the header: one per process, kept
// until exit).
struct PrivateBus {
  std::string dir;
  std::string address;
  std::string guid;
  pid_t pid = -1;
  pid_t owner = -1;                  // the process that started it
  GDBusConnection* conn = nullptr;  // the process's session-bus connection, checked to be this bus
};

std::mutex gMu;
// Set once by sharedBus() and not freed, so references into it remain valid after gMu is released.
PrivateBus* gBus = nullptr;
bool gFixtureAlive = false;

void stopBusAtExit() {
  std::lock_guard<std::mutex> lk(gMu);
  // A forked child that exits (a death test) must not stop its parent's bus.
  if (!gBus || ::getpid() != gBus->owner) return;
  stopChild(gBus->pid);
  (void)removeAll(gBus->dir);
}

// Starts dbus-daemon with a configuration of our own: a socket in our folder,
// no service folders (nothing can be activated on it), everything allowed.
PrivateBus startBus() {
  PrivateBus b;
  b.dir = makeTempDir("/tmp/korvane-bus-XXXXXX");
  writeOwner(b.dir);
  std::string socket = b.dir + "/bus";
  writeText(b.dir + "/bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <keep_umask/>\n"
            "  <listen>unix:path=" +
                socket +
                "</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n");
  std::string addressFile = b.dir + "/bus.address", log = b.dir + "/bus.log";
  // --nofork keeps the daemon under the pid we hold, and --print-address=1 sends the address to
  // descriptor 1, which spawnDaemon() has directed to addressFile.
  b.pid = spawnDaemon({"dbus-daemon", "--config-file=" + b.dir + "/bus.conf", "--nofork", "--print-address=1"},
                      baseEnv(b.dir), -1, addressFile, log);
  // The address is printed once the bus listens.
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (true) {
    std::string text = readText(addressFile);
    auto nl = text.find('\n');
    // Without the newline the address may be only partly written, so it is taken only once the
    // line is complete.
    if (nl != std::string::npos) {
      b.address = text.substr(0, nl);
      break;
    }
    if (!childAlive(b.pid) || Clock::now() >= deadline) {
      stopChild(b.pid);
      // The log lies inside the folder, so its tail must be read before the folder is removed.
      std::string msg = "the private dbus-daemon did not start: " + logTail(log);
      (void)removeAll(b.dir);
      throw std::runtime_error(msg);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto g = b.address.find("guid=");
  // For "unix:path=/x/bus,guid=ab12" g is 17 and the value starts at 22. With no comma after it,
  // find() gives npos, the length becomes huge, and substr() stops at the end with "ab12".
  if (g != std::string::npos) b.guid = b.address.substr(g + 5, b.address.find(',', g) - (g + 5));
  b.owner = ::getpid();
  return b;
}

PrivateBus& sharedBus() {
  std::lock_guard<std::mutex> lk(gMu);
  if (gBus) {
    // A dead bus is reported, not replaced: the process's GLib connection is tied to the old one,
    // and a new bus would fail the GUID check.
    if (!childAlive(gBus->pid))
      throw std::runtime_error("the private dbus-daemon of this test process has exited: " +
                               logTail(gBus->dir + "/bus.log"));
    return *gBus;
  }
  sweepStaleFolders();
  // If startBus() throws, gBus stays null and no exit handler is registered, so a later fixture
  // can try again.
  gBus = new PrivateBus(startBus());
  std::atexit(stopBusAtExit);
  return *gBus;
}

// Makes sure the process's session-bus connection (which libsecret uses) is the
// private bus, creating it when the process has none yet, and that losing it
// never terminates the process.
void checkSessionConnection(PrivateBus& bus) {
  GError* err = nullptr;
  // GLib returns its shared connection with a reference added for us; each path below must either
  // keep that reference or drop it.
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!c) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    throw std::runtime_error("cannot connect to the private bus " + bus.address + ": " + msg);
  }
  const char* guid = g_dbus_connection_get_guid(c);
  // The GUID identifies the bus instance itself, so a connection opened earlier to another bus is
  // caught even though the address variable now names ours.
  if (!guid || bus.guid != guid) {
    g_object_unref(c);
    throw std::runtime_error(
        "this test process already has a D-Bus session connection to another bus, and GLib keeps it for the "
        "life of the process; refusing to go on, so as not to touch a real keyring. Create the KeyringFixture "
        "before anything uses the session bus (ctest runs each test in a process of its own)");
  }
  if (g_dbus_connection_is_closed(c)) {
    g_object_unref(c);
    throw std::runtime_error("the connection to the private bus has been closed");
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);  // GLib would raise SIGTERM when the bus goes at exit
  // The first fixture's reference is stored. Later fixtures get the same object and give back the
  // extra reference.
  if (!bus.conn) bus.conn = c;                   // kept for the life of the process
  else g_object_unref(c);
}

// One D-Bus call on the private bus; nullptr (and the error text) on failure.
GVariant* call(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* params, const char* replyType, std::string* error) {
  GError* err = nullptr;
  // The call consumes the floating reference of params, so callers pass a fresh g_variant_new()
  // and free only the reply. A reply of another type than replyType counts as a failure.
  GVariant* r = g_dbus_connection_call_sync(c, dest, path, iface, method, params, G_VARIANT_TYPE(replyType),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
  if (!r) {
    if (error) *error = err ? err->message : "unknown error";
    if (err) g_error_free(err);
  }
  return r;
}

// Waits until our gnome-keyring-daemon owns org.freedesktop.secrets and has a
// default collection.
void waitForKeyring(GDBusConnection* c, pid_t pid, const std::string& log) {
  // The deadline is tested once per round, and a round may make two calls of up to two seconds
  // each, so the wait can run some four seconds over.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string last = "not started";
  while (true) {
    if (!childAlive(pid)) throw std::runtime_error("gnome-keyring-daemon exited: " + logTail(log));
    if (Clock::now() >= deadline)
      throw std::runtime_error("gnome-keyring-daemon did not become ready (" + last + "): " + logTail(log));
    std::string error;
    // Asks the bus which process holds the name. Until the daemon has claimed it this fails, which
    // is expected during startup, and the text is kept for the timeout message.
    if (GVariant* r = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"), "(u)",
                           &error)) {
      guint32 owner = 0;
      g_variant_get(r, "(u)", &owner);
      g_variant_unref(r);
      // A different owner is a final error, not a reason to retry: waiting would not make that
      // process ours.
      if (static_cast<pid_t>(owner) != pid)
        throw std::runtime_error("org.freedesktop.secrets on the private bus belongs to process " +
                                 std::to_string(owner) + ", not to our gnome-keyring-daemon " +
                                 std::to_string(pid));
      if (GVariant* a = call(c, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                             "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), "(o)",
                             &error)) {
        // "&o" borrows a pointer into the reply, so the path is copied before the reply is
        // released.
        const char* path = nullptr;
        g_variant_get(a, "(&o)", &path);
        std::string collection = path ? path : "/";
        g_variant_unref(a);
        // The Secret Service answers "/" for an alias that points to no collection; any other path
        // means the default collection exists.
        if (collection != "/") return;
        last = "no default collection yet";
      } else {
        last = error;
      }
    } else {
      last = error;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool keyringToolsAvailable() { return keyringToolsMissingReason().empty(); }

std::string keyringToolsMissingReason() {
  std::string missing;
  // Gives "dbus-daemon", "gnome-keyring-daemon" or "dbus-daemon and gnome-keyring-daemon".
  for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon"})
    if (lookPath(tool).empty()) missing += missing.empty() ? tool : std::string(" and ") + tool;
  if (missing.empty()) return {};
  return "the private Secret Service keyring needs " + missing +
         " on PATH (Debian: apt-get install dbus-daemon gnome-keyring); `make test` installs them";
}

KeyringFixture::KeyringFixture() {
  if (!keyringToolsAvailable()) throw std::runtime_error(keyringToolsMissingReason());
  {
    std::lock_guard<std::mutex> lk(gMu);
    // Thrown outside the try block below, so the cleanup there does not clear the flag or change
    // the environment of the fixture that is alive.
    if (gFixtureAlive) throw std::runtime_error("only one KeyringFixture may live at a time in a process");
    gFixtureAlive = true;
  }
  if (const char* old = std::getenv(kBusVar)) {
    // Tells a variable that was set but empty from one that was not set; the first is restored,
    // the second removed.
    hadAddress_ = true;
    savedAddress_ = old;
  }
  try {
    PrivateBus& bus = sharedBus();
    setenv(kBusVar, bus.address.c_str(), 1);
    checkSessionConnection(bus);

    dir_ = makeTempDir("/tmp/korvane-keyring-XXXXXX");
    writeOwner(dir_);
    std::string home = dir_ + "/home";
    for (const std::string& d : {home + "/.local/share/keyrings", home + "/.config", home + "/.cache"})
      if (auto st = mkdirAll(d, 0700); !st.ok()) throw std::runtime_error(st.error().message);
    if (auto st = mkdirAll(dir_ + "/runtime", 0700); !st.ok()) throw std::runtime_error(st.error().message);

    // The unlock password on standard input, then end of file.
    int pw[2];
    if (::pipe2(pw, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // The daemon does not run yet, but the short password fits into the pipe's buffer, so the
    // write does not wait for a reader.
    ssize_t n = ::write(pw[1], kUnlockPassword, std::strlen(kUnlockPassword));
    ::close(pw[1]);
    if (n != static_cast<ssize_t>(std::strlen(kUnlockPassword))) {
      ::close(pw[0]);
      throw std::runtime_error("cannot write the keyring's unlock password");
    }
    std::vector<std::string> env = baseEnv(home);
    env.push_back("XDG_DATA_HOME=" + home + "/.local/share");
    env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
    env.push_back("XDG_CACHE_HOME=" + home + "/.cache");
    env.push_back("XDG_RUNTIME_DIR=" + dir_ + "/runtime");
    env.push_back(std::string(kBusVar) + "=" + bus.address);
    std::string log = dir_ + "/keyring.log";
    // spawnDaemon() leaves the read end to its caller, so it has to be closed on this path too.
    try {
      keyringPid_ = spawnDaemon({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                                 "--control-directory=" + dir_ + "/runtime/keyring"},
                                env, pw[0], log, log);
    } catch (...) {
      ::close(pw[0]);
      throw;
    }
    ::close(pw[0]);
    waitForKeyring(bus.conn, keyringPid_, log);
    // libsecret finds this keyring anew rather than an earlier fixture's.
    disconnectSecretServiceForTesting();
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so the steps are undone by hand.
    // stopKeyring() does nothing when the daemon was not started, and a bus already running stays
    // up.
    stopKeyring();
    if (!dir_.empty()) (void)removeAll(dir_);
    if (hadAddress_) setenv(kBusVar, savedAddress_.c_str(), 1);
    else unsetenv(kBusVar);
    std::lock_guard<std::mutex> lk(gMu);
    gFixtureAlive = false;
    throw;
  }
}

KeyringFixture::~KeyringFixture() {
  // The daemon must be gone before its folder is removed, or it could still write there.
  stopKeyring();
  disconnectSecretServiceForTesting();
  (void)removeAll(dir_);
  if (hadAddress_) setenv(kBusVar, savedAddress_.c_str(), 1);
  else unsetenv(kBusVar);
  std::lock_guard<std::mutex> lk(gMu);
  gFixtureAlive = false;
}

const std::string& KeyringFixture::busAddress() const {
  std::lock_guard<std::mutex> lk(gMu);
  // The constructor has set gBus before any caller can get here.
  return gBus->address;
}

pid_t KeyringFixture::busPid() const {
  std::lock_guard<std::mutex> lk(gMu);
  return gBus->pid;
}

std::vector<std::string> KeyringFixture::envOverlay() const { return {std::string(kBusVar) + "=" + busAddress()}; }

void KeyringFixture::stopKeyring() {
  stopChild(keyringPid_);
  // Makes a second call, such as the destructor's, do nothing instead of signalling a pid that may
  // have been reused.
  keyringPid_ = -1;
}

#endif

}  // namespace korvane::testing
