/*
 * Checks the overview store through its file in a temporary home and through the events that reach
 * a recording sink. The fixture installs that sink before each test and removes it afterwards. The
 * tests call GenerateOverview and compare the raw file, the result of Get and the recorded events.
 * The last test goes beyond one process: servers write while a thread here reads the same file.
 */
#include "store/overview.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "base/paths.h"
#include "store/jsonstore.h"
#include "support/mcp_child.h"
#include "support/test_env.h"

namespace korvane {
namespace {

using korvane::testing::TempHome;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class OverviewStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds this, so it must be gone before the fixture is destroyed; TearDown sees to
    // that.
    setOverviewEventSink([this](const std::string& name) {
      std::lock_guard<std::mutex> lk(mu);
      events.push_back(name);
    });
  }
  void TearDown() override { setOverviewEventSink(nullptr); }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lk(mu);
    return events;
  }
  std::string stored() const { return home.read(".config/Korvane/overview.json"); }

  TempHome home;
  Overview overview;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(OverviewStore, PathIsInTheDataFolder) { EXPECT_EQ(overviewPath(), home.dataDir() + "/overview.json"); }

TEST_F(OverviewStore, GetBeforeAnySnapshotIsEmpty) {
  auto r = overview.Get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.summary, "");
  EXPECT_EQ(r.value.insight, "");
  EXPECT_FALSE(r.value.hosts.has_value());
  EXPECT_FALSE(r.value.apps.has_value());
  EXPECT_EQ(r.value.updatedAt, 0);
  // Reading must not create the data folder as a side effect.
  EXPECT_FALSE(pathExists(home.dataDir()));
}

TEST_F(OverviewStore, EmptyObjectStoresEmptyRecordWithTheCurrentTime) {
  int64_t before = nowSeconds();
  ASSERT_TRUE(overview.GenerateOverview("{}").ok());
  int64_t after = nowSeconds();
  std::string text = stored();
  std::smatch m;
  // regex_match has to fit the whole text, so an extra key, other spacing or a trailing newline
  // fails here. The group captures the ten-digit time.
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("\\{\n  \"summary\": \"\",\n  \"insight\": \"\",\n  \"hosts\": null,\n"
                                          "  \"apps\": null,\n  \"updatedAt\": ([0-9]{10})\n\\}")))
      << text;
  int64_t at = std::stoll(m[1].str());
  // The stamp is taken between the two clock readings. All three are cut to whole seconds, so a
  // quick run gives equal values, hence the inclusive bounds.
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_EQ(sent(), std::vector<std::string>{"overview:updated"});
  auto r = overview.Get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.updatedAt, at);
}

// The input orders its keys differently from fields() and adds "unknown", "cpu" and "more". The
// stored text must follow fields() and drop the extras, and the caller's updatedAt of 12 must give
// way to the clock.
TEST_F(OverviewStore, FullSnapshotInKeyOrderAndUpdatedAtOverwritten) {
  const char* input = R"({
    "updatedAt": 12,
    "apps": [{"certExpires": "2026-01-01T00:00:00Z", "status": "running", "name": "shop", "provider": "web-1",
              "kind": "docker", "domain": "shop.example.com", "since": "2025-01-02T03:04:05+01:00", "unknown": 1}],
    "hosts": [{"diskSize": "40G", "diskUsedPct": 63, "bootedAt": "2025-03-01T10:00:00+00:00", "os": "Debian 12",
               "name": "web-1", "cpu": "ignored"}],
    "insight": "one cert expires soon",
    "summary": "1 server, 1 app",
    "more": {"nested": true}
  })";
  ASSERT_TRUE(overview.GenerateOverview(input).ok());
  std::string text = stored();
  std::regex want(
      "\\{\n"
      "  \"summary\": \"1 server, 1 app\",\n"
      "  \"insight\": \"one cert expires soon\",\n"
      "  \"hosts\": \\[\n"
      "    \\{\n"
      "      \"name\": \"web-1\",\n"
      "      \"os\": \"Debian 12\",\n"
      "      \"bootedAt\": \"2025-03-01T10:00:00\\+00:00\",\n"
      "      \"diskUsedPct\": 63,\n"
      "      \"diskSize\": \"40G\"\n"
      "    \\}\n"
      "  \\],\n"
      "  \"apps\": \\[\n"
      "    \\{\n"
      "      \"name\": \"shop\",\n"
      "      \"provider\": \"web-1\",\n"
      "      \"kind\": \"docker\",\n"
      "      \"domain\": \"shop.example.com\",\n"
      "      \"status\": \"running\",\n"
      "      \"since\": \"2025-01-02T03:04:05\\+01:00\",\n"
      "      \"certExpires\": \"2026-01-01T00:00:00Z\"\n"
      "    \\}\n"
      "  \\],\n"
      "  \"updatedAt\": [0-9]{10}\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  auto r = overview.Get();
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r.value.updatedAt, 12);
  EXPECT_GE(r.value.updatedAt, nowSeconds() - 60);
  ASSERT_TRUE(r.value.hosts.has_value());
  EXPECT_EQ((*r.value.hosts)[0].diskUsedPct, 63);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(OverviewStore, NewSnapshotReplacesTheOldOne) {
  ASSERT_TRUE(overview.GenerateOverview(R"({"summary":"first","hosts":[{"name":"a"}]})").ok());
  ASSERT_TRUE(overview.GenerateOverview(R"({"summary":"second"})").ok());
  auto r = overview.Get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.summary, "second");
  // The second text has no hosts, and each call decodes into a new Data, so host "a" from the
  // first must not survive.
  EXPECT_FALSE(r.value.hosts.has_value());
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(OverviewStore, MalformedTextChangesNothingAndSendsNoEvent) {
  ASSERT_TRUE(overview.GenerateOverview(R"({"summary":"kept"})").ok());
  std::string before = stored();
  events.clear();
  // The first four texts are not valid JSON; the last two are valid but are not objects.
  for (const char* bad : {"", "{", "not json", R"({"summary": "x",})", "[]", "\"text\""}) {
    auto st = overview.GenerateOverview(bad);
    EXPECT_FALSE(st.ok()) << bad;
  }
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(sent().empty());
}

