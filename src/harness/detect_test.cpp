#include "harness/detect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.h"
#include "base/paths.h"
#include "harness/harness_service.h"
#include "support/stand_ins.h"
#include "support/test_env.h"

namespace korvane::harness {
namespace {

TEST(HarnessDetect, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"4.1", "4", 1},     {"4.10", "4.9", 1}, {"4", "4.0", 0},      {"4.5", "4.5", 0},  {"3.7", "4", -1},
      {"4.x", "4.0", 0},   {"", "0", 0},       {"1.2.3", "1.2", 1},  {"10", "9", 1},     {"4.-1", "4", 0},
      {"4.+1", "4.0", 0},  {"5", "4.99", 1},   {"99999999999999999999", "1", -1},  // too big: not a number
  };
  for (const auto& c : cases) {
    int64_t got = compareVersions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    int64_t back = compareVersions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(compareVersions("4.10", "4.7"), 3);
}

TEST(HarnessDetect, VersionAndModelListOutputs) {
  struct VersionCase {
    const char* out;
    const char* want;
  } versions[] = {
      {"1.0.58 (Claude Code)\n", "1.0.58"},
      {"2025.11.06-abc\n\n\n", "2025.11.06-abc"},
      {"Checking for updates...\n  1.19.5  \n \t\n", "1.19.5"},
      {"", ""},
      {" \n\t\n", ""},
  };
  for (const auto& c : versions) EXPECT_EQ(versionFromOutput(c.out), c.want) << c.out;

  auto cursor = parseModelList("Available models\n\nauto - Auto\n  gpt-5 - GPT-5 - high  \nsonnet-4/thinking\n", false);
  EXPECT_EQ(encode(cursor), R"j([{"id":"auto","name":"Auto"},{"id":"gpt-5","name":"GPT-5 - high"}])j");
  auto opencode = parseModelList("anthropic/claude-sonnet-4-5\nscripted/model-a - Model A\nno models here\n", true);
  EXPECT_EQ(encode(opencode), R"j([{"id":"anthropic/claude-sonnet-4-5","name":"anthropic/claude-sonnet-4-5"},)j"
                              R"j({"id":"scripted/model-a","name":"Model A"}])j");
  EXPECT_EQ(encode(parseModelList("", true)), "[]");
}

std::string record(const std::string& id, const std::string& family, const std::string& name) {
  return "id:\"" + id + "\",family:\"" + family + "\",display_name:\"" + name + "\"";
}

TEST(HarnessDetect, ClaudeCatalogueRecords) {
  std::string text = record("claude-3-haiku", "haiku", "Haiku 3") + "\n" +
                     record("claude-sonnet-4", "sonnet", "Sonnet 4") + "junk" +
                     record("claude-sonnet-4-5", "sonnet", "Sonnet 4.5") + "\n" +
                     record("claude-sonnet-4", "sonnet", "Sonnet 4 again") + "\n" +
                     record("claude-mythos-1", "mythos", "Mythos 1") + "\n" +
                     record("claude-opus-4-1", "opus", "Opus 4.1") + "\n" +
                     record("claude-opus-4", "opus", "Opus 4");
  auto entries = catalogueEntries(text);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].id, "claude-sonnet-4");
  EXPECT_EQ(entries[0].version, "4");
  EXPECT_EQ(entries[2].name, "Opus 4.1");
  EXPECT_EQ(entries[2].version, "4.1");
  EXPECT_EQ(encode(catalogueModels(entries)),
            R"j([{"id":"opus","name":"Latest Opus (4.1)"},{"id":"sonnet","name":"Latest Sonnet (4.5)"},)j"
            R"j({"id":"claude-sonnet-4-5","name":"Sonnet 4.5"},{"id":"claude-opus-4-1","name":"Opus 4.1"},)j"
            R"j({"id":"claude-sonnet-4","name":"Sonnet 4"},{"id":"claude-opus-4","name":"Opus 4"}])j");

  // Three records alone: the old generation left out, the newest first.
  auto example = catalogueModels(catalogueEntries(record("claude-3-haiku", "haiku", "Haiku 3") +
                                                  record("claude-sonnet-4", "sonnet", "Sonnet 4") +
                                                  record("claude-sonnet-4-5", "sonnet", "Sonnet 4.5")));
  EXPECT_EQ(encode(example), R"j([{"id":"sonnet","name":"Latest Sonnet (4.5)"},)j"
                             R"j({"id":"claude-sonnet-4-5","name":"Sonnet 4.5"},{"id":"claude-sonnet-4","name":"Sonnet 4"}])j");
  EXPECT_EQ(encode(catalogueModels({})), "[]");
}

