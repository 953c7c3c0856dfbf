/*
 * Runs the session store against a temporary home folder and checks both what its methods return
 * and the files they leave behind. Tests plant files or call Save, then compare List and Get with
 * the raw text and with the index read straight through jsonstore. Bodies live one per file, while
 * the index holds id, name and time, so the two are checked separately. The later tests cover the
 * migration from a single older file, which must finish before a method does its own work.
 */
#include "store/sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>

#include "base/paths.h"
#include "base/strings.h"
#include "store/jsonstore.h"
#include "support/test_env.h"

namespace korvane {
namespace {

using korvane::testing::TempHome;

// Whole seconds, rounded down, the unit of the stored times. A reading at 12.9 s gives 12, so
// values taken before and after a save bound its time only inclusively.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// GoogleTest builds a new fixture for each test, so no session or file carries over from one test
// to the next.
class SessionsStore : public ::testing::Test {
 protected:
  // Spells out the data folder relative to the home folder, whereas exists() asks home.dataDir().
  // Both must name the same place, or the text and existence checks would look at different files.
  std::string text(const std::string& relToData) const { return home.read(".config/Korvane/" + relToData); }
  bool exists(const std::string& relToData) const { return pathExists(home.dataDir() + "/" + relToData); }
  // Bypasses List, which sorts its result and may migrate first, so a test sees the order actually
  // stored. EXPECT is used because GoogleTest's ASSERT macros need a function returning void.
  std::vector<SessionMeta> index() const {
    auto r = jsonstore::Read<std::vector<SessionMeta>>(sessionsIndexPath());
    EXPECT_TRUE(r.ok());
    return r.value;
  }

  // Declared before the store, so the temporary home exists when the store is constructed and
  // outlives it.
  TempHome home;
  Sessions sessions;
};

TEST_F(SessionsStore, Paths) {
  EXPECT_EQ(sessionsIndexPath(), home.dataDir() + "/sessions/index.json");
  EXPECT_EQ(sessionPath("abc-1"), home.dataDir() + "/sessions/abc-1.json");
  EXPECT_EQ(legacySessionsPath(), home.dataDir() + "/sessions.json");
}

// An id becomes a file name, so separators and dots are refused, along with the empty id. Spaces
// and non-ASCII letters are allowed.
TEST_F(SessionsStore, ValidIds) {
  EXPECT_TRUE(validSessionId("a"));
  EXPECT_TRUE(validSessionId("3f2b-11ee UUID é"));
  EXPECT_FALSE(validSessionId(""));
  EXPECT_FALSE(validSessionId("a.b"));
  EXPECT_FALSE(validSessionId("a/b"));
  EXPECT_FALSE(validSessionId("a\\b"));
  EXPECT_FALSE(validSessionId(".."));
}

TEST_F(SessionsStore, ListOnAFreshInstallIsAbsentAndCreatesNothing) {
  auto r = sessions.List();
  ASSERT_TRUE(r.ok()) << r.status.error().text();
  EXPECT_FALSE(r.value.has_value());
  // An index that does not exist encodes as null, which callers can tell from the "[]" of an index
  // whose sessions are all gone.
  EXPECT_EQ(encode(r.value), "null");
  EXPECT_FALSE(pathExists(home.dataDir()));
  EXPECT_FALSE(pathExists(home.home() + "/.config"));
}

TEST_F(SessionsStore, InvalidIdsWriteNothingAndGetGivesTheEmptySession) {
  // A refused id is not reported as an error: Save and Delete return success without doing
  // anything, so the status alone does not show that a session was stored.
  for (const char* id : {"", "a.b", "a/b", "a\\b", "../x"}) {
    EXPECT_TRUE(sessions.Save(id, "n", "[]").ok()) << id;
    EXPECT_TRUE(sessions.Delete(id).ok()) << id;
    auto g = sessions.Get(id);
    ASSERT_TRUE(g.ok()) << id;
    EXPECT_EQ(g.value.id, "");
    EXPECT_EQ(g.value.name, "");
    EXPECT_EQ(g.value.messages, "");
    EXPECT_EQ(g.value.updated, 0);
  }
  // Checked after the loop, so one stray write by any of the ids would show here.
  EXPECT_FALSE(pathExists(home.dataDir()));
}

TEST_F(SessionsStore, SaveWritesBodyAndIndexInSeconds) {
  int64_t before = nowSeconds();
  const std::string messages = R"([{"role":"user","content":"hi <b>"}])";
  ASSERT_TRUE(sessions.Save("s1", "First chat", messages).ok());
  int64_t after = nowSeconds();

  auto g = sessions.Get("s1");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.value.id, "s1");
  EXPECT_EQ(g.value.name, "First chat");
  EXPECT_EQ(g.value.messages, messages);
  EXPECT_GE(g.value.updated, before);
  EXPECT_LE(g.value.updated, after);

