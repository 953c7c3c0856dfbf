// jsonstore: every record kept between runs is one JSON value in one file.
// Read, Write and Edit are generic over anything base/json.h
// can encode and decode: records described with fields(), lists, maps from
// text, std::optional of those (absent written as null), text, numbers.
//
// No state is kept between calls and nothing is cached: every Read goes to the
// disk. Writers (Write or Edit) of one file never overlap, within the process
// (a mutex per path) nor across processes (the window and every tool server
// write overview.json): each holds the folder's lock file, `.write.lock`,
// for the whole of its read-modify-write. Readers take no lock: a Write only
// becomes visible through a rename, so a reader sees the old or the new content.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace korvane::jsonstore {

namespace detail {

// The file's bytes; std::nullopt when the file doesn't exist (ENOENT).
Result<std::optional<std::string>> readBytes(const std::string& path);

// Held by a writer of one path: the path's mutex in this process and the
// folder's lock file across processes. Taking it creates the folder (0755).
class WriteLock {
 public:
  static Result<std::unique_ptr<WriteLock>> take(const std::string& path);
  ~WriteLock();
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  WriteLock() = default;
  std::unique_lock<std::mutex> mu_;
  int fd_ = -1;
};

// Write steps 3-4: the bytes go to a temporary file of their own beside path
// (fsynced), which is then renamed over path, with retries. The caller holds
// WriteLock::take(path).
Status replaceFile(const std::string& path, const std::string& bytes);
// The process-wide mutex of one path (lexically cleaned); never freed.
std::mutex& pathMutex(const std::string& path);

}  // namespace detail

// The name of the folder's lock file.
inline constexpr const char* kLockFile = ".write.lock";
// Whether name is one of the temporary files of a Write of target
// ("config.json.tmp" from before, "config.json.<16 hex digits>.tmp").
bool isTempOf(const std::string& name, const std::string& target);

// The stored value, or T's zero value (no error) when the file is missing,
// empty or holds `null`. Other read failures give the zero value and the
// error; a decoding error gives what the decoder had filled in and the error.
template <class T>
WithError<T> Read(const std::string& path) {
  WithError<T> out;
  auto bytes = detail::readBytes(path);
  if (!bytes.ok()) {
    out.status = bytes.error();
    return out;
  }
  if (!bytes->has_value() || (*bytes)->empty()) return out;
  out.status = decode(**bytes, out.value);
  return out;
}

// Replaces the file's content with value, atomically: parent folders are
// created (0755), the bytes go to a temporary file of this write alone
// (<path>.<random>.tmp, 0600, fsynced) which is then renamed over path. A
// failed rename is retried (pauses 25, 50, 75, 100 ms; at most 4 attempts);
// after the last one its error is returned, the temporary file is removed
// and the target keeps its content. Temporary files that a killed writer left
// are removed by the next one.
template <class T>
Status Write(const std::string& path, const T& value) {
  std::string bytes = encode(value, 2);
  auto lock = detail::WriteLock::take(path);
  if (!lock.ok()) return lock.error();
  return detail::replaceFile(path, bytes);
}

// Read-modify-write under the write lock. A read or decoding error is
// returned at once: fn isn't called and the file isn't touched. Otherwise fn
// gets the value read (the zero value for a missing or empty file) and its
// result is written back. fn must not write any file in the same folder (it
// would wait for itself).
template <class T, class Fn>
Status Edit(const std::string& path, Fn&& fn) {
  static_assert(std::is_invocable_r_v<T, Fn&, T>, "Edit<T>: fn must map T to T");
  auto lock = detail::WriteLock::take(path);
  if (!lock.ok()) return lock.error();
  WithError<T> cur = Read<T>(path);
  if (!cur.ok()) return cur.status;
  T next = std::invoke(fn, std::move(cur.value));
  return detail::replaceFile(path, encode(next, 2));
}

}  // namespace korvane::jsonstore
