#include "skills/skills.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/embedded.h"
#include "base/paths.h"
#include "base/strings.h"

namespace korvane {

namespace {

const char kPrefix[] = "korvane-";
const char kCatalogHeading[] =
    "AVAILABLE SKILLS — call the useSkill tool with the name to load full instructions BEFORE doing a task a skill "
    "covers:";

// A read-only tree of skill folders; paths are relative with "/" separators.
class Source {
 public:
  virtual ~Source() = default;
  // Names directly below dir, in byte order.
  virtual Result<std::vector<std::string>> list(const std::string& dir) const = 0;
  virtual bool isDir(const std::string& path) const = 0;
  virtual Result<std::string> read(const std::string& path) const = 0;
};

class DiskSource : public Source {
 public:
  explicit DiskSource(std::string root) : root_(std::move(root)) {}
  Result<std::vector<std::string>> list(const std::string& dir) const override { return listDir(at(dir)); }
  bool isDir(const std::string& path) const override {
    struct stat st{};
    return ::lstat(at(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  Result<std::string> read(const std::string& path) const override { return readFile(at(path)); }

  static Result<std::vector<std::string>> listDir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return errnoError("open " + path, errno);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string at(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  std::string root_;
};

class BuiltinSource : public Source {
 public:
  explicit BuiltinSource(const EmbeddedFS& fs) : fs_(fs) {}
  Result<std::vector<std::string>> list(const std::string& dir) const override { return fs_.list(dir); }
  bool isDir(const std::string& path) const override { return !fs_.find(path) && fs_.isDir(path); }
  Result<std::string> read(const std::string& path) const override {
    auto data = fs_.find(path);
    if (!data) return Error("open " + path + ": file does not exist", ErrKind::NotFound, ENOENT);
    return std::string(*data);
  }

 private:
  const EmbeddedFS& fs_;
};

// Chosen afresh on every use: a .agents/skills created in (or a change of)
// the working folder takes effect at the next call. nullptr: no skills at all.
std::unique_ptr<Source> source() {
  if (auto cwd = currentDir(); cwd.ok()) {
    std::string dir = pathJoin(*cwd, ".agents/skills");
    if (auto names = DiskSource::listDir(dir); names.ok() && !names->empty())
      return std::make_unique<DiskSource>(dir);
  }
  if (embeddedSkills().size() == 0) return nullptr;
  return std::make_unique<BuiltinSource>(embeddedSkills());
}

std::vector<Skill> listFrom(const Source& src) {
  std::vector<Skill> out;
  auto names = src.list("");
  if (!names.ok()) return out;
  for (const auto& entry : *names) {
    if (!startsWith(entry, kPrefix)) continue;
    std::string path = entry + "/SKILL.md";
    auto text = src.read(path);
    if (!text.ok()) continue;
    auto fm = skills::frontmatter(*text);
    out.push_back({fm.name.empty() ? entry : fm.name, fm.description, path});
  }
  return out;
}

// One folder name: the only form that stays inside the skills folder.
Status checkName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return Error("invalid skill name " + goQuote(name) + ": give the name of one skill folder, such as korvane-aws");
  return {};
}

Status writeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError("open " + path, errno);
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errnoError("write " + path, e);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return errnoError("close " + path, errno);
  return {};
}

// Parents before children, each folder's entries in name order.
Status copyTree(const Source& src, const std::string& from, const std::string& to) {
  if (auto s = mkdirAll(to, 0755); !s.ok()) return s;
  auto names = src.list(from);
  if (!names.ok()) return names.error();
  for (const auto& n : *names) {
    std::string rel = from + "/" + n, dest = to + "/" + n;
    if (src.isDir(rel)) {
      if (auto s = copyTree(src, rel, dest); !s.ok()) return s;
      continue;
    }
    auto data = src.read(rel);
    if (!data.ok()) return data.error();
    if (auto s = writeFile(dest, *data); !s.ok()) return s;
  }
  return {};
}

}  // namespace

std::vector<Skill> Skills::List() const {
  auto src = source();
  return src ? listFrom(*src) : std::vector<Skill>{};
}

std::string Skills::Catalog() const {
  auto list = List();
  if (list.empty()) return {};
  std::string out = kCatalogHeading;
  for (const auto& s : list) out += "\n- " + s.name + ": " + s.description;
  return out;
}

std::string Skills::Read(const std::string& name) const {
  auto src = source();
  if (!src) return {};
  for (const auto& s : listFrom(*src)) {
    if (s.name != name) continue;
    auto text = src->read(s.path);
    return text.ok() ? *text : std::string();
  }
  return {};
}

namespace skills {

FrontMatter frontmatter(std::string_view text) {
  FrontMatter fm;
  if (!startsWith(text, "---")) return fm;
  auto end = text.find("---", 3);
  if (end == std::string_view::npos) return fm;
  for (const auto& line : split(text.substr(3, end - 3), '\n')) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, colon));
    std::string value = trim(std::string_view(line).substr(colon + 1));
    if (key == "name") fm.name = value;
    else if (key == "description") fm.description = value;
  }
  return fm;
}

std::string InstallDir(const std::string& name) {
  auto home = homeDir();
  return pathJoin(pathJoin(home.ok() ? *home : "", ".agents/skills"), name);
}

Status Install(const std::string& name) {
  auto src = source();
  if (!src) return Error("no skills bundled");
  if (auto s = checkName(name); !s.ok()) return s;
  if (!src->read(name + "/SKILL.md").ok()) return Error("no skill named " + goQuote(name));
  std::string dest = InstallDir(name);
  if (auto s = removeAll(dest); !s.ok()) return s;
  return copyTree(*src, name, dest);
}

Status RemoveLegacy(const std::string& oldName, const std::string& name) {
  if (auto s = checkName(oldName); !s.ok()) return s;
  if (auto s = checkName(name); !s.ok()) return s;
  auto installed = readFile(InstallDir(oldName) + "/SKILL.md");
  if (!installed.ok()) return {};
  auto src = source();
  if (!src) return {};
  auto current = src->read(name + "/SKILL.md");
  if (!current.ok()) return {};
  std::string a = frontmatter(*installed).description, b = frontmatter(*current).description;
  if (a.empty() || a != b) return {};
  return removeAll(InstallDir(oldName));
}

}  // namespace skills
}  // namespace korvane
