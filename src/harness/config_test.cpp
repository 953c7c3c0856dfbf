/*
 * Tests the harness configuration builders and the system prompt against the exact text and file
 * modes they must produce. The configuration tests compare JSON byte for byte, then check the
 * temporary folders on success and after forced failures. The prompt tests pin the built-in policy
 * and the way the skills catalogue is appended to it. Several tests change process-wide state,
 * such as TMPDIR, the current folder, the file size limit, the tool manifest or the policy, and
 * put it back so that later tests in the same process are not affected.
 */
#include "harness/config.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/embedded.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "harness/prompt.h"
#include "mcp/catalogue.h"
#include "skills/skills.h"
#include "support/test_env.h"

namespace korvane::harness {
namespace {

// Asks the kernel for the test binary's path, independently of the code under test. readlink adds
// no terminator, so the string is built from the returned length, and a failure gives "".
std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Keeps the set-id and sticky bits along with the permissions, so an unexpected extra bit also
// fails a comparison. A path that cannot be examined gives 0, which matches none of the expected
// modes.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A folder that cannot be opened looks the same as an empty one, so the caller has to know that it
// exists.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") out.push_back(n);
    closedir(d);
  }
  return out;
}

TEST(HarnessConfig, ExecutablePathIsMadeAbsolute) {
  struct Case {
    std::string recorded;
    Result<std::string> start;
    std::string want;  // "" with err
    std::string err;
  } cases[] = {
      {"/opt/Korvane/korvane", Error("no start folder"), "/opt/Korvane/korvane", ""},
      {"./korvane", std::string("/home/u/app"), "/home/u/app/korvane", ""},
      {"./bin/korvane", std::string("/w"), "/w/bin/korvane", ""},
      {"bin/korvane", std::string("/w"), "/w/bin/korvane", ""},
      // "./" alone is not longer than two characters, so it stays.
      {"./", std::string("/w"), "/w/./", ""},
      {"", std::string("/w"), "", "cannot find executable path"},
      {"korvane", Error("getwd: no such file or directory"), "", "getwd: no such file or directory"},
  };
  for (const auto& c : cases) {
    // Covers both inputs of the rule: an absolute path must succeed even when the start folder is
    // an error, while a relative one must pass that error on unchanged.
    auto got = absoluteExecutable(c.recorded, c.start);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.recorded << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.recorded;
    } else {
      ASSERT_FALSE(got.ok()) << c.recorded;
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
  auto self = selfMCP();
  ASSERT_TRUE(self.ok());
  // No test executable is set, so selfMCP has to give the real path, which here is the test binary
  // itself.
  EXPECT_EQ(*self, selfPath());
}

TEST(HarnessConfig, ToolServerConfigurationsCarryTheRunEnvironment) {
  const std::string self = selfPath();
  // The path is quoted as JSON before it is spliced into the expected text, so the test also holds
  // for a build folder whose name needs escaping.
  const std::string q = jsonQuote(self);
  // Listed out of order on purpose to the eye: RunEnv is a sorted map, so KORVANE_APPROVED comes
  // first in the expected output.
  RunEnv full{{"KORVANE_RUN_NONCE", "00112233445566778899aabbccddeeff"},
              {"KORVANE_ASK_ADDR", "http://127.0.0.1:41234"},
              {"KORVANE_ASK_TOKEN", "ffeeddccbbaa99887766554433221100"},
              {"KORVANE_APPROVED", "1"}};
  EXPECT_EQ(claudeMCPConfig(full),
            R"j({"mcpServers":{"korvane":{"args":["mcp"],"command":)j" + q +
                R"j(,"env":{"KORVANE_APPROVED":"1","KORVANE_ASK_ADDR":"http://127.0.0.1:41234",)j"
                R"j("KORVANE_ASK_TOKEN":"ffeeddccbbaa99887766554433221100",)j"
                R"j("KORVANE_RUN_NONCE":"00112233445566778899aabbccddeeff"}}}})j");
  EXPECT_EQ(opencodeConfig(full),
            R"j({"mcp":{"korvane":{"command":[)j" + q +
                R"j(,"mcp"],"enabled":true,"environment":{"KORVANE_APPROVED":"1","KORVANE_ASK_ADDR":)j"
                R"j("http://127.0.0.1:41234","KORVANE_ASK_TOKEN":"ffeeddccbbaa99887766554433221100",)j"
                R"j("KORVANE_RUN_NONCE":"00112233445566778899aabbccddeeff"},"type":"local"}},)j"
                R"j("permission":{"bash":"deny","edit":"deny"}})j");

  // Ask listener down: the nonce alone.
  RunEnv bare{{"KORVANE_RUN_NONCE", "0123456789abcdef0123456789abcdef"}};
  EXPECT_EQ(claudeMCPConfig(bare), R"j({"mcpServers":{"korvane":{"args":["mcp"],"command":)j" + q +
                                       R"j(,"env":{"KORVANE_RUN_NONCE":"0123456789abcdef0123456789abcdef"}}}})j");
  // Parsed instead of compared as text, because the exact opencode layout is already pinned above
  // and just the environment differs.
  auto oc = json::parse(opencodeConfig(bare));
  EXPECT_EQ(oc["mcp"]["korvane"]["environment"], json({{"KORVANE_RUN_NONCE", "0123456789abcdef0123456789abcdef"}}));

  // Values that are not plain text stay what they were on the other side.
  RunEnv odd{{"KORVANE_RUN_NONCE", "a\"b\\c<&>\n\xff"}};
  auto back = json::parse(claudeMCPConfig(odd));
  EXPECT_EQ(back["mcpServers"]["korvane"]["env"]["KORVANE_RUN_NONCE"], "a\"b\\c<&>\n\xEF\xBF\xBD");
  // A raw '<' must not appear in the text even though the parsed value has one, so it has to be
  // written as an escape.
  EXPECT_EQ(claudeMCPConfig(odd).find('<'), std::string::npos);
}

// Points TMPDIR at an empty folder inside the temporary home. The tests can then check where new
// folders are made and list what is left over, without seeing files of other programs.
class CursorWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = home.path() + "/tmp";
    ASSERT_TRUE(mkdirAll(tmp_, 0700).ok());
    const char* old = std::getenv("TMPDIR");
    if (old) saved_ = old;
    // Kept apart from saved_, because an empty TMPDIR and an unset one must each be restored as
    // they were.
    hadTmp_ = old != nullptr;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp_) setenv("TMPDIR", saved_.c_str(), 1);
    else unsetenv("TMPDIR");
  }
  korvane::testing::TempHome home;
  std::string tmp_, saved_;
  bool hadTmp_ = false;
};

TEST_F(CursorWorkspace, PrivateFolderWithBothFiles) {
  RunEnv env{{"KORVANE_RUN_NONCE", "0123456789abcdef0123456789abcdef"}, {"KORVANE_APPROVED", "1"}};
  auto ws = cursorWorkspace(env);
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  EXPECT_EQ(dirName(*ws), tmp_);
  EXPECT_TRUE(startsWith(baseName(*ws), "korvane-cursor-")) << *ws;
  // The name has to be longer than its prefix, which shows that a random part was added.
  EXPECT_GT(baseName(*ws).size(), std::string("korvane-cursor-").size());
  EXPECT_EQ(modeOf(*ws), 0700u);
  EXPECT_EQ(modeOf(*ws + "/.cursor"), 0700u);
  EXPECT_EQ(modeOf(*ws + "/.cursor/mcp.json"), 0600u);
  EXPECT_EQ(modeOf(*ws + "/.cursor/cli.json"), 0600u);
  // The file must hold the same bytes as the string builder gives for this environment, so the two
  // cannot drift apart.
  EXPECT_EQ(readFile(*ws + "/.cursor/mcp.json").value(), claudeMCPConfig(env));
  std::string cli = readFile(*ws + "/.cursor/cli.json").value();
  EXPECT_EQ(cli, R"j({"permissions":{"allow":[],"deny":["Shell(*)","Write(**)"]}})j");
  // Pins the length too: 60 bytes means no newline at the end.
  EXPECT_EQ(cli.size(), 60u);

  // The same environment twice must give two folders, so that runs side by side do not share or
  // remove each other's files.
  auto second = cursorWorkspace(env);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *ws);

  // claude's configuration file, made the same private way.
  auto claude = claudeConfigFolder(env);
  ASSERT_TRUE(claude.ok()) << claude.error().text();
  EXPECT_TRUE(startsWith(*claude, tmp_ + "/korvane-claude-")) << *claude;
  EXPECT_EQ(modeOf(*claude), 0700u);
  EXPECT_EQ(modeOf(*claude + "/mcp.json"), 0600u);
  EXPECT_EQ(readFile(*claude + "/mcp.json").value(), claudeMCPConfig(env));
}

