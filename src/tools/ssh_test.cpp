/*
 * Drives the SSH service against real test servers and compares the texts it returns, first
 * through the SSH class and at the end through the MCP tools. The fixture gives a test a fresh
 * temporary home, an in-memory keychain, its own SSH service and approval through the environment,
 * while the server is shared by the whole process. Tests usually take a session id from connect(),
 * pass it to run() or RunRemote, and look at remote processes with pgrep, which works because the
 * server runs on the same machine. Blocking commands run in std::async so that the test can
 * cancel, reconnect or stop the server meanwhile. State that outlives a test, such as the approval
 * variable or a stopped server, is put right by SetUp and TearDown.
 */
#include "tools/ssh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "mcp/catalogue.h"
#include "support/memory_keychain.h"
#include "support/secret_probe.h"
#include "support/sshd_fixture.h"
#include "support/test_env.h"
#include "tools/approval.h"
#include "tools/ask.h"
#include "tools/runs.h"
#include "tools/secrets.h"

namespace korvane {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::SshServer;
using testing::TempHome;
using namespace std::chrono_literals;

constexpr const char* kUser = SshServer::kUser;
// Ends the failures that begin with "connect user@host:port failed: ". Errors found before that
// stage, such as an unusable key or a missing known_hosts file, are expected without it.
const std::string kConnectHint = " (if 'knownhosts: key is unknown', ssh in once from a terminal first)";

// One server for the whole binary, started on first use; and one that also
// listens on 127.0.0.2:22, which only one test process can have at a time.
SshServer* sharedServer(std::string* why) {
  // Static because the start below runs once: later calls must still be able to hand out the
  // reason. It is declared first since the server's initializer writes to it.
  static std::string reason;
  // A failed start is remembered as null and not tried again, so later tests skip at once with the
  // same reason.
  static std::unique_ptr<SshServer> server = SshServer::start(/*withPort22=*/false, &reason);
  *why = reason;
  return server.get();
}

SshServer* port22Server(std::string* why) {
  static std::string reason;
  static std::unique_ptr<SshServer> server = SshServer::start(/*withPort22=*/true, &reason);
  *why = reason;
  // A server that started without getting port 22 counts as no server here, and the reason is
  // replaced to say so.
  if (server && !server->hasPort22()) *why = "127.0.0.2:22 could not be bound here";
  return server && server->hasPort22() ? server.get() : nullptr;
}

// True once no process of the test user runs exactly this command line.
bool remoteGone(const std::string& commandLine, std::chrono::milliseconds within) {
  // Polls until the deadline. The do-while looks at least once, even when the time allowed is
  // zero.
  auto until = std::chrono::steady_clock::now() + within;
  do {
    int status = 0;
    // With -f and -x the pattern must match the whole command line, so a shell running "sleep ...;
    // echo late" does not count, while the sleep it started does.
    testing::shellOutput(std::string("pgrep -u ") + kUser + " -fx '" + commandLine + "'", &status);
    // pgrep exits with 1 when nothing matched and with 2 or 3 on its own errors. Testing for 1
    // keeps a failed pgrep from passing as a process that has ended.
    if (status == 1) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// A sleep no earlier run of the tests has started, so leftovers cannot confuse the checks.
std::string uniqueSleep(int seconds) {
  // The process id and a counter become the decimals of the duration: for 200 seconds, pid 4321
  // and the first call the result is "sleep 200.43211". The length changes by less than a second,
  // and the command line is unique enough to search for.
  static int n = 0;
  return "sleep " + std::to_string(seconds) + "." + std::to_string(::getpid()) + std::to_string(++n);
}

// The counterpart of remoteGone, waiting for status 0. Tests call it before they cancel or cut a
// connection, so that the command is known to have started on the server.
bool remoteRunning(const std::string& commandLine, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  do {
    int status = 0;
    testing::shellOutput(std::string("pgrep -u ") + kUser + " -fx '" + commandLine + "'", &status);
    if (status == 0) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

class SshTest : public ::testing::Test {
 protected:
  // Skipping or failing here keeps the test body from running, but TearDown still runs, so it must
  // not depend on srv or home being set.
  void SetUp() override {
    std::string why;
    srv = sharedServer(&why);
    if (!srv) {
      GTEST_SKIP() << "no test sshd: " << why;
    }
    // A test that stops the shared server may end before it resumes it. Resuming here keeps that
    // from failing the tests after it.
    if (!srv->running()) {
      ASSERT_TRUE(srv->resume(&why)) << why;
    }
    home = std::make_unique<TempHome>();
    srv->installClient(*home);
    // The variable has to be set before the reset, which takes the approval state from the
    // environment. TearDown and the tests that turn approval off keep the same order.
    setenv("KORVANE_APPROVED", "1", 1);
    resetApprovalFromEnvironment();
  }
  void TearDown() override {
    unsetenv("KORVANE_APPROVED");
    resetApprovalFromEnvironment();
  }

  // Switches to the server that also listens on 127.0.0.2:22; false when there is none.
  bool usePort22Server(std::string* why) {
    // The home was prepared for the shared server, so the client files are installed again for
    // this one. srv stays unchanged when there is no such server.
    SshServer* p22 = port22Server(why);
    if (!p22) return false;
    srv = p22;
    if (!srv->running() && !srv->resume(why)) return false;
    srv->installClient(*home);
    return true;
  }

  std::string h(const std::string& rel) const { return home->home() + "/" + rel; }
  std::string localId() const { return std::string(kUser) + "@127.0.0.1:" + std::to_string(srv->port()); }
  // On failure this records the error and returns an empty id, so the test goes on to its next
  // check. The error text is read only when the expectation fails, since a successful result has
  // none to give.
  std::string connect() {
    auto id = ssh.Connect("127.0.0.1", srv->port(), kUser, "");
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : "";
  }
  // Runs without a run id, so these commands cannot be cancelled. A remote command that fails
  // still counts as ok here, with its status in the returned text.
  std::string run(const std::string& id, const std::string& command) {
    auto out = ssh.RunRemote(id, command, "");
    EXPECT_TRUE(out.ok()) << command << ": " << out.error().text();
    return out.ok() ? *out : "";
  }

  testing::MemoryKeychain keychain;
  SshServer* srv = nullptr;
  std::unique_ptr<TempHome> home;
  // Declared last and so destroyed first: the connections close while the temporary home and the
  // keychain still exist.
  SSH ssh;
};

using SshConnect = SshTest;
using SshRun = SshTest;
using SshTool = SshTest;

// Each row arranges the key files, connects, and proves the session by running a command. The id
// is the same in every row, so each row disconnects before the next begins.
TEST_F(SshConnect, KeysThatAuthenticate) {
  struct Case {
    const char* name;
    const char* keyPath;              // relative to home; "" for the defaults
    std::vector<std::pair<const char*, const char*>> files;  // home file <- server key
    bool dropDefaultEd25519;
  } cases[] = {
      {"default id_ed25519", "", {}, false},
      {"default id_rsa (PEM) when id_ed25519 is missing", "", {{".ssh/id_rsa", "id_rsa"}}, true},
      {"explicit OpenSSH key", "keys/mine", {{"keys/mine", "id_ed25519"}}, true},
      {"explicit PEM RSA key", "keys/rsa", {{"keys/rsa", "id_rsa"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without id_ed25519 the row cannot succeed through the first default key, which would hide a
    // failure of the key under test.
    if (c.dropDefaultEd25519) ::unlink(h(".ssh/id_ed25519").c_str());
    for (auto& [rel, key] : c.files) home->write(rel, srv->privateKey(key));
    std::string keyPath = *c.keyPath ? h(c.keyPath) : "";
    auto id = ssh.Connect("127.0.0.1", srv->port(), kUser, keyPath);
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_EQ(*id, localId());
    EXPECT_EQ(run(*id, "echo hello; whoami"), std::string("hello\n") + kUser + "\n");
    EXPECT_EQ(*ssh.Disconnect(*id), "disconnected " + *id);
    // Puts back the default client files that a row may have deleted, since the rows share one
    // home.
    srv->installClient(*home);
  }
}

TEST_F(SshConnect, KeysThatDoNot) {
  std::string plain = srv->privateKey("id_ed25519");
  auto lines = split(plain, '\n');
  // Keeps the first line, one line of data and the last line, so the file still has its opening
  // and closing markers but most of the key is gone.
  std::string damaged = lines[0] + "\n" + lines[1] + "\n" + lines.back() + "\n";
  // A file that ends in a newline splits into a final empty piece. The closing marker is then the
  // last piece but one.
  if (lines.back().empty()) damaged = lines[0] + "\n" + lines[1] + "\n" + lines[lines.size() - 2] + "\n";
  const std::string passphraseTail =
      " is passphrase-protected; Korvane can't prompt for passphrases — use an unencrypted key or add one via "
      "ssh-keygen";
  // @K stands for the explicit key path and @H for the home. When both default keys fail, the
  // wanted text lists both paths but gives the reason for the last one, as the row with a damaged
  // id_ed25519 and no id_rsa shows.
  struct Case {
    const char* name;
    std::string ed25519, rsa;  // contents of ~/.ssh/id_ed25519 and ~/.ssh/id_rsa; "" = absent
    const char* explicitKey;   // server key file given as the key path, or nullptr for the defaults
    std::string want;          // the whole message, or its start when wantPrefix
    bool wantPrefix = false;
  } cases[] = {
      {"encrypted OpenSSH key", "", "", "id_ed25519_enc", "key @K" + passphraseTail},
      {"encrypted PEM key", "", "", "id_rsa_enc", "key @K" + passphraseTail},
      {"public key instead of private", "", "", "id_ed25519.pub", "no usable private key (tried [@K]): parse @K: ",
       true},
      {"damaged key", "", "", "damaged", "no usable private key (tried [@K]): parse @K: ", true},
      {"missing key file", "", "", "no-such-key",
       "no usable private key (tried [@K]): open @K: No such file or directory"},
      // An encrypted id_ed25519 stops the search: id_rsa is not tried.
      {"encrypted default with a plain id_rsa", srv->privateKey("id_ed25519_enc"), srv->privateKey("id_rsa"), nullptr,
       "key @H/.ssh/id_ed25519" + passphraseTail},
      {"no default key", "", "", nullptr,
       "no usable private key (tried [@H/.ssh/id_ed25519 @H/.ssh/id_rsa]): open @H/.ssh/id_rsa: No such file or "
       "directory"},
      {"damaged id_ed25519 and no id_rsa", damaged, "", nullptr,
       "no usable private key (tried [@H/.ssh/id_ed25519 @H/.ssh/id_rsa]): open @H/.ssh/id_rsa: No such file or "
       "directory"},
  };
  home->write("keys/damaged", damaged);
  for (const char* k : {"id_ed25519_enc", "id_rsa_enc", "id_ed25519.pub"}) home->write(std::string("keys/") + k,
                                                                                         srv->privateKey(k));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(h(".ssh/id_ed25519").c_str());
    ::unlink(h(".ssh/id_rsa").c_str());
    // Both defaults were just deleted, so an empty string really means an absent file and nothing
    // is left over from the row before.
    if (!c.ed25519.empty()) home->write(".ssh/id_ed25519", c.ed25519);
    if (!c.rsa.empty()) home->write(".ssh/id_rsa", c.rsa);
    std::string keyPath = c.explicitKey ? h(std::string("keys/") + c.explicitKey) : "";
    auto id = ssh.Connect("127.0.0.1", srv->port(), kUser, keyPath);
    ASSERT_FALSE(id.ok());
    std::string want = replaceAll(replaceAll(c.want, "@K", keyPath), "@H", home->home());
    // Prefix rows stop at "parse <path>: " and leave the parser's own wording open. The other rows
    // fix the message to the last character.
    if (c.wantPrefix) EXPECT_THAT(id.error().text(), StartsWith(want));
    else EXPECT_EQ(id.error().text(), want);
  }
  // With the good key back, the damaged id_ed25519 falls through to id_rsa.
  home->write(".ssh/id_ed25519", damaged);
  // The same damaged key failed above when id_rsa was missing. Only an encrypted key ends the
  // search early; a damaged one lets the next default be tried.
  home->write(".ssh/id_rsa", srv->privateKey("id_rsa"));
  EXPECT_TRUE(ssh.Connect("127.0.0.1", srv->port(), kUser, "").ok());
}

// Each row writes a whole known_hosts file and connects to the same server, so the file's content
// alone decides the outcome.
TEST_F(SshConnect, HostKeyMustBeKnown) {
  int p = srv->port();
  std::string failed = "connect " + localId() + " failed: ";
  const std::string mismatch =
      "knownhosts: key mismatch — the server's host key is not the one recorded in ~/.ssh/known_hosts, which can mean "
      "someone is intercepting the connection; if the server was legitimately re-keyed (for example reinstalled), run "
      "ssh-keygen -R '[127.0.0.1]:" +
      std::to_string(p) + "' and ssh in once from a terminal to record the new key";
  const std::string revoked =
      "knownhosts: the server's host key is marked @revoked in ~/.ssh/known_hosts, so it must never be trusted — do "
      "not connect; ask the server's administrator for its new host key";
  // ssh-keygen -H replaces the host names in the file with hashes and leaves the readable original
  // beside it as ".old", so both files are deleted. The process id in the name keeps parallel test
  // processes apart.
  auto hashed = [&] {
    std::string f = srv->dir() + "/hashed_known_hosts_" + std::to_string(::getpid());
    std::ofstream(f) << srv->knownHostsLine("127.0.0.1", p);
    testing::shellOutput("ssh-keygen -q -H -f " + f + " >/dev/null 2>&1");
    std::string text = *readFile(f);
    ::unlink(f.c_str());
    ::unlink((f + ".old").c_str());
    return text;
  }();
  // If hashing had failed, the text would be a plain entry and the hashed row would merely repeat
  // the first one.
  ASSERT_THAT(hashed, StartsWith("|1|"));
  // The revoked rows need a key without its host. knownHostsLine("x", 22) begins with "x ", so
  // substr(2) drops those two characters and leaves the key type and key to put behind "@revoked *
  // ". The row for port 22 shows that an entry without a port does not cover the server's other
  // port.
  struct Case {
    const char* name;
    std::string knownHosts;  // "-" = no file
    std::string want;        // "" = connects
  } cases[] = {
      {"listed", srv->knownHostsLine("127.0.0.1", p), ""},
      {"listed, hashed", hashed, ""},
      {"empty file", "", failed + "knownhosts: key is unknown" + kConnectHint},
      {"other hosts only", srv->knownHostsLine("127.0.0.9", p) + srv->knownHostsLine("127.0.0.1", p + 1),
       failed + "knownhosts: key is unknown" + kConnectHint},
      {"listed for port 22 only", srv->knownHostsLine("127.0.0.1", 22),
       failed + "knownhosts: key is unknown" + kConnectHint},
      {"different key", srv->foreignKnownHostsLine("127.0.0.1", p), failed + mismatch + kConnectHint},
      {"different key beside another host's", srv->knownHostsLine("127.0.0.9", p) +
                                                  srv->foreignKnownHostsLine("127.0.0.1", p),
       failed + mismatch + kConnectHint},
      // libssh reads past the marker; OpenSSH refuses such a key, and so do we.
      {"listed and revoked", srv->knownHostsLine("127.0.0.1", p) + "@revoked * " + srv->knownHostsLine("x", 22).substr(2),
       failed + revoked + kConnectHint},
      {"revoked only", "@revoked [127.0.0.1]:" + std::to_string(p) + " " + srv->knownHostsLine("x", 22).substr(2),
       failed + revoked + kConnectHint},
      {"another key revoked", srv->knownHostsLine("127.0.0.1", p) + "@revoked * " +
                                  srv->foreignKnownHostsLine("x", 22).substr(2),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home->write(".ssh/known_hosts", c.knownHosts, 0644);
    auto id = ssh.Connect("127.0.0.1", p, kUser, "");
    if (c.want.empty()) {
      EXPECT_TRUE(id.ok()) << id.error().text();
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().text(), c.want);
      // Comparing the whole file also catches a changed or removed entry, not just an added one.
      EXPECT_EQ(home->read(".ssh/known_hosts"), c.knownHosts) << "a refused host key must never be recorded";
    }
  }

  ::unlink(h(".ssh/known_hosts").c_str());
  // A missing file is reported differently from an empty one: the message is about reading
  // known_hosts, not about an unknown key.
  auto id = ssh.Connect("127.0.0.1", p, kUser, "");
  ASSERT_FALSE(id.ok());
  EXPECT_THAT(id.error().text(),
              StartsWith("can't read ~/.ssh/known_hosts: open " + h(".ssh/known_hosts") +
                         ": No such file or directory — ssh into the server once from a terminal to record its "
                         "host key"));
  // The failed attempt must not create the file either, not even an empty one.
  EXPECT_FALSE(pathExists(h(".ssh/known_hosts")));
}

// A host that is not allowed is refused before any key, file or socket is touched.
TEST_F(SshConnect, OnlyAllowedServers) {
  // A listening socket serves as a trap for unwanted connections. It is non-blocking so that the
  // accept below returns at once when nobody has connected.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
  // The port in the address is still 0, so the kernel picks a free one. getsockname reads it back
  // for the connection attempts.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int trapPort = ntohs(a.sin_port);
  (void)removeAll(h(".ssh"));  // would fail differently if keys were read

  for (std::string host : {"127.0.0.3", "localhost", "127.0.0.1 ", ""}) {
    SCOPED_TRACE(host);
    auto id = ssh.Connect(host, trapPort, kUser, "");
    ASSERT_FALSE(id.ok());
    EXPECT_THAT(id.error().text(), HasSubstr(goQuote(host)));
    EXPECT_THAT(id.error().text(), HasSubstr("not among the servers allowed in Settings"));
  }
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0) << "a connection was opened to a host that is not allowed";
  ::close(fd);

  // The JSON is cut off on purpose. Connect must still fail, but an unreadable configuration must
  // not be reported as a server missing from the list, which would send the user to the wrong
  // place.
  home->write(".config/Korvane/config.json", "{\"servers\": [");
  auto id = ssh.Connect("127.0.0.1", srv->port(), kUser, "");
  ASSERT_FALSE(id.ok());
  EXPECT_THAT(id.error().text(), Not(HasSubstr("not among the servers")));
}

TEST_F(SshConnect, ConnectionFailures) {
  // Port 0 in the bind makes the kernel choose a number. The socket never listens and is closed
  // again, which leaves a port where a connection should be refused.
  int freePort = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    freePort = ntohs(a.sin_port);
    ::close(fd);
  }
  struct Case {
    const char* name;
    // Wider than a port number, so that 70000, above the highest port 65535, reaches Connect
    // unchanged instead of being wrapped to another port.
    int64_t port;
    std::string user;
    std::string wantStart;
  } cases[] = {
      {"nothing listening", freePort, kUser, "connect " + std::string(kUser) + "@127.0.0.1:" + std::to_string(freePort) +
                                                 " failed: "},
      {"user without our key", srv->port(), "nobody",
       "connect nobody@127.0.0.1:" + std::to_string(srv->port()) + " failed: the server refused key " +
           h(".ssh/id_ed25519") + " for nobody"},
      {"port out of range", 70000, kUser, "connect " + std::string(kUser) + "@127.0.0.1:70000 failed: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    auto id = ssh.Connect("127.0.0.1", c.port, c.user, "");
    ASSERT_FALSE(id.ok());
    EXPECT_THAT(id.error().text(), StartsWith(c.wantStart));
    EXPECT_THAT(id.error().text(), EndsWith(kConnectHint));
    // Ten seconds is the service's default connect limit. These failures must come from an actual
    // refusal and not from running out the time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
}

TEST_F(SshConnect, PortZeroAndNoPortMeanPort22) {
  std::string why;
  if (!usePort22Server(&why)) GTEST_SKIP() << why;
  std::string want = std::string(kUser) + "@127.0.0.2:22";
  for (int64_t port : {0, -1, 22}) {
    SCOPED_TRACE(port);
    auto id = ssh.Connect("127.0.0.2", port, kUser, "");
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_EQ(*id, want);
    // SSH_CONNECTION holds client address, client port, server address and server port. Fields 3
    // and 4 show where the connection really arrived, independently of the id.
    EXPECT_EQ(run(*id, "echo $SSH_CONNECTION | cut -d' ' -f3,4"), "127.0.0.2 22\n");
  }
}

// Reconnecting keeps the id and closes the old connection: a command still
// running on it ends with the client's error instead of its output.
TEST_F(SshConnect, ReconnectReplacesTheOldConnection) {
  std::string id = connect();
  std::string sleep = uniqueSleep(15);
  // RunRemote blocks until the command ends, so it needs its own thread while the test reconnects.
  auto pending = std::async(std::launch::async, [&] { return ssh.RunRemote(id, sleep + "; echo late", ""); });
  ASSERT_TRUE(remoteRunning(sleep, 5s));
  EXPECT_EQ(connect(), id);
  // The sleep lasts 15 seconds, so a result within 5 can only come from the closed connection.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto out = pending.get();
  ASSERT_TRUE(out.ok()) << out.error().text();
  // The note stands at the very start, which shows that the command had printed nothing and "late"
  // was never reached.
  EXPECT_THAT(*out, StartsWith("\n[command failed: "));
  EXPECT_EQ(run(id, "echo again"), "again\n");
}

// The test server probes every second and drops a client that has not
// answered for about 7s; an idle connection must keep answering.
TEST_F(SshRun, IdleConnectionStaysOpen) {
  std::string id = connect();
  // Longer than the roughly 7 seconds after which the server gives up. Nothing calls the service
  // in this time, so the probes must be answered in the background.
  std::this_thread::sleep_for(9s);
  EXPECT_EQ(run(id, "echo awake"), "awake\n");
}

TEST_F(SshRun, OutputAndExitStatus) {
  std::string id = connect();
  // The failure note is preceded by a newline of its own. Output "before\n" therefore gives an
  // empty line ahead of the note, and no output gives text that starts with a newline. In the TERM
  // row $$ is the remote shell itself, so it dies by the signal and has no exit status.
  struct Case {
    const char* command;
    const char* want;
  } cases[] = {
      {"true", ""},
      {"printf 'no newline'", "no newline"},
      // Standard output and error in the order they were written.
      {"echo out; sleep 0.2; echo err >&2; sleep 0.2; echo out2", "out\nerr\nout2\n"},
      {"echo before; exit 3", "before\n\n[command failed: remote command exited with status 3]"},
      {"kill -TERM $$", "\n[command failed: remote command was killed by signal TERM]"},
      // Standard input is empty and closed.
      {"cat; echo done", "done\n"},
      // Each command is a fresh shell.
      {"cd /tmp; X=1", ""},
      {"pwd; echo \"X=$X\"", "/home/korvanetest\nX=\n"},
  };
  // The order of the rows matters at the end: the row that changes directory and sets X must run
  // before the one that shows neither has lasted.
  for (const auto& c : cases) EXPECT_EQ(run(id, c.command), c.want) << c.command;

  // More than the channel's initial window, and more than is kept: the head
  // and the tail, and how much lay between.
  std::string big = run(id, "seq 1 600000; echo done");
  // The numbers and "done" come to 4,088,900 bytes, while the limit here is 1,228,800, so a large
  // middle part must have been dropped.
  EXPECT_LT(big.size(), 1200u * 1024);
  EXPECT_THAT(big, StartsWith("1\n2\n3\n"));
  EXPECT_THAT(big, EndsWith("\n599999\n600000\ndone\n"));
  EXPECT_THAT(big, ::testing::ContainsRegex("\n\\[… [0-9.]+ MB of output left out …\\]\n"));
}

TEST_F(SshRun, SessionsAndDisconnect) {
  std::string id = connect();
  EXPECT_EQ(*ssh.Disconnect(id), "disconnected " + id);
  // The first Disconnect removes the id, so a second one is an error and not a silent success.
  // RunRemote reports the same missing session with advice to connect.
  auto again = ssh.Disconnect(id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "no session " + goQuote(id));
  auto out = ssh.RunRemote(id, "echo hi", "");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "no session " + goQuote(id) + " — call Connect first (or the connection was dropped)");
}

TEST_F(SshRun, SudoNeedsTheHeldPassword) {
  unsetenv("KORVANE_APPROVED");
  resetApprovalFromEnvironment();  // a prompt would fail: nothing may ask
  // The session does not exist, yet the error is about sudo: the password check comes before the
  // session lookup, and no connection is needed to test it.
  auto out = ssh.RunRemote("nobody@nowhere:22", "sudo systemctl restart app", "");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(),
            "this command uses sudo but the user has not authenticated yet: call sudoAuth once, then re-run this "
            "command unchanged");
  // Only the word counts.
  out = ssh.RunRemote("nobody@nowhere:22", "echo pseudo sudoku", "");
  ASSERT_FALSE(out.ok());
  // Reaching the session lookup shows that neither "pseudo" nor "sudoku" was taken for sudo.
  EXPECT_THAT(out.error().text(), StartsWith("no session "));
  setenv("KORVANE_APPROVED", "1", 1);
  resetApprovalFromEnvironment();

  std::string id = connect();
  ASSERT_TRUE(secrets::set("sudo", srv->password()).ok());
  run(id, "sudo -k");  // forget earlier runs' authentication
  // Comparing the end allows for text that sudo prints before the command's own output.
  EXPECT_THAT(run(id, "sudo whoami"), EndsWith("root\n"));
  // Now sudo is authenticated already and leaves the password unread; the
  // command must still find its standard input empty.
  EXPECT_EQ(run(id, "sudo -S cat"), "");
  // Here the word stands in a shell comment and no sudo runs to read a password. If one were sent,
  // cat would print it, so the output must be empty.
  EXPECT_EQ(run(id, "cat # sudo"), "");

  // Without this, sudo could rely on its earlier authentication and the wrong password would never
  // be tried.
  run(id, "sudo -k");
  ASSERT_TRUE(secrets::set("sudo", "not-the-password").ok());
  std::string failed = run(id, "sudo true");
  EXPECT_THAT(failed, HasSubstr("sudo authentication failed"));
  EXPECT_THAT(failed, EndsWith("\n[command failed: remote command exited with status 1]"));
}

TEST_F(SshRun, SecretsAreSubstitutedAndScrubbed) {
  std::string id = connect();
  ASSERT_TRUE(secrets::set("API_TOKEN", "tok 'quoted' value").ok());
  // The value has 18 characters: 3, a space, 8 with the quotes, a space and 5. The length and the
  // upper-case copy show that the shell received the real value. The plain echo comes back as the
  // placeholder, since scrubbing looks for the value as it is held, which the upper-case text no
  // longer matches.
  EXPECT_EQ(run(id, "v=$SECRET_API_TOKEN; echo ${#v}; echo \"$v\"; echo \"$v\" | tr a-z A-Z"),
            "18\n$SECRET_API_TOKEN\nTOK 'QUOTED' VALUE\n");
  EXPECT_EQ(run(id, "echo $SECRET_API_TOKEN; exit 2"),
            "$SECRET_API_TOKEN\n\n[command failed: remote command exited with status 2]");
  // An unknown name stops the command before it runs, instead of letting the shell expand it to
  // nothing.
  auto out = ssh.RunRemote(id, "echo $SECRET_MISSING", "");
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().text(), StartsWith("command not run: no value is held for $SECRET_MISSING"));
}

TEST_F(SshRun, AsksBeforeRunning) {
  unsetenv("KORVANE_APPROVED");
  resetApprovalFromEnvironment();
  std::string id = connect();
  ASSERT_TRUE(secrets::set("MARK", "marker-value").ok());
  std::string answer;
  std::vector<json> asked;
  // Plays the user: it answers each question from inside the callback, using the question's id.
  // The answer is captured by reference, so changing the variable changes the next reply.
  ask::setEmit([&](const std::string& name, const json& payload) {
    if (name != "ask:question") return;
    asked.push_back(payload);
    ask::answer(payload.value("id", ""), answer);
  });
  // The server shares this machine's file system, so the file tells whether the command ran,
  // whatever RunRemote returns.
  std::string marker = "/tmp/korvane-ssh-approval-" + std::to_string(::getpid());
  std::string command = "touch " + marker + "; echo $SECRET_MARK";

  answer = "Deny";
  auto out = ssh.RunRemote(id, command, "");
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().text(), StartsWith("The user declined to run this command."));
  EXPECT_FALSE(pathExists(marker));
  // One question in total also shows that connecting did not ask.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].value("header", ""), "Run on " + id + "?");
  EXPECT_EQ(asked[0].value("command", ""), command);  // as written, placeholder and all

  answer = "Run";
  EXPECT_EQ(run(id, command), "$SECRET_MARK\n");
  EXPECT_TRUE(pathExists(marker));
  ::unlink(marker.c_str());
  // The callback refers to local variables of this test and must be removed before they go out of
  // scope.
  ask::setEmit(nullptr);
}

TEST_F(SshRun, TimeLimitKillsTheCommand) {
  std::string id = connect();
  // The limit is cut to 300 milliseconds for a sleep of 200 seconds. The expected message still
  // says 120s, because its text does not follow the test setting.
  ssh.setCommandLimitForTesting(300ms);
  std::string sleep = uniqueSleep(200);
  auto t0 = std::chrono::steady_clock::now();
  auto out = ssh.RunRemote(id, sleep, "");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "command timed out after 120s and was killed: " + sleep);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(remoteGone(sleep, 3s)) << "the remote command kept running";
  ssh.setCommandLimitForTesting(120s);
  // Stopping a command closes its channel and leaves the connection usable. The limit is restored
  // first so that this command is not cut short.
  EXPECT_EQ(run(id, "echo still usable"), "still usable\n");
}

// A connection's threads end with the service: one that outlived it could
// free its session at exit while libssh and the crypto library are torn down.
TEST_F(SshRun, NoThreadOutlivesTheService) {
  {
    // Lives in an inner block so that its destructor has run before the count is taken again.
    SSH other;
    auto id = other.Connect("127.0.0.1", srv->port(), kUser, "");
    ASSERT_TRUE(id.ok()) << id.error().text();
    auto out = other.RunRemote(*id, "echo hi", "");
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_GT(sshimpl::liveThreadsForTesting(), 0);  // the idle connection's reader
  }
  // The count covers the whole process. Zero can be expected because the fixture's own service has
  // made no connection in this test.
  EXPECT_EQ(sshimpl::liveThreadsForTesting(), 0);
}

TEST_F(SshRun, CancelStopsTheCommand) {
  std::string id = connect();
  std::string sleep = uniqueSleep(200);
  auto pending = std::async(std::launch::async, [&] { return ssh.RunRemote(id, sleep, "ssh-cancel-run"); });
  // Makes sure the cancel hits a command that is already running on the server, not one still
  // waiting to start.
  ASSERT_TRUE(remoteRunning(sleep, 5s));
  // The run registers just after the command starts; cancel until it took.
  for (int i = 0; i < 30 && pending.wait_for(100ms) != std::future_status::ready; ++i) cancelRun("ssh-cancel-run");
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
  auto out = pending.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "command cancelled: " + sleep);
  EXPECT_TRUE(remoteGone(sleep, 3s)) << "the remote command kept running";
}

TEST_F(SshRun, DeadSessionIsDroppedAndReconnectWorks) {
  std::string id = connect();
  std::string sleep = uniqueSleep(200);
  auto running = std::async(std::launch::async, [&] { return ssh.RunRemote(id, sleep, ""); });
  ASSERT_TRUE(remoteRunning(sleep, 5s));
  // Stops the server under a running command. That command still returns ok with a failure note,
  // since losing the connection is treated like a failed command once it has started.
  srv->stop();

  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto cut = running.get();
  ASSERT_TRUE(cut.ok()) << cut.error().text();
  EXPECT_THAT(*cut, StartsWith("\n[command failed: "));

  // The first call after the loss finds the session dead and removes it, so the identical call
  // below gets the plain "no session" error.
  auto out = ssh.RunRemote(id, "echo hi", "");
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().text(), StartsWith("session " + goQuote(id) + " is dead ("));
  EXPECT_THAT(out.error().text(), EndsWith(") — reconnect with Connect"));
  out = ssh.RunRemote(id, "echo hi", "");
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().text(), StartsWith("no session " + goQuote(id)));

  std::string why;
  ASSERT_TRUE(srv->resume(&why)) << why;
  // A new connection gets the same id, because the id is made from user, host and port.
  EXPECT_EQ(connect(), id);
  EXPECT_EQ(run(id, "echo back"), "back\n");
}

