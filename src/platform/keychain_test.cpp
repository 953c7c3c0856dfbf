/*
 * Checks the keychain from the stored text form up to a whole server process. The Secret Service
 * cases talk to a keyring daemon on a private bus that the base fixture provides, and secret-tool
 * serves there as an independent reader and writer. The `security` cases put a script's folder at
 * the head of PATH and read back the log the script keeps under a temporary home. The deadline
 * cases use a backend whose reads block until released, then a socket that nobody answers.
 * Environment variables and the process-wide keychain are shared by the whole process, so the
 * order of setup and restore matters.
 */
#include "platform/keychain.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/json.h"
#include "support/keyring_fixture.h"
#include "support/mcp_child.h"
#include "support/test_env.h"

namespace korvane {
namespace {

using testing::KeyringTest;
using testing::TempHome;

// The not-found message expected further down spells this name out, so the two must change
// together.
constexpr const char* kService = "Korvane";

// Threads each storing and reading back their own item; the number of mismatches.
int concurrentFailures(Keychain& kc, int threadCount, int rounds) {
  // One round can add two: one for a failed set, one for a get that fails or returns other text.
  // With 6 threads and 8 rounds the result is at most 96.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    // t is captured by value because the loop goes on changing it; the rest may be captured by
    // reference since the threads are joined before this function returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        // Each thread has its own account, so it knows which value must come back. The value
        // changes with the round ("t2-5" is thread 2, round 5), which makes a stale read show up
        // as a mismatch.
        std::string account = "t" + std::to_string(t);
        std::string value = account + "-" + std::to_string(i);
        if (!kc.set(kService, account, value).ok()) ++failures;
        auto r = kc.get(kService, account);
        if (!r.ok() || *r != value) ++failures;
      }
    });
  }
  // Destroying a std::thread that is still joinable ends the process, and the count is final only
  // once every worker has stopped.
  for (auto& th : threads) th.join();
  return failures.load();
}
// The same sentence the backend falls back on when the program's error output is blank, so the
// comparison holds whether the text came from the program or from the backend.
constexpr const char* kNotFoundText =
    "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.";

// Values that must come back byte for byte.
std::vector<std::string> awkwardValues() {
  // Newlines at the end, option look-alikes, shell syntax and the empty string each stress a
  // different step between caller and store. No value holds a NUL byte, because the `security`
  // backend refuses those; tests of code that accepts them add one themselves.
  return {
      "sk-or-v1-0123456789abcdef",
      "line one\nline two\n",
      "\n",
      "trailing newlines\n\n",
      "unicode: é ü ß 日本語 ✓ 🔑",
      "quotes: \" ' ` and \\ backslash",
      "shell: $HOME $(touch pwned) `touch pwned` ; rm -rf / | cat && echo hi > out",
      "-w",
      "--help -s other -a other",
      "  spaces around  ",
      "tab\there",
      "",
  };
}

// Every path below root (files and folders), relative.
void listTree(const std::string& root, const std::string& rel, std::set<std::string>& out) {
  DIR* d = opendir((root + rel).c_str());
  // A folder that cannot be opened adds nothing and is not an error.
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // rel starts empty, so paths begin with a slash: "/a", then "/a/b" one level down.
    std::string p = rel + "/" + name;
    out.insert(p);
    struct stat st{};
    // lstat does not follow symbolic links: a link to a folder is listed but not entered, so a
    // link cycle cannot make the recursion endless.
    if (lstat((root + p).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) listTree(root, p, out);
  }
  closedir(d);
}

// Returning a set lets a caller take one snapshot before an action and one after it, and look up
// each path of the second in the first.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  listTree(root, "", out);
  return out;
}

// Only the fixed start and end are compared; the D-Bus detail between the brackets may vary. The
// error for a libsecret that cannot be loaded starts the same way but ends at the bracket, so it
// does not pass for an unreachable provider.
bool isUnreachableSentence(const std::string& text) {
  return startsWith(text, "cannot reach the Secret Service keyring (") &&
         endsWith(text,
                  "): start gnome-keyring-daemon (or another Secret Service provider) in your desktop session and "
                  "unlock it, then try again");
}

// ---------------------------------------------------------------------------
// The stored form

