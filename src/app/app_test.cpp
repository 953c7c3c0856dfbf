/*
 * Exercises the App service with real tools: git works on a bare repository in a temporary folder,
 * and HTTPS servers on loopback present certificates made by openssl. A fixture builds the
 * repository afresh for each git test. For the version check, each table row sets the update
 * address and the trusted certificates through the environment, calls Version and compares the
 * result. The tests change the current folder and environment of the whole process, so they put
 * them back and must not run side by side in one process.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/entry.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "support/test_env.h"

namespace korvane::app {
namespace {

using korvane::testing::shellOutput;
using korvane::testing::TempHome;

TEST(RepoFolder, NamesTheCloneAfterTheLastElement) {
  struct Case {
    const char* repository;
    const char* want;  // "" when refused
  };
  // "my-app//" needs both steps of repoFolder: one slash goes at once, the other in the loop. A
  // backslash separates nothing, so "C:\\repos\\thing" is a single element and is refused for the
  // backslashes in it.
  const Case cases[] = {
      {"https://github.com/acme/my-app.git/", "my-app"},
      {"https://github.com/acme/my-app.git", "my-app"},
      {"https://github.com/acme/my-app/", "my-app"},
      {"https://github.com/acme/my-app//", "my-app"},
      {"git@github.com:acme/api.git", "api"},
      {"site.git", "site"},
      {"file:///srv/repos/tool.git", "tool"},
      {"-upload", "-upload"},  // a name; git is told it is no option
      {"", ""},
      {"/", ""},
      {"//", ""},
      {".git", ""},
      {"..", ""},
      {"https://host/..", ""},
      {"https://host/.", ""},
      {"https://host/a\\b", ""},
      {"C:\\repos\\thing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repository);
    auto r = repoFolder(c.repository);
    // Tests the first character: an empty want means that the text has to be refused.
    if (*c.want) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().text(), "cannot derive a folder name from " + goQuote(c.repository));
    }
  }
}

class AppGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // git refuses to work without a name to commit under.
    shellOutput("git config --global user.email t@example.com && git config --global user.name T "
                "&& git config --global init.defaultBranch main");
    // The bare repository is the origin, and "work" is a clone used only to push to it. HEAD:main
    // pushes whatever branch is checked out, and init.defaultBranch makes the origin's HEAD name
    // main too, so a later clone checks out the files.
    bare = home.path() + "/origin/site.git";
    int st = 0;
    shellOutput("set -e; git init -q --bare " + bare + " && git clone -q " + bare + " " + home.path() +
                    "/work 2>/dev/null && cd " + home.path() + "/work && echo one > one.txt && git add . && "
                    "git commit -qm one && git push -q origin HEAD:main 2>/dev/null",
                &st);
    // A fatal failure in SetUp keeps the test body from running on a half-built repository.
    ASSERT_EQ(st, 0);
  }
  // Commits through "work" and leaves the workspaces copy alone, so two.txt can get there only by
  // a pull.
  void pushSecondCommit() {
    int st = 0;
    shellOutput("set -e; cd " + home.path() + "/work && echo two > two.txt && git add . && git commit -qm two && "
                "git push -q origin HEAD:main 2>/dev/null",
                &st);
    ASSERT_EQ(st, 0);
  }
  TempHome home;
  std::string bare;
  App app;
};

TEST_F(AppGitTest, ClonesIntoTheWorkspacesAndPullsTheSecondTime) {
  auto dir = app.CloneRepo("file://" + bare + "/");
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  EXPECT_EQ(*dir, home.home() + "/Korvane/workspaces/site");
  EXPECT_TRUE(pathExists(*dir + "/one.txt"));
  pushSecondCommit();
  // The first address ended in a slash and this one does not. Both give the folder name "site", so
  // this call finds the clone and pulls.
  auto again = app.CloneRepo("file://" + bare);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, *dir);
  EXPECT_TRUE(pathExists(*dir + "/two.txt")) << "the second call pulled";
}

TEST_F(AppGitTest, GitFailuresCarryGitsOwnWords) {
  auto missing = app.CloneRepo("file://" + home.path() + "/nothing-here.git");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 looks only at the start, so this checks a prefix.
  EXPECT_EQ(missing.error().text().rfind("git clone: ", 0), 0u) << missing.error().text();
  EXPECT_NE(missing.error().text().find("nothing-here.git"), std::string::npos) << missing.error().text();

  // An existing folder that is no repository: the update is what fails.
  ASSERT_TRUE(mkdirAll(home.home() + "/Korvane/workspaces/plain", 0755).ok());
  // The last element gives "plain", the folder just made, so CloneRepo chooses the pull. Git fails
  // because the folder is no repository, and the prefix comes from argv[1], which is "-C" here.
  auto update = app.CloneRepo("https://example.invalid/plain.git");
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().text().rfind("git -C: ", 0), 0u) << update.error().text();
}

// A repository text is never one of git's options, however it is spelt.
TEST_F(AppGitTest, ARepositoryThatLooksLikeAnOptionStaysARepository) {
  // The marker file would appear only if git took a text as an option and ran the command in it.
  std::string marker = home.path() + "/pwned";
  const std::string attacks[] = {
      "--upload-pack=touch " + marker,
      "-u touch " + marker,
      "--config=core.sshCommand=touch " + marker,
      "--template=" + home.path(),
  };
  // Git takes these texts as paths relative to the current folder, so the test moves to its
  // temporary folder and returns at the end.
  std::string cwd = *currentDir();
  ASSERT_EQ(::chdir(home.path().c_str()), 0);
  for (const auto& repo : attacks) {
    SCOPED_TRACE(repo);
    auto r = app.CloneRepo(repo);
    ASSERT_FALSE(r.ok());
    // The prefix shows that git itself turned the text down. repoFolder had accepted it: the first
    // one gives the folder name "pwned", its last element.
    EXPECT_EQ(r.error().text().rfind("git clone: ", 0), 0u) << r.error().text();
    EXPECT_FALSE(pathExists(marker));
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

TEST(AppFolders, WorkspacesChangeCwdAndShellPath) {
  TempHome home;
  App app;
  auto ws = app.WorkspacesDir();
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(*ws, home.home() + "/Korvane/workspaces");
  EXPECT_TRUE(isDir(*ws));

  std::string before = *currentDir();
  auto bad = app.ChangeCwd(home.path() + "/missing");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "chdir " + home.path() + "/missing: No such file or directory");
  EXPECT_EQ(*currentDir(), before);
  ASSERT_TRUE(app.ChangeCwd(*ws).ok());
  EXPECT_EQ(*currentDir(), *ws);
  // Goes back before the temporary home is removed, so that the process is not left in a deleted
  // folder.
  ASSERT_TRUE(app.ChangeCwd(before).ok());

  EXPECT_EQ(app.ShellPath("/Users/me/My Project"), "/Users/me/My Project");
}

TEST(AppPickers, WithoutAWindowTheyAskForATypedPath) {
  // setShell is not called, so the shell pointer is still null and both pickers return their
  // error.
  App app;
  auto dir = app.ChooseDirectory();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), window::kNoDisplayPicker);
  EXPECT_FALSE(app.ChooseKeyFile().ok());
}

// An update server on loopback with a throw-away certificate, trusted the way
// the system trusts any: through SSL_CERT_FILE.
class UpdateServer {
 public:
  // redirectTo: the manifest's address answers 302 to it, and "/elsewhere/manifest" has the body.
  UpdateServer(const std::string& dir, std::string body, std::chrono::milliseconds delay = {},
               const std::string& redirectTo = "") {
    (void)mkdirAll(dir, 0700);
    int st = 0;
    // The client connects by IP address, and verification compares that address with the
    // certificate, so it has to be listed under subjectAltName. The certificate signs itself, so
    // the same file serves as the trusted one.
    shellOutput("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
                "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null",
                &st);
    cert = dir + "/cert.pem";
    svr = std::make_unique<httplib::SSLServer>(cert.c_str(), (dir + "/key.pem").c_str());
    // With a redirect set, the body is served only under "/elsewhere/manifest", so receiving it
    // proves that the redirect was followed.
    svr->Get(redirectTo.empty() ? "/korvane/manifest" : "/elsewhere/manifest",
             [body, delay](const httplib::Request&, httplib::Response& res) {
               std::this_thread::sleep_for(delay);
               res.set_content(body, "application/json");
             });
    if (!redirectTo.empty())
      svr->Get("/korvane/manifest",
               [redirectTo](const httplib::Request&, httplib::Response& res) { res.set_redirect(redirectTo); });
    // Binding first fixes the port before the thread starts, so base() is right as soon as the
    // constructor returns.
    port = svr->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr->listen_after_bind(); });
  }
  // stop() makes listen_after_bind return; the join would otherwise not end, and a thread still
  // joinable at its destruction ends the program.
  ~UpdateServer() {
    svr->stop();
    thread.join();
  }
  // Ends in a slash on purpose: fetchLatest has to trim it, and one case below removes it to cover
  // the other form.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port) + "/korvane/"; }
  std::string cert;
  std::unique_ptr<httplib::SSLServer> svr;
  int port = 0;
  std::thread thread;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv gave.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  // Empty means that the variable was not set at all, which differs from set to "": the destructor
  // removes it in one case and restores it in the other.
  std::optional<std::string> old_;
};

TEST(AppVersion, ReadsTheManifestOverVerifiedHttpsAndNeverFails) {
  TempHome home;
  UpdateServer good(home.path() + "/good", R"({"version":"1.2.0","notes":"x"})");
  // The answer takes 1500 ms against the limit of 700 ms set below, so the caller gives up first.
  UpdateServer slow(home.path() + "/slow", R"({"version":"9.9.9"})", std::chrono::milliseconds(1500));
  UpdateServer odd(home.path() + "/odd", R"(["not", "an object"])");
  // Moved: within the server, to another HTTPS server, and to plain http, which an attacker on
  // the path could answer.
  httplib::Server plain;
  // Atomic because the handler runs on a thread of the server while the test reads the count.
  std::atomic<int> plainHits{0};
  plain.Get("/manifest", [&](const httplib::Request&, httplib::Response& res) {
    ++plainHits;
    res.set_content(R"({"version":"6.6.6"})", "application/json");
  });
  const int plainPort = plain.bind_to_any_port("127.0.0.1");
  std::thread plainThread([&] { plain.listen_after_bind(); });
  UpdateServer within(home.path() + "/within", R"({"version":"1.3.0"})", {}, "/elsewhere/manifest");
  UpdateServer away(home.path() + "/away", "{}", {}, good.base() + "manifest");
  UpdateServer downgrade(home.path() + "/downgrade", "{}", {},
                         "http://127.0.0.1:" + std::to_string(plainPort) + "/manifest");
  const std::string bothCerts = home.path() + "/both.pem";
  // The redirect from "away" to "good" meets two self-signed certificates, so both must be
  // trusted. The temporary stream closes at the end of the statement, so the file is complete
  // before it is used.
  std::ofstream(bothCerts) << readFile(away.cert).valueOr("") << readFile(good.cert).valueOr("");
  App app;
  app.setVersionLimitForTesting(std::chrono::milliseconds(700));
  const std::string current = productVersion();
  ASSERT_FALSE(current.empty());

  struct Case {
    const char* name;
    std::string url;
    std::string certFile;  // "" leaves only the system's certificates
    std::string latest;
  };
  const Case cases[] = {
      {"trusted server", good.base(), good.cert, "1.2.0"},
      {"base without a trailing slash", good.base().substr(0, good.base().size() - 1), good.cert, "1.2.0"},
      {"certificate nobody trusts", good.base(), "", ""},
      {"plain http is not spoken", "http://127.0.0.1:" + std::to_string(good.port) + "/korvane", good.cert, ""},
      {"server down", "https://127.0.0.1:1/korvane", good.cert, ""},
      {"slower than the limit", slow.base(), slow.cert, ""},
      {"not the expected JSON", odd.base(), odd.cert, ""},
      {"no update server at all", "", good.cert, ""},
      {"moved within the server", within.base(), within.cert, "1.3.0"},
      {"moved to another HTTPS server", away.base(), bothCerts, "1.2.0"},
      {"moved to plain http", downgrade.base(), downgrade.cert, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables last for one pass of the loop, and Version reads the address afresh on each
    // call, so no case leaks into the next.
    ScopedEnv url("KORVANE_UPDATE_URL", c.url);
    // A path with no file stands for the empty entry, so none of the certificates made here is
    // trusted in that case.
    ScopedEnv certs("SSL_CERT_FILE", c.certFile.empty() ? "/nonexistent" : c.certFile);
    auto t0 = std::chrono::steady_clock::now();
    VersionInfo v = app.Version();
    // Three seconds leaves a slow machine room above the 700 ms limit but still fails if Version
    // hangs on a server.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(v.current, current);
    EXPECT_EQ(v.latest, c.latest);
  }
  // The count also catches a request whose answer was thrown away, which an empty latest would not
  // show.
  EXPECT_EQ(plainHits.load(), 0) << "the manifest was asked for over plain http";
  plain.stop();
  plainThread.join();
  // An empty latest is still written out, so a reader finds both keys even when the check failed.
  EXPECT_EQ(encode(VersionInfo{"0.9.7", ""}), R"({"current":"0.9.7","latest":""})");
}

}  // namespace
}  // namespace korvane::app