TEST_F(CursorWorkspace, FailuresLeaveNothingBehind) {
  RunEnv env{{"KORVANE_RUN_NONCE", "0123456789abcdef0123456789abcdef"}};

  // The parent does not exist, so making the folder itself fails. The error shows the template
  // with its X characters, not a half-filled name.
  setenv("TMPDIR", (tmp_ + "/missing").c_str(), 1);
  auto noTmp = cursorWorkspace(env);
  ASSERT_FALSE(noTmp.ok());
  EXPECT_NE(noTmp.error().text().find("missing/korvane-cursor-XXXXXX"), std::string::npos) << noTmp.error().text();
  setenv("TMPDIR", tmp_.c_str(), 1);

  // The folder is made, then writing the files fails (no room for any byte).
  struct rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, write returns an error that the code can handle.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = old;
  // Lowering just the soft limit lets the test raise it again without extra rights. Folders and
  // empty files can still be made, so the failure comes at the first byte written.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  auto full = cursorWorkspace(env);
  auto claude = claudeConfigFolder(env);
  // The limit and the handler are restored before any assertion, since a failed ASSERT leaves the
  // test at once and later tests would then be unable to write files.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(full.ok());
  EXPECT_NE(full.error().text().find(".cursor/mcp.json"), std::string::npos) << full.error().text();
  ASSERT_FALSE(claude.ok());
  EXPECT_NE(claude.error().text().find("/mcp.json"), std::string::npos) << claude.error().text();
  // Both calls had already made their folder when the write failed, so an empty listing shows that
  // each removed it.
  EXPECT_TRUE(entriesOf(tmp_).empty()) << join(entriesOf(tmp_), ", ");
}

TEST(HarnessConfig, AllowedToolsFollowTheCatalogue) {
  // The names come from the loaded manifest, so it has to be in place before allowedTools is
  // called.
  mcp::loadEmbeddedManifest();
  std::string all = allowedTools();
  EXPECT_TRUE(startsWith(all, "mcp__korvane__getSystemInfo,mcp__korvane__getCwd,mcp__korvane__askQuestion,")) << all;
  EXPECT_TRUE(endsWith(all, ",mcp__korvane__proposePlan")) << all;
  EXPECT_EQ(split(all, ',').size(), 15u);
  EXPECT_EQ(all.find(' '), std::string::npos);

  // Keeps a copy of the built-in manifest to put back at the end, since SetManifest replaces the
  // one that later tests see.
  std::string embedded(*embeddedManifest().find("tools.json"));
  // Of the four entries, one has no name and one has an empty name; both are left out, and no
  // stray comma marks their place.
  ASSERT_TRUE(mcp::SetManifest(R"j([{"name":"a"},{"description":"no name"},{"name":""},{"name":"b"}])j").ok());
  EXPECT_EQ(allowedTools(), "mcp__korvane__a,mcp__korvane__b");
  ASSERT_TRUE(mcp::SetManifest("[]").ok());
  EXPECT_EQ(allowedTools(), "");
  ASSERT_TRUE(mcp::SetManifest(embedded).ok());
}

