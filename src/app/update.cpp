/*
 * Replaces the installed program with the newest build from the update server and starts it again.
 * Update takes the bundle route on macOS and the single-executable route elsewhere; both download
 * into a staging folder beside the target, check the signature and swap with two renames, so that
 * a failed second rename can be undone. The executable route checks an Ed25519 signature before
 * unpacking, while the bundle route unpacks first and holds the result to the signing leaf of the
 * running bundle. Restart starts a new process and then asks this one to quit, so setQuit must
 * have been called before it. running_ admits one update at a time, and mu_ guards quit_ and
 * relaunch_.
 */
#include "app/update.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/app.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/executable.h"

#ifndef KORVANE_RELEASE_PUBLIC_KEY
#define KORVANE_RELEASE_PUBLIC_KEY ""
#endif

namespace korvane::app {

namespace {

constexpr const char* kNotReleaseSigned =
    "this build isn't signed with the release certificate, so it can't verify an update";
constexpr const char* kNoReleaseKey = "this build has no release key, so it can't verify an update";
// Used in both directions: signingLeaf searches for it in codesign's output, and updateBundle puts
// it in front of the leaf to build the requirement the new bundle must meet.
constexpr const char* kLeafMarker = "certificate leaf = H\"";

// A program's collected output, trimmed; its start or exit error when it said nothing.
std::string said(const RunOutput& r) {
  std::string out = trim(r.out);
  return out.empty() && !r.status.ok() ? r.status.error().text() : out;
}

RunOutput run(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  return runProcess(spec);
}

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename " + from + " " + to, errno);
  return {};
}

// The fresh ".korvane-update-…" folder beside target (mode 0700).
Result<std::string> makeStaging(const std::string& target) {
  // The folder is a sibling of the target because rename can't cross file systems; a staging
  // folder in a general temporary directory could make the final swap fail.
  std::string pattern = pathJoin(dirName(target), ".korvane-update-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr)
    return Error::wrap("can't write next to " + target + ": ", errnoError("mkdir " + pattern, errno));
  return pattern;
}

// Removes the staging folder however the update ends.
struct StagingGuard {
  std::string dir;
  ~StagingGuard() { (void)removeAll(dir); }
};

// One update at a time: two would move the same executable aside.
struct OneAtATime {
  // exchange returns the previous value, so only the caller that found false owns the flag. The
  // destructor checks ownership, or a refused second caller would clear the flag under the update
  // still running.
  explicit OneAtATime(std::atomic<bool>& flag) : flag_(flag), owned_(!flag.exchange(true)) {}
  ~OneAtATime() {
    if (owned_) flag_.store(false);
  }
  bool owned() const { return owned_; }

 private:
  std::atomic<bool>& flag_;
  bool owned_;
};
constexpr const char* kAlreadyUpdating = "an update is already running; wait for it to finish";

struct HttpsUrl {
  std::string origin;  // https://host[:port]
  std::string path;    // starts with "/"
};

Result<HttpsUrl> splitHttps(const std::string& url) {
  // Only the scheme is folded to lower case; the host and path keep their spelling. substr is
  // bounded by the size, so a short or empty text simply fails the comparison.
  std::string scheme = url.substr(0, std::min<size_t>(url.size(), 8));
  for (auto& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (scheme != "https://") return Error("not an https:// address");
  std::string rest = url.substr(8);
  auto slash = rest.find_first_of("/?#");
  HttpsUrl u{"https://" + rest.substr(0, slash), slash == std::string::npos ? "/" : rest.substr(slash)};
  if (u.origin.size() == 8) return Error("no host in the address");
  // An address may go straight from host to query: a rest of "host?x=1" splits into the host and
  // "?x=1", which becomes "/?x=1".
  if (u.path[0] != '/') u.path = "/" + u.path;
  return u;
}

// Where a redirect leads from `from`; only HTTPS is followed.
Result<HttpsUrl> redirectTarget(const HttpsUrl& from, const std::string& location) {
  // This has to come before the test for a single "/", which would match too and take the other
  // host's name for a path on this one.
  if (startsWith(location, "//")) return splitHttps("https:" + location);
  if (location.find("://") != std::string::npos) return splitHttps(location);
  if (startsWith(location, "/")) return HttpsUrl{from.origin, location};
  // A relative location replaces the last segment: from /downloads/linux/latest, "b.tgz" leads to
  // /downloads/linux/b.tgz.
  std::string dir = from.path.substr(0, from.path.rfind('/') + 1);
  return HttpsUrl{from.origin, dir + location};
}

// httplib names its failures in CamelCase; the user gets a sentence.
std::string transportFailure(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection:
    case httplib::Error::ConnectionTimeout:
      return "can't reach the update server";
    case httplib::Error::SSLConnection:
      return "no secure connection to the update server";
    case httplib::Error::SSLServerVerification:
      return "the update server's certificate isn't trusted";
    case httplib::Error::Read:
    case httplib::Error::Write:
      return "the connection to the update server broke off";
    default:
      return httplib::to_string(e);
  }
}

std::string secondsText(std::chrono::milliseconds d) {
  char buf[32];
  // %g drops trailing zeros, so 60000 ms reads "60" and 1500 ms reads "1.5".
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

// GETs url, following HTTPS redirects, all within limit. onBody opens the
// destination once a 200 arrives; onData takes the body as it comes.
Status fetch(const std::string& url, std::chrono::milliseconds limit, const std::function<Status()>& onBody,
             const std::function<Status(const char*, size_t)>& onData) {
  auto target = splitHttps(url);
  if (!target.ok()) return Error("download failed: " + goQuote(url) + " is " + target.error().text());
  // One deadline is fixed before the first request and shared by all hops, so a chain of redirects
  // can't win extra time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const Error late("download failed: no complete answer within " + secondsText(limit) + " seconds",
                   ErrKind::Timeout);

  // A stalled server must not hold the update past its limit.
  struct Watch {
    // mu guards done and client. fired is atomic because the request loop also reads it without
    // the lock.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> fired{false};
    httplib::Client* client = nullptr;
  };
  auto watch = std::make_shared<Watch>();
  std::thread watchdog([watch, deadline] {
    std::unique_lock<std::mutex> lk(watch->mu);
    // Returns early when Join sets done; otherwise the deadline has passed. stop is called with mu
    // still held, so the loop can't clear the pointer and destroy the client in the middle of the
    // call.
    if (watch->cv.wait_until(lk, deadline, [&] { return watch->done; })) return;
    watch->fired = true;
    if (watch->client) watch->client->stop();
  });
  // Every return from fetch passes through this destructor, which wakes the watchdog at once and
  // joins it. Without the join, destroying a thread that is still joinable would terminate the
  // process.
  struct Join {
    std::shared_ptr<Watch> w;
    std::thread& t;
    ~Join() {
      {
        std::lock_guard<std::mutex> lk(w->mu);
        w->done = true;
        w->client = nullptr;
      }
      w->cv.notify_all();
      t.join();
    }
  } join{watch, watchdog};

  HttpsUrl at = *target;
  // Hops 0 to 10 make eleven requests, so ten redirects are followed and an eleventh is an error.
  for (int hop = 0; hop <= 10; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0 || watch->fired) return late;
    httplib::Client client(at.origin);
    client.enable_server_certificate_verification(true);
    // httplib must not follow redirects itself, since redirectTarget is what holds each hop to
    // HTTPS.
    client.set_follow_location(false);
    // left is cut to whole seconds, so 0.4 s remaining counts as 0. Adding one avoids a zero
    // timeout and leaves the watchdog, not the socket, to enforce the exact limit.
    client.set_connection_timeout(left.count() + 1);
    client.set_read_timeout(left.count() + 1);
    {
      std::lock_guard<std::mutex> lk(watch->mu);
      // The watchdog may have fired between two hops, when it had no client to stop. It won't fire
      // again, so a request begun now would have nobody to end it.
      if (watch->fired) return late;
      watch->client = &client;
    }
    int status = 0;
    std::string reason, location;
    Status sinkError;
    auto res = client.Get(
        at.path, httplib::Headers{},
        [&](const httplib::Response& r) {
          status = r.status;
          reason = r.reason;
          location = r.get_header_value("Location");
          // The destination is opened only for a 200, so an error page or a redirect never creates
          // or truncates the file. Returning false makes httplib abandon the request.
          if (status == 200) sinkError = onBody();
          return sinkError.ok();
        },
        [&](const char* data, size_t n) {
          if (status != 200) return true;  // an error page or a redirect's body: not ours
          sinkError = onData(data, n);
          return sinkError.ok();
        });
    {
      std::lock_guard<std::mutex> lk(watch->mu);
      watch->client = nullptr;
    }
    // The order of these checks decides the message. A failing sink and the watchdog both make
    // httplib report a failure of its own, so the real cause has to be looked at before res.
    if (!sinkError.ok()) return sinkError;
    if (watch->fired) return late;
    if (!res) return Error("download failed: " + transportFailure(res.error()));
    if (status == 200) return {};
    // 304 lies in the redirect range but means "not modified" and leads nowhere, so it is reported
    // as a failure like other statuses.
    if (status >= 300 && status < 400 && !location.empty() && status != 304) {
      auto next = redirectTarget(at, location);
      if (!next.ok()) return Error("download failed: redirected to " + goQuote(location) + ", which is " +
                                   next.error().text());
      at = *next;
      continue;
    }
    return Error("download failed: " + std::to_string(status) + (reason.empty() ? "" : " " + reason));
  }
  return Error("download failed: too many redirects");
}

// The base64 text of a raw 32-byte key, or of its DER SubjectPublicKeyInfo
// (the body of `openssl pkey -pubout`): the raw key, or "".
std::string rawEd25519Key(const std::string& base64) {
  static const unsigned char kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                              0x65, 0x70, 0x03, 0x21, 0x00};
  std::string der;
  if (!base64Decode(trim(base64), der)) return {};
  if (der.size() == 32) return der;
  // The wrapped form is exactly the 12-byte prefix and the 32-byte key, 44 bytes in all. Both
  // length and prefix must match, so another kind of key isn't cut down to 32 bytes and used.
  if (der.size() == sizeof kSpkiPrefix + 32 && der.compare(0, sizeof kSpkiPrefix,
                                                           std::string(reinterpret_cast<const char*>(kSpkiPrefix),
                                                                       sizeof kSpkiPrefix)) == 0)
    return der.substr(sizeof kSpkiPrefix);
  return {};
}

