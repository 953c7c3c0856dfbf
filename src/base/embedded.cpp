/*
 * Serves files from a flat in-memory table, where folders exist only as shared path prefixes.
 * Lookups scan the table in order. The folder queries first turn their argument into a prefix, so
 * they agree on what lies below a folder.
 */
#include "base/embedded.h"

#include <algorithm>
#include <set>

namespace korvane {

std::optional<std::string_view> EmbeddedFS::find(std::string_view path) const {
  for (size_t i = 0; i < n_; ++i)
    if (path == files_[i].path)
      return std::string_view(reinterpret_cast<const char*>(files_[i].data), files_[i].size);
  return std::nullopt;
}

namespace {
// The closing slash keeps "a" from matching "ab/c". "a//" gives "a/", while "" and "/" give an
// empty prefix, which matches every path.
std::string prefixOf(std::string_view dir) {
  std::string p(dir);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (!p.empty()) p += '/';
  return p;
}
}  // namespace

std::vector<std::string> EmbeddedFS::list(std::string_view dir) const {
  std::string prefix = prefixOf(dir);
  std::set<std::string> names;
  for (size_t i = 0; i < n_; ++i) {
    std::string_view p = files_[i].path;
    if (p.substr(0, prefix.size()) != prefix) continue;
    p.remove_prefix(prefix.size());
    // Under "a/", both "a/b/c" and "a/b/d" give "b", which the set keeps once. Without a further
    // slash find returns npos and the whole rest is taken.
    names.insert(std::string(p.substr(0, p.find('/'))));
  }
  return {names.begin(), names.end()};
}

bool EmbeddedFS::isDir(std::string_view dir) const {
  std::string prefix = prefixOf(dir);
  if (prefix.empty()) return true;
  for (size_t i = 0; i < n_; ++i)
    if (std::string_view(files_[i].path).substr(0, prefix.size()) == prefix) return true;
  return false;
}

std::vector<std::string> EmbeddedFS::walk(std::string_view dir) const {
  std::string prefix = prefixOf(dir);
  std::vector<std::string> out;
  for (size_t i = 0; i < n_; ++i)
    if (std::string_view(files_[i].path).substr(0, prefix.size()) == prefix) out.emplace_back(files_[i].path);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvane
