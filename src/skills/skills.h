// Skills: Markdown documents that teach the agent one cloud tool. The tree
// built into the executable, plus the working folder's .agents/skills (whose
// skills add to the built-in ones, which win by name); nothing is cached, so
// every call looks again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane {

struct Skill {
  std::string name;         // front-matter name, or the folder name when that is empty
  std::string description;  // front-matter description
  std::string path;         // "<folder>/SKILL.md", relative to the skill source
};
template <class V>
void fields(V& v, Skill& s) {
  v("name", s.name);
  v("description", s.description);
  v("path", s.path);
}

// The bound service (and what the prompt and useSkill read).
class Skills {
 public:
  // The source's korvane-* folders that hold a readable SKILL.md, in name order.
  std::vector<Skill> List() const;
  // One line per skill under a fixed heading; empty text when there are none.
  std::string Catalog() const;
  // The whole SKILL.md of the skill whose name is exactly name; "" when none.
  std::string Read(const std::string& name) const;
};

namespace skills {

struct FrontMatter {
  std::string name;
  std::string description;
};
// The name and description between a leading "---" line and the next "---".
FrontMatter frontmatter(std::string_view text);

// ~/.agents/skills/<name>: where agent tools on this machine look for skills.
std::string InstallDir(const std::string& name);
// Replaces InstallDir(name) with a copy of the source's folder name.
Status Install(const std::string& name);
// Deletes InstallDir(oldName) when it holds the same skill as the source's
// name (equal, non-empty descriptions); anything unreadable is left alone.
Status RemoveLegacy(const std::string& oldName, const std::string& name);

}  // namespace skills
}  // namespace korvane
