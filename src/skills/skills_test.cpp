#include "skills/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/embedded.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "support/test_env.h"

namespace korvane {
namespace {

class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = currentDir().value();
    work_ = home.path() + "/work";
    ASSERT_TRUE(mkdirAll(work_, 0755).ok());
    ASSERT_EQ(chdir(work_.c_str()), 0);
  }
  void TearDown() override { (void)!chdir(cwd_.c_str()); }

  // A file below the working folder's .agents/skills.
  void put(const std::string& rel, const std::string& text) {
    std::string p = work_ + "/.agents/skills/" + rel;
    ASSERT_TRUE(mkdirAll(dirName(p), 0755).ok());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string doc(const std::string& name, const std::string& description, const std::string& body = "") {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\n# " + name + "\n" + body;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& s : Skills().List()) out.push_back(s.name);
    return out;
  }
  std::string installed(const std::string& rel) { return home.read(".agents/skills/" + rel); }

  korvane::testing::TempHome home;
  std::string cwd_, work_;
};

TEST_F(SkillsTest, BuiltInSkillsWhenTheWorkingFolderHasNone) {
  const std::vector<std::string> eight = {"korvane-aws",      "korvane-azure",         "korvane-cloudflare",
                                          "korvane-gcp",      "korvane-mongodb-atlas", "korvane-neon",
                                          "korvane-supabase", "korvane-vercel"};
  EXPECT_EQ(names(), eight);
  // An empty .agents/skills does not take over.
  ASSERT_TRUE(mkdirAll(work_ + "/.agents/skills", 0755).ok());
  EXPECT_EQ(names(), eight);

  for (const auto& s : Skills().List()) {
    EXPECT_EQ(s.path, s.name + "/SKILL.md");
    EXPECT_FALSE(s.description.empty()) << s.name;
  }
  std::string catalog = Skills().Catalog();
  EXPECT_TRUE(startsWith(catalog,
                         "AVAILABLE SKILLS — call the useSkill tool with the name to load full "
                         "instructions BEFORE doing a task a skill covers:\n- korvane-aws: "))
      << catalog;
  EXPECT_FALSE(endsWith(catalog, "\n"));
  std::string aws = Skills().Read("korvane-aws");
  EXPECT_EQ(aws, std::string(*embeddedSkills().find("korvane-aws/SKILL.md")));
}

TEST_F(SkillsTest, WorkingFolderTakesOverWholly) {
  put("korvane-b/SKILL.md", doc("korvane-b", "Second."));
  put("korvane-a/SKILL.md", "---\ndescription: Nameless.\n---\nbody\n");
  put("korvane-open/SKILL.md", "---\nname: never-closed\ndescription: lost\n");
  put("korvane-empty/notes.md", "no SKILL.md here");
  put("korvane-file", "a file, not a folder");
  put("other/SKILL.md", doc("other", "Not a korvane- folder."));

  auto list = Skills().List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(encode(list), R"([{"name":"korvane-a","description":"Nameless.","path":"korvane-a/SKILL.md"},)"
                          R"({"name":"korvane-b","description":"Second.","path":"korvane-b/SKILL.md"},)"
                          R"({"name":"korvane-open","description":"","path":"korvane-open/SKILL.md"}])");
  EXPECT_EQ(Skills().Catalog(),
            "AVAILABLE SKILLS — call the useSkill tool with the name to load full instructions BEFORE doing a task "
            "a skill covers:\n- korvane-a: Nameless.\n- korvane-b: Second.\n- korvane-open: ");
  // The built-in set is not consulted, even for names missing here.
  EXPECT_EQ(Skills().Read("korvane-aws"), "");
  auto s = skills::Install("korvane-aws");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "no skill named \"korvane-aws\"");
}

TEST_F(SkillsTest, EmptyCatalogueIsEmptyText) {
  put("README.md", "only this");
  put("shared/SKILL.md", doc("shared", "No prefix."));
  EXPECT_TRUE(Skills().List().empty());
  EXPECT_EQ(Skills().Catalog(), "");
  EXPECT_EQ(Skills().Read("shared"), "");
}

TEST_F(SkillsTest, ReadMatchesTheFrontMatterNameOnly) {
  std::string text = doc("korvane-real", "Differs from its folder.", "Run `tool --yes`.\n");
  put("korvane-folder/SKILL.md", text);
  EXPECT_EQ(Skills().Read("korvane-real"), text);
  EXPECT_EQ(Skills().Read("korvane-folder"), "");
  EXPECT_EQ(Skills().Read("korvane-real "), "");
  EXPECT_EQ(Skills().Read(""), "");
}

TEST(SkillsFrontMatter, Cases) {
  struct Case {
    const char* text;
    const char* name;
    const char* description;
  } cases[] = {
      {"---\nname: a\ndescription: b\n---\nbody", "a", "b"},
      {"---\n  name :  spaced  \ndescription:\tx\n---", "spaced", "x"},
      {"---\r\nname: crlf\r\ndescription: y\r\n---\r\n", "crlf", "y"},
      {"---\nname: first\nname: second\n---", "second", ""},
      {"---\nname: \"quoted\"\ndescription: 'kept'\n---", "\"quoted\"", "'kept'"},
      {"---\ndescription: has: colons: inside\n---", "", "has: colons: inside"},
      {"---\nno colon here\ntitle: ignored\nname: n\n---", "n", ""},
      {"---\nname: never closed\n", "", ""},
      {"name: a\n---\n", "", ""},
      {"\n---\nname: a\n---\n", "", ""},
      {"", "", ""},
      // The block ends at the first "---", wherever it is.
      {"---\nname: a---b\n---", "a", ""},
  };
  for (const auto& c : cases) {
    auto fm = skills::frontmatter(c.text);
    EXPECT_EQ(fm.name, c.name) << c.text;
    EXPECT_EQ(fm.description, c.description) << c.text;
  }
}