  std::string body = text("sessions/s1.json");
  // The messages are one JSON string, not nested JSON.
  EXPECT_NE(body.find(R"("messages": "[{\"role\":\"user\",\"content\":\"hi \u003cb\u003e\"}]",)"), std::string::npos)
      << body;
  // Ten digits fit a current time in seconds; milliseconds would need thirteen.
  EXPECT_TRUE(std::regex_search(body, std::regex("\n  \"updated\": [0-9]{10}\n\\}$"))) << body;
  EXPECT_TRUE(startsWith(body, "{\n  \"id\": \"s1\",\n  \"name\": \"First chat\",\n  \"messages\": "));

  std::string idx = text("sessions/index.json");
  // regex_match has to cover the whole text, so a messages field in the index, a second entry or a
  // trailing newline would fail the test.
  EXPECT_TRUE(std::regex_match(
      idx, std::regex("\\[\n  \\{\n    \"id\": \"s1\",\n    \"name\": \"First chat\",\n    \"updated\": [0-9]{10}\n  \\}\n\\]")))
      << idx;

  auto l = sessions.List();
  ASSERT_TRUE(l.ok());
  ASSERT_TRUE(l.value.has_value());
  ASSERT_EQ(l.value->size(), 1u);
  EXPECT_EQ((*l.value)[0].id, "s1");
  // Body and index each store the time, and one save must give both the same value.
  EXPECT_EQ((*l.value)[0].updated, g.value.updated);
}

TEST_F(SessionsStore, SavingAnExistingIdKeepsItsPlaceAndUpdatesIt) {
  ASSERT_TRUE(sessions.Save("a", "A", "1").ok());
  ASSERT_TRUE(sessions.Save("b", "B", "2").ok());
  ASSERT_TRUE(sessions.Save("c", "C", "3").ok());
  // Make the stored times old, so that the next save is newer.
  ASSERT_TRUE(jsonstore::Edit<std::vector<SessionMeta>>(sessionsIndexPath(), [](std::vector<SessionMeta> v) {
                for (auto& m : v) m.updated = 1000;
                return v;
              }).ok());
  ASSERT_TRUE(sessions.Save("a", "A renamed", "11").ok());
  auto idx = index();
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx[0].id, "a");
  EXPECT_EQ(idx[0].name, "A renamed");
  // Without the backdating to 1000, all the saves could fall within the same second and a
  // refreshed time would look like the old one.
  EXPECT_GT(idx[0].updated, 1000);
  EXPECT_EQ(idx[1].id, "b");
  EXPECT_EQ(idx[2].id, "c");
  EXPECT_EQ(sessions.Get("a").value.messages, "11");

  auto l = sessions.List();
  ASSERT_TRUE(l.ok() && l.value.has_value());
  ASSERT_EQ(l.value->size(), 3u);
  EXPECT_EQ((*l.value)[0].id, "a");  // newest first
}

TEST_F(SessionsStore, ListSortsNewestFirst) {
  // The times 100, 300, 200 are in neither rising nor falling order, so simply returning or
  // reversing the stored list cannot pass for sorting.
  std::vector<SessionMeta> stored{{"old", "o", 100}, {"new", "n", 300}, {"mid", "m", 200}};
  ASSERT_TRUE(jsonstore::Write(sessionsIndexPath(), stored).ok());
  auto l = sessions.List();
  ASSERT_TRUE(l.ok());
  ASSERT_TRUE(l.value.has_value());
  ASSERT_EQ(l.value->size(), 3u);
  EXPECT_EQ((*l.value)[0].id, "new");
  EXPECT_EQ((*l.value)[1].id, "mid");
  EXPECT_EQ((*l.value)[2].id, "old");
  // The index itself keeps the order of first saving.
  EXPECT_EQ(index()[0].id, "old");
}

// A missing body is a success with an empty id, so callers must look at the id to learn that
// nothing was found.
TEST_F(SessionsStore, GetOfANeverSavedIdIsTheEmptySession) {
  auto g = sessions.Get("never");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.value.id, "");
  EXPECT_EQ(g.value.updated, 0);
}

TEST_F(SessionsStore, DamagedBodyFailsOnlyThatSession) {
  ASSERT_TRUE(sessions.Save("good", "g", "m").ok());
  // Cut-off JSON planted as a body, with no index entry. Get fails on it, unlike on a missing
  // body, and the damage must not spread to other sessions.
  home.write(".config/Korvane/sessions/bad.json", "{\"id\": ");
  EXPECT_FALSE(sessions.Get("bad").ok());
  EXPECT_TRUE(sessions.Get("good").ok());
}

TEST_F(SessionsStore, DeleteRemovesBodyAndEveryIndexEntry) {
  ASSERT_TRUE(sessions.Save("a", "A", "1").ok());
  ASSERT_TRUE(sessions.Save("b", "B", "2").ok());
  // A duplicate entry for "a" (hand-edited index): Delete drops all of them.
  auto idx = index();
  // The index now reads a, b, a. Removing only the first match would leave two entries instead of
  // one.
  idx.push_back(idx[0]);
  ASSERT_TRUE(jsonstore::Write(sessionsIndexPath(), idx).ok());

  ASSERT_TRUE(sessions.Delete("a").ok());
  EXPECT_FALSE(exists("sessions/a.json"));
  EXPECT_TRUE(exists("sessions/b.json"));
  idx = index();
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_EQ(idx[0].id, "b");
}

TEST_F(SessionsStore, DeleteWithTheBodyAlreadyGoneStillRemovesTheEntry) {
  ASSERT_TRUE(sessions.Save("a", "A", "1").ok());
  // Removes the body behind the store's back. Delete must treat the missing file as already done
  // and go on to the index, or the entry could never be removed.
  ASSERT_EQ(::unlink(sessionPath("a").c_str()), 0);
  ASSERT_TRUE(sessions.Delete("a").ok());
  auto l = sessions.List();
  ASSERT_TRUE(l.ok());
  ASSERT_TRUE(l.value.has_value());
  EXPECT_TRUE(l.value->empty());
  // The emptied index stays as a file, so List gives a present, empty list rather than an absent
  // one.
  EXPECT_EQ(text("sessions/index.json"), "[]");
}

TEST_F(SessionsStore, DamagedIndexFailsListSaveAndDeleteAndStaysUnchanged) {
  const std::string damaged = "[{\"id\": \"a\"";
  home.write(".config/Korvane/sessions/index.json", damaged);
  EXPECT_FALSE(sessions.List().ok());
  EXPECT_FALSE(sessions.Save("x", "X", "m").ok());
  EXPECT_TRUE(exists("sessions/x.json"));  // the body was written first
  // The body of x exists by now, but Delete also has to edit the index, which cannot be parsed.
  EXPECT_FALSE(sessions.Delete("x").ok());
  EXPECT_EQ(text("sessions/index.json"), damaged);
}

// Three cases in one older file: a plain session, one whose id is refused because of its dot, and
// one with a field the store does not know.
const char kLegacy[] = R"([
  {"id": "one", "name": "First", "messages": "[1]", "updated": 1700000001},
  {"id": "has.dot", "name": "Dotted", "messages": "[2]", "updated": 1700000002},
  {"id": "three", "name": "Third", "messages": "[3]", "updated": 1700000003, "extra": true}
])";