// OpenSSH allows 10 sessions per connection by default: the commands beyond
// that wait for a free channel, and the connection stays.
TEST_F(SshRun, MoreCommandsThanTheServerAllowsChannels) {
  std::string id = connect();
  constexpr int kN = 12;
  std::vector<std::future<Result<std::string>>> outs;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kN; ++i) {
    std::string command = "echo start-" + std::to_string(i) + "; sleep 1; echo end-" + std::to_string(i);
    // The command is captured by value: it belongs to one pass of the loop and may be gone before
    // the thread uses it.
    outs.push_back(std::async(std::launch::async, [this, id, command] { return ssh.RunRemote(id, command, ""); }));
  }
  for (int i = 0; i < kN; ++i) {
    auto out = outs[i].get();
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(*out, "start-" + std::to_string(i) + "\nend-" + std::to_string(i) + "\n");
  }
  // One after another, twelve commands would need at least 12 seconds. With ten at once and two
  // waiting, about 2 are enough.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the commands did not run side by side";
  EXPECT_EQ(run(id, "echo still connected"), "still connected\n");
}

TEST_F(SshRun, WaitingForAChannelCanBeCancelled) {
  std::string id = connect();
  std::string sleep = uniqueSleep(4);
  // The tasks refer to id and sleep, which are declared earlier. The futures from std::async wait
  // for their threads when destroyed, so those strings outlive the tasks even if an assertion
  // leaves the test early.
  std::vector<std::future<Result<std::string>>> busy;
  for (int i = 0; i < 10; ++i)
    busy.push_back(std::async(std::launch::async, [&] { return ssh.RunRemote(id, sleep + "; echo woke", ""); }));
  // All ten hold their channels before the eleventh asks.
  int running = 0;
  for (int i = 0; i < 200 && running < 10; ++i) {
    // All ten commands use the same sleep, so one pattern counts them. The shells around them have
    // longer command lines and are not counted.
    running = std::atoi(testing::shellOutput(std::string("pgrep -c -u ") + kUser + " -fx '" + sleep + "'").c_str());
    if (running < 10) std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(running, 10);
  auto waiting = std::async(std::launch::async, [&] { return ssh.RunRemote(id, "echo eleventh", "wait-cancel"); });
  // Still waiting after half a second, although echo ends at once: the command has no channel yet.
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout) << "the eleventh did not wait";
  cancelRun("wait-cancel");
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto out = waiting.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "command cancelled: echo eleventh");
  // Cancelling the waiting command must leave the other ten untouched, with their full output.
  for (auto& b : busy) {
    auto r = b.get();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, "woke\n");
  }
}