Status verifyEd25519Bytes(const std::string& publicKeyBase64, const unsigned char* data, size_t size,
                          const std::string& signature) {
  std::string key = rawEd25519Key(publicKeyBase64);
  if (key.empty()) return Error("this build's release key is not a base64 Ed25519 public key");
  if (signature.size() != 64) return Error("the signature is not an Ed25519 signature (64 bytes)");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL takes the
  // message in one call rather than in pieces. That is why the whole archive has to be addressable
  // at once.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return Error("the release key can't be loaded");
  // An empty archive arrives as a null pointer with size 0; this gives OpenSSL a valid address
  // while the length stays 0.
  static const unsigned char kEmpty = 0;
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            size ? data : &kEmpty, size);
  // OpenSSL returns 1 only for a match; a mismatch and an internal error give other values, and
  // both must be refused.
  if (ok != 1) return Error("the archive isn't signed with this build's release key");
  return {};
}

// Checks a downloaded archive against its signature file. The archive is
// mapped rather than read: however large a server made it, memory isn't.
Status verifyArchive(const std::string& key, const std::string& archive, const std::string& sigFile) {
  struct stat st {};
  if (::stat(sigFile.c_str(), &st) != 0) return errnoError("stat " + sigFile, errno);
  // The size is checked before the file is read, so a huge answer in place of the signature is
  // never loaded into memory.
  if (st.st_size != 64) return Error("the signature is not an Ed25519 signature (64 bytes)");
  auto sig = readFile(sigFile);
  if (!sig.ok()) return sig.error();
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open " + archive, errno);
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return errnoError("stat " + archive, e);
  }
  size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty archive skips it and keeps a null map, which the
  // munmap below also tests for.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  // errno is saved because close may overwrite it. The mapping stays valid after its descriptor is
  // closed.
  int e = errno;
  ::close(fd);
  if (size && map == MAP_FAILED) return errnoError("mmap " + archive, e);
  Status s = verifyEd25519Bytes(key, static_cast<const unsigned char*>(map), size, *sig);
  if (map) ::munmap(map, size);
  return s;
}

