/*
 * Reads and writes the settings record as one JSON file and keeps the API key apart from it, in
 * the keychain. Set replaces the whole record, while the server methods edit it in place so that
 * other fields survive. No state is held between calls.
 */
#include "store/settings.h"

#include <algorithm>

#include "base/paths.h"
#include "platform/keychain.h"
#include "store/jsonstore.h"

namespace korvane {

std::string configPath() { return dataFile("config.json"); }

WithError<Config> Settings::Get() { return jsonstore::Read<Config>(configPath()); }

Status Settings::Set(const Config& c) { return jsonstore::Write(configPath(), c); }

WithError<std::vector<Server>> Settings::GetAllowedServers() {
  auto r = jsonstore::Read<Config>(configPath());
  WithError<std::vector<Server>> out;
  // A missing or null list leaves the empty vector. The status is passed on separately, so a
  // failed read still gives a usable list.
  if (r.value.servers) out.value = std::move(*r.value.servers);
  out.status = r.status;
  return out;
}

Status Settings::AllowServer(const Server& s) {
  return jsonstore::Edit<Config>(configPath(), [&](Config c) {
    if (!c.servers) c.servers.emplace();
    c.servers->push_back(s);
    return c;
  });
}

Status Settings::RemoveServer(const std::string& id) {
  return jsonstore::Edit<Config>(configPath(), [&](Config c) {
    if (!c.servers) return c;
    auto it = std::find_if(c.servers->begin(), c.servers->end(), [&](const Server& s) { return s.id == id; });
    // Drops one entry only: dup, other, dup becomes other, dup.
    if (it != c.servers->end()) c.servers->erase(it);
    return c;
  });
}

Status Settings::SetAPIKey(const std::string& key) {
  return keychain().set(kKeychainService, kAPIKeyAccount, encodeStored(key));
}

// Only the keychain's own "no such item" (the top-level kind) counts as
// nothing stored; a NotFound further down the causes (a missing program, say)
// is a failure like any other.
Result<std::string> Settings::GetAPIKey() {
  auto r = keychain().get(kKeychainService, kAPIKeyAccount);
  if (!r.ok()) {
    if (r.error().kind == ErrKind::NotFound) return std::string();
    return r.error();
  }
  return decodeStored(*r);
}

Result<bool> Settings::HasAPIKey() {
  auto r = GetAPIKey();
  if (!r.ok()) return r.error();
  // An empty stored key counts as no key.
  return !r->empty();
}

Status Settings::DeleteAPIKey() {
  auto st = keychain().remove(kKeychainService, kAPIKeyAccount);
  // Nothing to delete is success, so deleting twice works.
  if (!st.ok() && st.error().kind == ErrKind::NotFound) return {};
  return st;
}

}  // namespace korvane