TEST(KeychainStoredForm, EncodesWithMarkerAndStandardBase64) {
  EXPECT_EQ(encodeStored("sk-or-v1-abc"), std::string(kStoredMarker) + "c2stb3ItdjEtYWJj");
  // An empty value still gets the marker, with nothing after it.
  EXPECT_EQ(encodeStored(""), std::string(kStoredMarker));
  // The bytes ff fe 3f split into the six-bit groups 63, 63, 56 and 63, which are "/", "/", "4"
  // and "/". The URL-safe alphabet would give "__4_".
  EXPECT_EQ(encodeStored("\xff\xfe?"), std::string(kStoredMarker) + "//4/");  // standard alphabet, not URL-safe
  // Two bytes are 16 bits: three characters carry them and one "=" fills the group of four.
  EXPECT_EQ(encodeStored("ab"), std::string(kStoredMarker) + "YWI=");        // padded
}

TEST(KeychainStoredForm, RoundTrips) {
  auto values = awkwardValues();
  // The explicit length keeps all eight bytes; built from the literal alone the string would end
  // at the NUL, after "nul".
  values.push_back(std::string("nul\0byte", 8));
  // A value that itself begins with the marker must be encoded like any other, and decoding must
  // take off one layer only.
  values.push_back("korvane:b64:looks like the marker");
  for (const auto& v : values) EXPECT_EQ(decodeStored(encodeStored(v)), v) << goQuote(v);
}

TEST(KeychainStoredForm, PlainValuesComeBackUnchanged) {
  EXPECT_EQ(decodeStored("sk-or-v1-plain"), "sk-or-v1-plain");
  EXPECT_EQ(decodeStored(""), "");
  EXPECT_EQ(decodeStored("c2stb3ItdjEtYWJj"), "c2stb3ItdjEtYWJj");  // Base64 without the marker is a plain value
  // With the marker but no valid Base64 behind it, the text comes back whole, marker included,
  // instead of failing.
  EXPECT_EQ(decodeStored("korvane:b64:not base64!"), "korvane:b64:not base64!");
  EXPECT_EQ(decodeStored("line\nbreak"), "line\nbreak");
}

// ---------------------------------------------------------------------------
// The process-wide keychain

class FakeKeychain : public Keychain {
 public:
  // The account is part of the answer, which shows both that this object was asked and what it was
  // asked for.
  Result<std::string> get(const std::string&, const std::string& account) override {
    return "fake:" + account;
  }
  Status set(const std::string&, const std::string&, const std::string&) override { return {}; }
  Status remove(const std::string&, const std::string&) override { return {}; }
};

TEST(KeychainProcessWide, TestingOverrideReplacesAndRestores) {
  // Taken before the override so that the last check can compare addresses: nullptr must bring
  // back this very object, not another one of the same kind.
  Keychain& platform = keychain();
  FakeKeychain fake;
  setKeychainForTesting(&fake);
  EXPECT_EQ(&keychain(), &fake);
  auto r = keychain().get(kService, "x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "fake:x");
  setKeychainForTesting(nullptr);
  EXPECT_EQ(&keychain(), &platform);
}

// ---------------------------------------------------------------------------
// Secret Service, against gnome-keyring on a private bus

class SecretServiceKeychainTest : public KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only, so this one has
    // to look for it before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    kc_ = makeSecretServiceKeychain();
  }
  Keychain& kc() { return *kc_; }

  // secret-tool (libsecret-tools) talks to the same private bus through the
  // inherited DBUS_SESSION_BUS_ADDRESS.
  static RunOutput secretTool(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    ProcessSpec cmd;
    cmd.argv = {"secret-tool"};
    for (auto& a : args) cmd.argv.push_back(std::move(a));
    // Without a value the input stays unset; `secret-tool store` reads the secret from here.
    cmd.stdinText = std::move(input);
    // With the two streams apart, a comparison with out sees only what the program printed as its
    // result.
    cmd.mergeStderr = false;
    return runProcess(cmd);
  }

 private:
  std::unique_ptr<Keychain> kc_;
};

TEST_F(SecretServiceKeychainTest, SetGetReplaceRemove) {
  ASSERT_TRUE(kc().set(kService, "openrouter-api-key", "first").ok());
  auto r = kc().get(kService, "openrouter-api-key");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "first");

  // The second set has to replace the first item; if it added one beside it, this get could return
  // either value.
  ASSERT_TRUE(kc().set(kService, "openrouter-api-key", "second").ok());
  r = kc().get(kService, "openrouter-api-key");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "second");

  auto rm = kc().remove(kService, "openrouter-api-key");
  ASSERT_TRUE(rm.ok()) << rm.error().message;
  r = kc().get(kService, "openrouter-api-key");
  // ASSERT rather than EXPECT, because error() is read on the next line and belongs to a failed
  // result.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrKind::NotFound)) << r.error().message;
}

