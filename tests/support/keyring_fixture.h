// A private Secret Service for tests: a D-Bus session bus of our own and a
// gnome-keyring-daemon on it whose keyring files live in a temporary folder.
// It never touches the user's session bus or keyring.
//
// Usage (one fixture at a time per process):
//
//   TEST(Something, UsesTheKeyring) {
//     KORVANE_SKIP_WITHOUT_KEYRING();
//     korvane::testing::KeyringFixture keyring;   // DBUS_SESSION_BUS_ADDRESS now points at it
//     ... korvane::keychain().set(...) ...         // reaches the fresh, empty, unlocked keyring
//   }                                             // keyring daemon stopped, environment restored
//
// or derive the test class from korvane::testing::KeyringTest.
//
// Lifetime. GLib keeps one session-bus connection per process and libsecret uses
// it for good: once a process has talked to a bus it cannot move to another. So
// the private *bus* is started by the first fixture of a process and lives until
// the process exits (ctest runs every test in a process of its own anyway), while
// each fixture gets its own gnome-keyring-daemon with an empty "login" keyring,
// started in its constructor and killed in its destructor; libsecret's cached
// proxy is dropped at both ends (korvane::disconnectSecretServiceForTesting).
// The constructor makes sure that the process's session-bus connection is the
// private bus (by its GUID) and fails otherwise, so no fixture ever works on a
// real keyring. After a fixture ends, libsecret in that process keeps reaching
// the private bus, which then has no keyring: operations fail, they never reach
// the user's keyring.
//
// The daemons are children of the process (killed with it: PR_SET_PDEATHSIG),
// write their output to log files in the temporary folder, not to the test's
// output, and are not reachable by service activation (the bus has no service
// folders). Create fixtures on the test's own thread. A test process that is
// killed leaves its temporary folders behind (/tmp/korvane-bus-*,
// /tmp/korvane-keyring-*); the next process that starts a private bus removes
// those whose process is gone.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::testing {

// True when a private keyring can run here: Linux, with dbus-daemon and
// gnome-keyring-daemon on PATH.
bool keyringToolsAvailable();
// Why not, in one sentence for a skip message; "" when keyringToolsAvailable().
std::string keyringToolsMissingReason();

class KeyringFixture {
 public:
  // Starts the keyring (and the process's private bus when not yet running) and
  // points DBUS_SESSION_BUS_ADDRESS at the bus. Throws std::runtime_error with
  // the daemons' logs when something fails.
  KeyringFixture();
  // Stops the keyring daemon, removes its files and restores DBUS_SESSION_BUS_ADDRESS.
  ~KeyringFixture();
  KeyringFixture(const KeyringFixture&) = delete;
  KeyringFixture& operator=(const KeyringFixture&) = delete;

  // The private bus, as a D-Bus address ("unix:path=/tmp/korvane-bus-…/bus,guid=…").
  const std::string& busAddress() const;
  pid_t busPid() const;
  // gnome-keyring-daemon of this fixture; -1 after stopKeyring().
  pid_t keyringPid() const { return keyringPid_; }
  // This fixture's temporary folder; the keyring's HOME is dir()/home.
  const std::string& dir() const { return dir_; }
  // Where gnome-keyring keeps the keyring files (login.keyring).
  std::string keyringFilesDir() const { return dir_ + "/home/.local/share/keyrings"; }
  // Entries for ProcessSpec::envOverlay that let a child process reach this keyring.
  std::vector<std::string> envOverlay() const;
  // Kills the keyring daemon now, leaving the bus up: the Secret Service
  // provider has gone away and operations fail as they would on a desktop
  // without a keyring daemon.
  void stopKeyring();

 private:
  std::string dir_;
  pid_t keyringPid_ = -1;
  bool hadAddress_ = false;
  std::string savedAddress_;
};

// A test class whose tests run against a fresh private keyring (skipped with a
// clear message when the tools are missing).
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { keyring_.reset(); }
  KeyringFixture& keyring() { return *keyring_; }

 private:
  std::unique_ptr<KeyringFixture> keyring_;
};

}  // namespace korvane::testing

// Skips the current test when no private keyring can run here.
#define KORVANE_SKIP_WITHOUT_KEYRING()                                           \
  do {                                                                           \
    if (!::korvane::testing::keyringToolsAvailable())                            \
      GTEST_SKIP() << ::korvane::testing::keyringToolsMissingReason();           \
  } while (0)