TEST_F(SessionsStore, MigratesTheOlderFileAndSkipsInvalidIds) {
  home.write(".config/Korvane/sessions.json", kLegacy);

  auto l = sessions.List();
  ASSERT_TRUE(l.ok()) << l.status.error().text();
  ASSERT_TRUE(l.value.has_value());
  ASSERT_EQ(l.value->size(), 2u);
  // Newest first: 1700000003 comes before 1700000001. The dotted session, whose time lies between
  // them, is left out without failing the migration.
  EXPECT_EQ((*l.value)[0].id, "three");
  EXPECT_EQ((*l.value)[1].id, "one");

  auto idx = index();
  ASSERT_EQ(idx.size(), 2u);
  // The index follows the order of the older file, the reverse of what List just returned.
  EXPECT_EQ(idx[0].id, "one");
  EXPECT_EQ(idx[0].name, "First");
  EXPECT_EQ(idx[0].updated, 1700000001);
  EXPECT_EQ(idx[1].id, "three");

  EXPECT_TRUE(exists("sessions/one.json"));
  EXPECT_TRUE(exists("sessions/three.json"));
  EXPECT_FALSE(exists("sessions/has.dot.json"));
  // Guards against an id being shortened at its dot instead of skipped.
  EXPECT_FALSE(exists("sessions/has.json"));
  EXPECT_FALSE(exists("sessions.json"));
  // The older file is kept byte for byte under its new name, so the skipped session can still be
  // found there.
  EXPECT_EQ(text("sessions.json.migrated"), kLegacy);

  auto g = sessions.Get("three");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.value.name, "Third");
  EXPECT_EQ(g.value.messages, "[3]");
  EXPECT_EQ(g.value.updated, 1700000003);
  // The body is written from the known fields, so "extra" is gone, while the original time is kept
  // instead of the time of migration.
  EXPECT_EQ(text("sessions/three.json"),
            "{\n  \"id\": \"three\",\n  \"name\": \"Third\",\n  \"messages\": \"[3]\",\n  \"updated\": 1700000003\n}");
}

