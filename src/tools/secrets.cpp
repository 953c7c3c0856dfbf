#include "tools/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/strings.h"
#include "platform/keychain.h"
#include "tools/events.h"
#include "tools/runs.h"
#include "tools/shell.h"

namespace korvane::secrets {

namespace {

constexpr const char* kService = "Korvane";
constexpr const char* kList = "run-secrets";
constexpr std::chrono::milliseconds kTick(250);

std::mutex gWriteMu;  // serialises set and clear within the process
std::mutex gCfgMu;
std::chrono::milliseconds gDeadline = std::chrono::seconds(120);

std::string item(const std::string& name) { return std::string(kList) + ":" + name; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

struct RequestFile {
  std::string nonce, name, reason;
};
template <class V>
void fields(V& v, RequestFile& r) {
  v("nonce", r.nonce);
  v("name", r.name);
  v("reason", r.reason);
}

// Calls fn(start, length, name) for each $SECRET_NAME in text, in order.
template <class Fn>
void forEachPlaceholder(const std::string& text, Fn fn) {
  static const std::string kPrefix = "$SECRET_";
  size_t pos = 0;
  while ((pos = text.find(kPrefix, pos)) != std::string::npos) {
    size_t end = pos + kPrefix.size();
    while (end < text.size() && isNameChar(text[end])) ++end;
    if (end == pos + kPrefix.size()) {
      pos = end;
      continue;
    }
    if (!fn(pos, end - pos, text.substr(pos + kPrefix.size(), end - pos - kPrefix.size()))) return;
    pos = end;
  }
}

}  // namespace

bool validName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isNameChar(c)) return false;
  return true;
}

std::vector<std::string> names() {
  auto raw = keychain().get(kService, kList);
  if (!raw.ok()) return {};
  std::vector<std::string> list;
  if (!decode(decodeStored(*raw), list).ok()) return {};
  return list;
}

std::map<std::string, std::string> readAll() {
  std::map<std::string, std::string> out;
  for (const auto& n : names()) {
    auto v = keychain().get(kService, item(n));
    if (v.ok()) out[n] = decodeStored(*v);
  }
  return out;
}

Status set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lk(gWriteMu);
  auto list = names();
  if (std::find(list.begin(), list.end(), name) == list.end()) {
    list.push_back(name);
    if (auto s = keychain().set(kService, kList, encodeStored(encode(list))); !s.ok()) return s;
  }
  return keychain().set(kService, item(name), encodeStored(value));
}

std::string get(const std::string& name) {
  auto v = keychain().get(kService, item(name));
  return v.ok() ? decodeStored(*v) : std::string();
}

Status clear() {
  std::lock_guard<std::mutex> lk(gWriteMu);
  for (const auto& n : names()) (void)keychain().remove(kService, item(n));
  auto s = keychain().remove(kService, kList);
  if (!s.ok() && s.error().is(ErrKind::NotFound)) return {};
  return s;
}

Result<std::string> inject(const std::string& command) {
  auto held = readAll();
  std::optional<std::string> missing;
  forEachPlaceholder(command, [&](size_t, size_t, const std::string& name) {
    if (held.count(name)) return true;
    missing = name;
    return false;
  });
  if (missing)
    return Error("command not run: no value is held for $SECRET_" + *missing +
                 ", so it would have reached the shell as an empty string. Secrets last only for the run that "
                 "requested them — call secretRequest for " +
                 *missing + " again, then re-run this command");
  std::string out;
  size_t last = 0;
  forEachPlaceholder(command, [&](size_t start, size_t len, const std::string& name) {
    out.append(command, last, start - last);
    out += shell::Quote(held[name]);
    last = start + len;
    return true;
  });
  out.append(command, last, std::string::npos);
  return out;
}

std::string redact(const std::string& text) {
  std::string out = text;
  for (const auto& [name, value] : readAll())
    if (value.size() >= 4) out = replaceAll(std::move(out), value, "$SECRET_" + name);
  return out;
}

std::string requestPath() { return dataFile("secret-request.json"); }

std::string newNonce() { return randomHex(16).valueOr(""); }

void setRequestDeadlineForTesting(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lk(gCfgMu);
  gDeadline = d;
}

Reply requestSecret(const std::string& name, const std::string& reason) {
  if (!validName(name))
    return {"Invalid secret name: use letters, digits and underscores only (e.g. DATABASE_URL).", true};
  const char* nonce = std::getenv("KORVANE_RUN_NONCE");
  if (!nonce || !*nonce) return {"Secrets are unavailable here (no running Korvane app to prompt the user).", true};

  std::string path = requestPath();
  if (auto s = mkdirAll(dirName(path), 0700); !s.ok()) return {s.error().text(), true};
  std::string body = encode(RequestFile{nonce, name, reason});
  // Written in place: the watcher re-reads a half-written file at its next tick.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {errnoError("open " + path, errno).text(), true};
  ::fchmod(fd, 0600);
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  int e = errno;
  ::close(fd);
  if (!ok) return {errnoError("write " + path, e).text(), true};

  std::chrono::milliseconds limit;
  {
    std::lock_guard<std::mutex> lk(gCfgMu);
    limit = gDeadline;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::unlink(path.c_str());
      return {"Timed out waiting for the user to provide " + name + ".", true};
    }
    // A cancelled tool call stops waiting and withdraws its request.
    if (Ctx call = callContext(); call ? call->sleepFor(kTick) : (std::this_thread::sleep_for(kTick), false)) {
      ::unlink(path.c_str());
      return {"The request for " + name + " was cancelled.", true};
    }
    if (!get(name).empty()) {
      if (name == "sudo")
        return {"Authenticated. The user's sudo password is set for this run; proceed with the sudo command via "
                "sshRun.",
                false};
      return {"The user provided " + name +
                  ". Its value is deliberately withheld from you — write $SECRET_" + name +
                  " (unquoted) wherever it is needed and Korvane substitutes it at execution time.",
              false};
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
      return {"The user declined to provide " + name + "; do not attempt to obtain or guess it.", true};
  }
}

void watchSecretRequest(const Ctx& ctx, const std::string& nonce) {
  bool sent = false;
  while (!ctx->sleepFor(kTick)) {
    auto raw = readFile(requestPath());
    if (!raw.ok()) {
      sent = false;
      continue;
    }
    if (sent) continue;
    RequestFile req;
    if (!decode(*raw, req).ok()) continue;
    if (req.nonce != nonce) continue;
    tools::emit("secret:request", json::array({req.name, req.reason}));
    sent = true;
  }
}

Status resolveSecret(const std::string& name, const std::string& value) {
  if (!value.empty())
    if (auto s = set(name, value); !s.ok()) return s;
  std::string path = requestPath();
  if (::unlink(path.c_str()) != 0) return errnoError("remove " + path, errno);
  return {};
}

}  // namespace korvane::secrets
