/*
 * Runs the updater's Linux and macOS shapes end to end against a local HTTPS server and checks
 * what is left on disk. Fixtures build an installed copy and newer archives under a temporary
 * home, then hand an Updater a settings function that points at both. Table tests reset the
 * installed build, arrange the server, run one update and compare its error text, the files and
 * leftover staging folders. Helpers turn command output, files and folder trees into text, so
 * states compare as plain strings. PATH and SSL_CERT_FILE belong to the whole process and must be
 * in place before the tools or server are used.
 */
#include "app/update.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "support/test_env.h"
#include "support/update_server.h"

namespace korvane::app {
namespace {

using korvane::testing::eventually;
using korvane::testing::ScopedEnv;
using korvane::testing::shellOutput;
using korvane::testing::sourceDir;
using korvane::testing::TempHome;
using korvane::testing::UpdateServer;

constexpr const char* kNoReleaseKey = "this build has no release key, so it can't verify an update";

// The parentheses make 2>&1 cover a whole && chain or pipeline, so a failure shows what any step
// printed. It also means that stderr ends up in the returned text. A non-zero status is recorded
// as a test failure, but the caller carries on with whatever was printed.
std::string sh(const std::string& command) {
  int st = 0;
  std::string out = shellOutput("(" + command + ") 2>&1", &st);
  EXPECT_EQ(st, 0) << command << "\n" << out;
  return out;
}

// A file that can't be read gives "<missing>" instead of an error, so callers can poll with it or
// compare it directly.
std::string contentOf(const std::string& path) {
  auto r = readFile(path);
  return r.ok() ? *r : "<missing>";
}

// Creates parent folders as needed and unlinks path first, so a link there is replaced and not
// written through. The chmod at the end is needed because the umask trims the mode given to open.
// A failed ASSERT leaves only this helper, not the test that called it.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  ASSERT_TRUE(mkdirAll(dirName(path), 0755).ok());
  (void)::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// Left-over staging folders in dir.
std::vector<std::string> stagingIn(const std::string& dir) {
  // Holds bare names in no particular order. A folder that can't be opened counts as having none.
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (startsWith(e->d_name, ".korvane-update-")) found.push_back(e->d_name);
    ::closedir(d);
  }
  return found;
}

// Every file below dir with its SHA-256: two equal texts are equal trees.
std::string treeOf(const std::string& dir) {
  if (!pathExists(dir)) return "<none>";
  // Running find after cd keeps the paths relative, so the same tree in two places gives equal
  // texts. The fixed sort order makes the result repeatable, and -r stops sha256sum from running
  // when there are no files. Only regular files count: links, modes and empty folders leave no
  // trace.
  return shellOutput("cd '" + dir + "' && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum");
}

// A pattern is matched exactly, except that each "…" in it stands for any text.
bool matches(const std::string& text, const std::string& pattern) {
  // Cuts the pattern at each "…". "unpack: …" becomes "unpack: " and "", and the empty last part
  // lets the text end in any way.
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    size_t at = pattern.find("…", from);
    parts.push_back(pattern.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    // The ellipsis takes several bytes in UTF-8, so its length is measured and not taken as one.
    from = at + std::string("…").size();
  }
  // Without an ellipsis the first part is also the last, and the checks below would want it in the
  // text twice.
  if (parts.size() == 1) return text == pattern;
  if (!startsWith(text, parts.front())) return false;
  size_t at = parts.front().size();
  // Middle parts must appear in order. Taking the earliest place for each leaves the most text for
  // the parts after it.
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    at = text.find(parts[i], at);
    if (at == std::string::npos) return false;
    at += parts[i].size();
  }
  // The length check keeps the last part from overlapping text already matched: "ab" does not
  // match "ab…b", because that needs at least 2 + 1 bytes.
  return text.size() >= at + parts.back().size() && endsWith(text, parts.back());
}

// A key pair made for the test, as a release is signed: never a real release key.
struct SigningKey {
  // pem is the path of the private key file, not its content. publicBase64 is the DER public key
  // on a single line, the same text as the body of a PEM file.
  std::string pem, publicBase64;
  explicit SigningKey(const std::string& path) : pem(path) {
    sh("openssl genpkey -algorithm ed25519 -out " + pem);
    publicBase64 = trim(sh("openssl pkey -in " + pem + " -pubout -outform DER | base64 -w0"));
  }
  std::string sign(const std::string& file) const {
    sh("openssl pkeyutl -sign -rawin -inkey " + pem + " -in " + file + " -out " + file + ".sig");
    return contentOf(file + ".sig");
  }
};