TEST_F(SessionsStore, MigrationRunsBeforeEveryMethodAndReplacesAnOlderMigratedFile) {
  home.write(".config/Korvane/sessions.json.migrated", "old generation");
  home.write(".config/Korvane/sessions.json", kLegacy);
  ASSERT_TRUE(sessions.Save("four", "Fourth", "[4]").ok());
  EXPECT_EQ(text("sessions.json.migrated"), kLegacy);
  auto idx = index();
  ASSERT_EQ(idx.size(), 3u);
  // Sessions one and three were merged before the save, so four comes last. Saving first would
  // have put it ahead of them.
  EXPECT_EQ(idx[2].id, "four");

  // Again with Get and Delete.
  home.write(".config/Korvane/sessions.json", R"([{"id":"five","name":"5","messages":"","updated":7}])");
  // Get can only find this id if the older file is migrated before the body is looked up.
  EXPECT_EQ(sessions.Get("five").value.name, "5");
  EXPECT_EQ(index().size(), 4u);  // merged
  home.write(".config/Korvane/sessions.json", R"([{"id":"six","name":"6","messages":"","updated":8}])");
  ASSERT_TRUE(sessions.Delete("six").ok());
  // Merging six makes five entries and deleting it brings back four. A Delete that skipped the
  // migration would leave six to reappear on the next call.
  EXPECT_EQ(index().size(), 4u);
  EXPECT_FALSE(exists("sessions/six.json"));
  EXPECT_FALSE(exists("sessions.json"));
}