TEST_F(SecretServiceKeychainTest, ReplacingKeepsOneItem) {
  if (lookPath("secret-tool").empty()) GTEST_SKIP() << "secret-tool (libsecret-tools) is not installed";
  // Three stores under one account: if they were added rather than replaced, the count below would
  // be 3.
  for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(kc().set(kService, "acct", v).ok());
  auto out = secretTool({"search", "--all", "service", kService, "account", "acct"});
  ASSERT_TRUE(out.status.ok()) << out.err;
  // One item, labelled for the account, holding the last value (secret-tool prints the items on stdout).
  std::string all = out.out + out.err;
  size_t items = 0;
  // Counts the label lines, taking one per item; each search resumes one character past the last
  // hit, so no hit is counted twice.
  for (size_t p = all.find("label = "); p != std::string::npos; p = all.find("label = ", p + 1)) ++items;
  EXPECT_EQ(items, 1U) << all;
  EXPECT_NE(all.find("label = Korvane: acct"), std::string::npos) << all;
  EXPECT_NE(all.find("secret = c"), std::string::npos) << all;
}

TEST_F(SecretServiceKeychainTest, MissingItemIsNotFound) {
  auto r = kc().get(kService, "never-stored");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrKind::NotFound);
  EXPECT_EQ(r.error().message, "no keychain item for service \"Korvane\" and account \"never-stored\"");

  // libsecret reports "nothing removed" without setting an error; the backend has to turn that
  // into NotFound instead of success.
  auto rm = kc().remove(kService, "never-stored");
  ASSERT_FALSE(rm.ok());
  EXPECT_EQ(rm.error().kind, ErrKind::NotFound);

  // Removing twice: the second time there is nothing left.
  ASSERT_TRUE(kc().set(kService, "once", "v").ok());
  EXPECT_TRUE(kc().remove(kService, "once").ok());
  rm = kc().remove(kService, "once");
  ASSERT_FALSE(rm.ok());
  EXPECT_TRUE(rm.error().is(ErrKind::NotFound));
}

TEST_F(SecretServiceKeychainTest, AccountsAndServicesAreIndependent) {
  // The three items are close neighbours: the first account is a prefix of the second, and the
  // third differs from the second by service alone. Matching on a prefix or on one attribute would
  // mix them up.
  ASSERT_TRUE(kc().set(kService, "run-secrets", "[\"A\"]").ok());
  ASSERT_TRUE(kc().set(kService, "run-secrets:A", "value-a").ok());
  ASSERT_TRUE(kc().set("Other", "run-secrets:A", "other-service").ok());

  // A failed get becomes "?", which is no expected value, so the failure shows as a mismatch.
  EXPECT_EQ(kc().get(kService, "run-secrets").valueOr("?"), "[\"A\"]");
  EXPECT_EQ(kc().get(kService, "run-secrets:A").valueOr("?"), "value-a");
  EXPECT_EQ(kc().get("Other", "run-secrets:A").valueOr("?"), "other-service");

  // Removing the middle item must leave both neighbours in place, the one with the same service
  // and the one with the same account.
  ASSERT_TRUE(kc().remove(kService, "run-secrets:A").ok());
  EXPECT_TRUE(kc().get(kService, "run-secrets:A").error().is(ErrKind::NotFound));
  EXPECT_EQ(kc().get(kService, "run-secrets").valueOr("?"), "[\"A\"]");
  EXPECT_EQ(kc().get("Other", "run-secrets:A").valueOr("?"), "other-service");

  // An account is matched whole, not as a prefix.
  EXPECT_TRUE(kc().get(kService, "run-secrets:").error().is(ErrKind::NotFound));
}

TEST_F(SecretServiceKeychainTest, AwkwardValuesRoundTrip) {
  auto values = awkwardValues();
  // This backend hands the secret over with its length, so a NUL byte inside the value survives.
  values.push_back(std::string("nul\0byte", 8));
  for (size_t i = 0; i < values.size(); ++i) {
    std::string account = "v" + std::to_string(i);
    auto st = kc().set(kService, account, values[i]);
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto r = kc().get(kService, account);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, values[i]) << goQuote(values[i]);
    // And in the stored form that callers use.
    ASSERT_TRUE(kc().set(kService, account, encodeStored(values[i])).ok());
    EXPECT_EQ(decodeStored(kc().get(kService, account).valueOr("?")), values[i]);
  }
}

TEST_F(SecretServiceKeychainTest, UnicodeNamesWork) {
  ASSERT_TRUE(kc().set("Korvane ✓", "run-secrets:ÄÖ", "x").ok());
  EXPECT_EQ(kc().get("Korvane ✓", "run-secrets:ÄÖ").valueOr("?"), "x");
}