// True once no process of user runs exactly this command line.
bool goneFor(const std::string& user, const std::string& commandLine) {
  // Looks once, without waiting, and takes the user as a parameter because the processes started
  // by sudo belong to root.
  int status = 0;
  testing::shellOutput("pgrep -u " + user + " -fx '" + commandLine + "'", &status);
  return status == 1;
}

// KILL ends sudo but cannot reach its root child; TERM, which sudo passes
// on, comes first. The command is reported stopped only once it has ended.
TEST_F(SshRun, StoppingSudoLeavesNoRootProcess) {
  std::string id = connect();
  ASSERT_TRUE(secrets::set("sudo", srv->password()).ok());
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "timed out");
    std::string sleep = uniqueSleep(200);
    // The timed-out round passes an empty run id, which shows that the time limit works without
    // one.
    std::string runId = cancel ? "sudo-cancel" : "";
    // Long enough for sudo to sign in and start its child before the limit strikes; a shorter
    // limit would stop it before there is a root process to check for.
    if (!cancel) ssh.setCommandLimitForTesting(3s);
    auto pending = std::async(std::launch::async, [&] { return ssh.RunRemote(id, "sudo " + sleep, runId); });
    bool started = false;
    for (int i = 0; i < 100 && !started; ++i) {
      started = !goneFor("root", sleep);
      if (!started) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(started) << "sudo did not start " << sleep;
    if (cancel) cancelRun(runId);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto out = pending.get();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(),
              (cancel ? "command cancelled: sudo " : "command timed out after 120s and was killed: sudo ") + sleep);
    // One look is enough and polling would hide a failure: RunRemote may not return before the
    // root process has ended.
    EXPECT_TRUE(goneFor("root", sleep)) << "a root " << sleep << " is still running";
    ssh.setCommandLimitForTesting(120s);
  }
}