// Calls verifyEd25519 directly, so the expected texts lack the "update failed signature check: "
// that updateExecutable puts in front.
TEST(UpdateSignature, AcceptsTheReleaseKeyInBothFormsAndNothingElse) {
  TempHome home;
  SigningKey key(home.path() + "/k.pem"), other(home.path() + "/o.pem");
  writeFile(home.path() + "/msg", "the new korvane");
  std::string sig = key.sign(home.path() + "/msg");
  // The DER form ends with the 32 raw key bytes, so its tail is the short form of the same key.
  std::string raw = trim(sh("openssl pkey -in " + key.pem + " -pubout -outform DER | tail -c 32 | base64 -w0"));
  // genpkey may report progress on stderr, which sh would mix into the base64 text, so it is
  // discarded here.
  std::string rsa = trim(sh("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 2>/dev/null | "
                            "openssl pkey -pubout -outform DER | base64 -w0"));
  // Covers text that isn't base64 as well as valid base64 of another kind of key. updateExecutable
  // adds ", so it can't verify an update" to it.
  const std::string keyError = "this build's release key is not a base64 Ed25519 public key";
  struct Case {
    const char* name;
    std::string key, data, signature, want;
  };
  const Case cases[] = {
      {"public key as openssl writes it", key.publicBase64, "the new korvane", sig, ""},
      {"raw 32-byte key", raw, "the new korvane", sig, ""},
      {"key with white space around it", " " + raw + "\n", "the new korvane", sig, ""},
      {"another key", other.publicBase64, "the new korvane", sig, "the archive isn't signed with this build's release key"},
      {"one byte changed", key.publicBase64, "the new korvanf", sig, "the archive isn't signed with this build's release key"},
      {"truncated", key.publicBase64, "the new", sig, "the archive isn't signed with this build's release key"},
      {"signature cut short", key.publicBase64, "the new korvane", sig.substr(0, 63),
       "the signature is not an Ed25519 signature (64 bytes)"},
      {"not base64", "not a key!", "x", sig, keyError},
      {"an RSA key", rsa, "x", sig, keyError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = verifyEd25519(c.key, c.data, c.signature);
    // An empty want stands for success, so one comparison checks both the verdict and the reason.
    EXPECT_EQ(s.ok() ? "" : s.error().text(), c.want);
  }
}

// The Linux shape: one executable, a signed gzip tar, <exe>.old beside it.
class ExecutableUpdate : public ::testing::Test {
 protected:
  // The server has to exist before SSL_CERT_FILE can name its certificate. The updater's downloads
  // are accepted only because of that variable, as the untrusted certificate case below shows.
  void SetUp() override {
    root = home.path();
    server.emplace(root + "/server");
    certs.emplace("SSL_CERT_FILE", server->certFile());
    release.emplace(root + "/release.pem");
    other.emplace(root + "/other.pem");
    exe = root + "/opt/korvane";
    oldBuild = "#!/bin/sh\necho 'korvane 0.9.7'\n";
    // The new build writes its arguments to root/started, so a test can tell that it ran and with
    // what. With the restartArgs from settings() the file reads "korvane 1.2.0 --browser two
    // words".
    newBuild = "#!/bin/sh\necho \"korvane 1.2.0 $*\" >" + root + "/started\n";
    good = archive("good", "korvane", newBuild);
    install();
  }

  void install() {
    // Mode 0750 differs on purpose from the 0755 that archive() gives its member, so a test can
    // see which of the two an update kept.
    writeFile(exe, oldBuild, 0750);
    (void)::unlink((exe + ".old").c_str());
  }
  // A gzip tar holding `member`, made as a release is: tar -czf x.tar.gz korvane.
  std::string archive(const std::string& name, const std::string& member, const std::string& content) {
    std::string dir = root + "/builds/" + name;
    writeFile(dir + "/" + member, content, 0755);
    // -C puts the member at the top of the tar without its folders. The paths go into the command
    // unquoted, so name and member must not contain spaces.
    sh("tar -czf " + dir + ".tar.gz -C " + dir + " " + member);
    return dir + ".tar.gz";
  }
  // Signs the archive file as a whole, so a case can publish a matching pair first and then
  // replace one half of it.
  void publish(const std::string& archiveFile, const SigningKey& key) {
    std::string sig = key.sign(archiveFile);
    server->serve("/downloads/linux/latest", contentOf(archiveFile));
    server->serve("/downloads/linux/latest.sig", sig);
  }
  UpdateSettings settings() {
    UpdateSettings s;
    s.baseUrl = server->base();
    s.releaseKey = release->publicBase64;
    s.executable = exe;
    s.restartArgs = {"--browser", "two words"};
    return s;
  }

  // Members are destroyed in reverse order, so home, declared first, outlives the server and keys
  // that keep files below it.
  TempHome home;
  std::string root, exe, oldBuild, newBuild, good;
  std::optional<UpdateServer> server;
  std::optional<ScopedEnv> certs;
  std::optional<SigningKey> release, other;
};

TEST_F(ExecutableUpdate, InstallsOnlyACompleteBuildSignedWithTheReleaseKey) {
  std::string noKorvane = archive("nokorvane", "README", "hello");
  // The tar holds a link named korvane and is properly signed later, so the refusal has to come
  // from looking at the unpacked entry, not from the signature.
  std::string linkDir = root + "/builds/link";
  sh("mkdir -p " + linkDir + " && ln -s /bin/sh " + linkDir + "/korvane && tar -czf " + linkDir +
     ".tar.gz -C " + linkDir + " korvane");
  const std::string sigFail = "update failed signature check: the archive isn't signed with this build's release key";
  // Swaps only the scheme: the port and path after the prefix are kept, so the address names the
  // same server over plain HTTP.
  const std::string httpUrl = "http://127.0.0.1:" + server->base().substr(std::string("https://127.0.0.1:").size());

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;  // "" for success, else matches()
    // Applied to a fresh settings() each time the updater reads its settings, so it must give the
    // same result when run more than once.
    std::function<void(UpdateSettings&)> adjust = nullptr;
    // False for cases that have to be refused from the settings alone, before the archive is
    // requested.
    bool asksServer = true;
  };
  const Case cases[] = {
      {"good build", [&] { publish(good, *release); }, ""},
      {"good build behind an HTTPS redirect",
       [&] {
         publish(good, *release);
         server->serve("/mirror/korvane.tar.gz", contentOf(good));
         // The redirect target carries the /korvane prefix of the server's base address, whereas
         // paths given to serve() leave it out.
         server->redirect("/downloads/linux/latest", "/korvane/mirror/korvane.tar.gz");
       },
       ""},
      {"signed with another key", [&] { publish(good, *other); }, sigFail},
      {"truncated archive",
       [&] {
         publish(good, *release);
         std::string whole = contentOf(good);
         // The signature covers the whole archive, so half of it fails the signature check and
         // never gets as far as tar.
         server->serve("/downloads/linux/latest", whole.substr(0, whole.size() / 2));
       },
       sigFail},
      {"signature of the wrong size",
       [&] {
         publish(good, *release);
         // Eight bytes instead of 64, so the length is refused before any key comes into it.
         server->serve("/downloads/linux/latest.sig", "trust me");
       },
       "update failed signature check: the signature is not an Ed25519 signature (64 bytes)"},
      {"no archive", [&] { server->serve("/downloads/linux/latest.sig", "x"); }, "download failed: 404 Not Found"},
      {"no signature", [&] { server->serve("/downloads/linux/latest", contentOf(good)); },
       "download failed: 404 Not Found"},
      {"connection dropped halfway",
       [&] {
         publish(good, *release);
         server->cutOff("/downloads/linux/latest", contentOf(good), contentOf(good).size() / 2);
       },
       "download failed: the connection to the update server broke off"},
      {"server stalls past the time limit",
       [&] {
         publish(good, *release);
         // Sends 100 bytes and then goes quiet. The limit is for the complete answer, so a
         // download that has started still fails, here after 500 ms.
         server->stall("/downloads/linux/latest", contentOf(good), 100);
       },
       "download failed: no complete answer within 0.5 seconds",
       [](UpdateSettings& s) { s.downloadLimit = std::chrono::milliseconds(500); }},
      {"redirect to plain HTTP",
       [&] {
         publish(good, *release);
         server->redirect("/downloads/linux/latest", httpUrl + "/downloads/linux/latest");
       },
       "download failed: redirected to \"" + httpUrl + "/downloads/linux/latest\", which is not an https:// address"},
      {"certificate the system doesn't trust",
       [&] {
         // The variable changed here stays changed for the process, so the loop below sets it back
         // before each case.
         publish(good, *release);
         ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
       },
       "download failed: the update server's certificate isn't trusted"},
      {"signed archive without korvane", [&] { publish(noKorvane, *release); }, "unpack: …"},
      {"signed archive whose korvane is a link", [&] { publish(linkDir + ".tar.gz", *release); },
       "unpack: the archive's korvane is not a file"},
      {"build without a release key", [&] { publish(good, *release); }, kNoReleaseKey,
       [](UpdateSettings& s) { s.releaseKey = ""; }, false},
      {"build with a malformed release key", [&] { publish(good, *release); },
       "this build's release key is not a base64 Ed25519 public key, so it can't verify an update",
       [](UpdateSettings& s) { s.releaseKey = "AAAA"; }, false},
      {"build without an update server", [&] { publish(good, *release); },
       "this build has no update server address, so it can't update itself: download the new version from the "
       "Korvane website",
       [](UpdateSettings& s) { s.baseUrl = ""; }, false},
      {"update server over plain HTTP", [&] { publish(good, *release); },
       "the update server address \"" + httpUrl +
           "\" is not an https:// address: set KORVANE_UPDATE_URL to the server's https:// address",
       [&](UpdateSettings& s) { s.baseUrl = httpUrl; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install();
    // Server state outlives a case, so the paths are cleared before arrange publishes its own.
    // Otherwise "no signature" would find the one from the case before.
    for (const char* p : {"/downloads/linux/latest", "/downloads/linux/latest.sig", "/mirror/korvane.tar.gz"})
      server->forget(p);
    ::setenv("SSL_CERT_FILE", server->certFile().c_str(), 1);
    c.arrange();
    // The hit counter runs on across cases, so only its change during this update means anything.
    const int asked = server->hits("/downloads/linux/latest");
    Updater u([&] {
      UpdateSettings s = settings();
      if (c.adjust) c.adjust(s);
      return s;
    });
    Status s = u.updateExecutable();
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns along with the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "the installed executable's mode, whatever the archive says";
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().text();
      EXPECT_EQ(contentOf(exe), newBuild);
      EXPECT_EQ(contentOf(exe + ".old"), oldBuild) << "the running build stays until the next start";
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(matches(s.error().text(), c.want)) << s.error().text();
      EXPECT_EQ(contentOf(exe), oldBuild) << "the installed build is untouched";
      EXPECT_FALSE(pathExists(exe + ".old"));
    }
    // Staging folders are made beside the executable, and must be gone after success and failure
    // alike.
    EXPECT_EQ(stagingIn(root + "/opt"), std::vector<std::string>{});
    if (!c.asksServer) {
      EXPECT_EQ(server->hits("/downloads/linux/latest"), asked) << "nothing is downloaded";
    }
  }
}

TEST_F(ExecutableUpdate, RestartStartsTheNewBuildWithTheSameArgumentsAndQuits) {
  publish(good, *release);
  Updater u([&] { return settings(); });
  ASSERT_TRUE(u.updateExecutable().ok());

  std::atomic<int> quits{0};
  // No quit function is set yet, so restart has to refuse before it starts anything. Otherwise two
  // copies would be left running.
  Status early = u.restartExecutable();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text(), "the window is not ready yet; try again in a moment");

  u.setQuit([&] { ++quits; });
  // Same settings except for an executable that doesn't exist, so starting it fails although a
  // quit function is set.
  Updater missing([&] {
    UpdateSettings s = settings();
    s.executable = root + "/gone/korvane";
    return s;
  });
  missing.setQuit([&] { ++quits; });
  Status cannot = missing.restartExecutable();
  ASSERT_FALSE(cannot.ok());
  EXPECT_EQ(cannot.error().text(), "fork/exec " + root + "/gone/korvane: no such file or directory");
  // Quitting may only follow a successful start. The checks here cover both refusals: no quit was
  // counted and the new build left no file.
  EXPECT_EQ(quits, 0) << "a restart that started nothing keeps the app running";
  EXPECT_FALSE(pathExists(root + "/started"));

  ASSERT_TRUE(u.restartExecutable().ok());
  EXPECT_EQ(quits, 1);
  ASSERT_TRUE(eventually([&] { return contentOf(root + "/started") != "<missing>"; }));
  EXPECT_EQ(contentOf(root + "/started"), "korvane 1.2.0 --browser two words\n");
}

