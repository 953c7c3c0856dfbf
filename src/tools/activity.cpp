#include "tools/activity.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "errlog/errlog.h"
#include "platform/desktop.h"
#include "platform/sysinfo.h"
#include "store/settings.h"
#include "tools/bounded_output.h"
#include "tools/events.h"

namespace korvane::activity {

namespace {

std::mutex gMu;  // serialises appends (and rotation) within the process
std::atomic<bool> gWindow{false};

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The OpenRouter key, as the error log scrubs it; "" when none or too short.
std::string openRouterKey() {
  auto key = Settings().GetAPIKey();
  return key.ok() && key->size() >= 4 ? *key : std::string();
}

// At most max bytes, not ending inside a UTF-8 sequence, with a note of the rest.
std::string cut(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t at = max;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  uint64_t rest = text.size() - at;
  text.resize(at);
  return text + "\n[… " + sizeText(rest) + " of the command left out …]";
}

bool lockWithin(int fd, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Status writeLine(const std::string& line) {
  std::lock_guard<std::mutex> lk(gMu);
  const std::string p = path();
  if (auto s = mkdirAll(dirName(p), 0700); !s.ok()) return s;
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errnoError("open " + p, errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return errnoError("stat " + p, e);
    }
    // Only its owner may read what ran where.
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    if (st.st_size > kRotateAbove && attempt == 0) {
      // Several processes may find the file full at once: under the lock, only
      // the one that still finds this file at the path moves it, so no
      // generation replaces one that was just made.
      // Any reader of the file may hold a lock on it: wait a moment, then append without rotating.
      if (lockWithin(fd, std::chrono::seconds(2))) {
        struct stat now{};
        if (::stat(p.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
          (void)::rename(p.c_str(), (p + ".1").c_str());
        (void)::flock(fd, LOCK_UN);
      }
      ::close(fd);
      continue;
    }
    // One write per line: appenders in other processes never land inside it.
    ssize_t n;
    do n = ::write(fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    int e = errno;
    if (n >= 0 && static_cast<size_t>(n) < line.size()) {
      // End the torn piece, so that the next line starts on a line of its own.
      (void)!::write(fd, "\n", 1);
    }
    ::close(fd);
    if (n < 0) return errnoError("write " + p, e);
    if (static_cast<size_t>(n) < line.size())
      return Error("write " + p + ": only " + std::to_string(n) + " of " + std::to_string(line.size()) +
                   " bytes were written (is the disk full?)");
    return {};
  }
}

// A line as written, or the last whole entry inside a line that a torn write
// ran into: `{"time":` cannot occur inside an entry's strings, where every
// quote is escaped.
std::optional<Entry> parseLine(std::string_view line, std::string_view* kept = nullptr) {
  auto attempt = [&](std::string_view text) -> std::optional<Entry> {
    auto j = parseJson(text);
    if (!j.ok() || !j->is_object()) return std::nullopt;
    auto t = j->find("time");
    if (t == j->end() || !t->is_string()) return std::nullopt;
    Entry e;
    std::optional<Error> err;
    decodeValue(*j, e, "", err);
    if (err) return std::nullopt;
    if (kept) *kept = text;
    return e;
  };
  if (auto e = attempt(line)) return e;
  size_t at = line.rfind("{\"time\":");
  if (at != std::string_view::npos && at > 0) return attempt(line.substr(at));
  return std::nullopt;
}

// Hands fn each whole line of the file, last first, until it returns false. A
// last line without its newline is being written (or was torn) and is skipped.
void linesBackwards(const std::string& file, const std::function<bool(std::string_view)>& fn) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  constexpr off_t kChunk = 256 * 1024;
  off_t pos = st.st_size;
  std::string data;  // file bytes [pos, …) not handed out yet
  bool trimmed = false;
  while (true) {
    if (pos > 0) {
      off_t n = std::min(kChunk, pos);
      pos -= n;
      std::string chunk(static_cast<size_t>(n), '\0');
      ssize_t got = ::pread(fd, chunk.data(), chunk.size(), pos);
      if (got != n) break;
      data.insert(0, chunk);
    }
    if (!trimmed) {
      size_t nl = data.rfind('\n');
      if (nl == std::string::npos) {
        if (pos == 0) break;
        continue;
      }
      data.resize(nl + 1);
      trimmed = true;
    }
    bool stop = false;
    while (!data.empty()) {  // data ends with a newline here
      size_t prev = data.size() >= 2 ? data.rfind('\n', data.size() - 2) : std::string::npos;
      if (prev == std::string::npos && pos > 0) break;  // starts in an earlier chunk
      size_t start = prev == std::string::npos ? 0 : prev + 1;
      if (!fn(std::string_view(data).substr(start, data.size() - 1 - start))) {
        stop = true;
        break;
      }
      data.resize(start);
    }
    if (stop || pos == 0) break;
  }
  ::close(fd);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool matches(const Entry& e, const Filter& f, const std::string& needle) {
  if (!f.where.empty() && e.where != f.where) return false;
  if (!f.decision.empty() && e.decision != f.decision) return false;
  if (f.from || f.to) {
    auto t = parseTime(e.time);
    if (!t) return false;
    if (f.from && *t < f.from) return false;
    if (f.to && *t > f.to) return false;
  }
  if (needle.empty()) return true;
  for (const std::string* s : {&e.command, &e.where, &e.runId, &e.engine})
    if (lower(*s).find(needle) != std::string::npos) return true;
  return false;
}

std::string downloadsDir() {
  auto home = homeDir();
  if (!home.ok()) return ".";
  std::string d = pathJoin(*home, "Downloads");
  return isDir(d) ? d : *home;
}

}  // namespace

std::string path() { return dataFile("activity.jsonl"); }

void setWindowProcess(bool window) { gWindow = window; }

void append(Entry e, const secrets::Scrubber* extra) {
  secrets::Scrubber scrubber = extra ? *extra : secrets::Scrubber();
  scrubber.add(secrets::readAll());
  const std::string key = openRouterKey();
  auto clean = [&](const std::string& text) {
    std::string out = scrubber.scrub(text);
    return key.empty() ? out : replaceAll(std::move(out), key, "[openrouter key]");
  };
  // Scrubbed before it is cut, so that no cut leaves part of a value behind.
  e.command = cut(clean(e.command), kMaxCommand);
  e.where = clean(e.where);
  e.runId = clean(e.runId);
  e.engine = clean(e.engine);
  if (e.exit.is_string()) e.exit = clean(e.exit.get<std::string>());

  std::string line = encode(e) + "\n";
  if (auto s = writeLine(line); !s.ok()) {
    errlog::write("activity", "a command could not be added to the activity record: " + s.error().text());
    return;
  }
  if (gWindow) (void)tools::emit("activity:appended", json::array({json::parse(encode(e))}));
}

Recorder::Recorder(std::string where, const std::string& command, const std::string& runId) {
  entry_.time = localTimeRFC3339();
  entry_.where = std::move(where);
  entry_.command = command;
  if (gWindow) {
    entry_.runId = runId;
    entry_.engine = "openrouter";
  } else {
    std::string nonce = envText("KORVANE_RUN_NONCE");
    entry_.runId = nonce.empty() ? runId : nonce;
    entry_.engine = envText("KORVANE_ENGINE");
  }
}

Recorder::~Recorder() {
  if (!discarded_) append(std::move(entry_), &scrubber_);
}

void Recorder::started() {
  start_ = std::chrono::steady_clock::now();
  started_ = true;
}

void Recorder::ended(json exit, uint64_t outputBytes) {
  entry_.exit = std::move(exit);
  entry_.outputBytes = static_cast<int64_t>(outputBytes);
  if (started_)
    entry_.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
                    .count();
}

std::vector<Entry> list(const Filter& filter, size_t limit) {
  std::vector<Entry> out;
  const std::string needle = lower(trim(filter.text));
  for (const std::string& file : {path(), path() + ".1"}) {
    if (out.size() >= limit) break;
    linesBackwards(file, [&](std::string_view line) {
      auto e = parseLine(line);
      if (e && matches(*e, filter, needle)) out.push_back(std::move(*e));
      return out.size() < limit;
    });
  }
  return out;
}

int64_t size() {
  struct stat st{};
  return ::stat(path().c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

Result<std::string> exportCopy() {
  std::string body;
  size_t count = 0;
  for (const std::string& file : {path() + ".1", path()}) {
    auto text = readFile(file);
    if (!text.ok()) continue;
    std::string_view all(*text);
    size_t start = 0;
    // The last piece has no newline: still being written, or torn.
    for (size_t nl = all.find('\n'); nl != std::string_view::npos; start = nl + 1, nl = all.find('\n', start)) {
      std::string_view kept;
      if (!parseLine(all.substr(start, nl - start), &kept)) continue;
      body.append(kept);
      body += '\n';
      ++count;
    }
  }
  if (count == 0) return Error("there is nothing to export yet: no command has been recorded");

  const std::string dir = downloadsDir();
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm{};
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &tm);
  for (int n = 1; n < 100; ++n) {
    std::string name = std::string("korvane-activity-") + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".jsonl";
    std::string file = pathJoin(dir, name);
    // A fresh file of our own, never through a link someone left there.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return errnoError("cannot write the export to " + dir, errno);
    size_t done = 0;
    int e = 0;
    while (done < body.size()) {
      ssize_t w = ::write(fd, body.data() + done, body.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        e = w < 0 ? errno : ENOSPC;
        break;
      }
      done += static_cast<size_t>(w);
    }
    ::close(fd);
    if (done < body.size()) {
      ::unlink(file.c_str());
      return Error(errnoError("cannot write " + file, e).text() + " — free some space there and export again");
    }
    return file;
  }
  return Error("cannot export: " + dir + " already holds 99 activity exports from this second; try again");
}

std::optional<int64_t> parseTime(const std::string& s) {
  int y, mo, d, h, mi, sec, n = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6 || n != 19)
    return std::nullopt;
  size_t i = 19;
  if (i < s.size() && s[i] == '.')
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    }
  long offset = 0;
  std::string zone = s.substr(i);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int oh, om, m = 0;
    char sign;
    if (std::sscanf(zone.c_str(), "%c%2d:%2d%n", &sign, &oh, &om, &m) != 3 || m != 6 || (sign != '+' && sign != '-'))
      return std::nullopt;
    offset = (sign == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
  }
  struct tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  time_t t = timegm(&tm);
  return static_cast<int64_t>(t) - offset;
}

}  // namespace korvane::activity

namespace korvane {

std::vector<activity::Entry> Activity::List(const activity::Filter& filter) { return activity::list(filter); }

Result<std::string> Activity::Export() {
  auto file = activity::exportCopy();
  if (!file.ok()) return file;
  // The copy is made; a file manager that cannot be started is no reason to fail.
  if (auto s = openInFileManager(*file, true); !s.ok())
    errlog::write("activity", "cannot show the export in the file manager: " + s.error().text());
  return file;
}

int64_t Activity::Size() { return activity::size(); }

}  // namespace korvane