std::vector<std::string> startArguments() {
  std::vector<std::string> args;
  // The kernel ends each argument with a NUL. "korvane", "a" and an empty argument are split back
  // into three entries, so empty arguments survive a restart. Where the file can't be read, the
  // list is empty and the restart passes no arguments.
  auto cmdline = readFile("/proc/self/cmdline");
  if (!cmdline.ok()) return args;
  size_t start = 0;
  while (start < cmdline->size()) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    args.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program itself
  return args;
}

}  // namespace

std::string buildReleaseKey() { return trim(KORVANE_RELEASE_PUBLIC_KEY); }

UpdateSettings buildUpdateSettings() {
  UpdateSettings s;
  s.baseUrl = updateBaseUrl();
  s.releaseKey = buildReleaseKey();
  s.executable = runningExecutable();
  s.restartArgs = startArguments();
  return s;
}

// The result of the first call, even an error, is kept for the life of the process.
// updateExecutable reads its settings before it renames anything, so the path is already fixed by
// then.
Result<std::string> runningExecutable() {
  // Taken once, at start-up: Linux's record follows the running file when an
  // update renames it to <exe>.old, and Restart must start what is at <exe>.
  static const Result<std::string> first = []() -> Result<std::string> {
    std::string recorded = recordedExecutablePath();
    if (recorded.empty()) return Error("cannot find executable path");
    if (recorded[0] == '/') return recorded;
    auto cwd = currentDir();
    if (!cwd.ok()) return cwd.error();
    // With a working folder of /home/u, "./bin/korvane" becomes /home/u/bin/korvane. The answer is
    // only right while the working folder is still the one the program was started from.
    if (recorded.size() > 2 && startsWith(recorded, "./")) recorded.erase(0, 2);
    return *cwd + "/" + recorded;
  }();
  return first;
}

