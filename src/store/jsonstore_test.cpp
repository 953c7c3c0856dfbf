/*
 * Exercises the JSON file store on real files below a temporary home: records pass through Write,
 * Read and Edit, then the bytes, modes and folder entries left on disk are checked. Two small
 * record types with fields() overloads supply values whose encoded form is known exactly. The
 * fixture gives each test its own home and target path, so the tests need no particular order. The
 * later tests put threads, forked processes and a writer killed with SIGKILL on one file, to check
 * that no edit is lost and that a reader finds whole content.
 */
#include "store/jsonstore.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "store/settings.h"
#include "support/test_env.h"

namespace korvane {
namespace {

using korvane::testing::TempHome;

struct Item {
  std::string label;
  int64_t n = 0;
};
// The order of the calls is the order of the keys in the written file, and ExactFileFormat
// compares that order, so moving a line here changes the expected text there.
template <class V>
void fields(V& v, Item& i) {
  v("label", i.label);
  v("n", i.n);
}

// Holds each kind of field the tests need. The optional members can tell absent (written as null)
// from empty (written as [] or {}), while the plain list words has no absent state and is written
// as [] when empty.
struct Rec {
  std::string name;
  int64_t count = 0;
  bool flag = false;
  std::optional<std::vector<Item>> items;
  std::optional<std::map<std::string, std::string>> tags;
  std::vector<std::string> words;
};
template <class V>
void fields(V& v, Rec& r) {
  v("name", r.name);
  v("count", r.count);
  v("flag", r.flag);
  v("items", r.items);
  v("tags", r.tags);
  v("words", r.words);
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits. A path that
// can't be examined gives 0, which differs from every mode expected in these tests, so a missing
// file fails the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The placeholder is not JSON, so an unreadable file shows up as an ordinary mismatch in the test
// output.
std::string fileText(const std::string& path) {
  auto r = readFile(path);
  return r.ok() ? *r : std::string("<unreadable>");
}

// Every temporary file of a write of path, in its folder.
std::vector<std::string> tempsOf(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dirName(path).c_str());
  // A missing folder counts as holding no temporary files, so an empty result doesn't by itself
  // show that a write took place.
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (jsonstore::isTempOf(e->d_name, baseName(path))) out.push_back(e->d_name);
  ::closedir(d);
  return out;
}

// Sets the file-creation mask for the life of the object.
class Umask {
 public:
  // umask returns the mask it replaces, and the destructor puts that one back, also when a failed
  // ASSERT leaves the test early. The mask belongs to the whole process, so it applies to all
  // threads while the object lives.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// home has to be declared before path: members are initialised in that order, and dataFile must
// already resolve below the temporary home. Tests rely on this when they write
// .config/Korvane/config.json through home and read the same file through path.
class JsonStore : public ::testing::Test {
 protected:
  TempHome home;
  std::string path = dataFile("config.json");
};

TEST_F(JsonStore, ReadOfMissingFileGivesZeroValueAndCreatesNothing) {
  auto r = jsonstore::Read<Rec>(path);
  ASSERT_TRUE(r.ok()) << r.status.error().text();
  EXPECT_EQ(r.value.name, "");
  EXPECT_EQ(r.value.count, 0);
  EXPECT_FALSE(r.value.flag);
  EXPECT_FALSE(r.value.items.has_value());
  EXPECT_FALSE(r.value.tags.has_value());
  // Folders are created by WriteLock::take, which Read doesn't call, so looking for a record must
  // leave the home as it was.
  EXPECT_FALSE(pathExists(dataDir()));
  EXPECT_FALSE(pathExists(home.home() + "/.config"));
}

TEST_F(JsonStore, ReadOfEmptyOrNullFileGivesZeroValue) {
  // The empty file takes Read's early return and never reaches the decoder. The other two contents
  // are decoded, so there it is the decoder that must accept null, with or without blanks around
  // it, and leave the zero value.
  for (const char* content : {"", "null", "  null\n"}) {
    home.write(".config/Korvane/config.json", content);
    auto r = jsonstore::Read<Rec>(path);
    EXPECT_TRUE(r.ok()) << "content " << goQuote(content) << ": " << r.status.error().text();
    EXPECT_EQ(r.value.name, "");
    EXPECT_FALSE(r.value.items.has_value());
    auto l = jsonstore::Read<std::optional<std::vector<Item>>>(path);
    EXPECT_TRUE(l.ok());
    EXPECT_FALSE(l.value.has_value());
    auto m = jsonstore::Read<std::map<std::string, bool>>(path);
    EXPECT_TRUE(m.ok());
    EXPECT_TRUE(m.value.empty());
  }
}

TEST_F(JsonStore, ReadIgnoresUnknownKeysAndKeepsZeroForMissingOnes) {
  // The unknown key stands between two known ones and holds nested values, so the decoder must
  // skip the whole of it to still find count.
  home.write(".config/Korvane/config.json", R"({"name":"a","extra":{"x":[1,2]},"count":3})");
  auto r = jsonstore::Read<Rec>(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.name, "a");
  EXPECT_EQ(r.value.count, 3);
  EXPECT_FALSE(r.value.flag);
  EXPECT_FALSE(r.value.items.has_value());
}

TEST_F(JsonStore, MalformedFileIsAnErrorAndEditLeavesItByteForByte) {
  const std::string damaged = "{\"name\": \"a\", \"count\": ";
  // Mode 0644 is a marker: replaceFile would leave a new file with 0600, so finding 0644
  // afterwards shows that the file was not even replaced by identical bytes.
  home.write(".config/Korvane/config.json", damaged, 0644);
  auto r = jsonstore::Read<Rec>(path);
  EXPECT_FALSE(r.ok());
  bool called = false;
  auto st = jsonstore::Edit<Rec>(path, [&](Rec rec) {
    called = true;
    rec.name = "changed";
    return rec;
  });
  ASSERT_FALSE(st.ok());
  // Edit returns the status of its own Read unchanged, so both calls must report the same text.
  EXPECT_EQ(st.error().text(), r.status.error().text());
  EXPECT_FALSE(called);
  EXPECT_EQ(fileText(path), damaged);
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_TRUE(tempsOf(path).empty());
}

TEST_F(JsonStore, TypeMismatchGivesErrorWithWhatWasDecoded) {
  home.write(".config/Korvane/config.json", R"({"name":"kept","count":"three","flag":true})");
  auto r = jsonstore::Read<Rec>(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.value.name, "kept");
  // The mismatched field keeps its zero value, and decoding goes on after it: flag, which follows
  // count in the text, is still filled in.
  EXPECT_EQ(r.value.count, 0);
  EXPECT_TRUE(r.value.flag);
  // Edit refuses it too, and leaves it alone.
  auto st = jsonstore::Edit<Rec>(path, [](Rec rec) { return rec; });
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(fileText(path), R"({"name":"kept","count":"three","flag":true})");
}

TEST_F(JsonStore, ReadOfAFolderIsAnError) {
  // Reading a folder fails with an error other than ENOENT, so readBytes must pass it on instead
  // of treating the file as absent.
  ASSERT_TRUE(mkdirAll(path, 0755).ok());
  auto r = jsonstore::Read<Rec>(path);
  EXPECT_FALSE(r.ok());
}

TEST_F(JsonStore, ExactFileFormat) {
  Rec r;
  r.name = "x<y&z>";
  r.count = -7;
  r.flag = true;
  r.items = std::vector<Item>{{"one", 1}, {"two", 2}};
  // Given out of order on purpose. std::map compares the keys by byte value, so the file lists B
  // (0x42) before a (0x61) and b (0x62).
  r.tags = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}, {"B", "0"}};
  r.words = {};
  ASSERT_TRUE(jsonstore::Write(path, r).ok());
  EXPECT_EQ(fileText(path),
            "{\n"
            "  \"name\": \"x\\u003cy\\u0026z\\u003e\",\n"
            "  \"count\": -7,\n"
            "  \"flag\": true,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"label\": \"one\",\n"
            "      \"n\": 1\n"
            "    },\n"
            "    {\n"
            "      \"label\": \"two\",\n"
            "      \"n\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"tags\": {\n"
            "    \"B\": \"0\",\n"
            "    \"a\": \"1\",\n"
            "    \"b\": \"2\"\n"
            "  },\n"
            "  \"words\": []\n"
            "}");
}

TEST_F(JsonStore, AbsentListsAndMapsAreNullAndReadBackAbsent) {
  Rec r;
  r.name = "n";
  ASSERT_TRUE(jsonstore::Write(path, r).ok());
  EXPECT_EQ(fileText(path),
            "{\n  \"name\": \"n\",\n  \"count\": 0,\n  \"flag\": false,\n  \"items\": null,\n  \"tags\": null,\n"
            "  \"words\": []\n}");
  auto back = jsonstore::Read<Rec>(path);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back.value.items.has_value());
  EXPECT_FALSE(back.value.tags.has_value());