TEST_F(OverviewStore, DiskUsedPctAsTextIsADecodeError) {
  ASSERT_TRUE(overview.GenerateOverview(R"({"summary":"kept"})").ok());
  std::string before = stored();
  events.clear();
  auto st = overview.GenerateOverview(R"({"summary":"new","hosts":[{"name":"h","diskUsedPct":"63"}]})");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("diskUsedPct"), std::string::npos) << st.error().text();
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(sent().empty());
}

// The text null leaves Data at its defaults, yet the stamp is still set. That tells this record
// from one never stored, where updatedAt is 0.
TEST_F(OverviewStore, GenerateOverviewOfTheTextNullStoresTheEmptyRecord) {
  ASSERT_TRUE(overview.GenerateOverview("null").ok());
  auto r = overview.Get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.summary, "");
  EXPECT_GT(r.value.updatedAt, 0);
}

TEST_F(OverviewStore, FailedWriteSendsNoEvent) {
  // A plain file takes the folder's place, so decoding succeeds and the write fails. This covers
  // the return between the write and emit.
  home.write(".config/Korvane", "a file where the data folder should be");
  auto st = overview.GenerateOverview(R"({"summary":"x"})");
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(sent().empty());
}

TEST_F(OverviewStore, NoSinkNoEventButStillStored) {
  setOverviewEventSink(nullptr);
  ASSERT_TRUE(overview.GenerateOverview(R"({"summary":"quiet"})").ok());
  EXPECT_EQ(overview.Get().value.summary, "quiet");
  EXPECT_TRUE(sent().empty());
}

TEST_F(OverviewStore, DamagedFileGivesDecoderErrorWithWhatWasDecoded) {
  home.write(".config/Korvane/overview.json", R"({"summary":"s","updatedAt":"late"})");
  auto r = overview.Get();
  EXPECT_FALSE(r.ok());
  // fields() visits summary before updatedAt, so its value is already set when the wrong type of
  // updatedAt is reported.
  EXPECT_EQ(r.value.summary, "s");
  // A new snapshot replaces a damaged file.
  ASSERT_TRUE(overview.GenerateOverview(R"({"summary":"fresh"})").ok());
  EXPECT_TRUE(overview.Get().ok());
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// Three tool servers store snapshots in a loop while this process reads:
// every read finds a whole record and no write fails.
TEST_F(OverviewStore, ThreeToolServersWriteWhileOneReads) {
  constexpr int kWriters = 3, kEach = 30;
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  std::mutex badMu;
  std::vector<std::string> bad;
  std::thread reader([&] {
    while (writing) {
      // Takes the bytes as they are on disk at that moment; a half-written record would fail to
      // decode and be noted in bad.
      auto bytes = readFile(overviewPath());
      if (!bytes.ok()) continue;  // before the first write
      Data d;
      if (auto st = decode(*bytes, d); !st.ok()) {
        std::lock_guard<std::mutex> lk(badMu);
        bad.push_back("read: " + st.error().text());
      }
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop goes on changing it while the thread runs. The captures by
    // reference stay valid because the writers are joined below.
    writers.emplace_back([&, w] {
      korvane::testing::McpChild srv;
      json hosts = json::array();
      for (int h = 0; h < 50; ++h) hosts.push_back({{"name", "host-" + std::to_string(h)}, {"diskUsedPct", h}});
      for (int i = 0; i < kEach; ++i) {
        srv.send(korvane::testing::McpChild::request(
            i, "generateOverview", {{"summary", "writer " + std::to_string(w) + " #" + std::to_string(i)}, {"hosts", hosts}}));
        // Waiting for the answer before the next request keeps one request open per writer;
        // together they make 3 x 30 = 90 writes.
        auto line = srv.readLine();
        json answer = json::parse(line.value_or("{}"), nullptr, false);
        std::string text = answer.is_discarded() ? "" : answer["result"]["content"][0].value("text", "");
        if (text != "Overview updated.") {
          std::lock_guard<std::mutex> lk(badMu);
          bad.push_back("write: " + line.value_or("<no answer>"));
        }
      }
      srv.closeInput();
      (void)srv.wait();
    });
  }
  for (auto& t : writers) t.join();
  // Cleared after the writers are joined, so the reader keeps going until their last write is
  // done.
  writing = false;
  reader.join();
  // The streamed message is evaluated only if the check fails, so front() is not called on an
  // empty vector. Both kinds of thread are joined by now, so bad needs no lock.
  EXPECT_TRUE(bad.empty()) << bad.size() << " failures, the first: " << bad.front();
  EXPECT_GT(reads.load(), 0);
  auto last = Overview().Get();
  ASSERT_TRUE(last.ok());
  // Which writer comes last is open, but each snapshot carries 50 hosts, so the count holds for
  // any of them.
  EXPECT_EQ(last.value.hosts->size(), 50u);
  // Nothing but the snapshot and the lock file is left in the folder.
  std::vector<std::string> names;
  DIR* d = ::opendir(dataDir().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.' || std::string(e->d_name) == jsonstore::kLockFile) names.push_back(e->d_name);
  ::closedir(d);
  // readdir promises no order; once sorted, '.' comes before 'o'.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".write.lock", "overview.json"}));
}

}  // namespace
}  // namespace korvane
