// The activity record: one JSON line per command the local shell or an SSH
// session was asked to run, appended by the window and by every tool server
// to the same file, so the user can later see what ran, where, who allowed it
// and how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tools/secrets.h"

namespace korvane {

namespace activity {

// Who decided that a command may run, or why it did not.
inline constexpr const char* kAskedRun = "asked: Run";
inline constexpr const char* kAskedRunAll = "asked: Run everything this turn";
inline constexpr const char* kTurnApproved = "turn approved";
inline constexpr const char* kDenied = "denied";
inline constexpr const char* kNoWindow = "no window to ask in";
inline constexpr const char* kRefusedSudo = "refused: sudo";

struct Entry {
  std::string time;      // RFC 3339 with offset, when the command was asked for
  std::string where;     // "local" or the SSH session id
  std::string command;   // as the agent wrote it, scrubbed
  std::string decision;  // one of the texts above
  json exit = "";        // the exit status, a text (cancelled, timed out, signal), or "" when it did not run
  int64_t ms = 0;
  int64_t outputBytes = 0;
  std::string runId;   // the window's run id, or the harness run's nonce in a tool server
  std::string engine;  // "openrouter", a harness id, or ""
};
template <class V>
void fields(V& v, Entry& e) {
  v("time", e.time);
  v("where", e.where);
  v("command", e.command);
  v("decision", e.decision);
  v("exit", e.exit);
  v("ms", e.ms);
  v("outputBytes", e.outputBytes);
  v("runId", e.runId);
  v("engine", e.engine);
}

struct Filter {
  std::string text;      // case-insensitive, in the command, where, run id or engine
  std::string where;     // exact; "" for any
  std::string decision;  // exact; "" for any
  int64_t from = 0;      // Unix seconds, inclusive; 0 for no bound
  int64_t to = 0;        // Unix seconds, inclusive; 0 for no bound
};
template <class V>
void fields(V& v, Filter& f) {
  v("text", f.text);
  v("where", f.where);
  v("decision", f.decision);
  v("from", f.from);
  v("to", f.to);
}

// Longer commands are recorded cut, with a note of how much was left out.
inline constexpr size_t kMaxCommand = 64 * 1024;
// Past this size the record moves to activity.jsonl.1.
inline constexpr int64_t kRotateAbove = 10 * 1024 * 1024;
inline constexpr size_t kListLimit = 500;

std::string path();
// Marks this process as the window: its commands are the direct engine's.
// Without the mark (a tool server) the engine and run come from the
// environment the harness runner set (KORVANE_ENGINE, KORVANE_RUN_NONCE).
void setWindowProcess(bool window = true);

// Scrubs and appends one line; a failure goes to the error log, never to the caller.
// extra: values to scrub besides those held now (held when the command started).
void append(Entry e, const secrets::Scrubber* extra = nullptr);

// The entry of one command, written when it goes out of scope.
class Recorder {
 public:
  Recorder(std::string where, const std::string& command, const std::string& runId);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Where approve() puts its decision.
  std::string* decision() { return &entry_.decision; }
  void decided(const std::string& decision) { entry_.decision = decision; }
  // Values held when the command started, scrubbed even if cleared meanwhile.
  void keepScrubber(const secrets::Scrubber& s) { scrubber_ = s; }
  void started();
  // exit: a number or a text, as Entry::exit.
  void ended(json exit, uint64_t outputBytes);
  // Nothing is written (a command that had nowhere to go).
  void discard() { discarded_ = true; }

 private:
  Entry entry_;
  secrets::Scrubber scrubber_;
  std::chrono::steady_clock::time_point start_{};
  bool started_ = false, discarded_ = false;
};

// Newest first, both generations, at most limit entries.
std::vector<Entry> list(const Filter& filter, size_t limit = kListLimit);
// Bytes in activity.jsonl now; 0 when it is missing.
int64_t size();
// A copy of the whole record (whole lines only, oldest first) in the user's
// Downloads folder, or home; returns its path.
Result<std::string> exportCopy();

// "2026-03-01T14:03:07+01:00" as Unix seconds.
std::optional<int64_t> parseTime(const std::string& rfc3339);

}  // namespace activity

// The bound service `Activity`.
class Activity {
 public:
  std::vector<activity::Entry> List(const activity::Filter& filter);
  // The path of the copy, which is shown in the file manager.
  Result<std::string> Export();
  int64_t Size();
};

}  // namespace korvane
