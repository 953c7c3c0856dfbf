// jsonstore: every record kept between runs is one JSON value in one file.
// Read, Write and Edit are generic over anything base/json.h
// can encode and decode: records described with fields(), lists, maps from
// text, std::optional of those (absent written as null), text, numbers.
//
// No state is kept between calls and nothing is cached: every Read goes to the
// disk. The one thing held inside the process is a mutex per path, so that two
// writers (Write or Edit) of one file never overlap; Edit holds it across its
// whole read-modify-write. Readers take no lock: a Write only becomes visible
// through a rename, so a reader sees the old or the new content.
//
// The lock is per process only; a writer in another process (the tool service
// writing overview.json) is not kept out by it.
#pragma once

#include <functional>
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
// Write steps 2-4 (folder, <path>.tmp with fsync, rename with retries). The
// caller holds pathMutex(path).
Status replaceFile(const std::string& path, const std::string& bytes);
// The process-wide mutex of one path (lexically cleaned); never freed.
std::mutex& pathMutex(const std::string& path);

}  // namespace detail

// The temporary file of a Write: the target path with ".tmp" appended.
std::string tempPath(const std::string& path);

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
// created (0755), the bytes go to <path>.tmp (0600, truncated, fsynced) which
// is then renamed over path. A failed rename is retried (pauses 25, 50, 75,
// 100 ms; at most 4 attempts); after the last one its error is returned and
// the .tmp stays.
template <class T>
Status Write(const std::string& path, const T& value) {
  std::string bytes = encode(value, 2);
  std::lock_guard<std::mutex> lk(detail::pathMutex(path));
  return detail::replaceFile(path, bytes);
}

// Read-modify-write under the path's mutex. A read or decoding error is
// returned at once: fn isn't called and the file isn't touched. Otherwise fn
// gets the value read (the zero value for a missing or empty file) and its
// result is written back. fn must not Write or Edit the same path (it would
// wait for itself).
template <class T, class Fn>
Status Edit(const std::string& path, Fn&& fn) {
  static_assert(std::is_invocable_r_v<T, Fn&, T>, "Edit<T>: fn must map T to T");
  std::lock_guard<std::mutex> lk(detail::pathMutex(path));
  WithError<T> cur = Read<T>(path);
  if (!cur.ok()) return cur.status;
  T next = std::invoke(fn, std::move(cur.value));
  return detail::replaceFile(path, encode(next, 2));
}

}  // namespace korvane::jsonstore