TEST_F(SecretServiceKeychainTest, InvalidNamesFailWithoutReachingLibsecret) {
  // The byte 0xff occurs nowhere in valid UTF-8, so the name check rejects it before any call goes
  // to the keyring.
  auto r = kc().get(kService, std::string("bad\xff"));
  ASSERT_FALSE(r.ok());
  // A refused name must not look like a missing item, or a caller would conclude that nothing is
  // stored.
  EXPECT_FALSE(r.error().is(ErrKind::NotFound));
  // Length 4 takes in the NUL after "nul", which the plain constructor would drop.
  EXPECT_FALSE(kc().set(std::string("nul\0", 4), "a", "v").ok());
}

TEST_F(SecretServiceKeychainTest, StoredFormIsWhatTheKeyringHolds) {
  if (lookPath("secret-tool").empty()) GTEST_SKIP() << "secret-tool (libsecret-tools) is not installed";
  ASSERT_TRUE(kc().set(kService, "openrouter-api-key", encodeStored("sk-or-v1-secret")).ok());
  // Read by another program, so the test sees the text as stored, without help from the backend's
  // own get.
  auto out = secretTool({"lookup", "service", kService, "account", "openrouter-api-key"});
  ASSERT_TRUE(out.status.ok()) << out.err;
  EXPECT_EQ(trim(out.out), encodeStored("sk-or-v1-secret"));
}

TEST_F(SecretServiceKeychainTest, PlainValueStoredDirectlyReadsBack) {
  // Stored by the keychain without the marker.
  ASSERT_TRUE(kc().set(kService, "openrouter-api-key", "sk-or-v1-plain").ok());
  EXPECT_EQ(decodeStored(kc().get(kService, "openrouter-api-key").valueOr("?")), "sk-or-v1-plain");

  // Stored by another program (secret-tool's own schema name) with the same attributes.
  if (lookPath("secret-tool").empty()) GTEST_SKIP() << "secret-tool (libsecret-tools) is not installed";
  // Removed first, so that the item secret-tool writes next is the only one that can answer the
  // get.
  ASSERT_TRUE(kc().remove(kService, "openrouter-api-key").ok());
  auto out = secretTool({"store", "--label=typed by hand", "service", kService, "account", "openrouter-api-key"},
                        std::string("sk-or-v1-by-hand"));
  ASSERT_TRUE(out.status.ok()) << out.err;
  // The item carries another schema name; it is found because the backend's schema is declared not
  // to match on names.
  auto r = kc().get(kService, "openrouter-api-key");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(decodeStored(*r), "sk-or-v1-by-hand");

  // Setting the key then replaces that item too: one value is read back, always the new one.
  ASSERT_TRUE(kc().set(kService, "openrouter-api-key", encodeStored("sk-or-v1-new")).ok());
  // With a leftover item beside the new one a lookup could return either, and a single read might
  // hit the right one by luck. The set above must have deleted the foreign item after storing its
  // own.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(decodeStored(kc().get(kService, "openrouter-api-key").valueOr("?")), "sk-or-v1-new");
  ASSERT_TRUE(kc().remove(kService, "openrouter-api-key").ok());
  // NotFound after one remove also shows that no second item was left behind.
  EXPECT_TRUE(kc().get(kService, "openrouter-api-key").error().is(ErrKind::NotFound));
}

TEST_F(SecretServiceKeychainTest, ProcessWideKeychainIsTheSecretService) {
  ASSERT_TRUE(keychain().set(kService, "shared", "through keychain()").ok());
  // Written through one object and read through another: the item lives in the keyring, not in the
  // instance.
  EXPECT_EQ(kc().get(kService, "shared").valueOr("?"), "through keychain()");
}

TEST_F(SecretServiceKeychainTest, KeyringFilesStayInTheFixtureFolder) {
  ASSERT_TRUE(kc().set(kService, "where", "here").ok());
  // These checks tie the stored item to the fixture's own folder and bus, so a run cannot touch
  // the keyring of the user who starts it.
  EXPECT_TRUE(pathExists(keyring().keyringFilesDir() + "/login.keyring"));
  EXPECT_TRUE(startsWith(keyring().keyringFilesDir(), "/tmp/korvane-keyring-"));
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Must stop here on null, since the next line builds a std::string from the pointer.
  ASSERT_NE(addr, nullptr);
  EXPECT_EQ(std::string(addr), keyring().busAddress());
  EXPECT_TRUE(startsWith(keyring().busAddress(), "unix:path=/tmp/korvane-bus-"));
}

