/*
 * Stores a run's secret values in the keychain, hands them to commands as environment entries and
 * replaces them in text. One keychain item lists the names and each name has an item of its own,
 * so bulk reads start from the list. prepare looks up the names a command refers to and loads a
 * Scrubber with the held values. To ask the user, requestSecret writes a request file and polls;
 * watchSecretRequest sees the file and emits an event; resolveSecret stores the answer, then
 * removes the file.
 */
#include "tools/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace korvane::secrets {

namespace {

constexpr const char* kService = "Korvane";
constexpr const char* kList = "run-secrets";
// Both sides of the request file poll at this pace, so a request and its answer can each wait
// about a tick before they are noticed.
constexpr std::chrono::milliseconds kTick(250);

std::mutex gWriteMu;  // serialises set and clear within the process
std::mutex gCfgMu;
std::chrono::milliseconds gDeadline = std::chrono::seconds(120);

// "run-secrets:PASS" for PASS; the colon keeps a value's item apart from the list's own.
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

// The names of the secrets text refers to, in order of first use: $SECRET_NAME,
// ${SECRET_NAME} and ${#SECRET_NAME} (the shell expands all of them).
std::vector<std::string> referencedNames(std::string_view text) {
  static constexpr std::string_view kVar = "SECRET_";
  std::vector<std::string> names;
  for (size_t pos = text.find('$'); pos != std::string_view::npos; pos = text.find('$', pos + 1)) {
    size_t start = pos + 1;
    // The closing brace is not looked for, so ${SECRET_DB:-x} counts as a use of DB as well.
    if (start < text.size() && text[start] == '{') {
      ++start;
      if (start < text.size() && text[start] == '#') ++start;
    }
    if (text.substr(start, kVar.size()) != kVar) continue;
    size_t nameStart = start + kVar.size(), end = nameStart;
    while (end < text.size() && isNameChar(text[end])) ++end;
    // A bare $SECRET_ names nothing.
    if (end == nameStart) continue;
    std::string name(text.substr(nameStart, end - nameStart));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::string base64Url(std::string s) {
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string unpadded(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// As the base64 tool prints it: a newline after every 76 characters.
std::string wrapped76(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += 76) {
    // The newline goes before each piece but the first, so none trails. A 60-byte value has 80
    // Base64 characters: 76, a newline, then 4. Up to 76 characters come back unchanged, and add
    // drops that form as a duplicate.
    if (i) out += '\n';
    out.append(s, i, 76);
  }
  return out;
}

}  // namespace

bool validName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isNameChar(c)) return false;
  return true;
}

namespace {
// Only a keychain that does not answer is an error here: a missing list or item is "none held",
// and a keychain that is absent altogether holds nothing (the shell still works without one).
Result<std::vector<std::string>> heldNames() {
  auto raw = keychain().get(kService, kList);
  if (!raw.ok()) {
    if (raw.error().is(ErrKind::Timeout)) return raw.error();
    return std::vector<std::string>{};
  }
  std::vector<std::string> list;
  if (!decode(decodeStored(*raw), list).ok()) return std::vector<std::string>{};
  return list;
}

// A listed name whose item cannot be read is skipped, as happens when set has written the list but
// failed to store the value. A timeout fails the whole read instead, so that prepare does not run
// a command with some values unknown.
Result<std::map<std::string, std::string>> readHeld() {
  auto list = heldNames();
  if (!list.ok()) return list.error();
  std::map<std::string, std::string> out;
  for (const auto& n : *list) {
    auto v = keychain().get(kService, item(n));
    if (v.ok())
      out[n] = decodeStored(*v);
    else if (v.error().is(ErrKind::Timeout))
      return v.error();
  }
  return out;
}
}  // namespace

std::vector<std::string> names() { return heldNames().valueOr({}); }

// A keychain that times out gives an empty map here; prepare calls readHeld because it has to tell
// that from holding nothing.
std::map<std::string, std::string> readAll() { return readHeld().valueOr({}); }

Status set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lk(gWriteMu);
  // A list that could not be read is not rewritten as if empty: that would forget the others.
  auto read = heldNames();
  if (!read.ok()) return read.error();
  auto list = *read;
  // The list is written before the value. A failure in between leaves a name without a value,
  // which readHeld skips; the other order could leave a value that no list mentions, which neither
  // clear nor the scrubber would find. A name already listed just gets its new value.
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
  // The items go before the list, since names() needs the list to find them.
  for (const auto& n : names()) (void)keychain().remove(kService, item(n));
  auto s = keychain().remove(kService, kList);
  // No list means there was nothing to clear, so clearing twice succeeds.
  if (!s.ok() && s.error().is(ErrKind::NotFound)) return {};
  return s;
}