// Columns as a terminal counts them: one per UTF-8 character.
size_t columns(std::string_view line) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. An em dash takes three bytes
  // but adds 1 to the count.
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(HarnessPrompt, PolicyTextStatesTheRules) {
  // Sizes are in bytes and pin the exact wording, so an edit to the introduction or the policy has
  // to be made here as well.
  EXPECT_EQ(kIntroduction.size(), 423u);
  EXPECT_TRUE(endsWith(kIntroduction, "them.\n\n"));

  const std::string p = embeddedPolicyText();
  EXPECT_EQ(p.size(), 1700u);
  ASSERT_TRUE(endsWith(p, "\n"));
  // Exactly one newline ends the policy; systemPrompt adds the blank lines before the catalogue
  // itself.
  EXPECT_FALSE(endsWith(p, "\n\n"));
  // The last newline is cut off first, or split would give an extra empty line.
  auto lines = split(p.substr(0, p.size() - 1), '\n');
  for (const auto& l : lines) EXPECT_LE(columns(l), 80u) << l;
  EXPECT_TRUE(startsWith(p, "SUDO: remote only."));
  auto secrets = p.find("\n\nSECRETS:");
  ASSERT_NE(secrets, std::string::npos);
  // Cutting at the heading means that a phrase found in the wrong part does not count. The
  // separating newlines go to the second part.
  const std::string sudoPart = p.substr(0, secrets), secretPart = p.substr(secrets);

  // Each rule, by a phrase the agent must meet on one line, in its part.
  struct Rule {
    const std::string* part;
    const char* phrase;
  } rules[] = {
      {&sudoPart, "call the sudoAuth tool once"},
      {&sudoPart, "'sudo <cmd>'"},
      {&sudoPart, "no -S, no -p and no password handling of your own"},
      {&sudoPart, "Never put a password into the command string"},
      {&sudoPart, "standard input is closed"},
      {&sudoPart, "re-run the command unchanged"},
      {&sudoPart, "call sudoAuth again to retry"},
      {&sudoPart, "rejects sudo outright"},
      {&sudoPart, "If a task needs root, it needs a server."},
      {&secretPart, "connection strings"},
      {&secretPart, "call the secretRequest tool with a name and a one-line reason"},
      {&secretPart, "$SECRET_<NAME> (the exact name you asked for) inside double quotes"},
      {&secretPart, "    deploy-tool secret put DATABASE_URL \"$SECRET_DATABASE_URL\""},
      {&secretPart, "Never ask the user to paste a secret into the chat"},
      {&secretPart, "that redaction is deliberate — do not try"},
      {&secretPart, "Setting a secret on a deploy target is fine; reading it back"},
  };
  for (const auto& r : rules) {
    bool found = false;
    // Searching line by line makes a phrase that is wrapped across two lines fail, though a search
    // of the whole text would not find it either unless the newline were part of it.
    for (const auto& l : split(*r.part, '\n')) found = found || l.find(r.phrase) != std::string::npos;
    EXPECT_TRUE(found) << r.phrase;
  }
}

// Runs inside a project folder with its own .agents/skills, because project skills are looked up
// from the current folder. The fixture goes back to the old folder before the temporary home is
// destroyed, as members outlive TearDown.
class PromptWithSkills : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = currentDir().value();
    ASSERT_TRUE(mkdirAll(home.path() + "/work/.agents/skills", 0755).ok());
    ASSERT_EQ(chdir((home.path() + "/work").c_str()), 0);
  }
  void TearDown() override {
    (void)!chdir(cwd_.c_str());
    // The policy is shared by the whole process, and a test here replaces it.
    SetPolicy(embeddedPolicyText());
  }
  void put(const std::string& rel, const std::string& text) {
    std::string p = home.path() + "/work/.agents/skills/" + rel;
    ASSERT_TRUE(mkdirAll(dirName(p), 0755).ok());
    std::ofstream(p, std::ios::binary) << text;
  }
  korvane::testing::TempHome home;
  std::string cwd_;
};

TEST_F(PromptWithSkills, CatalogueFollowsThePolicy) {
  // The built-in skills are always listed; a project's own add to them.
  put("notes/README.md", "no skills here, but the folder is not empty");
  const std::string builtin = Skills().Catalog();
  ASSERT_EQ(builtin.rfind("AVAILABLE SKILLS — call the useSkill tool", 0), 0u);
  ASSERT_NE(builtin.find("\n- korvane-aws: "), std::string::npos);
  const std::string bare = std::string(kIntroduction) + embeddedPolicyText();
  // The policy's own newline plus the two added ones leave two blank lines before the catalogue.
  EXPECT_EQ(systemPrompt(), bare + "\n\n" + builtin);
  EXPECT_EQ(withSystemPrompt("restart nginx"), bare + "\n\n" + builtin + "\n\n---\n\nrestart nginx");

  put("korvane-x/SKILL.md", "---\nname: korvane-x\ndescription: Does x.\n---\nbody\n");
  // A new Skills object reads the folders again and so sees the file just added; systemPrompt must
  // show the same change without a restart.
  const std::string catalog = Skills().Catalog();
  ASSERT_NE(catalog.find("\n- korvane-x: Does x."), std::string::npos);
  EXPECT_EQ(systemPrompt(), bare + "\n\n" + catalog);

  // Without a catalogue (no skills could be read) the prompt ends with the policy, no separator.
  EXPECT_EQ(systemPrompt(""), bare);

  SetPolicy("HOUSE RULES\n");
  // One newline belongs to the policy and two to the separator, which makes the three seen here.
  EXPECT_EQ(systemPrompt(), std::string(kIntroduction) + "HOUSE RULES\n\n\n" + catalog);
  EXPECT_EQ(systemPrompt(""), std::string(kIntroduction) + "HOUSE RULES\n");
}

}  // namespace
}  // namespace korvane::harness