TEST_F(SkillsTest, InstallReplacesTheCopyWhole) {
  put("korvane-aws/SKILL.md", doc("korvane-aws", "AWS."));
  put("korvane-aws/references/s3/website.md", "s3 notes");
  put("korvane-aws/LICENSE", "license text");
  home.write(".agents/skills/korvane-aws/stale.md", "from an older version");
  home.write(".agents/skills/korvane-aws/references/old.md", "old");

  mode_t old = umask(022);
  auto s = skills::Install("korvane-aws");
  umask(old);
  ASSERT_TRUE(s.ok()) << s.error().text();
  std::string dir = skills::InstallDir("korvane-aws");
  EXPECT_EQ(dir, home.home() + "/.agents/skills/korvane-aws");
  EXPECT_EQ(installed("korvane-aws/SKILL.md"), doc("korvane-aws", "AWS."));
  EXPECT_EQ(installed("korvane-aws/references/s3/website.md"), "s3 notes");
  EXPECT_EQ(installed("korvane-aws/LICENSE"), "license text");
  EXPECT_FALSE(pathExists(dir + "/stale.md"));
  EXPECT_FALSE(pathExists(dir + "/references/old.md"));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/references/s3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir + "/LICENSE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SkillsTest, InstallCopiesFromTheBuiltInTree) {
  ASSERT_TRUE(skills::Install("korvane-aws").ok());
  auto files = embeddedSkills().walk("korvane-aws");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) EXPECT_EQ(installed(f), std::string(*embeddedSkills().find(f))) << f;
}

TEST_F(SkillsTest, InstallRefusesAnythingButOneSkillFolder) {
  put("korvane-aws/SKILL.md", doc("korvane-aws", "AWS."));
  put("korvane-aws/references/SKILL.md", doc("nested", "Nested."));
  put("outside/SKILL.md", doc("outside", "Reached by climbing."));
  home.write(".agents/skills/keep/SKILL.md", "untouched");
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"aws", "no skill named \"aws\""},
      {"korvane-missing", "no skill named \"korvane-missing\""},
      {"../x", "invalid skill name \"../x\": give the name of one skill folder, such as korvane-aws"},
      {"..", "invalid skill name \"..\": give the name of one skill folder, such as korvane-aws"},
      {".", "invalid skill name \".\": give the name of one skill folder, such as korvane-aws"},
      {"", "invalid skill name \"\": give the name of one skill folder, such as korvane-aws"},
      {"korvane-aws/references",
       "invalid skill name \"korvane-aws/references\": give the name of one skill "
       "folder, such as korvane-aws"},
      {"../skills/outside",
       "invalid skill name \"../skills/outside\": give the name of one skill folder, such as "
       "korvane-aws"},
  };
  for (const auto& c : cases) {
    auto s = skills::Install(c.name);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().text(), c.error);
  }
  EXPECT_FALSE(pathExists(home.home() + "/.agents/x"));
  EXPECT_FALSE(pathExists(home.home() + "/.agents/skills/outside"));
  EXPECT_EQ(installed("keep/SKILL.md"), "untouched");
  EXPECT_FALSE(pathExists(home.home() + "/.agents/skills/korvane-aws"));
}

TEST_F(SkillsTest, RemoveLegacyOnlyForTheSameDescription) {
  put("korvane-aws/SKILL.md", doc("korvane-aws", "AWS with the aws tool."));
  put("korvane-bare/SKILL.md", "---\nname: korvane-bare\n---\n");
  struct Case {
    const char* label;
    std::string oldDoc;  // "" = nothing installed under the old name
    std::string name;
    bool removed;
  } cases[] = {
      {"same description", doc("aws", "AWS with the aws tool.", "older body"), "korvane-aws", true},
      {"other description", doc("aws", "The user's own aws notes."), "korvane-aws", false},
      {"both empty", "---\nname: bare\n---\n", "korvane-bare", false},
      {"no front matter", "AWS with the aws tool.", "korvane-aws", false},
      {"not in the source", doc("aws", "AWS with the aws tool."), "korvane-gone", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(removeAll(home.home() + "/.agents").ok());
    home.write(".agents/skills/old/SKILL.md", c.oldDoc);
    home.write(".agents/skills/old/extra.md", "x");
    auto s = skills::RemoveLegacy("old", c.name);
    EXPECT_TRUE(s.ok()) << c.label << ": " << s.error().text();
    EXPECT_EQ(!pathExists(home.home() + "/.agents/skills/old"), c.removed) << c.label;
    EXPECT_TRUE(isDir(home.home() + "/.agents/skills")) << c.label;
  }
  ASSERT_TRUE(removeAll(home.home() + "/.agents").ok());
  EXPECT_TRUE(skills::RemoveLegacy("aws", "korvane-aws").ok());  // nothing installed: nothing to do
  EXPECT_FALSE(skills::RemoveLegacy("", "korvane-aws").ok());    // never the whole skills folder
}

}  // namespace
}  // namespace korvane
