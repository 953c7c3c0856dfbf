// Read-only file sets compiled into the executable (tool manifest, project
// record, skills, the web interface).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

struct EmbeddedFile {
  const char* path;  // relative, with "/" separators
  const unsigned char* data;
  size_t size;
};

class EmbeddedFS {
 public:
  EmbeddedFS(const EmbeddedFile* files, size_t n) : files_(files), n_(n) {}
  std::optional<std::string_view> find(std::string_view path) const;
  // Names directly below dir ("" for the root), files and folders, sorted, unique.
  std::vector<std::string> list(std::string_view dir) const;
  bool isDir(std::string_view dir) const;
  // Every file path under dir, sorted.
  std::vector<std::string> walk(std::string_view dir) const;
  size_t size() const { return n_; }

 private:
  const EmbeddedFile* files_;
  size_t n_;
};

// The file sets, each generated at build time.
const EmbeddedFS& embeddedProject();   // project.json
const EmbeddedFS& embeddedManifest();  // tools.json
const EmbeddedFS& embeddedPolicy();    // policy.txt: the harness prompt's house rules
const EmbeddedFS& embeddedSkills();    // the tree below .agents/skills
const EmbeddedFS& embeddedInterface(); // frontend/dist, or a built-in page without it

}  // namespace korvane