// An older layout's file beside a current index (a downgrade, then an
// upgrade): both sets stay listed, and for an id in both the newer one wins.
TEST_F(SessionsStore, AnOlderFileBesideACurrentIndexIsMergedNewestWinning) {
  ASSERT_TRUE(sessions.Save("kept", "Only in the index", "[k]").ok());
  ASSERT_TRUE(sessions.Save("newer-here", "Current text", "[current]").ok());
  ASSERT_TRUE(sessions.Save("older-here", "Current but old", "[old]").ok());
  int64_t now = nowSeconds();
  // Backdate one entry of the index (and its body), as if saved long ago.
  std::vector<SessionMeta> backdated = index();
  // 1600000000 is below the 1700000000 given to the same id in the older file, so there the older
  // file must win.
  for (auto& m : backdated)
    if (m.id == "older-here") m.updated = 1600000000;
  ASSERT_TRUE(jsonstore::Write(sessionsIndexPath(), backdated).ok());
  ASSERT_TRUE(jsonstore::Write(sessionPath("older-here"), Session{"older-here", "Current but old", "[old]", 1600000000}).ok());
  home.write(".config/Korvane/sessions.json",
             R"([{"id":"newer-here","name":"Stale","messages":"[stale]","updated":1700000000},
                 {"id":"older-here","name":"Newer in the old file","messages":"[new]","updated":1700000000},
                 {"id":"only-old","name":"Only in the old file","messages":"[o]","updated":1700000001}])");

  auto l = sessions.List();
  ASSERT_TRUE(l.ok()) << l.status.error().text();
  // Keyed by id because the test is about which version won, not about order. A map would hide
  // duplicates, so the size of the index is checked separately below.
  std::map<std::string, SessionMeta> listed;
  for (const auto& m : l.value.value()) listed[m.id] = m;
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed["kept"].name, "Only in the index");
  EXPECT_GE(listed["newer-here"].updated, now);
  EXPECT_EQ(listed["older-here"].updated, 1700000000);
  EXPECT_EQ(listed["only-old"].name, "Only in the old file");

  // Get reads the bodies, so these cases show that the winning text was stored along with the
  // winning index entry, and that a losing one did not overwrite it.
  struct Case {
    const char* id;
    const char* name;
    const char* messages;
  } cases[] = {
      {"kept", "Only in the index", "[k]"},
      {"newer-here", "Current text", "[current]"},
      {"older-here", "Newer in the old file", "[new]"},
      {"only-old", "Only in the old file", "[o]"},
  };
  for (const auto& c : cases) {
    auto g = sessions.Get(c.id);
    ASSERT_TRUE(g.ok()) << c.id;
    EXPECT_EQ(g.value.name, c.name) << c.id;
    EXPECT_EQ(g.value.messages, c.messages) << c.id;
  }
  // The index keeps its own order; the sessions only in the old file follow.
  auto idx = index();
  // Three entries plus one new id. The two ids found in both places must be updated where they
  // stand, not appended again.
  ASSERT_EQ(idx.size(), 4u);
  EXPECT_EQ(idx[0].id, "kept");
  EXPECT_EQ(idx[3].id, "only-old");
  EXPECT_TRUE(exists("sessions.json.migrated"));
}

// Both files must keep their exact text: moving the older file aside before the index was merged
// would drop its sessions from view.
TEST_F(SessionsStore, ADamagedIndexStopsTheMigrationAndLosesNothing) {
  home.write(".config/Korvane/sessions/index.json", "[{");
  home.write(".config/Korvane/sessions.json", kLegacy);
  EXPECT_FALSE(sessions.List().ok());
  EXPECT_EQ(text("sessions/index.json"), "[{");
  EXPECT_EQ(text("sessions.json"), kLegacy);
}

TEST_F(SessionsStore, EmptyOrNullOlderFileMigratesToAnEmptyIndex) {
  // A JSON null counts as a list with no sessions. The migration still completes, so the result is
  // a present, empty list, unlike on a fresh install.
  home.write(".config/Korvane/sessions.json", "null");
  auto l = sessions.List();
  ASSERT_TRUE(l.ok());
  ASSERT_TRUE(l.value.has_value());
  EXPECT_TRUE(l.value->empty());
  EXPECT_TRUE(exists("sessions.json.migrated"));
}

TEST_F(SessionsStore, DamagedOlderFileFailsEveryMethodAndStays) {
  const std::string damaged = "[{\"id\": \"one\",";
  home.write(".config/Korvane/sessions.json", damaged);
  auto l = sessions.List();
  EXPECT_FALSE(l.ok());
  EXPECT_FALSE(l.value.has_value());
  EXPECT_FALSE(sessions.Get("one").ok());
  EXPECT_FALSE(sessions.Save("x", "X", "m").ok());
  EXPECT_FALSE(sessions.Delete("x").ok());
  EXPECT_FALSE(sessions.Get("bad.id").ok());  // the migration runs first, even for an invalid id
  EXPECT_EQ(text("sessions.json"), damaged);
  // Not even the folder is made. Save stops at the failed migration, before the point where a
  // damaged index would let it write the body.
  EXPECT_FALSE(exists("sessions"));
}

}  // namespace
}  // namespace korvane
