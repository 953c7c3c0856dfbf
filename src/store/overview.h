// Overview store: the latest snapshot of the user's servers
// and apps in overview.json, and the "overview:updated" event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace korvane {

struct Host {
  std::string name;
  std::string os;
  std::string bootedAt;  // RFC 3339 with offset, or ""
  int64_t diskUsedPct = 0;
  std::string diskSize;
};
template <class V>
void fields(V& v, Host& h) {
  v("name", h.name);
  v("os", h.os);
  v("bootedAt", h.bootedAt);
  v("diskUsedPct", h.diskUsedPct);
  v("diskSize", h.diskSize);
}

struct App {
  std::string name;
  std::string provider;
  std::string kind;
  std::string domain;
  std::string status;
  std::string since;        // RFC 3339 or ""
  std::string certExpires;  // RFC 3339 or ""
};
template <class V>
void fields(V& v, App& a) {
  v("name", a.name);
  v("provider", a.provider);
  v("kind", a.kind);
  v("domain", a.domain);
  v("status", a.status);
  v("since", a.since);
  v("certExpires", a.certExpires);
}

struct Data {
  std::string summary;
  std::string insight;
  std::optional<std::vector<Host>> hosts;
  std::optional<std::vector<App>> apps;
  int64_t updatedAt = 0;  // whole seconds since 1970-01-01 UTC, set by the store
};
template <class V>
void fields(V& v, Data& d) {
  v("summary", d.summary);
  v("insight", d.insight);
  v("hosts", d.hosts);
  v("apps", d.apps);
  v("updatedAt", d.updatedAt);
}

inline constexpr const char* kOverviewUpdatedEvent = "overview:updated";

std::string overviewPath();  // <data>/overview.json

// Where "overview:updated" goes: set in the application process once the
// window exists (the start-up hook); left unset in the tool-service
// process. An empty function removes it.
void setOverviewEventSink(std::function<void(const std::string& name)> sink);

class Overview {
 public:
  // The stored snapshot or the empty Data; on a damaged file the decoder's
  // error beside what was decoded.
  WithError<Data> Get();
  // Decodes text (a JSON object) into a fresh Data, stamps updatedAt with the
  // current time, stores it and then emits "overview:updated". A decoding
  // error changes nothing and sends no event.
  Status GenerateOverview(const std::string& text);
};

}  // namespace korvane
