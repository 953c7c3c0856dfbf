/*
 * Finds out whether a harness program is installed, its version and the models it offers. For
 * cursor and opencode the program's own "models" output is parsed; for claude the model records
 * are searched for in its program file, with bare ids as the fallback. Both claude readers pass
 * their finds through Taker, and catalogueModels then sorts them and puts one "Latest" choice per
 * family on top. A failed command ends as an empty result, not as an error.
 */
#include "harness/detect.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <regex>
#include <set>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "harness/runner.h"

namespace korvane::harness {

namespace {

constexpr auto kDeadline = std::chrono::seconds(90);
// The order here is the order of the "Latest" entries. kLoosePattern repeats these names, so a new
// family has to be added in both places.
const std::vector<std::string> kFamilies = {"fable", "opus", "sonnet", "haiku"};

// The catalogue records that claude's bundled JavaScript carries.
constexpr char kCataloguePattern[] = R"re(id:"(claude-[a-z0-9-]+)",family:"([a-z]+)",display_name:"([^"]+)")re";
// Compiled builds run their strings together, so the records above are gone;
// bare model ids remain. Candidates only: looseCatalogueEntries decides.
constexpr char kLoosePattern[] = "claude-(fable|opus|sonnet|haiku)-[0-9]+(-[0-9]+)*";

// Every match of pattern in the claude program file found on PATH, one per line.
std::string grepClaude(const Ctx& ctx, const char* pattern) {
  ProcessSpec cmd;
  // The pattern is placed between single quotes in the shell command, so it must not contain one.
  // -a makes grep read the binary as text, -o prints just the matches, and readlink -f follows
  // links to the real file.
  cmd.argv = {"sh", "-c",
              std::string("LC_ALL=C grep -aoE '") + pattern + "' \"$(readlink -f \"$(command -v claude)\")\""};
  cmd.mergeStderr = false;
  cmd.ctx = ctx;
  return runProcess(cmd).out;  // grep's status says nothing useful here
}

// Standard output of program with one argument; nullopt when it fails.
std::optional<std::string> outputOf(const Ctx& ctx, const std::string& program, const char* arg) {
  ProcessSpec cmd;
  cmd.argv = {program, arg};
  cmd.mergeStderr = false;
  cmd.ctx = ctx;
  auto r = runProcess(cmd);
  if (!r.status.ok()) return std::nullopt;
  return r.out;
}

bool isFamily(const std::string& f) { return std::find(kFamilies.begin(), kFamilies.end(), f) != kFamilies.end(); }

// The rules both catalogue readers share: first sighting wins, no claude-3
// generation, known families only.
struct Taker {
  std::set<std::string> taken;
  std::vector<CatalogueEntry> out;
  void offer(CatalogueEntry e) {
    // An id is remembered only once it is accepted, so a record refused for its family does not
    // block a later good one with the same id.
    if (taken.count(e.id) || startsWith(e.id, "claude-3-") || !isFamily(e.family)) return;
    taken.insert(e.id);
    out.push_back(std::move(e));
  }
};

// The digits starting at that position, possibly none. The position may equal the length but not
// exceed it, or substr throws; callers pass one past a character they have checked.
std::string_view digitRun(std::string_view s, size_t at) {
  size_t e = at;
  while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
  return s.substr(at, e - at);
}

std::string firstWord(std::string_view s) {
  std::string t = trim(s);
  auto sp = t.find_first_of(" \t\r\n\v\f");
  return sp == std::string::npos ? t : t.substr(0, sp);
}

}  // namespace

// Parts are compared as numbers, so "4.10" is above "4.7" by 3, where a text comparison would put
// it below. "4" equals "4.0".
int64_t compareVersions(std::string_view a, std::string_view b) {
  auto pa = split(a, '.'), pb = split(b, '.');
  auto num = [](const std::vector<std::string>& parts, size_t i) -> int64_t {
    if (i >= parts.size() || parts[i].empty()) return 0;
    const std::string& p = parts[i];
    if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // A part too large for int64_t counts as 0. Parsed parts are never negative, so their
    // difference cannot overflow.
    return ec == std::errc() && end == p.data() + p.size() ? v : 0;
  };
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = num(pa, i), y = num(pb, i);
    if (x != y) return x - y;
  }
  return 0;
}

std::string versionFromOutput(std::string_view out) {
  auto lines = split(trim(out), '\n');
  // Searched from the end, so notices printed before the version are passed over: "notice\n1.2.3
  // (x)" gives "1.2.3".
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string w = firstWord(*it);
    if (!w.empty()) return w;
  }
  return {};
}

std::vector<Model> parseModelList(std::string_view out, bool slashLines) {
  std::vector<Model> models;
  for (const auto& raw : split(out, '\n')) {
    std::string line = trim(raw);
    if (line.empty()) continue;
    // The first separator splits the line, so "a - b - c" gives id "a" and name "b - c". This is
    // tried before the slash rule, which would take the whole line as the id.
    if (auto sep = line.find(" - "); sep != std::string::npos)
      models.push_back({line.substr(0, sep), line.substr(sep + 3)});
    else if (slashLines && line.find('/') != std::string::npos)
      models.push_back({line, line});
  }
  return models;
}

