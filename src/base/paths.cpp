/*
 * Finds the folders the program keeps its data in and wraps basic file operations, turning system
 * errors into Result or Status values. dataFile() builds on dataDir(), which asks userConfigDir(),
 * which in turn falls back on homeDir(). pathJoin() and dirName() rely on cleanPath(), which works
 * on the text alone and doesn't consult the disk, so a ".." after a symlink is resolved by name
 * and not by where the link points.
 */
#include "base/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/strings.h"

namespace korvane {

Result<std::string> homeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return std::string(h);
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return Error("$HOME is not defined");
}

Result<std::string> userConfigDir() {
#if defined(__APPLE__)
  auto home = homeDir();
  if (!home.ok()) return home.error();
  return *home + "/Library/Application Support";
#else
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && *x) {
    if (x[0] != '/') return Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(x);
  }
  auto home = homeDir();
  if (!home.ok()) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return *home + "/.config";
#endif
}

std::string dataDir() {
  auto c = userConfigDir();
  // Any failure, a relative $XDG_CONFIG_HOME included, ends up as plain "Korvane" in the working
  // folder, since cleanPath drops the leading ".".
  return pathJoin(c.ok() ? *c : ".", "Korvane");
}

std::string dataFile(std::string_view name) { return pathJoin(dataDir(), name); }

std::string pathJoin(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool abs = path[0] == '/';
  std::vector<std::string> out;
  for (auto& part : split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the name before it, piles up at the start of a relative path and is dropped
      // at the root: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!abs) out.push_back(part);
      continue;
    }
    out.push_back(part);
  }
  std::string r = (abs ? "/" : "") + join(out, "/");
  return r.empty() ? "." : r;
}

std::string dirName(std::string_view path) {
  auto p = path.rfind('/');
  if (p == std::string_view::npos) return ".";
  if (p == 0) return "/";
  return cleanPath(path.substr(0, p));
}

std::string baseName(std::string_view path) {
  auto p = path.rfind('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

bool pathExists(const std::string& path) {
  struct stat st{};
  // A dangling symlink counts as existing here, but not as a folder in isDir, which follows links.
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  if (isDir(path)) return {};
  std::string parent = dirName(path);
  // For "a/b/" the parent is "a/b", so the recursion creates the folder and the mkdir below then
  // meets EEXIST, which passes because it is a directory.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = mkdirAll(parent, mode); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && isDir(path)) return {};
    return errnoError("mkdir " + path, e);
  }
  return {};
}

Status removeAll(const std::string& path) {
  struct stat st{};
  // lstat keeps a symlink to a folder from being entered: the link itself is unlinked and its
  // target stays.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errnoError("lstat " + path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return errnoError("open " + path, errno);
    // Names are collected and the folder closed first, so the recursion holds no descriptor per
    // level and doesn't delete entries under a running readdir.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (auto& n : names)
      if (auto s = removeAll(path + "/" + n); !s.ok()) return s;
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return errnoError("remove " + path, errno);
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("remove " + path, errno);
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open " + path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return errnoError("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> currentDir() {
  std::vector<char> buf(PATH_MAX);
  if (!::getcwd(buf.data(), buf.size())) return errnoError("getwd", errno);
  return std::string(buf.data());
}

}  // namespace korvane