TEST_F(SecretServiceKeychainTest, UsableFromManyThreads) {
  // 6 threads times 8 rounds make 48 set and get pairs on one instance. The backend's global lock
  // lets them through one operation at a time, and a set holds it through its clean-up of
  // duplicates as well.
  EXPECT_EQ(concurrentFailures(kc(), 6, 8), 0);
}

TEST_F(SecretServiceKeychainTest, ProviderGoneFailsWithTheClearSentence) {
  // Proves that the keyring worked and held the item, so the failures below come from stopping the
  // provider.
  ASSERT_TRUE(kc().set(kService, "before", "v").ok());
  keyring().stopKeyring();

  auto r = kc().get(kService, "before");
  ASSERT_FALSE(r.ok());
  // The item did exist; NotFound here would tell a caller that there is no stored value, when in
  // truth nobody could be asked.
  EXPECT_FALSE(r.error().is(ErrKind::NotFound));
  EXPECT_TRUE(isUnreachableSentence(r.error().message)) << r.error().message;

  auto st = kc().set(kService, "before", "w");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(isUnreachableSentence(st.error().message)) << st.error().message;

  st = kc().remove(kService, "before");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().is(ErrKind::NotFound));
  EXPECT_TRUE(isUnreachableSentence(st.error().message)) << st.error().message;

  // Also after libsecret has dropped its connection to the provider.
  disconnectSecretServiceForTesting();
  r = kc().get(kService, "before");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isUnreachableSentence(r.error().message)) << r.error().message;
  // After the disconnect libsecret must look the provider up again, and the detail in brackets has
  // to name the bus name it looked for.
  EXPECT_NE(r.error().message.find("org.freedesktop.secrets"), std::string::npos) << r.error().message;
}

// No session bus at all: a fresh process (GLib keeps a process's first bus
// connection for good), DBUS_SESSION_BUS_ADDRESS at a socket that does not
// exist, and libsecret told to prefer its file backend, which must not be used.
[[noreturn]] void deadBusChild() {
  // Problems are collected as text, because a failed assertion in this child process would not be
  // reported by the parent; the parent sees just the exit status and stderr.
  std::string problems;
  {
    // Lives in an inner block so that its destructor runs before _exit, which runs none.
    TempHome home;
    std::string socket = home.path() + "/no-bus-here/socket";
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    setenv("SECRET_BACKEND", "file", 1);
    setenv("SECRET_FILE_TEST_PASSWORD", "test", 1);
    // Taken after the environment is set and before the first keychain call, so any path that
    // appears later is put down to the keychain.
    auto before = tree(home.path());

    auto kc = makeSecretServiceKeychain();
    auto check = [&](const char* op, const Error& e) {
      if (e.is(ErrKind::NotFound)) problems += std::string(op) + ": reported as not found\n";
      if (!isUnreachableSentence(e.message)) problems += std::string(op) + ": unexpected text: " + e.message + "\n";
    };
    // The store comes first, as it is the operation that would create a file if the file backend
    // were used.
    auto st = kc->set(kService, "openrouter-api-key", encodeStored("sk-or-v1-must-not-land-in-a-file"));
    if (st.ok()) problems += "set succeeded without a keyring\n";
    else check("set", st.error());
    auto r = kc->get(kService, "openrouter-api-key");
    if (r.ok()) problems += "get succeeded without a keyring\n";
    else check("get", r.error());
    st = kc->remove(kService, "openrouter-api-key");
    if (st.ok()) problems += "remove succeeded without a keyring\n";
    else check("remove", st.error());
    // st holds the result of the remove by now; its message is added for context once something
    // else has gone wrong.
    if (!problems.empty() && !st.ok()) problems += "(last message: " + st.error().message + ")\n";

    auto after = tree(home.path());
    // Only new paths count as problems; one that has disappeared is not looked for.
    for (const auto& p : after)
      if (!before.count(p)) problems += "created under HOME: " + p + "\n";
  }
  if (problems.empty()) std::fputs("dead-bus checks passed\n", stderr);
  else std::fputs(problems.c_str(), stderr);
  std::fflush(stderr);
  // Leaves at once, without exit handlers or static destructors; the status repeats the verdict
  // already printed.
  _exit(problems.empty() ? 0 : 1);
}

TEST(SecretServiceKeychainDeathTest, NoSessionBusFailsClearlyAndWritesNoFile) {
#ifdef __APPLE__
  GTEST_SKIP() << "no Secret Service on macOS";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes the test binary: a process without a bus connection
  // Both must hold: exit status 0 and the sentence on stderr.
  EXPECT_EXIT(deadBusChild(), ::testing::ExitedWithCode(0), "dead-bus checks passed");
}

