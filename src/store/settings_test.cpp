/*
 * Checks the settings store against a temporary home folder and a keychain held in memory. The
 * config tests compare returned records with the exact text of config.json, covering missing,
 * null, damaged and wrongly typed content. The key tests look into the keychain itself, then swap
 * in one that fails on each call to see which errors are passed on and which mean that no key is
 * stored.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <utility>

#include "base/paths.h"
#include "platform/keychain.h"
#include "support/memory_keychain.h"
#include "support/test_env.h"

namespace korvane {
namespace {

using korvane::testing::TempHome;

using korvane::testing::MemoryKeychain;

// Every call fails the way a missing Secret Service does.
class BrokenKeychain : public Keychain {
 public:
  // Takes the error to return, so a test can choose its text, kind and cause.
  explicit BrokenKeychain(Error e) : err_(std::move(e)) {}
  Result<std::string> get(const std::string&, const std::string&) override { return err_; }
  Status set(const std::string&, const std::string&, const std::string&) override { return err_; }
  Status remove(const std::string&, const std::string&) override { return err_; }

 private:
  Error err_;
};

// What a default Config looks like on disk: absent optionals are written as null, not left out.
// The order follows fields() for Config, so a new or moved field there has to be matched here.
const char kEmptyRecord[] =
    "{\n"
    "  \"model\": \"\",\n"
    "  \"agentModels\": null,\n"
    "  \"provider\": \"\",\n"
    "  \"servers\": null,\n"
    "  \"hideToolCalls\": false,\n"
    "  \"experimentalAck\": null\n"
    "}";

class SettingsStore : public ::testing::Test {
 protected:
  // Sends the store's keychain calls to mem for the length of a test. TearDown runs before the
  // fixture's members are destroyed, so the global pointer is cleared while mem still exists.
  void SetUp() override { setKeychainForTesting(&mem); }
  void TearDown() override { setKeychainForTesting(nullptr); }

  std::string configText() const { return home.read(".config/Korvane/config.json"); }

  TempHome home;
  MemoryKeychain mem;
  Settings settings;
};

// Fills the fields the tests do not vary with fixed values, so two servers with the same id and
// name encode identically.
Server server(std::string id, std::string name = "web") {
  return Server{std::move(id), std::move(name), "192.0.2.10", "22", "deploy", "/home/u/.ssh/id_ed25519"};
}

TEST_F(SettingsStore, ConfigPathIsInTheDataFolder) {
  EXPECT_EQ(configPath(), home.dataDir() + "/config.json");
}

TEST_F(SettingsStore, GetWithNoFileGivesTheEmptyRecord) {
  auto r = settings.Get();
  ASSERT_TRUE(r.ok()) << r.status.error().text();
  EXPECT_EQ(r.value.model, "");
  EXPECT_FALSE(r.value.agentModels.has_value());
  EXPECT_EQ(r.value.provider, "");
  EXPECT_FALSE(r.value.servers.has_value());
  EXPECT_FALSE(r.value.hideToolCalls);
  EXPECT_FALSE(r.value.experimentalAck.has_value());
  // Reading must not create the data folder; the defaults come from the missing file alone.
  EXPECT_FALSE(pathExists(home.dataDir()));
  EXPECT_EQ(encode(r.value, 2), kEmptyRecord);
}

TEST_F(SettingsStore, SetWritesTheWholeRecordInDeclaredOrder) {
  Config c;
  c.model = "anthropic/claude-sonnet-4";
  // Given with opencode first, but std::map orders its keys, so claude-code comes first in the
  // expected text.
  c.agentModels = std::map<std::string, std::string>{{"opencode", "x"}, {"claude-code", "opus"}};
  c.provider = "claude-code";
  c.servers = std::vector<Server>{server("s1")};
  c.hideToolCalls = true;
  c.experimentalAck = std::vector<std::string>{"cursor"};
  ASSERT_TRUE(settings.Set(c).ok());
  EXPECT_EQ(configText(),
            "{\n"
            "  \"model\": \"anthropic/claude-sonnet-4\",\n"
            "  \"agentModels\": {\n"
            "    \"claude-code\": \"opus\",\n"
            "    \"opencode\": \"x\"\n"
            "  },\n"
            "  \"provider\": \"claude-code\",\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"id\": \"s1\",\n"
            "      \"name\": \"web\",\n"
            "      \"ipAddress\": \"192.0.2.10\",\n"
            "      \"port\": \"22\",\n"
            "      \"user\": \"deploy\",\n"
            "      \"keyPath\": \"/home/u/.ssh/id_ed25519\"\n"
            "    }\n"
            "  ],\n"
            "  \"hideToolCalls\": true,\n"
            "  \"experimentalAck\": [\n"
            "    \"cursor\"\n"
            "  ]\n"
            "}");
  auto back = settings.Get();
  ASSERT_TRUE(back.ok());
  // Compares encoded text, which covers each field of the round trip at once.
  EXPECT_EQ(encode(back.value, 2), configText());
}

TEST_F(SettingsStore, GetAllowedServersIsNeverNull) {
  auto r = settings.GetAllowedServers();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.empty());
  // Config itself encodes an absent list as null; this method must turn that into an empty array.
  EXPECT_EQ(encode(r.value), "[]");

  // An explicit null must give the same result as a missing file.
  home.write(".config/Korvane/config.json", R"({"model":"m","servers":null})");
  r = settings.GetAllowedServers();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(encode(r.value), "[]");
}

TEST_F(SettingsStore, AllowServerAppendsAndRemoveServerRemovesOnlyTheFirstMatch) {
  Server s = server("dup");
  Server other = server("other", "db");
  ASSERT_TRUE(settings.AllowServer(s).ok());
  ASSERT_TRUE(settings.AllowServer(other).ok());
  ASSERT_TRUE(settings.AllowServer(s).ok());
  auto r = settings.GetAllowedServers();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value.size(), 3u);
  // Adding does not check for an existing id, so the list is now dup, other, dup.
  EXPECT_EQ(encode(r.value[0]), encode(r.value[2]));  // two identical entries

  ASSERT_TRUE(settings.RemoveServer("dup").ok());
  r = settings.GetAllowedServers();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value.size(), 2u);
  // The first dup went and the later one stayed, now behind other. A second call is needed to
  // remove it.
  EXPECT_EQ(r.value[0].id, "other");
  EXPECT_EQ(r.value[1].id, "dup");

  ASSERT_TRUE(settings.RemoveServer("dup").ok());
  r = settings.GetAllowedServers();
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].id, "other");
}

TEST_F(SettingsStore, AllowServerKeepsTheOtherFields) {
  Config c;
  c.model = "m";
  c.hideToolCalls = true;
  ASSERT_TRUE(settings.Set(c).ok());
  ASSERT_TRUE(settings.AllowServer(server("a")).ok());
  auto r = settings.Get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.model, "m");
  EXPECT_TRUE(r.value.hideToolCalls);
  ASSERT_TRUE(r.value.servers.has_value());
  EXPECT_EQ(r.value.servers->size(), 1u);
  // An edit must not turn an absent field into an empty one, which would change null to {} in the
  // file.
  EXPECT_FALSE(r.value.agentModels.has_value());
}

// Ids that differ in case, are only a prefix or are empty do not match. Each call still succeeds,
// because an unknown id is not an error.
TEST_F(SettingsStore, RemoveServerMatchesIdsExactly) {
  ASSERT_TRUE(settings.AllowServer(server("Abc")).ok());
  ASSERT_TRUE(settings.RemoveServer("abc").ok());
  ASSERT_TRUE(settings.RemoveServer("Ab").ok());
  ASSERT_TRUE(settings.RemoveServer("").ok());
  EXPECT_EQ(settings.GetAllowedServers().value.size(), 1u);
}

TEST_F(SettingsStore, RemoveServerWithUnknownIdRewritesTheFileUnchanged) {
  ASSERT_TRUE(settings.AllowServer(server("a")).ok());
  std::string before = configText();
  ASSERT_TRUE(settings.RemoveServer("nope").ok());
  EXPECT_EQ(configText(), before);
}

// The edit starts from a default record when there is no file, and the result is written even
// though there was nothing to remove.
TEST_F(SettingsStore, RemoveServerWithNoFileCreatesTheEmptyRecord) {
  ASSERT_TRUE(settings.RemoveServer("x").ok());
  EXPECT_EQ(configText(), kEmptyRecord);
}

TEST_F(SettingsStore, PortIsKeptAsGivenTextEvenWhenEmpty) {
  Server s = server("p");
  s.port = "";
  ASSERT_TRUE(settings.AllowServer(s).ok());
  Server t = server("q");
  t.port = "2222";
  ASSERT_TRUE(settings.AllowServer(t).ok());
  auto r = settings.GetAllowedServers();
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0].port, "");
  EXPECT_EQ(r.value[1].port, "2222");
  // The comma belongs to the search because port is not the last field. The quotes show that it
  // stays text and is not turned into a number.
  EXPECT_NE(configText().find("\"port\": \"\","), std::string::npos);
  EXPECT_NE(configText().find("\"port\": \"2222\","), std::string::npos);
}

TEST_F(SettingsStore, DamagedFileFailsReadsAndEditsButSetOverwritesIt) {
  const std::string damaged = "{\"model\": \"m\", \"servers\": [";
  home.write(".config/Korvane/config.json", damaged);
  auto g = settings.Get();
  EXPECT_FALSE(g.ok());
  auto s = settings.GetAllowedServers();
  EXPECT_FALSE(s.ok());
  // The same error text from reads and edits shows that each passes on the parse failure without
  // adding to it.
  EXPECT_EQ(s.status.error().text(), g.status.error().text());
  EXPECT_EQ(encode(s.value), "[]");
  auto a = settings.AllowServer(server("a"));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(), g.status.error().text());
  EXPECT_FALSE(settings.RemoveServer("a").ok());
  // An edit that cannot read the record must not write, or the rest of the user's settings would
  // be lost.
  EXPECT_EQ(configText(), damaged);

  // Set does not read the old content first, which makes it the way out of a damaged file.
  ASSERT_TRUE(settings.Set(Config{}).ok());
  EXPECT_EQ(configText(), kEmptyRecord);
}

// The value keeps the fields that were readable although the status is a failure, so callers must
// check the status before relying on the record.
TEST_F(SettingsStore, WrongTypeIsADecodeErrorWithWhatWasRead) {
  home.write(".config/Korvane/config.json", R"({"model":"m","hideToolCalls":"yes","provider":"p"})");
  auto g = settings.Get();
  EXPECT_FALSE(g.ok());
  EXPECT_EQ(g.value.model, "m");
  EXPECT_EQ(g.value.provider, "p");
}

TEST_F(SettingsStore, NoAPIKeyGivesEmptyTextAndFalse) {
  auto k = settings.GetAPIKey();
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ(*k, "");
  auto h = settings.HasAPIKey();
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(*h);
}

TEST_F(SettingsStore, APIKeyIsStoredEncodedInTheKeychainItem) {
  const std::string key = "sk-or-v1-0123456789abcdef";
  ASSERT_TRUE(settings.SetAPIKey(key).ok());
  auto items = mem.items();
  ASSERT_EQ(items.size(), 1u);
  // The names are written out here instead of using the header's constants, so changing those,
  // which would orphan keys already stored, fails the test.
  auto it = items.find({"Korvane", "openrouter-api-key"});
  ASSERT_NE(it, items.end());
  EXPECT_EQ(it->second, encodeStored(key));
  EXPECT_EQ(*settings.GetAPIKey(), key);
  EXPECT_TRUE(*settings.HasAPIKey());

  // Setting again replaces the one item.
  ASSERT_TRUE(settings.SetAPIKey("sk-second").ok());
  EXPECT_EQ(mem.size(), 1u);
  EXPECT_EQ(*settings.GetAPIKey(), "sk-second");

  // The key never lands in a file.
  EXPECT_FALSE(pathExists(configPath()));
}

TEST_F(SettingsStore, APIKeyStoredInPlainFormReadsBack) {
  // Goes around SetAPIKey to plant a key without the encoding; reading has to return such text as
  // it is.
  ASSERT_TRUE(mem.set("Korvane", "openrouter-api-key", "sk-or-plain").ok());
  EXPECT_EQ(*settings.GetAPIKey(), "sk-or-plain");
  EXPECT_TRUE(*settings.HasAPIKey());
}

TEST_F(SettingsStore, DeleteAPIKeyTwiceSucceeds) {
  ASSERT_TRUE(settings.SetAPIKey("sk").ok());
  ASSERT_TRUE(settings.DeleteAPIKey().ok());
  EXPECT_EQ(mem.size(), 0u);
  auto again = settings.DeleteAPIKey();
  // GoogleTest evaluates the streamed message only when the check fails, so error() is not called
  // on a success.
  EXPECT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*settings.GetAPIKey(), "");
}

TEST_F(SettingsStore, KeychainFailuresArePassedOnUnchanged) {
  const std::string text = "Cannot autolaunch D-Bus without X11 $DISPLAY";
  // No kind is given, so this does not count as a missing item, which GetAPIKey would turn into an
  // empty key.
  BrokenKeychain broken{Error(text)};
  setKeychainForTesting(&broken);
  auto k = settings.GetAPIKey();
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().text(), text);
  auto h = settings.HasAPIKey();
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().text(), text);
  auto s = settings.SetAPIKey("sk");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), text);
  auto d = settings.DeleteAPIKey();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), text);
}

TEST_F(SettingsStore, OnlyTheKeychainsOwnNotFoundMeansNoKey) {
  // A failure whose cause happens to be "no such file" (say, a missing helper
  // program) is not the keychain saying that there is no item.
  Error e = Error::wrap("exec security: ", Error("no such file or directory", ErrKind::NotFound));
  // The NotFound sits in the cause, while the store looks only at the kind of the outermost error.
  // Searching the causes would report a broken keychain as having no key.
  BrokenKeychain broken{e};
  setKeychainForTesting(&broken);
  auto k = settings.GetAPIKey();
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().text(), e.text());
  // Deleting follows the same rule; a success here would claim that the key was gone when the
  // keychain was never reached.
  EXPECT_FALSE(settings.DeleteAPIKey().ok());
}

}  // namespace
}  // namespace korvane
