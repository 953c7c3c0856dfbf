#include "skills/skills.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>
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

// A folder on disk. A cloned project is untrusted: links are never followed
// below the root and only regular files are read, so a SKILL.md that points at
// a credentials file cannot hand it to the agent.
class DiskSource : public Source {
 public:
  explicit DiskSource(std::string root) : root_(std::move(root)) {}
  Result<std::vector<std::string>> list(const std::string& dir) const override {
    if (!dir.empty() && !realFolders(dir, true)) return linkError(dir);
    return listDir(at(dir));
  }
  bool isDir(const std::string& path) const override { return realFolders(path, true); }
  Result<std::string> read(const std::string& path) const override {
    if (!realFolders(path, false)) return linkError(path);
    std::string full = at(path);
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errnoError("open " + full, errno);
    struct stat st{};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return linkError(path);
    return readFile(full);
  }
  const std::string& root() const { return root_; }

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
  // True when every folder on the way to rel (and rel itself, with last) is a
  // real folder, not a link.
  bool realFolders(const std::string& rel, bool last) const {
    auto parts = split(rel, '/');
    if (!last && !parts.empty()) parts.pop_back();
    std::string p = root_;
    for (const auto& part : parts) {
      p += "/" + part;
      struct stat st{};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
  }
  Error linkError(const std::string& rel) const {
    return Error("open " + at(rel) + ": not a regular file or folder (links are not followed)", ErrKind::NotFound,
                 ENOENT);
  }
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

std::vector<Skill> listFrom(const Source& src);

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// realPath of the nearest existing ancestor, with the missing rest appended.
std::string resolvedPath(const std::string& path) {
  std::string missing;
  for (std::string p = path; !p.empty() && p != "/" && p != "."; p = dirName(p)) {
    if (std::string r = realPath(p); !r.empty()) return r + missing;
    missing = "/" + baseName(p) + missing;
  }
  return {};
}

// The built-in skills plus the working folder's own. Built-in names win, by
// folder and by front-matter name, so a cloned project can add skills but
// never replace one of Korvane's in the system prompt.
class LayeredSource : public Source {
 public:
  LayeredSource(std::unique_ptr<Source> builtin, std::unique_ptr<Source> project)
      : builtin_(std::move(builtin)), project_(std::move(project)) {
    std::set<std::string> taken;
    if (builtin_) {
      for (const auto& n : builtin_->list("").valueOr({})) owner_[n] = builtin_.get();
      for (const auto& s : listFrom(*builtin_)) taken.insert(s.name);
    }
    if (!project_) return;
    for (const auto& n : project_->list("").valueOr({})) {
      if (!startsWith(n, kPrefix) || owner_.count(n) || taken.count(n)) continue;
      if (auto text = project_->read(n + "/SKILL.md"); text.ok() && taken.count(skills::frontmatter(*text).name))
        continue;
      owner_[n] = project_.get();
    }
  }
  Result<std::vector<std::string>> list(const std::string& dir) const override {
    if (dir.empty()) {
      std::vector<std::string> names;
      for (const auto& [n, _] : owner_) names.push_back(n);
      return names;
    }
    const Source* s = ownerOf(dir);
    if (!s) return Error("open " + dir + ": file does not exist", ErrKind::NotFound, ENOENT);
    return s->list(dir);
  }
  bool isDir(const std::string& path) const override {
    const Source* s = ownerOf(path);
    return s && s->isDir(path);
  }
  Result<std::string> read(const std::string& path) const override {
    const Source* s = ownerOf(path);
    if (!s) return Error("open " + path + ": file does not exist", ErrKind::NotFound, ENOENT);
    return s->read(path);
  }
  // The folder on disk a skill is copied from; "" for a built-in one.
  std::string diskFolder(const std::string& name) const {
    auto it = owner_.find(name);
    if (it == owner_.end() || it->second != project_.get()) return {};
    return static_cast<const DiskSource*>(project_.get())->root() + "/" + name;
  }

 private:
  const Source* ownerOf(const std::string& path) const {
    auto it = owner_.find(path.substr(0, path.find('/')));
    return it == owner_.end() ? nullptr : it->second;
  }
  std::unique_ptr<Source> builtin_, project_;
  std::map<std::string, const Source*> owner_;  // top-level name -> the source that has it
};

std::string installRoot() {
  auto home = homeDir();
  return pathJoin(home.ok() ? *home : "", ".agents/skills");
}

// Chosen afresh on every use: a .agents/skills created in (or a change of)
// the working folder takes effect at the next call. nullptr: no skills at all.
std::unique_ptr<LayeredSource> source() {
  std::unique_ptr<Source> builtin, project;
  if (embeddedSkills().size() > 0) builtin = std::make_unique<BuiltinSource>(embeddedSkills());
  if (auto cwd = currentDir(); cwd.ok()) {
    std::string dir = pathJoin(*cwd, ".agents/skills");
    // With the home folder as working folder this is where skills are
    // installed to: reading it as a source would copy a folder onto itself.
    std::string real = realPath(dir);
    if (!real.empty() && real != realPath(installRoot())) {
      if (auto names = DiskSource::listDir(dir); names.ok() && !names->empty())
        project = std::make_unique<DiskSource>(dir);
    }
  }
  if (!builtin && !project) return nullptr;
  return std::make_unique<LayeredSource>(std::move(builtin), std::move(project));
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

std::string InstallDir(const std::string& name) { return pathJoin(installRoot(), name); }

Status Install(const std::string& name) {
  auto src = source();
  if (!src) return Error("no skills bundled");
  if (auto s = checkName(name); !s.ok()) return s;
  if (!src->read(name + "/SKILL.md").ok()) return Error("no skill named " + goQuote(name));
  std::string dest = InstallDir(name);
  // Never delete what is about to be copied: the destination may be reached
  // through a link to the very folder the skill comes from.
  if (std::string from = realPath(src->diskFolder(name)); !from.empty()) {
    // dest itself is removed, not followed, when it is a link.
    std::string parent = resolvedPath(dirName(dest)), to = parent + "/" + name;
    if (!parent.empty() && (from == to || startsWith(from, to + "/") || startsWith(to, from + "/")))
      return Error("not installing " + goQuote(name) + ": " + dest +
                   " is the folder it would be copied from; open another working folder and try again");
  }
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