TEST(HarnessDetect, ClaudeBareModelIds) {
  // As compiled builds hold them: ids run into each other and into other words.
  const char* text =
      "AZURE_IDclaude-haiku-5-5claude-sonnet-5-5AWS claude-opus-4-0total_tokens claude-opus-4-20250514xhigh "
      "anthropic.claude-opus-4-1-20250805-v1:0 claude-3-5-sonnet claude-sonnet-4-6lean claude-mythos-5-2 "
      "claude-fable-5-2[1m] claude-opus-456 claude-opus-4-1@20250805 claude-sonnet-4-5 claude-opus-5 "
      "claude-haiku-4-5-20251001 claude-haiku-4-5 claude-opus-4-7 claude-opus-4-10 claude-sonnet- claude-opus-";
  auto entries = looseCatalogueEntries(text);
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id + "=" + e.name + "/" + e.version);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "claude-haiku-5-5=Haiku 5.5/5.5", "claude-sonnet-5-5=Sonnet 5.5/5.5",
                     "claude-opus-4-0=Opus 4.0/4.0", "claude-sonnet-4-6=Sonnet 4.6/4.6",
                     "claude-fable-5-2=Fable 5.2/5.2", "claude-opus-4-1=Opus 4.1/4.1",
                     "claude-sonnet-4-5=Sonnet 4.5/4.5", "claude-opus-5=Opus 5/5", "claude-haiku-4-5=Haiku 4.5/4.5",
                     "claude-opus-4-7=Opus 4.7/4.7", "claude-opus-4-10=Opus 4.10/4.10"}));
  auto models = catalogueModels(entries);
  ASSERT_GE(models.size(), 4u);
  EXPECT_EQ(encode(std::vector<Model>(models.begin(), models.begin() + 4)),
            R"j([{"id":"fable","name":"Latest Fable (5.2)"},{"id":"opus","name":"Latest Opus (5)"},)j"
            R"j({"id":"sonnet","name":"Latest Sonnet (5.5)"},{"id":"haiku","name":"Latest Haiku (5.5)"}])j");
}

// Check and Models run the programs found on PATH.
class HarnessDetectPrograms : public ::testing::Test {
 protected:
  korvane::testing::TempHome home;
  korvane::testing::StandIns bin{home.path() + "/bin", true};
};

TEST_F(HarnessDetectPrograms, CheckReportsInstalledAndVersion) {
  bin.put("claude", "echo '1.0.58 (Claude Code)'\n");
  bin.put("opencode", "echo 'opencode is starting'; echo; echo '1.19.5'; echo; echo\n");
  bin.put("cursor-agent", "echo 'broken' >&2; exit 2\n");
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"claude-code", R"j({"installed":true,"version":"1.0.58"})j"},
      {"opencode", R"j({"installed":true,"version":"1.19.5"})j"},
      {"cursor", R"j({"installed":true,"version":""})j"},
      {"openrouter", R"j({"installed":false,"version":""})j"},
      {"claude", R"j({"installed":false,"version":""})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(Harness().Check(c.id)), c.want) << c.id;

  ASSERT_EQ(::unlink((bin.dir() + "/claude").c_str()), 0);
  EXPECT_EQ(encode(Harness().Check("claude-code")), R"j({"installed":false,"version":""})j");
}

TEST_F(HarnessDetectPrograms, ModelsOfEachHarness) {
  bin.put("cursor-agent", "[ \"$1\" = models ] || exit 9\nprintf 'Available models\\n\\nauto - Auto\\ngpt-5 - GPT-5\\n'\n");
  bin.put("opencode", "[ \"$1\" = models ] || exit 9\nprintf 'scripted/model-a\\nopenai/gpt-5\\nINFO no slash\\n'\n");
  EXPECT_EQ(encode(Harness().Models("cursor")), R"j([{"id":"auto","name":"Auto"},{"id":"gpt-5","name":"GPT-5"}])j");
  EXPECT_EQ(encode(Harness().Models("opencode")),
            R"j([{"id":"scripted/model-a","name":"scripted/model-a"},{"id":"openai/gpt-5","name":"openai/gpt-5"}])j");
  EXPECT_EQ(encode(Harness().Models("openrouter")), "[]");

  // A failing listing is no listing, whatever it printed.
  bin.put("opencode", "echo 'scripted/model-a'; exit 1\n");
  EXPECT_EQ(encode(Harness().Models("opencode")), "[]");

  // claude: its program file is read, through the link on PATH to the real file.
  std::string real = home.path() + "/lib/claude-real";
  ASSERT_TRUE(mkdirAll(dirName(real), 0755).ok());
  korvane::testing::StandIns lib(dirName(real));
  lib.put("claude-real", "# " + record("claude-3-haiku", "haiku", "Haiku 3") +
                             record("claude-sonnet-4", "sonnet", "Sonnet 4") + "\n# " +
                             record("claude-sonnet-4-5", "sonnet", "Sonnet 4.5") + "\nexit 0\n");
  ASSERT_EQ(::symlink(real.c_str(), (bin.dir() + "/claude").c_str()), 0);
  EXPECT_EQ(encode(Harness().Models("claude-code")),
            R"j([{"id":"sonnet","name":"Latest Sonnet (4.5)"},)j"
            R"j({"id":"claude-sonnet-4-5","name":"Sonnet 4.5"},{"id":"claude-sonnet-4","name":"Sonnet 4"}])j");

  // No records: the bare ids of the same file.
  lib.put("claude-real", "# claude-opus-4-1claude-opus-4-7 claude-3-5-haiku claude-haiku-4-5\n");
  EXPECT_EQ(encode(Harness().Models("claude-code")),
            R"j([{"id":"opus","name":"Latest Opus (4.7)"},{"id":"haiku","name":"Latest Haiku (4.5)"},)j"
            R"j({"id":"claude-opus-4-7","name":"Opus 4.7"},{"id":"claude-haiku-4-5","name":"Haiku 4.5"},)j"
            R"j({"id":"claude-opus-4-1","name":"Opus 4.1"}])j");

  ASSERT_EQ(::unlink((bin.dir() + "/claude").c_str()), 0);
  EXPECT_EQ(encode(Harness().Models("claude-code")), "[]");
}

}  // namespace
}  // namespace korvane::harness
