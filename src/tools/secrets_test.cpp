#include "tools/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "errlog/errlog.h"
#include "support/ask_window.h"
#include "support/keyring_fixture.h"
#include "support/mcp_child.h"
#include "support/test_env.h"
#include "tools/tool_service.h"

namespace korvane {
namespace {

class RunSecrets : public korvane::testing::KeyringTest {
 protected:
  korvane::testing::TempHome home;
};

TEST_F(RunSecrets, StorePrepareRedactAndClear) {
  ASSERT_TRUE(secrets::clear().ok());  // an empty store clears fine
  ASSERT_TRUE(secrets::set("DB_URL", "postgres://u:it's@h/db").ok());
  ASSERT_TRUE(secrets::set("PIN", "123").ok());
  ASSERT_TRUE(secrets::set("DB_URL", "postgres://u:p'w@h/db").ok());  // replaces, keeps one name
  ASSERT_TRUE(secrets::set("UNUSED", "not-referenced").ok());
  EXPECT_EQ(secrets::names(), (std::vector<std::string>{"DB_URL", "PIN", "UNUSED"}));
  EXPECT_EQ(secrets::get("DB_URL"), "postgres://u:p'w@h/db");
  EXPECT_EQ(secrets::get("NOPE"), "");

  // Only the secrets the command refers to go into its environment, once
  // each; $SECRET_ alone names nothing.
  auto cmd = secrets::prepare("psql \"$SECRET_DB_URL\" -c 'select 1' # ${SECRET_PIN} $SECRET_DB_URL${#SECRET_PIN}$SECRET_");
  ASSERT_TRUE(cmd.ok()) << cmd.error().text();
  EXPECT_EQ(cmd->env, (std::vector<std::pair<std::string, std::string>>{{"SECRET_DB_URL", "postgres://u:p'w@h/db"},
                                                                        {"SECRET_PIN", "123"}}));
  // Every held value is scrubbed, referenced or not.
  EXPECT_EQ(cmd->scrubber.scrub("a not-referenced b"), "a $SECRET_UNUSED b");

  EXPECT_EQ(secrets::redact("url=postgres://u:p'w@h/db pin=123"), "url=$SECRET_DB_URL pin=123");

  ASSERT_TRUE(secrets::clear().ok());
  EXPECT_TRUE(secrets::names().empty());
  for (const char* missing : {"echo $SECRET_DB_URL", "echo \"${SECRET_DB_URL}\"", "echo ${#SECRET_DB_URL}"}) {
    auto gone = secrets::prepare(missing);
    ASSERT_FALSE(gone.ok()) << missing;
    EXPECT_EQ(gone.error().text(),
              "command not run: no value is held for $SECRET_DB_URL, so it would have reached the shell as an empty "
              "string. Secrets last only for the run that requested them — call secretRequest for DB_URL again, then "
              "re-run this command");
  }
  EXPECT_EQ(secrets::redact("postgres://u:p'w@h/db"), "postgres://u:p'w@h/db");

  // A value no environment can carry is refused before anything runs.
  ASSERT_TRUE(secrets::set("NUL", std::string("ab\0cd", 5)).ok());
  auto nul = secrets::prepare("echo $SECRET_NUL");
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text(),
            "command not run: the value held for $SECRET_NUL contains a NUL byte, which no command can receive — call "
            "secretRequest for NUL again and enter the value without it");
}

TEST(Scrubber, ValuesAndTheirBase64FormsLongestFirst) {
  secrets::Scrubber s;
  // ">>>???" makes Base64 with '+' and '/', which the URL-safe form turns into '-' and '_'.
  std::string odd = "ab>>>???";
  std::string longValue(70, 'k');  // its Base64 (96 characters) wraps after 76 as the base64 tool prints it
  s.add({{"INNER", "secret"}, {"OUTER", "my-secret-token"}, {"ODD", odd}, {"LONG", longValue}, {"PIN", "123"}});
  std::string b64 = base64Encode(odd);
  ASSERT_EQ(b64, "YWI+Pj4/Pz8=");
  std::string longB64 = base64Encode(longValue);
  struct Case {
    std::string text, want;
  } cases[] = {
      {"my-secret-token", "$SECRET_OUTER"},  // not "my-$SECRET_INNER-token"
      {"secret and my-secret-token", "$SECRET_INNER and $SECRET_OUTER"},
      {"pin 123", "pin 123"},  // under 4 bytes: left alone
      {"std " + b64, "std $SECRET_ODD"},
      {"unpadded YWI+Pj4/Pz8 end", "unpadded $SECRET_ODD end"},
      {"url YWI-Pj4_Pz8=", "url $SECRET_ODD"},
      {"url unpadded YWI-Pj4_Pz8", "url unpadded $SECRET_ODD"},
      {"password: " + base64Encode("secret"), "password: $SECRET_INNER"},
      {longB64.substr(0, 76) + "\n" + longB64.substr(76) + "\n", "$SECRET_LONG\n"},
      // One pass: a placeholder written in is not scrubbed again.
      {"$SECRET_OUTER secret", "$SECRET_OUTER $SECRET_INNER"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(s.scrub(c.text), c.want) << c.text;
  EXPECT_EQ(s.matches("x secret y my-secret-token"),
            (std::vector<std::pair<size_t, size_t>>{{2, 8}, {11, 26}}));
}

TEST_F(RunSecrets, SetRunSecretChecksTheName) {
  auto s = Tool().SetRunSecret("DB-URL", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "invalid secret name \"DB-URL\": letters, digits and underscores only");
  EXPECT_TRUE(Tool().SetRunSecret("DB_URL", "value").ok());
  EXPECT_EQ(secrets::get("DB_URL"), "value");
}

TEST_F(RunSecrets, ErrorLogScrubsHeldSecrets) {
  errlog::setSecretScrubber(secrets::redact);
  ASSERT_TRUE(secrets::set("DB_URL", "hunter2hunter2").ok());
  errlog::write("app", "connect hunter2hunter2 failed");
  auto log = readFile(errlog::path()).valueOr("");
  EXPECT_NE(log.find("connect $SECRET_DB_URL failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  errlog::setSecretScrubber(nullptr);
}

// A tool server in a child process asks through the request file; this
// process plays the window: its watcher raises the event and the test answers.
class SecretRequestFlow : public RunSecrets {
 protected:
  // Its input stays open until the answer is in: a tool server whose input
  // ends stops waiting.
  struct Child {
    std::unique_ptr<korvane::testing::McpChild> proc;
    std::string output() { return proc->readLine().value_or(""); }
  };
  Child start(const std::string& tool, const json& args, const std::string& nonce) {
    auto env = keyring().envOverlay();
    env.push_back("KORVANE_RUN_NONCE=" + nonce);
    auto proc = std::make_unique<korvane::testing::McpChild>(korvane::testing::McpChild::Options{env, false});
    proc->send(korvane::testing::McpChild::request(1, tool, args));
    return {std::move(proc)};
  }
  static std::pair<std::string, bool> result(const std::string& line) {
    auto j = json::parse(line);
    return {j["result"]["content"][0]["text"], j["result"]["isError"]};
  }
};

TEST_F(SecretRequestFlow, AnsweredDeclinedAndOtherRuns) {
  korvane::testing::AskWindow window;
  std::string nonce = secrets::newNonce();
  ASSERT_EQ(nonce.size(), 32u);
  auto ctx = Context::make();
  std::thread watcher([&] { secrets::watchSecretRequest(ctx, nonce); });

  auto child = start("secretRequest", {{"name", "DB_URL"}, {"reason", "the production database"}}, nonce);
  ASSERT_TRUE(window.waitFor("secret:request", 1));
  auto ev = window.events().back();
  EXPECT_EQ(ev.args, json::array({"DB_URL", "the production database"}));
  // The request file is private and holds no value.
  struct stat st{};
  ASSERT_EQ(stat(secrets::requestPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto request = json::parse(readFile(secrets::requestPath()).value());
  EXPECT_EQ(request, json({{"nonce", nonce}, {"name", "DB_URL"}, {"reason", "the production database"}}));

  auto answeredAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(secrets::resolveSecret("DB_URL", "s3cr3t-value").ok());
  auto [text, isError] = result(child.output());
  auto took = std::chrono::steady_clock::now() - answeredAt;
  EXPECT_LT(took, std::chrono::milliseconds(1500));  // polls every 250 ms
  EXPECT_FALSE(isError);
  EXPECT_EQ(text,
            "The user provided DB_URL. Its value is deliberately withheld from you — write $SECRET_DB_URL inside double "
            "quotes wherever it is needed and Korvane substitutes it at execution time.");
  EXPECT_FALSE(pathExists(secrets::requestPath()));
  EXPECT_EQ(secrets::get("DB_URL"), "s3cr3t-value");
  // The watcher raised the event once only.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  size_t raised = 0;
  for (const auto& e : window.events()) raised += e.name == "secret:request";
  EXPECT_EQ(raised, 1u);

  // Declined.
  auto declined = start("sudoAuth", {{"command", "sudo systemctl restart app"}}, nonce);
  ASSERT_TRUE(window.waitFor("secret:request", 2));
  EXPECT_EQ(window.events().back().args, json::array({"sudo", "run: sudo systemctl restart app"}));
  ASSERT_TRUE(secrets::resolveSecret("sudo", "").ok());
  EXPECT_EQ(result(declined.output()),
            std::make_pair(std::string("The user declined to provide sudo; do not attempt to obtain or guess it."), true));

  // Another run's request raises nothing here.
  auto other = start("secretRequest", {{"name", "API_KEY"}, {"reason", "x"}}, secrets::newNonce());
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(window.waitFor("secret:request", 3, 10));
  ASSERT_TRUE(secrets::resolveSecret("API_KEY", "").ok());
  (void)other.output();

  ctx->cancel();
  watcher.join();
  // No value reached a file.
  for (const auto& p : {secrets::requestPath(), errlog::path()}) {
    auto t = readFile(p);
    if (t.ok()) {
      EXPECT_EQ(t->find("s3cr3t-value"), std::string::npos) << p;
    }
  }
}

TEST_F(SecretRequestFlow, SudoAnsweredAndBadInput) {
  korvane::testing::AskWindow window;
  std::string nonce = secrets::newNonce();
  auto ctx = Context::make();
  std::thread watcher([&] { secrets::watchSecretRequest(ctx, nonce); });
  auto child = start("sudoAuth", {{"command", "sudo whoami"}}, nonce);
  ASSERT_TRUE(window.waitFor("secret:request", 1));
  ASSERT_TRUE(secrets::resolveSecret("sudo", "pw-of-user").ok());
  EXPECT_EQ(result(child.output()),
            std::make_pair(std::string("Authenticated. The user's sudo password is set for this run; proceed with the "
                                       "sudo command via sshRun."),
                           false));
  ctx->cancel();
  watcher.join();

  auto bad = start("secretRequest", {{"name", "DB-URL"}, {"reason", "x"}}, nonce);
  EXPECT_EQ(result(bad.output()),
            std::make_pair(std::string("Invalid secret name: use letters, digits and underscores only (e.g. DATABASE_URL)."),
                           true));
  EXPECT_FALSE(pathExists(secrets::requestPath()));
  auto noNonce = start("secretRequest", {{"name", "DB_URL"}, {"reason", "x"}}, "");
  EXPECT_EQ(result(noNonce.output()).first,
            "Secrets are unavailable here (no running Korvane app to prompt the user).");
}

TEST_F(RunSecrets, RequestTimesOutAndRemovesItsFile) {
  setenv("KORVANE_RUN_NONCE", "0123456789abcdef0123456789abcdef", 1);
  secrets::setRequestDeadlineForTesting(std::chrono::milliseconds(300));
  auto reply = secrets::requestSecret("DB_URL", "db");
  secrets::setRequestDeadlineForTesting(std::chrono::seconds(120));
  unsetenv("KORVANE_RUN_NONCE");
  EXPECT_TRUE(reply.failed);
  EXPECT_EQ(reply.text, "Timed out waiting for the user to provide DB_URL.");
  EXPECT_FALSE(pathExists(secrets::requestPath()));
}

TEST_F(RunSecrets, ResolveWithoutARequestReportsTheMissingFile) {
  auto s = secrets::resolveSecret("X", "");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrKind::NotFound));
}

}  // namespace
}  // namespace korvane