  // Now both optionals are present but empty. They must come back present, otherwise a cleared
  // list would turn into one that was never set.
  r.items.emplace();
  r.tags.emplace();
  ASSERT_TRUE(jsonstore::Write(path, r).ok());
  back = jsonstore::Read<Rec>(path);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back.value.items.has_value());
  EXPECT_TRUE(back.value.items->empty());
  ASSERT_TRUE(back.value.tags.has_value());
  EXPECT_NE(fileText(path).find("\"items\": [],\n  \"tags\": {},"), std::string::npos);
}

TEST_F(JsonStore, HtmlCharactersAreEscapedAndReadBack) {
  Rec r;
  r.name = "x<y&z";
  ASSERT_TRUE(jsonstore::Write(path, r).ok());
  std::string text = fileText(path);
  EXPECT_NE(text.find("\"x\\u003cy\\u0026z\""), std::string::npos) << text;
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_EQ(text.find('&'), std::string::npos);
  auto back = jsonstore::Read<Rec>(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value.name, "x<y&z");
}

TEST_F(JsonStore, NoTrailingNewlineAndTwoSpaceIndent) {
  ASSERT_TRUE(jsonstore::Write(path, Rec{}).ok());
  std::string text = fileText(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');
  EXPECT_TRUE(startsWith(text, "{\n  \"name\": \"\",\n"));
}

TEST_F(JsonStore, WriteCreatesFoldersAndSetsModes) {
  // Fixes the mask, so that the expected modes don't depend on the environment: 0755 with 022
  // masked out is still 0755, and 0600 loses nothing either.
  Umask mask(022);
  std::string deep = pathJoin(home.home(), "a/b/c/file.json");
  ASSERT_TRUE(jsonstore::Write(deep, Rec{}).ok());
  EXPECT_EQ(modeOf(deep), 0600u);
  EXPECT_EQ(modeOf(pathJoin(home.home(), "a")), 0755u);
  EXPECT_EQ(modeOf(pathJoin(home.home(), "a/b")), 0755u);
  EXPECT_EQ(modeOf(pathJoin(home.home(), "a/b/c")), 0755u);

  ASSERT_TRUE(jsonstore::Write(path, Rec{}).ok());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dataDir()), 0755u);
  EXPECT_EQ(modeOf(home.home() + "/.config"), 0755u);

  // A file that was more open before is 0600 after a Write (new .tmp renamed over it).
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(jsonstore::Write(path, Rec{}).ok());
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(JsonStore, ModesAreSubjectToTheCreationMask) {
  // Masking 077 turns the folder's 0755 into 0700, while the file's 0600 has no group or other
  // bits to lose.
  Umask mask(077);
  std::string p = pathJoin(home.home(), "masked/file.json");
  ASSERT_TRUE(jsonstore::Write(p, Rec{}).ok());
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(modeOf(pathJoin(home.home(), "masked")), 0700u);
}