Result<std::string> appBundle(const std::string& executable) {
  // Three levels up: Korvane.app/Contents/MacOS/korvane gives MacOS, then Contents, then
  // Korvane.app.
  std::string bundle = dirName(dirName(dirName(executable)));
  if (!endsWith(bundle, ".app")) return Error("not running from an app bundle");
  return bundle;
}

// Takes the text between the marker and the next quote in the designated requirement codesign
// prints: H"ab12" gives ab12. updateBundle demands the same leaf of the download, so a bundle
// without one can't be updated.
Result<std::string> signingLeaf(const std::string& bundle) {
  auto r = run({"codesign", "-d", "-r-", bundle});
  if (!r.status.ok()) return Error("codesign: " + said(r));
  auto at = r.out.find(kLeafMarker);
  if (at == std::string::npos) return Error(kNotReleaseSigned);
  at += std::char_traits<char>::length(kLeafMarker);
  auto end = r.out.find('"', at);
  return r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// macOS may run a freshly downloaded app from a random read-only location, where it can't be
// replaced. The update then goes to the Applications folder in the user's home instead.
Result<std::string> installTarget(const std::string& bundle) {
  if (bundle.find("/AppTranslocation/") == std::string::npos) return bundle;
  auto home = homeDir();
  if (!home.ok()) return home.error();
  return pathJoin(pathJoin(*home, "Applications"), "Korvane.app");
}

Status download(const std::string& baseUrl, const std::string& platform, const std::string& suffix,
                const std::string& file, std::chrono::milliseconds limit) {
  if (baseUrl.empty())
    return Error("this build has no update server address, so it can't update itself: "
                 "download the new version from the Korvane website");
  // The parts aren't used here. The check is made before fetch so that the message can name the
  // setting to correct.
  auto base = splitHttps(baseUrl);
  if (!base.ok())
    return Error("the update server address " + goQuote(baseUrl) +
                 " is not an https:// address: set KORVANE_UPDATE_URL to the server's https:// address");
  // Query, fragment and trailing slashes go before the fixed path is added: a base ending in
  // "/a/?x=1" with platform linux and suffix .sig ends in "/a/downloads/linux/latest.sig".
  std::string prefix = baseUrl.substr(0, baseUrl.find_first_of("?#"));
  while (endsWith(prefix, "/")) prefix.pop_back();

  int fd = -1;
  Status result = fetch(
      prefix + "/downloads/" + platform + "/latest" + suffix, limit,
      [&]() -> Status {
        if (fd >= 0) ::close(fd);
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return errnoError("open " + file, errno);
        return {};
      },
      [&](const char* data, size_t n) -> Status {
        // write may take only part of the data or be interrupted by a signal, so the loop goes on
        // from where it stopped.
        while (n > 0) {
          ssize_t w = ::write(fd, data, n);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return errnoError("write " + file, errno);
          data += w;
          n -= static_cast<size_t>(w);
        }
        return {};
      });
  // Some file systems report a failed write only at close, so a download counts as complete only
  // if close succeeds too. An earlier error is kept, as it is nearer the cause.
  if (fd >= 0 && ::close(fd) != 0 && result.ok()) result = errnoError("close " + file, errno);
  return result;
}

Status verifyEd25519(const std::string& publicKeyBase64, const std::string& data, const std::string& signature) {
  return verifyEd25519Bytes(publicKeyBase64, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                            signature);
}

// updateExecutable leaves the previous build at <exe>.old after a successful swap, and this clears
// it. A missing file is the normal case, so the result is ignored.
void removeReplacedExe() {
  auto exe = runningExecutable();
  if (exe.ok()) (void)::unlink((*exe + ".old").c_str());
}

Status Updater::Update() {
#ifdef __APPLE__
  return updateBundle();
#else
  return updateExecutable();
#endif
}

Status Updater::Restart() {
#ifdef __APPLE__
  return restartBundle();
#else
  return restartExecutable();
#endif
}

Status Updater::updateBundle() {
  OneAtATime one(running_);
  if (!one.owned()) return Error(kAlreadyUpdating);
  UpdateSettings s = settings_();
  if (!s.executable.ok()) return s.executable.error();
  auto bundle = appBundle(*s.executable);
  if (!bundle.ok()) return bundle.error();
  // Read before the download, so a build that can't verify an update says so without fetching
  // anything.
  auto leaf = signingLeaf(*bundle);
  if (!leaf.ok()) return leaf.error();
  auto target = installTarget(*bundle);
  if (!target.ok()) return target.error();
  const bool elsewhere = *target != *bundle;
  if (elsewhere) {
    if (auto made = mkdirAll(dirName(*target), 0755); !made.ok()) return made.error();
  }
  auto staging = makeStaging(*target);
  if (!staging.ok()) return staging.error();
  // Declared after `one`, so it is destroyed first: the staging folder is removed before another
  // update may begin.
  StagingGuard guard{*staging};

  std::string zip = pathJoin(*staging, "update.zip");
  if (auto got = download(s.baseUrl, "macos", "", zip, s.downloadLimit); !got.ok()) return got.error();
  if (auto r = run({"ditto", "-x", "-k", zip, *staging}); !r.status.ok()) return Error("unzip: " + said(r));

  std::string fresh = pathJoin(*staging, "Korvane.app");
  auto checked = run({"codesign", "--verify", "--deep", "--strict",
                      std::string("-R=") + kLeafMarker + *leaf + "\"", fresh});
  if (!checked.status.ok()) return Error("update failed signature check: " + said(checked));
  // A link would install whatever it points at rather than what was checked in place.
  struct stat st {};
  if (::lstat(fresh.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error("update failed signature check: the archive's Korvane.app is not a folder");

  // The old bundle is moved into the staging folder, so the guard deletes it along with the rest
  // once the new one is in place.
  std::string old = pathJoin(*staging, "old.app");
  bool hadOld = false;
  if (::lstat(target->c_str(), &st) == 0) {
    if (auto moved = renamePath(*target, old); !moved.ok()) return moved.error();
    hadOld = true;
  } else if (errno != ENOENT) {
    // Only ENOENT means a first install at this place. After another lstat error it is unknown
    // what is there, so the swap isn't tried.
    return errnoError("lstat " + *target, errno);
  }
  // Runs between the two renames, while nothing is at the target, so a failure of the second
  // rename can be provoked here.
  if (swapHook_) swapHook_();
  if (auto moved = renamePath(fresh, *target); !moved.ok()) {
    if (hadOld && !renamePath(old, *target).ok()) {
      guard.dir.clear();  // it now holds the only copy of the installed build
      return Error::wrap("", moved.error(), "; the installed build could not be put back and is kept at " + old);
    }
    return moved.error();
  }
  // Only an installed copy is worth relaunching: after a failure Restart opens
  // the running bundle, not a target that may hold nothing or an older build.
  if (elsewhere) {
    std::lock_guard<std::mutex> lk(mu_);
    relaunch_ = *target;
  }
  return {};
}

Status Updater::updateExecutable() {
  OneAtATime one(running_);
  if (!one.owned()) return Error(kAlreadyUpdating);
  UpdateSettings s = settings_();
  // Both key checks come before any download, so a build that could never verify an archive stops
  // early with a message of its own.
  if (s.releaseKey.empty()) return Error(kNoReleaseKey);
  if (rawEd25519Key(s.releaseKey).empty())
    return Error("this build's release key is not a base64 Ed25519 public key, so it can't verify an update");
  if (!s.executable.ok()) return s.executable.error();
  const std::string exe = *s.executable;
  struct stat installed {};
  if (::stat(exe.c_str(), &installed) != 0) return errnoError("stat " + exe, errno);
  auto staging = makeStaging(exe);
  if (!staging.ok()) return staging.error();
  StagingGuard guard{*staging};

  std::string archive = pathJoin(*staging, "update.tar.gz"), sig = archive + ".sig";
  if (auto got = download(s.baseUrl, "linux", "", archive, s.downloadLimit); !got.ok()) return got.error();
  if (auto got = download(s.baseUrl, "linux", ".sig", sig, s.downloadLimit); !got.ok()) return got.error();
  // Checked before tar ever reads it.
  if (auto ok = verifyArchive(s.releaseKey, archive, sig); !ok.ok())
    return Error::wrap("update failed signature check: ", ok.error());

  // Naming the one member keeps anything else in the archive from being unpacked. It could still
  // be a link or a folder, which is why lstat, which doesn't follow links, checks the result.
  auto r = run({"tar", "-x", "-z", "--no-same-owner", "--no-same-permissions", "-f", archive, "-C", *staging,
                "--", "korvane"});
  if (!r.status.ok()) return Error("unpack: " + said(r));
  std::string fresh = pathJoin(*staging, "korvane");
  struct stat st {};
  if (::lstat(fresh.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error("unpack: the archive's korvane is not a file");
  // The new file takes the permissions of the installed one, such as 0755. The mask keeps only the
  // nine permission bits, so set-user-ID and similar bits aren't carried over.
  if (::chmod(fresh.c_str(), installed.st_mode & 0777) != 0) return errnoError("chmod " + fresh, errno);

  // Unlike the bundle route, the old build stays beside the executable and outside the staging
  // folder. If it can't be put back, the guard may still remove staging without losing it. An .old
  // file from an earlier update is replaced by the rename.
  std::string old = exe + ".old";
  if (auto moved = renamePath(exe, old); !moved.ok()) return moved.error();
  if (swapHook_) swapHook_();
  if (auto moved = renamePath(fresh, exe); !moved.ok()) {
    if (!renamePath(old, exe).ok())
      return Error::wrap("", moved.error(), "; the installed build could not be put back and is kept at " + old);
    return moved.error();
  }
  return {};
}

void Updater::setQuit(std::function<void()> quit) {
  std::lock_guard<std::mutex> lk(mu_);
  quit_ = std::move(quit);
}

Status Updater::quitApp() {
  std::function<void()> quit;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Copied under the lock but called after it is released, since a quit function that came back
    // into setQuit would otherwise deadlock on mu_.
    quit = quit_;
  }
  if (!quit) return Error("the window is not ready yet; try again in a moment");
  quit();
  return {};
}

Status Updater::restartBundle() {
  UpdateSettings s = settings_();
  if (!s.executable.ok()) return s.executable.error();
  auto bundle = appBundle(*s.executable);
  if (!bundle.ok()) return bundle.error();
  std::string path;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Checked before the new copy is started; otherwise a restart this process can't finish would
    // leave two copies running.
    if (!quit_) return Error("the window is not ready yet; try again in a moment");
    // relaunch_ is set only when an update was installed somewhere other than the running bundle;
    // in all other cases the running bundle's own path is right.
    path = relaunch_.empty() ? *bundle : relaunch_;
  }
  // -n asks for a new instance; without it, open would only bring the copy that is still running
  // to the front.
  if (auto started = startDetached({"open", "-n", path}); !started.ok()) return started.error();
  return quitApp();
}

Status Updater::restartExecutable() {
  UpdateSettings s = settings_();
  if (!s.executable.ok()) return s.executable.error();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!quit_) return Error("the window is not ready yet; try again in a moment");
  }
  // The path is the one recorded before the swap, so it now leads to the new build, which gets the
  // arguments this process was started with.
  std::vector<std::string> argv{*s.executable};
  argv.insert(argv.end(), s.restartArgs.begin(), s.restartArgs.end());
  if (auto started = startDetached(argv); !started.ok()) return started.error();
  return quitApp();
}

Updater& updater() {
  static Updater* u = new Updater(buildUpdateSettings);  // outlives calls still running at exit
  return *u;
}

}  // namespace korvane::app