// ---------------------------------------------------------------------------
// The `security` program (macOS), against the stand-in tests/fixtures/bin/security

class SecurityProgramKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<TempHome>();
    const char* path = std::getenv("PATH");
    // An unset PATH and an empty one are different states, and TearDown has to restore the right
    // one.
    hadPath_ = path != nullptr;
    savedPath_ = path ? path : "";
    std::string bin = testing::sourceDir() + "/tests/fixtures/bin";
    // The script's folder goes first so that it wins over a real `security`. With no earlier PATH
    // the colon is left out too, since an empty entry means the current folder.
    setenv("PATH", (bin + (hadPath_ ? ":" + savedPath_ : std::string())).c_str(), 1);
    // A fatal failure here keeps the test body from running, so no test goes on against the real
    // program and the user's login keychain.
    ASSERT_EQ(lookPath("security"), bin + "/security");
    kc_ = makeSecurityProgramKeychain();
  }
  void TearDown() override {
    // Cleared for every test, though one sets it: left in place, it would make the script fail in
    // the tests that follow.
    unsetenv("KORVANE_FAKE_SECURITY_FAIL");
    if (hadPath_) setenv("PATH", savedPath_.c_str(), 1);
    else unsetenv("PATH");
    home_.reset();
  }
  Keychain& kc() { return *kc_; }
  // The log has a line per call with the subcommand and the option names, but not their values.
  std::string callsLog() const { return home_->read(".fake-security-keychain/calls.log"); }

  std::unique_ptr<TempHome> home_;

 private:
  std::unique_ptr<Keychain> kc_;
  bool hadPath_ = false;
  std::string savedPath_;
};

TEST_F(SecurityProgramKeychainTest, SetGetReplaceRemove) {
  auto st = kc().set(kService, "openrouter-api-key", "first");
  ASSERT_TRUE(st.ok()) << st.error().message;
  auto r = kc().get(kService, "openrouter-api-key");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "first");

  // Replacing relies on the -U option; without it `security` refuses to add an item that already
  // exists.
  ASSERT_TRUE(kc().set(kService, "openrouter-api-key", "second").ok());
  EXPECT_EQ(kc().get(kService, "openrouter-api-key").valueOr("?"), "second");

  ASSERT_TRUE(kc().remove(kService, "openrouter-api-key").ok());
  r = kc().get(kService, "openrouter-api-key");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrKind::NotFound);
}

TEST_F(SecurityProgramKeychainTest, ArgumentListsAreTheDocumentedOnes) {
  ASSERT_TRUE(kc().set(kService, "a", "v").ok());
  ASSERT_TRUE(kc().get(kService, "a").ok());
  ASSERT_TRUE(kc().remove(kService, "a").ok());
  // The whole log is compared, so an extra run of the program fails the test just as a changed or
  // reordered option does.
  EXPECT_EQ(callsLog(),
            "add-generic-password -U -s -a -w\n"
            "find-generic-password -s -a -w\n"
            "delete-generic-password -s -a\n");
}

TEST_F(SecurityProgramKeychainTest, MissingItemIsNotFoundWithTheProgramsText) {
  auto r = kc().get(kService, "never-stored");
  ASSERT_FALSE(r.ok());
  // The kind comes from the program's exit status, 44, and not from its wording.
  EXPECT_EQ(r.error().kind, ErrKind::NotFound);
  EXPECT_EQ(r.error().message, kNotFoundText);

  auto st = kc().remove(kService, "never-stored");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrKind::NotFound);
  EXPECT_EQ(st.error().message, kNotFoundText);
}

TEST_F(SecurityProgramKeychainTest, AccountsAreIndependent) {
  ASSERT_TRUE(kc().set(kService, "run-secrets", "[\"A\",\"B\"]").ok());
  ASSERT_TRUE(kc().set(kService, "run-secrets:A", "a").ok());
  ASSERT_TRUE(kc().set(kService, "run-secrets:B", "b").ok());
  ASSERT_TRUE(kc().remove(kService, "run-secrets:A").ok());
  EXPECT_TRUE(kc().get(kService, "run-secrets:A").error().is(ErrKind::NotFound));
  EXPECT_EQ(kc().get(kService, "run-secrets:B").valueOr("?"), "b");
  EXPECT_EQ(kc().get(kService, "run-secrets").valueOr("?"), "[\"A\",\"B\"]");
  // The same account under another service is another item.
  EXPECT_TRUE(kc().get("Other", "run-secrets:B").error().is(ErrKind::NotFound));
}