TEST_F(JsonStore, NoTmpFileRemainsAfterWriteAndEdit) {
  ASSERT_TRUE(jsonstore::Write(path, Rec{}).ok());
  EXPECT_TRUE(pathExists(path));
  EXPECT_TRUE(tempsOf(path).empty());
  ASSERT_TRUE(jsonstore::Edit<Rec>(path, [](Rec r) {
                r.count++;
                return r;
              }).ok());
  EXPECT_TRUE(tempsOf(path).empty());
}

// For config.json the long form has 11 + 1 + 16 + 4 = 32 characters. Names with 15 or 17 digits
// have 31 or 33 and fail on length, while the upper-case name has the right length and fails in
// the digit check.
TEST_F(JsonStore, TemporaryFileNames) {
  struct Case {
    const char* name;
    bool temp;
  } cases[] = {
      {"config.json.tmp", true},
      {"config.json.0123456789abcdef.tmp", true},
      {"config.json.0123456789ABCDEF.tmp", false},
      {"config.json.0123456789abcde.tmp", false},
      {"config.json.0123456789abcdefa.tmp", false},
      {"config.json.lock", false},
      {"config.json", false},
      {"other.json.0123456789abcdef.tmp", false},
      {"xconfig.json.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonstore::isTempOf(c.name, "config.json"), c.temp) << c.name;
}

TEST_F(JsonStore, TemporaryFilesOfKilledWritersAreRemovedByTheNextWrite) {
  for (const char* name : {"config.json.tmp", "config.json.0123456789abcdef.tmp", "config.json.bak",
                           "overview.json.0123456789abcdef.tmp"})
    home.write(std::string(".config/Korvane/") + name, std::string(10000, 'x'), 0600);
  // Of the four planted files, the two whose names isTempOf accepts for config.json must go. The
  // backup and the temporary file of overview.json stay, although they lie in the same folder and
  // under the same lock.
  Rec r;
  r.name = "fresh";
  ASSERT_TRUE(jsonstore::Write(path, r).ok());
  EXPECT_TRUE(tempsOf(path).empty());
  EXPECT_TRUE(pathExists(dataFile("config.json.bak")));
  EXPECT_TRUE(pathExists(dataFile("overview.json.0123456789abcdef.tmp")));  // another file's, not ours to judge
  EXPECT_EQ(fileText(path), encode(r, 2));
}

TEST_F(JsonStore, EditOfMissingFileCallsFnWithZeroValueAndCreatesIt) {
  Umask mask(022);
  bool sawZero = false;
  auto st = jsonstore::Edit<Rec>(path, [&](Rec r) {
    sawZero = r.name.empty() && r.count == 0 && !r.items && !r.tags;
    // The zero value has no map, so one must be created before the optional is dereferenced.
    if (!r.tags) r.tags.emplace();
    (*r.tags)["k"] = "v";
    return r;
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(sawZero);
  EXPECT_EQ(modeOf(dataDir()), 0755u);
  EXPECT_EQ(modeOf(path), 0600u);
  auto back = jsonstore::Read<Rec>(path);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back.value.tags.has_value());
  EXPECT_EQ(back.value.tags->at("k"), "v");
}

TEST_F(JsonStore, MapsOfBooleansAreStoredWithSortedKeys) {
  std::string p = dataFile("connector-auth.json");
  ASSERT_TRUE(jsonstore::Write(p, std::map<std::string, bool>{{"vercel", true}, {"github", false}}).ok());
  EXPECT_EQ(fileText(p), "{\n  \"github\": false,\n  \"vercel\": true\n}");
  using Flags = std::map<std::string, bool>;
  // The alias keeps a comma out of the macro's argument: the preprocessor would split
  // Edit<std::map<std::string, bool>> in two, whereas the map passed to Write above is protected
  // by the call's parentheses.
  ASSERT_TRUE(jsonstore::Edit<Flags>(p, [](Flags m) {
                m["aws"] = true;
                return m;
              }).ok());
  auto back = jsonstore::Read<std::map<std::string, bool>>(p);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value, (std::map<std::string, bool>{{"aws", true}, {"github", false}, {"vercel", true}}));
}

TEST_F(JsonStore, WriteFailsWhenTheFolderCannotBeCreated) {
  // A plain file in the folder's place makes mkdirAll fail inside WriteLock::take, so Write
  // returns before it creates a lock file or a temporary file. The error must name the folder.
  home.write(".config/Korvane", "a file where the data folder should be");
  auto st = jsonstore::Write(path, Rec{});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find(dataDir()), std::string::npos) << st.error().text();
}

TEST_F(JsonStore, FailedRenameIsRetriedThenGivesUpKeepingTheTarget) {
  // A non-empty folder in the target's place: every rename fails.
  ASSERT_TRUE(mkdirAll(path + "/inside", 0755).ok());
  Rec r;
  r.name = "new";
  auto t0 = std::chrono::steady_clock::now();
  auto st = jsonstore::Write(path, r);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.ok());
  // The 16 digits are the 8 random bytes from randomHex(8) in hexadecimal. The text names both the
  // temporary file and the target, as replaceFile returns the error of its last attempt.
  EXPECT_TRUE(std::regex_match(st.error().text(), std::regex("rename " + path + "\\.[0-9a-f]{16}\\.tmp " + path + ": .+")))
      << st.error().text();
  // Pauses of 25 + 50 + 75 + 100 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
  EXPECT_TRUE(tempsOf(path).empty());
  EXPECT_TRUE(isDir(path + "/inside"));

  // With the obstacle gone the same call must succeed, which also shows that the failed Write let
  // go of the path's mutex and the folder's lock.
  ASSERT_TRUE(removeAll(path).ok());
  ASSERT_TRUE(jsonstore::Write(path, r).ok());
  EXPECT_EQ(fileText(path), encode(r, 2));
}