// Stand-ins for codesign, ditto and open, and the bundle layouts macOS uses.
class BundleUpdate : public ::testing::Test {
 protected:
  // Given to codesign as the signing identity. An update is accepted only if its identity is the
  // running bundle's, so this and the next one must differ.
  static constexpr const char* kLeaf = "8f3a61c2d4e5f60718293a4b5c6d7e8f90a1b2c3";
  static constexpr const char* kOtherLeaf = "0badc0de0badc0de0badc0de0badc0de0badc0d";

  void SetUp() override {
    root = home.path();
    // The fixture folder comes first so its codesign, ditto and open win, with the old PATH kept
    // for the other tools. This must precede the bundles below, which are signed and zipped with
    // them.
    path.emplace("PATH", sourceDir() + "/tests/fixtures/macos:" + std::string(std::getenv("PATH")));
    openLog.emplace("OPEN_STANDIN_LOG", root + "/open.log");
    server.emplace(root + "/server");
    certs.emplace("SSL_CERT_FILE", server->certFile());
    newBuild = "#!/bin/sh\necho 'korvane 1.2.0' >" + root + "/started\n";
    good = zipOf(bundle("good", newBuild, kLeaf));
    other = zipOf(bundle("other", newBuild, kOtherLeaf));
    std::string t = bundle("tampered", newBuild, kLeaf);
    // Rewriting the executable after signing leaves a signature from the right certificate that no
    // longer fits the content.
    writeFile(t + "/Contents/MacOS/Korvane", "#!/bin/sh\necho pwned\n", 0755);
    tampered = zipOf(t);
    std::string linkDir = root + "/builds/link";
    // The link leads to a correctly signed bundle, so checking the signature through it would find
    // nothing amiss.
    sh("mkdir -p " + linkDir + " && ln -s " + root + "/builds/good/Korvane.app " + linkDir + "/Korvane.app");
    link = zipOf(linkDir + "/Korvane.app");
  }