TEST_F(SecurityProgramKeychainTest, AwkwardValuesRoundTripWithoutAShell) {
  auto values = awkwardValues();
  for (size_t i = 0; i < values.size(); ++i) {
    std::string account = "v" + std::to_string(i);
    auto st = kc().set(kService, account, values[i]);
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto r = kc().get(kService, account);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // get drops exactly one newline, the one the program adds. A stored "\n" is printed as two
    // newlines and comes back as one; an empty value is printed as one and comes back empty.
    EXPECT_EQ(*r, values[i]) << goQuote(values[i]);
  }
  // Nothing was run by a shell.
  auto cwd = currentDir();
  ASSERT_TRUE(cwd.ok());
  // One of the values holds `touch pwned` in two forms of command substitution; a shell expanding
  // it would have left this file in the working folder.
  EXPECT_FALSE(pathExists(*cwd + "/pwned"));
  EXPECT_FALSE(pathExists(home_->home() + "/pwned"));
}

TEST_F(SecurityProgramKeychainTest, PlainValueStoredEarlierReadsBack) {
  ASSERT_TRUE(kc().set(kService, "openrouter-api-key", "sk-or-v1-plain").ok());
  EXPECT_EQ(decodeStored(kc().get(kService, "openrouter-api-key").valueOr("?")), "sk-or-v1-plain");
}

TEST_F(SecurityProgramKeychainTest, OtherFailuresCarryTheProgramsMessage) {
  // The spaces in front and the newline at the end are there to be trimmed: the message expected
  // below has neither.
  setenv("KORVANE_FAKE_SECURITY_FAIL",
         "  security: SecKeychainItemCreateFromContent (<default>): User interaction is not allowed.\n", 1);
  auto st = kc().set(kService, "a", "v");
  ASSERT_FALSE(st.ok());
  // Every exit status other than 44 is reported as Other, with the program's own text.
  EXPECT_EQ(st.error().kind, ErrKind::Other);
  EXPECT_EQ(st.error().message,
            "security: SecKeychainItemCreateFromContent (<default>): User interaction is not allowed.");
  auto r = kc().get(kService, "a");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().is(ErrKind::NotFound));
}

TEST_F(SecurityProgramKeychainTest, MissingProgramIsNotANotFound) {
  // Starting a program that does not exist fails with an error of kind NotFound. The backend wraps
  // it in a fresh error, or a missing program would read as a missing item.
  auto kc = makeSecurityProgramKeychain(home_->path() + "/no-such-security");
  auto r = kc->get(kService, "a");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().is(ErrKind::NotFound)) << r.error().message;
  EXPECT_NE(r.error().message.find("no-such-security"), std::string::npos) << r.error().message;
  auto st = kc->remove(kService, "a");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().is(ErrKind::NotFound));
}

TEST_F(SecurityProgramKeychainTest, NulBytesAreRefused) {
  // Length 3 keeps the NUL and the "b". As a program argument the value would end at the NUL and
  // be stored as "a".
  auto st = kc().set(kService, "a", std::string("a\0b", 3));
  ASSERT_FALSE(st.ok());
  // The refusal comes before the program is run, so nothing was stored, not even the part before
  // the NUL.
  EXPECT_TRUE(kc().get(kService, "a").error().is(ErrKind::NotFound));
}

TEST_F(SecurityProgramKeychainTest, UsableFromManyThreads) {
  // 9 pairs make 18 runs of the program. The backend holds only the program's name, which its
  // calls do not change, so the threads share no changing state in it.
  EXPECT_EQ(concurrentFailures(kc(), 3, 3), 0);
}

}  // namespace
}  // namespace korvane

// ---------------------------------------------------------------------------
// Deadlines: a keyring that never answers