// Edits from several processes at once (the window and tool servers) are
// serialised by the folder's lock file.
TEST_F(JsonStore, EditsFromSeveralProcessesLoseNothing) {
  constexpr int kProcs = 3, kEach = 40;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    // After fork each child has its own copy of the mutex table, so the mutexes can't hold the
    // children apart. Only flock does, and it works because each WriteLock::take opens its own
    // descriptor instead of sharing an inherited one.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child: never returns into the test framework.
      for (int i = 0; i < kEach; ++i) {
        auto st = jsonstore::Edit<Rec>(path, [&](Rec r) {
          r.count++;
          if (!r.items) r.items.emplace();
          r.items->push_back(Item{"p" + std::to_string(p), i});
          return r;
        });
        // _exit skips the exit handlers and the buffered output inherited from the parent. The
        // non-zero code is how the child reports a failed Edit, since its own test assertions
        // would not reach the parent.
        if (!st.ok()) ::_exit(1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto r = jsonstore::Read<Rec>(path);
  ASSERT_TRUE(r.ok());
  // A lost update shows up here: if two processes both read count 5 and both wrote 6, the total
  // would end below 3 * 40 = 120.
  EXPECT_EQ(r.value.count, kProcs * kEach);
  ASSERT_TRUE(r.value.items.has_value());
  EXPECT_EQ(r.value.items->size(), static_cast<size_t>(kProcs * kEach));
  EXPECT_TRUE(tempsOf(path).empty());
}

TEST_F(JsonStore, ConcurrentEditsOfOneFileLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because all threads are joined before those variables go
    // out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto st = jsonstore::Edit<Rec>(path, [&](Rec r) {
          r.count++;
          if (!r.items) r.items.emplace();
          r.items->push_back(Item{"t" + std::to_string(t), i});
          return r;
        });
        if (!st.ok()) failures++;
        // Readers take no lock and must always find a whole record.
        if (i % 5 == 0) {
          auto rd = jsonstore::Read<Rec>(path);
          if (!rd.ok()) failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto r = jsonstore::Read<Rec>(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.count, kThreads * kEach);
  ASSERT_TRUE(r.value.items.has_value());
  EXPECT_EQ(r.value.items->size(), static_cast<size_t>(kThreads * kEach));
  // Each thread's items arrive in its own order.
  std::map<std::string, int64_t> next;
  for (const auto& it : *r.value.items) {
    // next starts at 0 for a new label, so the items of t3, for example, must read 0, 1, 2 and so
    // on. Items of other threads may lie between them, but a gap or a swap within one label fails.
    EXPECT_EQ(it.n, next[it.label]) << it.label;
    next[it.label] = it.n + 1;
  }
  EXPECT_TRUE(tempsOf(path).empty());
}

TEST_F(JsonStore, PathsSpelledDifferentlyShareOneLock) {
  // pathMutex looks up the cleaned path, so the extra slash and the dot vanish and both spellings
  // reach the same mutex.
  std::string other = dataDir() + "//./config.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        (void)jsonstore::Edit<Rec>(t % 2 ? path : other, [](Rec r) {
          r.count++;
          return r;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  auto r = jsonstore::Read<Rec>(path);
  ASSERT_TRUE(r.ok());
  // The results of the edits are ignored above, so this total stands in for them: 4 threads * 20
  // edits, and any failed or lost one leaves it below 80.
  EXPECT_EQ(r.value.count, 80);
}

// A child process writes config.json in a tight loop, alternating two
// different records, and is killed with SIGKILL at a random moment. After
// every kill the file must hold exactly one of the two records (or not exist
// yet, before the first write ever completed).
TEST_F(JsonStore, KilledWriterLeavesOldOrNewContentNeverAMixture) {
  // The two records differ greatly in length, so a cut-off or partly overwritten file would equal
  // neither encoding. The 300 servers also make the larger write longer, which gives a kill more
  // time to land inside it.
  Config big;
  big.model = "openai/gpt-4o";
  big.provider = "openrouter";
  big.agentModels = std::map<std::string, std::string>{{"claude-code", "sonnet"}, {"cursor", "auto"}};
  big.servers.emplace();
  for (int i = 0; i < 300; ++i) {
    big.servers->push_back(Server{"id-" + std::to_string(i), "server <" + std::to_string(i) + ">", "10.0.0." +
                                  std::to_string(i % 250), "22", "root", "/home/u/.ssh/id_ed25519"});
  }
  Config small;
  small.model = "small";
  small.hideToolCalls = true;
  small.experimentalAck = std::vector<std::string>{"cursor"};
  const std::string encBig = encode(big, 2);
  const std::string encSmall = encode(small, 2);
  ASSERT_NE(encBig, encSmall);

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pauseUs(0, 5000);
  const pid_t parent = ::getpid();
  int seenBig = 0, seenSmall = 0, seenNone = 0;
  // Each Write fsyncs, and a SIGKILL that lands during fsync takes effect
  // only when fsync returns, so a round costs some tens of milliseconds on a
  // busy disk; the time budget keeps the test under ~15 s whatever the load.
  const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  constexpr int kRounds = 300;
  int rounds = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() < budget; ++rounds) {
    // The child sends one byte through this pipe once it is set up, so the random pause below is
    // measured from the start of its writing and not from the fork.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child: never returns into the test framework.
      ::close(ready[0]);
#if defined(__linux__)
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
#endif
      // Catches a parent that died before the death signal was requested, in which case the signal
      // would never come. On other platforms this check and the time limit below are what end an
      // orphaned child.
      if (::getppid() != parent) ::_exit(3);
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(4);
      ::close(ready[1]);
      // Longer than a round lasts, since a child that stopped by itself would fail the check for
      // SIGKILL below.
      const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Odd rounds start with the other record: a single write takes some
      // milliseconds (fsync), so many kills land in a child's first write.
      for (bool second = rounds % 2 == 1; std::chrono::steady_clock::now() < stop; second = !second) {
        // The exit codes 3, 4 and 5 tell the failed steps apart. The parent prints the raw wait
        // status, where Linux keeps the code in the second byte: 5 appears as 1280.
        if (!jsonstore::Write(path, second ? small : big).ok()) ::_exit(5);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child is ready. The parent has already closed its own write end, so if the
    // child dies first, read returns 0 and the test fails instead of hanging.
    ssize_t n = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    ASSERT_EQ(n, 1);
    // Now and then, wait for a first whole write: on a slow machine (or under a sanitizer) a
    // write can take longer than every pause, and the rounds would never see a file at all.
    if (rounds % 10 == 9) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!pathExists(path) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(rng)));
    // The kernel closes the killed child's descriptors, which frees the folder's lock for the next
    // round. A temporary file it leaves behind is removed by the next child's first replaceFile.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself (status " << status << ") in round " << rounds;

    // Takes the raw bytes, because the comparison must be exact: a decoded record could hide a
    // difference in the text.
    auto bytes = jsonstore::detail::readBytes(path);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    if (!bytes->has_value()) {
      // Having no file is acceptable only until one has been seen. Later writes rename over the
      // target without removing it first, so it must not disappear again.
      ASSERT_EQ(seenBig + seenSmall, 0) << "config.json vanished in round " << rounds;
      seenNone++;
      continue;
    }
    const std::string& text = **bytes;
    if (text == encBig) {
      seenBig++;
    } else if (text == encSmall) {
      seenSmall++;
    } else {
      FAIL() << "round " << rounds << ": config.json holds neither record (" << text.size() << " bytes)";
    }
    auto parsed = jsonstore::Read<Config>(path);
    ASSERT_TRUE(parsed.ok()) << parsed.status.error().text();
  }
  // 60 rounds within 15 seconds allow 250 ms for each on average.
  EXPECT_GE(rounds, 60) << "too few rounds in the time budget";
  // If every kill had come before the first finished write, no content would have been compared at
  // all.
  EXPECT_GT(seenBig + seenSmall, 0);
  RecordProperty("rounds", rounds);
  RecordProperty("big", seenBig);
  RecordProperty("small", seenSmall);
  RecordProperty("none", seenNone);
  std::printf("crash rounds %d: big %d, small %d, no file %d\n", rounds, seenBig, seenSmall, seenNone);
}

}  // namespace
}  // namespace korvane