// The values reach the remote shell on its standard input: intact, never on
// a command line (the server here is local, so /proc shows both sides).
TEST_F(SshRun, SecretsTravelOnStandardInput) {
  std::string id = connect();
  std::string value = testing::awkwardSecret();
  ASSERT_TRUE(secrets::set("DB_PASSWORD", value).ok());
  std::string tag = std::to_string(::getpid());
  // Two files keep the probe in step with the test: the test waits for the ready file, does its
  // checks while the command is still running, and then writes the go file to let it finish.
  std::string ready = "/tmp/korvane-ssh-ready-" + tag, go = "/tmp/korvane-ssh-go-" + tag;
  ::unlink(ready.c_str());
  ::unlink(go.c_str());
  auto pending = std::async(std::launch::async, [&] {
    return ssh.RunRemote(id, testing::secretProbe("DB_PASSWORD", ready, go), "");
  });
  for (int i = 0; i < 200 && !pathExists(ready); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(pathExists(ready));
  // Pieces of the value are searched for as well as the whole, so a value that was split or
  // altered on a command line is also found.
  EXPECT_EQ(testing::cmdlinesHolding({value, "pa$(id -un)ss", "second line"}), std::vector<int>{});
  // The running command must keep its own copy of the values: its output is scrubbed below
  // although the held secrets are gone by then.
  EXPECT_TRUE(secrets::clear().ok());  // another run ends
  std::ofstream(go).put('\n');
  auto out = pending.get();
  ::unlink(ready.c_str());
  ::unlink(go.c_str());
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, testing::secretProbeScrubbed("DB_PASSWORD", value));
}