std::vector<CatalogueEntry> catalogueEntries(std::string_view text) {
  static const std::regex re(kCataloguePattern);
  Taker t;
  for (std::cregex_iterator it(text.data(), text.data() + text.size(), re), end; it != end; ++it) {
    const auto& m = *it;
    std::string name = m[3].str();
    auto sp = name.find(' ');
    // The version is what follows the first space of the display name: "Opus 4.7" gives "4.7". A
    // name without a space has an empty version, which sorts as 0.
    t.offer({m[1].str(), m[2].str(), name, sp == std::string::npos ? std::string() : name.substr(sp + 1)});
  }
  return std::move(t.out);
}

std::vector<CatalogueEntry> looseCatalogueEntries(std::string_view text) {
  Taker t;
  constexpr std::string_view kPrefix = "claude-";
  for (size_t at = text.find(kPrefix); at != std::string_view::npos; at = text.find(kPrefix, at + 1)) {
    size_t p = at + kPrefix.size();
    std::string family;
    while (p < text.size() && text[p] >= 'a' && text[p] <= 'z') family += text[p++];
    // The family must be a known one and be followed by a hyphen, so "claude-code" and a bare
    // "claude-opus" are passed over.
    if (!isFamily(family) || p >= text.size() || text[p] != '-') continue;
    // claude-<family>-<major>[-<minor>][-<yyyymmdd>]: runs of up to two
    // digits are versions, eight are a date.
    auto major = digitRun(text, p + 1);
    // More than two digits is not a major version; this also drops an id whose date follows the
    // family directly.
    if (major.empty() || major.size() > 2) continue;
    p += 1 + major.size();
    std::string version(major);
    bool dated = false;
    if (p < text.size() && text[p] == '-') {
      auto next = digitRun(text, p + 1);
      if (next.size() == 8) dated = true;
      else if (!next.empty() && next.size() <= 2) {
        // For "claude-opus-4-1-20250805" the major is 4, this step makes the version "4.1", and
        // the eight digits after it mark the id as dated. "claude-opus-4-7" has no such tail and
        // is kept as "Opus 4.7".
        version += "." + std::string(next);
        p += 1 + next.size();
        dated = p < text.size() && text[p] == '-' && digitRun(text, p + 1).size() == 8;
      }
    }
    // A dated id names the same model as its undated alias, which is listed.
    if (dated) continue;
    // p stands just after the last version digit, so the id excludes whatever text follows it in
    // the program file.
    std::string id(text.substr(at, p - at));
    std::string display = family;
    display[0] = static_cast<char>(display[0] - 'a' + 'A');
    t.offer({id, family, display + " " + version, version});
  }
  return std::move(t.out);
}

std::vector<Model> catalogueModels(std::vector<CatalogueEntry> entries) {
  // Newest first; the sort is stable, so equal versions keep the order in which they were found.
  std::stable_sort(entries.begin(), entries.end(), [](const CatalogueEntry& a, const CatalogueEntry& b) {
    return compareVersions(a.version, b.version) > 0;
  });
  std::vector<Model> models;
  for (const auto& family : kFamilies) {
    // The entries are already sorted, so the first one of a family is its newest. A family with no
    // entry gets no "Latest" line.
    auto newest = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.family == family; });
    if (newest == entries.end()) continue;
    // The id is the bare family name, so "Opus 4.7" becomes the choice "opus", shown as "Latest
    // Opus (4.7)".
    models.push_back({family, "Latest " + firstWord(newest->name) + " (" + newest->version + ")"});
  }
  for (const auto& e : entries) models.push_back({e.id, e.name});
  return models;
}

AgentStatus checkHarness(const std::string& id) {
  std::string program = programFor(id);
  if (program.empty() || lookPath(program).empty()) return {};
  auto out = outputOf(Context::make(nullptr, kDeadline), program, "--version");
  // A program that is on PATH but fails to print its version still counts as installed, with an
  // empty version.
  return {true, out ? versionFromOutput(*out) : std::string()};
}

std::vector<Model> harnessModels(const std::string& id) {
  // The two searches below share this context, so the fallback does not get a fresh deadline.
  Ctx ctx = Context::make(nullptr, kDeadline);
  if (id == "claude-code") {
    auto entries = catalogueEntries(grepClaude(ctx, kCataloguePattern));
    if (entries.empty()) entries = looseCatalogueEntries(grepClaude(ctx, kLoosePattern));
    return catalogueModels(std::move(entries));
  }
  if (id != "cursor" && id != "opencode") return {};
  auto out = outputOf(ctx, programFor(id), "models");
  if (!out) return {};
  // Lines holding just "provider/model" are accepted for opencode; for cursor they are skipped as
  // not being models.
  return parseModelList(*out, id == "opencode");
}

}  // namespace korvane::harness
