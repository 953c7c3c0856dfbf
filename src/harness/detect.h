// Is a harness installed, which version, and which models does it offer.
// Informative only: every failure gives the empty answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::harness {

struct AgentStatus {
  bool installed = false;
  std::string version;
};
template <class V>
void fields(V& v, AgentStatus& s) {
  v("installed", s.installed);
  v("version", s.version);
}

struct Model {
  std::string id;    // passed with --model
  std::string name;  // shown to the user
};
template <class V>
void fields(V& v, Model& m) {
  v("id", m.id);
  v("name", m.name);
}

AgentStatus checkHarness(const std::string& id);
std::vector<Model> harnessModels(const std::string& id);

// Part by part at the dots, missing or non-numeric parts as 0: negative when
// a is lower, 0 when equal, positive when higher.
int64_t compareVersions(std::string_view a, std::string_view b);

// The first word of the last non-empty line of a --version output.
std::string versionFromOutput(std::string_view out);
// "id - name" lines; for opencode also "provider/model" lines.
std::vector<Model> parseModelList(std::string_view out, bool slashLines);

// One model of claude's catalogue, as found in its program file.
struct CatalogueEntry {
  std::string id, family, name, version;
};
// Records of the form id:"…",family:"…",display_name:"…".
std::vector<CatalogueEntry> catalogueEntries(std::string_view text);
// Bare model ids (claude-opus-4-7); the name is made from the id ("Opus 4.7").
std::vector<CatalogueEntry> looseCatalogueEntries(std::string_view text);
// "Latest …" per family, then every entry, newest first.
std::vector<Model> catalogueModels(std::vector<CatalogueEntry> entries);

}  // namespace korvane::harness
