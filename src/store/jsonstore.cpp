#include "store/jsonstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <unordered_map>

#include "base/paths.h"
#include "base/random.h"
#include "base/strings.h"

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

// O_EXCL: the name is this write's alone; anything already there is not ours.
Status writeTemp(const std::string& tmp, const std::string& bytes) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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

// Under the folder's lock no other writer is between its temporary file and
// its rename, so every temporary file of this target is a killed writer's.
void removeStaleTemps(const std::string& path) {
  std::string dir = dirName(path), target = baseName(path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d))
    if (isTempOf(e->d_name, target)) (void)::unlink(pathJoin(dir, e->d_name).c_str());
  ::closedir(d);
}

// Another process writing in the folder is done in milliseconds; one that
// holds the lock this long is stuck.
constexpr auto kLockWait = std::chrono::seconds(10);

}  // namespace

bool isTempOf(const std::string& name, const std::string& target) {
  if (name == target + ".tmp") return true;
  if (name.size() != target.size() + 1 + 16 + 4 || !startsWith(name, target + ".") || !endsWith(name, ".tmp"))
    return false;
  for (size_t i = target.size() + 1; i < target.size() + 17; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace detail {

Result<std::optional<std::string>> readBytes(const std::string& path) {
  auto r = readFile(path);
  if (r.ok()) return std::optional<std::string>(std::move(*r));
  if (r.error().code == ENOENT) return std::optional<std::string>();
  return r.error();
}

Result<std::unique_ptr<WriteLock>> WriteLock::take(const std::string& path) {
  std::unique_ptr<WriteLock> lock(new WriteLock());
  lock->mu_ = std::unique_lock<std::mutex>(pathMutex(path));
  std::string dir = dirName(path);
  if (auto st = mkdirAll(dir, 0755); !st.ok()) return st.error();
  std::string file = pathJoin(dir, kLockFile);
  lock->fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock->fd_ < 0) return errnoError("open " + file, errno);
  auto until = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(lock->fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return errnoError("lock " + file, errno);
    if (std::chrono::steady_clock::now() >= until)
      return Error("another Korvane process has been writing in " + dir + " for over 10 seconds (it holds " +
                   file + "); quit the Korvane processes that hang, then try again");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return lock;
}

WriteLock::~WriteLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

Status replaceFile(const std::string& path, const std::string& bytes) {
  removeStaleTemps(path);
  auto suffix = randomHex(8);
  if (!suffix.ok()) return suffix.error();
  std::string tmp = path + "." + *suffix + ".tmp";
  if (auto st = writeTemp(tmp, bytes); !st.ok()) {
    (void)::unlink(tmp.c_str());
    return st;
  }
  Error last;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
    last = errnoError("rename " + tmp + " " + path, errno);
    // The pause after the k-th failure is k * 25 ms, also after the last one.
    std::this_thread::sleep_for(kRenamePauseStep * attempt);
  }
  (void)::unlink(tmp.c_str());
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