  // A Korvane.app under builds/name, signed with leaf ("-" ad hoc, "" not at all).
  std::string bundle(const std::string& name, const std::string& script, const std::string& leaf) {
    std::string b = root + "/builds/" + name + "/Korvane.app";
    writeFile(b + "/Contents/MacOS/Korvane", script, 0755);
    writeFile(b + "/Contents/Info.plist", "<plist><dict><key>CFBundleShortVersionString</key><string>" + name +
                                              "</string></dict></plist>\n");
    // Signing comes last so that it covers both files. Anything written afterwards breaks the
    // seal, which the tampered build relies on.
    if (!leaf.empty()) sh("codesign --force --sign " + leaf + " " + b);
    return b;
  }
  // Zipped the way a release is: ditto -c -k --keepParent.
  std::string zipOf(const std::string& bundlePath) {
    // Named after the folder around the bundle: builds/good/Korvane.app becomes builds/good.zip.
    // Two bundles in one folder would share a zip.
    std::string zip = dirName(bundlePath) + ".zip";
    sh("ditto -c -k --keepParent " + bundlePath + " " + zip);
    return zip;
  }
  // Puts a build at where, signed with leaf.
  void installAt(const std::string& where, const std::string& leaf) {
    (void)removeAll(where);
    writeFile(where + "/Contents/MacOS/Korvane", "#!/bin/sh\necho 'korvane 0.9.7'\n", 0755);
    // The new builds have no such file, so if an update merged folders instead of replacing the
    // bundle, it would show up in treeOf.
    writeFile(where + "/Contents/Resources/app.css", "body{}\n");
    if (!leaf.empty()) sh("codesign --force --sign " + leaf + " " + where);
  }
  // Leaves releaseKey empty: the bundle shape takes its trust from the running bundle's
  // certificate, not from a key in the settings.
  UpdateSettings settingsFor(const std::string& running) {
    UpdateSettings s;
    s.baseUrl = server->base();
    s.executable = running + "/Contents/MacOS/Korvane";
    return s;
  }
  // Before open has run there is no log and this returns "<missing>", which equals no expected
  // line, so it can be polled.
  std::string lastOpen() {
    auto lines = split(trim(contentOf(root + "/open.log")), '\n');
    return lines.empty() ? "" : lines.back();
  }