void Scrubber::add(const std::map<std::string, std::string>& held) {
  for (const auto& [name, value] : held) {
    if (value.size() < 4) continue;
    std::string b64 = base64Encode(value);
    // Many of the six forms coincide: "abcd" gives only abcd, YWJjZA== and YWJjZA. A text already
    // known keeps its first name, so when two names share a value the first one added labels it.
    for (std::string form : {value, b64, unpadded(b64), base64Url(b64), unpadded(base64Url(b64)), wrapped76(b64)}) {
      bool known = std::any_of(patterns_.begin(), patterns_.end(), [&](const Pattern& p) { return p.text == form; });
      if (!known) patterns_.push_back({std::move(form), name});
    }
  }
  std::stable_sort(patterns_.begin(), patterns_.end(),
                   [](const Pattern& a, const Pattern& b) { return a.text.size() > b.text.size(); });
  // Sorting moves the patterns, which makes the old indexes stale. Refilling in sorted order also
  // keeps each list longest first, as scan needs. text[0] exists because values under 4 bytes were
  // skipped.
  for (auto& list : byFirst_) list.clear();
  for (size_t i = 0; i < patterns_.size(); ++i) byFirst_[static_cast<unsigned char>(patterns_[i].text[0])].push_back(i);
}

template <class Fn>
void Scrubber::scan(std::string_view text, Fn onMatch) const {
  size_t i = 0;
  while (i < text.size()) {
    const Pattern* hit = nullptr;
    for (size_t idx : byFirst_[static_cast<unsigned char>(text[i])]) {
      const Pattern& p = patterns_[idx];
      if (text.substr(i, p.text.size()) == p.text) {
        hit = &p;
        // The list is longest first, so the first hit is the longest pattern starting here.
        break;
      }
    }
    if (!hit) {
      ++i;
      continue;
    }
    onMatch(i, *hit);
    // Going on after the match keeps ranges from overlapping; scrub and matches both depend on
    // that.
    i += hit->text.size();
  }
}

std::string Scrubber::scrub(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  scan(text, [&](size_t at, const Pattern& p) {
    // Copies the text since the previous match. For "a pass1 b" with pass1 held, the match at 2
    // copies "a " and sets last to 7, and the append after the scan adds " b".
    out.append(text.substr(last, at - last));
    out += "$SECRET_" + p.name;
    last = at + p.text.size();
  });
  out.append(text.substr(last));
  return out;
}

std::vector<std::pair<size_t, size_t>> Scrubber::matches(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> out;
  scan(text, [&](size_t at, const Pattern& p) { out.emplace_back(at, at + p.text.size()); });
  return out;
}

Result<Prepared> prepare(const std::string& command) {
  // Without the held values nothing could be scrubbed from the output, so nothing runs.
  auto read = readHeld();
  if (!read.ok())
    return Error("command not run: the run's secrets could not be read to hide them from its output — " +
                     read.error().text(),
                 read.error().kind);
  const auto& held = *read;
  Prepared p;
  for (const auto& name : referencedNames(command)) {
    auto it = held.find(name);
    if (it == held.end())
      return Error("command not run: no value is held for $SECRET_" + name +
                   ", so it would have reached the shell as an empty string. Secrets last only for the run that "
                   "requested them — call secretRequest for " +
                   name + " again, then re-run this command");
    // Environment entries end at the first NUL, so the command would get a shortened value.
    if (it->second.find('\0') != std::string::npos)
      return Error("command not run: the value held for $SECRET_" + name +
                   " contains a NUL byte, which no command can receive — call secretRequest for " + name +
                   " again and enter the value without it");
    p.env.emplace_back("SECRET_" + name, it->second);
  }
  // All held values go in, not just those referred to, because a command can print a secret it did
  // not name, from a file for instance.
  p.scrubber.add(held);
  return p;
}

std::string redact(const std::string& text) {
  Scrubber s;
  s.add(readAll());
  return s.scrub(text);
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
  // The nonce ties the request to one run: it is copied into the file, and watchSecretRequest
  // passes over a file with a different one.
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
  // Saved now because close may change errno before the message is built.
  int e = errno;
  ::close(fd);
  if (!ok) return {errnoError("write " + path, e).text(), true};

  std::chrono::milliseconds limit;
  {
    // Read once, so a later change of the deadline does not affect a wait in progress.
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
    // The value is looked up before the file is checked, because an answer and a refusal both
    // remove the file.
    if (!get(name).empty()) {
      if (name == "sudo")
        return {"Authenticated. The user's sudo password is set for this run; proceed with the sudo command via "
                "sshRun.",
                false};
      return {"The user provided " + name +
                  ". Its value is deliberately withheld from you — write $SECRET_" + name +
                  " inside double quotes wherever it is needed and Korvane substitutes it at execution time.",
              false};
    }
    struct stat st{};
    // Only a file that is gone means a refusal; after other stat errors the wait goes on until the
    // deadline.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
      return {"The user declined to provide " + name + "; do not attempt to obtain or guess it.", true};
  }
}

void watchSecretRequest(const Ctx& ctx, const std::string& nonce) {
  bool sent = false;
  while (!ctx->sleepFor(kTick)) {
    auto raw = readFile(requestPath());
    if (!raw.ok()) {
      // Once the file is gone the next one is a new request and is announced again; while it
      // stays, sent limits it to one event.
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

// An empty value is a refusal: nothing is stored and the file is just removed. A real value is
// stored before the file goes, or requestSecret could find neither and report a refusal. If
// storing fails the file stays, so the request remains open.
Status resolveSecret(const std::string& name, const std::string& value) {
  if (!value.empty())
    if (auto s = set(name, value); !s.ok()) return s;
  std::string path = requestPath();
  if (::unlink(path.c_str()) != 0) return errnoError("remove " + path, errno);
  return {};
}

}  // namespace korvane::secrets
