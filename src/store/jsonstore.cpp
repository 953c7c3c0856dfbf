#include "store/jsonstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <unordered_map>

#include "base/paths.h"

namespace korvane::jsonstore {

namespace {

constexpr int kRenameAttempts = 4;
constexpr auto kRenamePauseStep = std::chrono::milliseconds(25);

// Writes all of bytes to fd, retrying short writes and EINTR.
Status writeAll(int fd, const std::string& bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write " + path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status writeTemp(const std::string& tmp, const std::string& bytes) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open " + tmp, errno);
  Status st = writeAll(fd, bytes, tmp);
  // The content must be on disk before the rename makes it the file's
  // content: otherwise a crash of the machine could leave an empty target.
  if (st.ok()) {
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      st = errnoError("sync " + tmp, errno);
      break;
    }
  }
  if (::close(fd) != 0 && st.ok() && errno != EINTR) st = errnoError("close " + tmp, errno);
  return st;
}

}  // namespace

std::string tempPath(const std::string& path) { return path + ".tmp"; }

namespace detail {

Result<std::optional<std::string>> readBytes(const std::string& path) {
  auto r = readFile(path);
  if (r.ok()) return std::optional<std::string>(std::move(*r));
  if (r.error().code == ENOENT) return std::optional<std::string>();
  return r.error();
}

Status replaceFile(const std::string& path, const std::string& bytes) {
  if (auto st = mkdirAll(dirName(path), 0755); !st.ok()) return st;
  std::string tmp = tempPath(path);
  if (auto st = writeTemp(tmp, bytes); !st.ok()) return st;
  Error last;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
    last = errnoError("rename " + tmp + " " + path, errno);
    // The pause after the k-th failure is k * 25 ms, also after the last one.
    std::this_thread::sleep_for(kRenamePauseStep * attempt);
  }
  return last;
}

std::mutex& pathMutex(const std::string& path) {
  static std::mutex tableMu;
  static auto* table = new std::unordered_map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard<std::mutex> lk(tableMu);
  auto& slot = (*table)[cleanPath(path)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace detail

}  // namespace korvane::jsonstore