  TempHome home;
  std::string root, newBuild, good, other, tampered, link;
  std::optional<ScopedEnv> path, openLog, certs;
  std::optional<UpdateServer> server;
};

TEST_F(BundleUpdate, InstallsOnlyABundleSignedByTheRunningCertificate) {
  const std::string apps = root + "/Applications/Korvane.app";
  const std::string translocated = root + "/private/var/folders/zz/T/AppTranslocation/5E1F-9A2B/d/Korvane.app";
  const std::string userApps = home.home() + "/Applications/Korvane.app";
  const std::string goodTree = treeOf(root + "/builds/good/Korvane.app");
  const std::string sigFail = "update failed signature check: ";

  struct Case {
    const char* name;
    // Bundle folders, not executables: where the running copy sits and where the update should
    // land. They differ only for a translocated copy.
    std::string running, target;
    std::string runningLeaf;  // "-" ad hoc, "" unsigned
    // Also takes the word "truncated", which the loop turns into a shortened copy of the good zip.
    std::string published;    // a zip, or "" for none (404)
    bool olderCopyAtTarget = false;
    std::string want;  // "" for success, else matches()
  };
  const Case cases[] = {
      {"installed bundle", apps, apps, kLeaf, good, false, ""},
      {"translocated copy, no ~/Applications yet", translocated, userApps, kLeaf, good, false, ""},
      {"translocated copy over an older installed one", translocated, userApps, kLeaf, good, true, ""},
      {"signed by another certificate", apps, apps, kLeaf, other, false,
       sigFail + root + "/Applications/.korvane-update-…/Korvane.app: valid on disk\n…" +
           "code failed to satisfy specified code requirement(s)"},
      {"changed after signing", apps, apps, kLeaf, tampered, false,
       sigFail + root + "/Applications/.korvane-update-…/Korvane.app: a sealed resource is missing or invalid"},
      {"bundle that is a link to a signed one", apps, apps, kLeaf, link, false,
       sigFail + "the archive's Korvane.app is not a folder"},
      {"truncated archive", apps, apps, kLeaf, "truncated", false, "unzip: …"},
      {"nothing published", apps, apps, kLeaf, "", false, "download failed: 404 Not Found"},
      {"running build signed ad hoc", apps, apps, "-", good, false,
       "this build isn't signed with the release certificate, so it can't verify an update"},
      {"running build not signed", apps, apps, "", good, false,
       "codesign: " + apps + ": code object is not signed at all"},
      {"not inside a bundle", root + "/opt/korvane-dir", root + "/opt/korvane-dir", kLeaf, good, false,
       "not running from an app bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeAll(root + "/Applications");
    (void)removeAll(root + "/private");
    (void)removeAll(home.home() + "/Applications");
    (void)::unlink((root + "/open.log").c_str());
    (void)::unlink((root + "/started").c_str());
    // The running copy is signed before the updater starts, since its certificate decides which
    // builds are accepted.
    installAt(c.running, c.runningLeaf);
    if (c.olderCopyAtTarget) installAt(c.target, kLeaf);
    if (c.published == "truncated") {
      std::string whole = contentOf(good);
      // A zip keeps its directory of entries at the end, so losing the last 200 bytes makes it
      // unreadable. The signature is inside the bundle here, so this fails in unzip and not, as on
      // Linux, in the signature check.
      server->serve("/downloads/macos/latest", whole.substr(0, whole.size() - 200));
    } else if (c.published.empty()) {
      server->forget("/downloads/macos/latest");
    } else {
      server->serve("/downloads/macos/latest", contentOf(c.published));
    }
    const std::string runningBefore = treeOf(c.running), targetBefore = treeOf(c.target);

    Updater u([&] { return settingsFor(c.running); });
    Status s = u.updateBundle();
    if (c.want.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().text();
      EXPECT_EQ(treeOf(c.target), goodTree);
      if (c.target != c.running) {
        EXPECT_EQ(treeOf(c.running), runningBefore) << "the translocated copy is left";
      }
      // Restart refuses without a quit function. This one does nothing, because the test process
      // has to go on.
      u.setQuit([] {});
      ASSERT_TRUE(u.restartBundle().ok());
      // The same updater must open the place it installed to, which for a translocated copy is not
      // where it is running from.
      EXPECT_TRUE(eventually([&] { return lastOpen() == "-n " + c.target; })) << lastOpen();
      EXPECT_TRUE(eventually([&] { return contentOf(root + "/started") == "korvane 1.2.0\n"; }))
          << "open started the new copy";
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(matches(s.error().text(), c.want)) << s.error().text();
      EXPECT_EQ(treeOf(c.target), targetBefore) << "the installed bundle is untouched";
      EXPECT_EQ(treeOf(c.running), runningBefore);
    }
    // Staging happens beside the target, so for a translocated copy the folder to look in is
    // ~/Applications.
    EXPECT_EQ(stagingIn(dirName(c.target)), std::vector<std::string>{});
  }
}

TEST_F(BundleUpdate, AfterAFailedUpdateRestartOpensTheRunningBundle) {
  const std::string translocated = root + "/AppTranslocation/77/d/Korvane.app";
  installAt(translocated, kLeaf);
  server->forget("/downloads/macos/latest");
  Updater u([&] { return settingsFor(translocated); });
  ASSERT_FALSE(u.updateBundle().ok());
  // The update makes ~/Applications even though the download then fails, so the folder's existence
  // says nothing about an installed copy.
  EXPECT_TRUE(isDir(home.home() + "/Applications"));
  EXPECT_FALSE(pathExists(home.home() + "/Applications/Korvane.app"));
  u.setQuit([] {});
  ASSERT_TRUE(u.restartBundle().ok());
  EXPECT_TRUE(eventually([&] { return lastOpen() == "-n " + translocated; }))
      << lastOpen() << ": not the target, which holds nothing";
}

// Both shapes: when the new build can't be moved in, the old one goes back,
// and a second update meanwhile is turned away.
TEST_F(BundleUpdate, ASwapThatFailsPutsTheOldBuildBack) {
  const std::string apps = root + "/Applications/Korvane.app";
  installAt(apps, kLeaf);
  server->serve("/downloads/macos/latest", contentOf(good));
  const std::string before = treeOf(apps);
  Updater bundleUpdater([&] { return settingsFor(apps); });
  // Declared outside the hook because the result of the nested update is checked only after the
  // outer one has returned.
  Status second;
  bundleUpdater.setSwapHookForTesting([&] {
    EXPECT_FALSE(pathExists(apps)) << "moved aside first";
    // Called on the same thread while the first update is under way, so it has to be refused at
    // once: waiting for the first to finish would hang.
    second = bundleUpdater.updateBundle();
    auto staging = stagingIn(root + "/Applications");
    // Exactly one folder shows that the refused update neither made its own nor removed the one in
    // use.
    ASSERT_EQ(staging.size(), 1u);
    // With the new bundle gone from staging, the rename that should move it in has no source and
    // fails, which forces the old build back.
    ASSERT_TRUE(removeAll(root + "/Applications/" + staging[0] + "/Korvane.app").ok());
  });
  Status s = bundleUpdater.updateBundle();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(startsWith(s.error().text(), "rename ")) << s.error().text();
  EXPECT_EQ(treeOf(apps), before);
  EXPECT_EQ(stagingIn(root + "/Applications"), std::vector<std::string>{});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "an update is already running; wait for it to finish");

  // When not even the old build can go back, its copy is kept and named.
  bundleUpdater.setSwapHookForTesting([&] {
    auto staging = stagingIn(root + "/Applications");
    ASSERT_EQ(staging.size(), 1u);
    ASSERT_TRUE(removeAll(root + "/Applications/" + staging[0] + "/Korvane.app").ok());
    // Creates a folder with a file in it where the bundle was. A rename can't replace a folder
    // that isn't empty, so putting the old build back fails too.
    writeFile(apps + "/in-the-way", "x");
  });
  // Running the same updater again also shows that a failed update clears the mark that one is
  // running.
  s = bundleUpdater.updateBundle();
  ASSERT_FALSE(s.ok());
  auto kept = stagingIn(root + "/Applications");
  // The staging folder must survive this time, because it holds the only copy of the installed
  // build, as old.app.
  ASSERT_EQ(kept.size(), 1u);
  const std::string oldCopy = root + "/Applications/" + kept[0] + "/old.app";
  EXPECT_TRUE(matches(s.error().text(), "rename …; the installed build could not be put back and is kept at " + oldCopy))
      << s.error().text();
  EXPECT_EQ(treeOf(oldCopy), before);

  // The single executable.
  SigningKey key(root + "/release.pem");
  const std::string exe = root + "/opt/korvane", oldBuild = "#!/bin/sh\necho 0.9.7\n";
  writeFile(exe, oldBuild, 0755);
  writeFile(root + "/builds/linux/korvane", newBuild, 0755);
  sh("tar -czf " + root + "/builds/linux.tar.gz -C " + root + "/builds/linux korvane");
  server->serve("/downloads/linux/latest.sig", key.sign(root + "/builds/linux.tar.gz"));
  server->serve("/downloads/linux/latest", contentOf(root + "/builds/linux.tar.gz"));
  Updater exeUpdater([&] {
    UpdateSettings st;
    st.baseUrl = server->base();
    st.releaseKey = key.publicBase64;
    st.executable = exe;
    return st;
  });
  exeUpdater.setSwapHookForTesting([&] {
    // Here the old build waits at <exe>.old beside the executable, not in the staging folder as a
    // bundle does.
    EXPECT_EQ(contentOf(exe + ".old"), oldBuild) << "moved aside first";
    second = exeUpdater.updateExecutable();
    auto staging = stagingIn(root + "/opt");
    ASSERT_EQ(staging.size(), 1u);
    ASSERT_EQ(::unlink((root + "/opt/" + staging[0] + "/korvane").c_str()), 0);
  });
  s = exeUpdater.updateExecutable();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(startsWith(s.error().text(), "rename ")) << s.error().text();
  EXPECT_EQ(contentOf(exe), oldBuild);
  // Putting the build back renames .old to its first name, so nothing may be left there.
  EXPECT_FALSE(pathExists(exe + ".old"));
  EXPECT_EQ(stagingIn(root + "/opt"), std::vector<std::string>{});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "an update is already running; wait for it to finish");

  exeUpdater.setSwapHookForTesting([&] {
    auto staging = stagingIn(root + "/opt");
    ASSERT_EQ(staging.size(), 1u);
    ASSERT_EQ(::unlink((root + "/opt/" + staging[0] + "/korvane").c_str()), 0);
    // Turns the executable's path into a folder. A file can't be renamed over a folder, so the old
    // build has to stay at <exe>.old.
    writeFile(exe + "/in-the-way", "x");
  });
  s = exeUpdater.updateExecutable();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(matches(s.error().text(), "rename …; the installed build could not be put back and is kept at " +
                                            exe + ".old"))
      << s.error().text();
  EXPECT_EQ(contentOf(exe + ".old"), oldBuild);
}