namespace korvane {
namespace {

// A backend whose reads wait until released; writes answer at once.
class StuckKeychain : public Keychain {
 public:
  Result<std::string> get(const std::string&, const std::string&) override {
    // Counted before the wait, so a call that hangs is already visible in the count.
    ++calls;
    std::unique_lock<std::mutex> lk(mu);
    // The condition covers spurious wake-ups and also a release that came first: once released is
    // true, later reads return at once.
    cv.wait(lk, [&] { return released; });
    return std::string("late");
  }
  Status set(const std::string&, const std::string&, const std::string&) override {
    ++calls;
    return {};
  }
  Status remove(const std::string&, const std::string&) override {
    ++calls;
    return {};
  }
  void release() {
    {
      // Setting the flag under the mutex closes the gap between a reader's check of it and its
      // going to sleep, where the wake-up would otherwise be lost.
      std::lock_guard<std::mutex> lk(mu);
      released = true;
    }
    cv.notify_all();
  }
  // Atomic because the test reads it while a call may still be running.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

TEST(KeychainDeadline, AStuckCallFailsInTimeAndLaterOnesAtOnceUntilItReturns) {
  auto owned = std::make_unique<StuckKeychain>();
  // Ownership moves into the wrapper on the next line; this pointer is how the test still inspects
  // and releases the backend.
  StuckKeychain* stuck = owned.get();
  auto kc = withDeadline(std::move(owned), std::chrono::milliseconds(200));
  // The limit is part of the text, so the 200 here follows the 200 ms passed above.
  const std::string want =
      "the keychain did not answer within 200 ms: check that the keyring (on Linux the Secret Service, such as "
      "gnome-keyring-daemon) is running and unlocked, then try again";

  auto r = kc->get(kService, "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), want);
  EXPECT_TRUE(r.error().is(ErrKind::Timeout));
  // While that call hangs, nothing else reaches the backend.
  for (auto st : {kc->set(kService, "a", "v"), kc->remove(kService, "a")}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), want);
  }
  // Only the first get was counted. set and remove would have answered immediately, so their
  // failure shows that they were turned away before reaching the backend.
  EXPECT_EQ(stuck->calls.load(), 1);

  stuck->release();
  // The released call finishes in its own time, and until then further calls keep failing. The
  // loop retries up to 100 times with 20 ms between tries, about 2 seconds in all.
  for (int i = 0; i < 100 && !kc->set(kService, "a", "v").ok(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(kc->set(kService, "a", "v").ok());
  auto late = kc->get(kService, "a");
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(*late, "late");
}

// A session bus that accepts connections and never says a word.
class SilentBus {
 public:
  explicit SilentBus(const std::string& path) : path_(path) {
    // Close-on-exec keeps the server process started later from inheriting the listening socket.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // Nothing ever calls accept: the kernel completes up to a backlog of connections by itself, so
    // a client connects and then waits for a reply that does not come. If any step fails, ok_
    // stays false.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
  }
  ~SilentBus() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  // A complete NAME=value entry for the child's environment, not just the bus address.
  std::string address() const { return "DBUS_SESSION_BUS_ADDRESS=unix:path=" + path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(KeychainDeadline, ASilentSessionBusHoldsUpNeitherTheShellNorTheErrorLog) {
#ifdef __APPLE__
  GTEST_SKIP() << "no Secret Service on macOS";
#endif
  if (lookPath("bwrap").empty()) GTEST_SKIP() << "bubblewrap is not installed";
  TempHome home;
  // Declared after home and before the server, so destruction runs the other way: the server goes
  // first, then the socket, then the folder that holds it.
  SilentBus bus(home.path() + "/bus");
  ASSERT_TRUE(bus.ok());
  korvane::testing::McpChild srv(korvane::testing::McpChild::Options{{bus.address(), "KORVANE_APPROVED=1"}, false});
  // Each command reads the run secrets from the keychain first: without them its output could
  // not be scrubbed, so it fails with the keychain's own advice instead of hanging or running.
  for (int id = 1; id <= 2; ++id) {
    srv.send(korvane::testing::McpChild::request(id, "shellAccess", {{"script", "echo ran " + std::to_string(id)}}));
    // Well above the keychain's limit of 5 seconds, so running out of time here means a hang and
    // not a slow failure.
    auto line = srv.readLine(std::chrono::seconds(30));
    ASSERT_TRUE(line.has_value()) << "shellAccess " << id << " hung";
    auto result = json::parse(*line)["result"];
    EXPECT_EQ(result["isError"], true) << *line;
    const std::string text = result["content"][0]["text"];
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("command not run: the run's secrets could not be read", 0), 0u) << text;
    EXPECT_NE(text.find("the keychain did not answer within 5 seconds"), std::string::npos) << text;
    // The script would have printed "ran 1" or "ran 2"; its absence shows that the command did not
    // run.
    EXPECT_EQ(text.find("ran "), std::string::npos) << text;
  }
  // A failure of the server itself: its error-log line is written all the same.
  srv.send(std::string(9 << 20, 'x'));
  // The 9 << 20 characters sent above are 9,437,184, too long for one line of input, and the
  // server ends with status 1. Waiting for that end also means the log is complete before it is
  // read.
  EXPECT_EQ(srv.wait(std::chrono::seconds(30)), 1);
  auto log = readFile(home.dataDir() + "/error.log");
  ASSERT_TRUE(log.ok()) << "no error-log line";
  EXPECT_NE(log->find("[mcp] reading standard input: line too long"), std::string::npos) << *log;
}

}  // namespace
}  // namespace korvane