// Servers that cannot take the key, each with a message that says why.
TEST(SshSignIn, ServersThatCannotTakeTheKey) {
  if (std::string why = SshServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    testing::SshServerOptions options;
    // The second row shortens the limit to 2 seconds, and unlike the command limit this one
    // appears in the message, as "within 2s".
    long connectLimit;
    std::string want;  // @H: home, @P: port
  } cases[] = {
      {"passwords only", {false, true, 0, false}, 10,
       "the server offers only password sign-in for korvanetest, and Korvane signs in with a key only — add the "
       "public key of @H/.ssh/id_ed25519 (its .pub file) to ~/.ssh/authorized_keys of korvanetest on the server "
       "(ssh-copy-id does that), and make sure its sshd allows keys (PubkeyAuthentication yes)"},
      {"no answer to the key", {false, false, 4, false}, 2,
       "the server gave no answer to the key sign-in within 2s (it did not refuse the key; it may be overloaded, or "
       "its sign-in checks hang) — try again later"},
  };
  // Each row starts its own server with its own options, so the shared server keeps its normal
  // settings for the other tests.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto server = SshServer::start(c.options, &why);
    ASSERT_TRUE(server) << why;
    TempHome home;
    server->installClient(home);
    SSH ssh;
    ssh.setConnectLimitForTesting(c.connectLimit);
    auto id = ssh.Connect("127.0.0.1", server->port(), kUser, "");
    ASSERT_FALSE(id.ok());
    std::string want = "connect korvanetest@127.0.0.1:" + std::to_string(server->port()) + " failed: " +
                       replaceAll(c.want, "@H", home.home()) + kConnectHint;
    EXPECT_EQ(id.error().text(), want);
  }
}

