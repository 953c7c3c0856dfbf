/*
 * Keeps each conversation's body in a file of its own beside an index of ids, names and times.
 * List reads the index alone and Get the body alone, while Save and Delete change the body first
 * and then the index through jsonstore::Edit. Each of the four runs migrate first and stops if it
 * fails. An invalid id is not an error: the call ends quietly after the migration.
 */
#include "store/sessions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/paths.h"
#include "store/jsonstore.h"

namespace korvane {

namespace {

using MetaList = std::optional<std::vector<SessionMeta>>;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps two calls of this process from migrating the same file at once (the
// second would find the file renamed under it).
std::mutex gMigrateMu;

}  // namespace

std::string sessionsDir() { return dataFile("sessions"); }
std::string sessionsIndexPath() { return pathJoin(sessionsDir(), "index.json"); }
std::string sessionPath(const std::string& id) { return pathJoin(sessionsDir(), id + ".json"); }
std::string legacySessionsPath() { return dataFile("sessions.json"); }

bool validSessionId(const std::string& id) {
  return !id.empty() && id.find_first_of("/\\.") == std::string::npos;
}

Status Sessions::migrate() {
  std::lock_guard<std::mutex> lk(gMigrateMu);
  std::string legacy = legacySessionsPath();
  struct stat st{};
  if (::stat(legacy.c_str(), &st) != 0) return {};  // nothing to migrate (or it can't be examined)

  auto old = jsonstore::Read<std::vector<Session>>(legacy);
  if (!old.ok()) return old.status;
  // An older file can appear beside a current index (a downgrade, then an
  // upgrade): the two are merged, and for an id in both the newer one wins.
  auto current = jsonstore::Read<MetaList>(sessionsIndexPath());
  if (!current.ok()) return current.status;
  std::vector<SessionMeta> index = current.value.value_or(std::vector<SessionMeta>{});

  for (const Session& s : old.value) {
    // Such an entry gets no body file and no index line; it stays only in the renamed old file.
    if (!validSessionId(s.id)) continue;
    auto it = std::find_if(index.begin(), index.end(), [&](const SessionMeta& m) { return m.id == s.id; });
    // With 200 in the index and 150 in the old file, the current session stays, as it does on a
    // tie. With 250 in the old file, or no body on disk, the old entry is written.
    if (it != index.end() && it->updated >= s.updated && pathExists(sessionPath(s.id))) continue;
    if (auto w = jsonstore::Write(sessionPath(s.id), s); !w.ok()) return w;
    if (it == index.end()) {
      index.push_back(SessionMeta{s.id, s.name, s.updated});
    } else {
      it->name = s.name;
      it->updated = s.updated;
    }
  }
  // The rename comes last because the old file's presence is what triggers a migration. After an
  // earlier failure it is still there, and the next call runs the merge again.
  if (auto w = jsonstore::Write(sessionsIndexPath(), index); !w.ok()) return w;

  std::string done = legacy + ".migrated";
  if (::rename(legacy.c_str(), done.c_str()) != 0) return errnoError("rename " + legacy + " " + done, errno);
  return {};
}

WithError<std::optional<std::vector<SessionMeta>>> Sessions::List() {
  WithError<MetaList> out;
  if (auto m = migrate(); !m.ok()) {
    out.status = m;
    return out;
  }
  auto r = jsonstore::Read<MetaList>(sessionsIndexPath());
  if (!r.ok()) {
    out.status = r.status;
    return out;
  }
  out.value = std::move(r.value);
  if (out.value) {
    // Stable, so sessions saved in the same second keep their index order.
    std::stable_sort(out.value->begin(), out.value->end(),
                     [](const SessionMeta& a, const SessionMeta& b) { return a.updated > b.updated; });
  }
  return out;
}

WithError<Session> Sessions::Get(const std::string& id) {
  if (auto m = migrate(); !m.ok()) {
    WithError<Session> out;
    out.status = m;
    return out;
  }
  if (!validSessionId(id)) return {};
  return jsonstore::Read<Session>(sessionPath(id));
}

Status Sessions::Save(const std::string& id, const std::string& name, const std::string& messages) {
  if (auto m = migrate(); !m.ok()) return m;
  if (!validSessionId(id)) return {};
  int64_t now = nowSeconds();
  // Writing the body first means a failed write adds no index entry. Both records share one now,
  // so their times agree.
  if (auto w = jsonstore::Write(sessionPath(id), Session{id, name, messages, now}); !w.ok()) return w;
  return jsonstore::Edit<MetaList>(sessionsIndexPath(), [&](MetaList idx) {
    if (!idx) idx.emplace();
    for (auto& m : *idx) {
      if (m.id == id) {
        m.name = name;
        m.updated = now;
        return idx;
      }
    }
    idx->push_back(SessionMeta{id, name, now});
    return idx;
  });
}

Status Sessions::Delete(const std::string& id) {
  if (auto m = migrate(); !m.ok()) return m;
  if (!validSessionId(id)) return {};
  std::string body = sessionPath(id);
  // A missing body is accepted, so a Delete whose index edit failed can be repeated to remove the
  // leftover entry.
  if (::unlink(body.c_str()) != 0 && errno != ENOENT) return errnoError("remove " + body, errno);
  return jsonstore::Edit<MetaList>(sessionsIndexPath(), [&](MetaList idx) {
    if (!idx) return idx;  // no index: written back as it was read (null)
    std::erase_if(*idx, [&](const SessionMeta& m) { return m.id == id; });
    return idx;
  });
}

}  // namespace korvane
