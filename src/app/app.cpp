/*
 * Reports the product's version beside the newest one an update server names, changes the current
 * folder, clones or pulls repositories, opens native pickers and hands errors to the log. The
 * version check runs on a detached thread that shares reference-counted state with its caller, so
 * the caller can give up at its time limit while the thread winds down alone. A clone request goes
 * through WorkspacesDir and repoFolder to find its target, then to a single git run. The pickers
 * need a shell to have been set and return an error without one.
 */
#include "app/app.h"

#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/entry.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "errlog/errlog.h"

#ifndef KORVANE_UPDATE_BASE_URL
// With an empty address splitHttps finds no origin, so fetchLatest returns "" without touching the
// network.
#define KORVANE_UPDATE_BASE_URL ""
#endif

namespace korvane::app {

// A variable that is set but empty counts as unset.
std::string updateBaseUrl() {
  const char* env = std::getenv("KORVANE_UPDATE_URL");
  return env && *env ? env : KORVANE_UPDATE_BASE_URL;
}

namespace {

// "https://host[:port]" and the path of an HTTPS address ("" origin when it is not one).
std::pair<std::string, std::string> splitHttps(const std::string& url) {
  if (!startsWith(url, "https://")) return {};
  std::string rest = url.substr(8);
  auto slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  if (hostPort.empty()) return {};
  // "host:8443/x/y" after the scheme splits into host:8443 and /x/y; without a slash the path is
  // "/".
  return {"https://" + hostPort, slash == std::string::npos ? "/" : rest.substr(slash)};
}

std::unique_ptr<httplib::Client> manifestClient(const std::string& origin, std::chrono::milliseconds limit) {
  auto client = std::make_unique<httplib::Client>(origin);
  client->enable_server_certificate_verification(true);
  // Redirects are followed below, HTTPS only: httplib's own would follow one to plain http.
  client->set_follow_location(false);
  // The cast drops the fraction, so one second is added to keep the client's timeouts above the
  // caller's limit: 700 ms gives 1 s, 5 s gives 6 s. The exact limit is kept by wait_for below.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count() + 1;
  client->set_connection_timeout(secs);
  client->set_read_timeout(secs);
  return client;
}

// The manifest's "version", or "" on any failure. Only HTTPS is spoken, and
// the server's certificate is always checked (SSL_CERT_FILE names extra ones).
std::string fetchLatest(const std::string& base, std::chrono::milliseconds limit) {
  auto [origin, prefix] = splitHttps(base);
  if (origin.empty()) return {};
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

  // The thread and the caller each hold a reference, so the last one to finish frees it. mu guards
  // the flags, latest and the replacing of client.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, abandoned = false;
    std::string latest;
    std::unique_ptr<httplib::Client> client;
  };
  auto s = std::make_shared<Shared>();
  s->client = manifestClient(origin, limit);
  // Trailing slashes are gone by now: "/korvane/" gives "/korvane/manifest", and "/" gives
  // "/manifest".
  std::string path = prefix + "/manifest";
  std::thread([s, path, limit] {
    std::string latest, at = path;
    // This thread alone replaces s->client, so the raw pointer stays good until the thread itself
    // puts in a new client.
    httplib::Client* client = s->client.get();
    // One request and at most five redirects; a longer chain ends with an empty version.
    for (int hop = 0; hop <= 5; ++hop) {
      std::string body;
      auto res = client->Get(at.c_str(), [&](const char* data, size_t n) {
        body.append(data, n);
        // Returning false cancels the request, so a body over 1 MiB leaves res empty and the
        // version "".
        return body.size() <= (1u << 20);  // a manifest is small
      });
      if (!res) break;
      if (res->status >= 300 && res->status < 400) {
        std::string location = res->get_header_value("Location");
        // "//host/path" names another host despite its leading slash, so it is kept out of this
        // branch and splitHttps refuses it.
        if (startsWith(location, "/") && !startsWith(location, "//")) {
          at = location;
          continue;
        }
        auto [nextOrigin, nextPath] = splitHttps(location);
        if (nextOrigin.empty()) break;  // plain http, or no address at all
        std::lock_guard<std::mutex> lk(s->mu);
        // After the limit the caller has stopped the client it found. A new one installed now
        // would run on with nobody to stop it, so the flag is read under the same lock that sets
        // it.
        if (s->abandoned) break;
        s->client = manifestClient(nextOrigin, limit);
        client = s->client.get();
        at = nextPath;
        continue;
      }
      if (res->status != 200) break;
      auto j = parseJson(body);
      if (j.ok() && j->is_object()) {
        auto v = j->find("version");
        if (v != j->end() && v->is_string()) latest = v->get<std::string>();
      }
      break;
    }
    std::lock_guard<std::mutex> lk(s->mu);
    s->latest = latest;
    s->done = true;
    s->cv.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lk(s->mu);
  // The predicate covers a thread that finished before the wait began, as well as wake-ups without
  // cause.
  if (!s->cv.wait_for(lk, limit, [&] { return s->done; })) {
    s->abandoned = true;
    s->client->stop();  // the thread ends on its own and nobody waits for it
    return {};
  }
  return s->latest;
}

}  // namespace

VersionInfo App::Version() { return {productVersion(), fetchLatest(updateBaseUrl(), versionLimit_)}; }

// The current folder belongs to the whole process, so this moves relative paths for every thread.
Status App::ChangeCwd(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return errnoError("chdir " + path, errno);
  return {};
}

Result<std::string> App::WorkspacesDir() {
  auto home = homeDir();
  if (!home.ok()) return home.error();
  std::string dir = pathJoin(pathJoin(*home, "Korvane"), "workspaces");
  auto made = mkdirAll(dir, 0755);
  if (!made.ok()) return made.error();
  return dir;
}

Result<std::string> repoFolder(const std::string& repository) {
  std::string s = repository;
  if (!s.empty() && s.back() == '/') s.pop_back();
  // The last element, "/" the only separator: "" gives "." and only slashes "/".
  std::string name;
  if (s.empty()) {
    name = ".";
  } else {
    std::string t = s;
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    if (t == "/") name = "/";
    else {
      auto slash = t.rfind('/');
      name = slash == std::string::npos ? t : t.substr(slash + 1);
    }
  }
  if (endsWith(name, ".git")) name.resize(name.size() - 4);
  // The name becomes a folder directly under the workspaces, so it must not mean that folder, its
  // parent or a deeper path. ".git" alone has become empty by here and is refused too.
  if (name.empty() || name == "." || name == ".." || name == "/" || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos)
    return Error("cannot derive a folder name from " + goQuote(repository));
  return name;
}

Result<std::string> App::CloneRepo(const std::string& repository) {
  auto dir = WorkspacesDir();
  if (!dir.ok()) return dir.error();
  auto name = repoFolder(repository);
  if (!name.ok()) return name.error();
  std::string target = pathJoin(*dir, *name);
  // A target that exists is pulled instead of cloned. --ff-only makes the pull fail rather than
  // merge when the histories have parted.
  ProcessSpec git;
  // "--" ends git's options: a repository text can never become one.
  if (!pathExists(target)) git.argv = {"git", "clone", "--", repository, target};
  else git.argv = {"git", "-C", target, "pull", "--ff-only"};
  // Without a terminal to answer on, a credential prompt would wait forever.
  git.envOverlay = {"GIT_TERMINAL_PROMPT=0"};
  auto r = runProcess(git);
  if (!r.status.ok()) {
    // Git's own output is preferred, and the status text serves only when there was none. argv[1]
    // makes the prefix "git clone: " for a clone and "git -C: " for a pull.
    std::string out = trim(r.out);
    if (out.empty()) out = r.status.error().text();
    return Error("git " + git.argv[1] + ": " + out);
  }
  return target;
}

namespace {
// Without a home folder this gives "", so the picker is still opened, with no folder suggested.
std::string homeOr(const std::string& sub) {
  auto home = homeDir();
  if (!home.ok()) return {};
  return sub.empty() ? *home : pathJoin(*home, sub);
}
}  // namespace

Result<std::string> App::ChooseDirectory() {
  // Loaded once, so the check and the call use the same pointer even if setShell runs in between.
  window::Shell* shell = shell_.load();
  if (!shell) return Error(window::kNoDisplayPicker);
  return shell->chooseFolder("Choose project folder", homeOr(""));
}

Result<std::string> App::ChooseKeyFile() {
  window::Shell* shell = shell_.load();
  if (!shell) return Error(window::kNoDisplayPicker);
  return shell->chooseFile("Choose SSH key", homeOr(".ssh"));
}

void App::LogError(const std::string& source, const std::string& message) { errlog::write(source, message); }

Status App::ShowErrorLog() { return errlog::reveal(); }

}  // namespace korvane::app