TEST(UpdatePaths, BundleAndInstallTarget) {
  TempHome home;
  struct Case {
    const char* executable;
    const char* bundle;  // "" when not in one
    std::string target;
  };
  // A bundle may have any name before .app, as "Korvane 2.app" shows, but the executable must sit
  // in Contents/MacOS: /opt/Korvane.app/korvane has .app in its path and still counts as outside.
  const Case cases[] = {
      {"/Applications/Korvane.app/Contents/MacOS/Korvane", "/Applications/Korvane.app", "/Applications/Korvane.app"},
      {"/Users/me/Desktop/Korvane 2.app/Contents/MacOS/Korvane", "/Users/me/Desktop/Korvane 2.app",
       "/Users/me/Desktop/Korvane 2.app"},
      {"/private/var/folders/x/T/AppTranslocation/AB-CD/d/Korvane.app/Contents/MacOS/Korvane",
       "/private/var/folders/x/T/AppTranslocation/AB-CD/d/Korvane.app", home.home() + "/Applications/Korvane.app"},
      {"/usr/local/bin/korvane", "", ""},
      {"/opt/Korvane.app/korvane", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    auto b = appBundle(c.executable);
    if (!*c.bundle) {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().text(), "not running from an app bundle");
      continue;
    }
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(*b, c.bundle);
    // The "?" matches no expected target, so a failed lookup shows as a plain mismatch.
    EXPECT_EQ(installTarget(*b).valueOr("?"), c.target);
  }
  auto exe = runningExecutable();
  ASSERT_TRUE(exe.ok());
  // Ties the test to the name of the test program: renaming that binary means changing this line.
  EXPECT_EQ(baseName(*exe), "korvane_tests");
}

}  // namespace
}  // namespace korvane::app