// The arguments must already be JSON text, since they are pasted into the request as they are. A
// missing result means the call itself failed; a tool that ran and failed still gives a result,
// with isError set.
mcp::ToolResult call(const std::string& name, const std::string& arguments) {
  auto r = mcp::callTool("{\"name\":\"" + name + "\",\"arguments\":" + arguments + "}");
  EXPECT_TRUE(r.result.has_value()) << r.errorMessage;
  return r.result.value_or(mcp::ToolResult{});
}

TEST_F(SshTool, ConnectRunDisconnect) {
  std::string local = "\"host\":\"127.0.0.1\",\"user\":\"korvanetest\"";
  auto c = call("sshConnect", "{" + local + ",\"port\":" + std::to_string(srv->port()) + "}");
  ASSERT_FALSE(c.isError) << c.text;
  EXPECT_EQ(c.text, localId());

  // A remote command that exits with 3 is not a tool error, while the unknown session further down
  // is one.
  auto r = call("sshRun", "{\"sessionId\":\"" + c.text + "\",\"command\":\"echo hi; exit 3\"}");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, "hi\n\n[command failed: remote command exited with status 3]");

  auto d = call("sshDisconnect", "{\"sessionId\":\"" + c.text + "\"}");
  EXPECT_FALSE(d.isError);
  EXPECT_EQ(d.text, "disconnected " + c.text);
  r = call("sshRun", "{\"sessionId\":\"" + c.text + "\",\"command\":\"true\"}");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "no session " + goQuote(c.text) + " — call Connect first (or the connection was dropped)");

  // A port of the wrong type counts as none, which is 22.
  std::string why;
  // The checks above have already run by this point; without port 22 the test is just marked as
  // skipped.
  if (!usePort22Server(&why)) GTEST_SKIP() << why;
  std::string second = "\"host\":\"127.0.0.2\",\"user\":\"korvanetest\"";
  // Each string is pasted after the user field and so brings its own comma. The rows cover a
  // missing port, a string, a fraction and null.
  for (std::string port : {"", ",\"port\":\"22\"", ",\"port\":1.5", ",\"port\":null"}) {
    SCOPED_TRACE(port);
    c = call("sshConnect", "{" + second + port + "}");
    EXPECT_FALSE(c.isError) << c.text;
    EXPECT_EQ(c.text, std::string(kUser) + "@127.0.0.2:22");
  }
}

}  // namespace
}  // namespace korvane
