// Session store: one file per conversation under
// <data>/sessions, an index of all of them, and the migration of the older
// single-file layout (sessions.json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace korvane {

struct Session {
  std::string id;
  std::string name;
  std::string messages;  // opaque to the store; kept as one JSON string
  int64_t updated = 0;   // whole seconds since 1970-01-01 UTC
};
template <class V>
void fields(V& v, Session& s) {
  v("id", s.id);
  v("name", s.name);
  v("messages", s.messages);
  v("updated", s.updated);
}

struct SessionMeta {
  std::string id;
  std::string name;
  int64_t updated = 0;
};
template <class V>
void fields(V& v, SessionMeta& m) {
  v("id", m.id);
  v("name", m.name);
  v("updated", m.updated);
}

// Paths, computed afresh on every call.
std::string sessionsDir();                             // <data>/sessions
std::string sessionsIndexPath();                       // <data>/sessions/index.json
std::string sessionPath(const std::string& id);        // <data>/sessions/<id>.json
std::string legacySessionsPath();                      // <data>/sessions.json
// Non-empty and free of '/', '\\' and '.'.
bool validSessionId(const std::string& id);

class Sessions {
 public:
  // Newest first; an absent list when there is no index.
  WithError<std::optional<std::vector<SessionMeta>>> List();
  // The empty Session for an invalid or never saved id.
  WithError<Session> Get(const std::string& id);
  Status Save(const std::string& id, const std::string& name, const std::string& messages);
  Status Delete(const std::string& id);

 private:
  // Moves an older sessions.json into the current layout; run first by every method.
  static Status migrate();
};

}  // namespace korvane
