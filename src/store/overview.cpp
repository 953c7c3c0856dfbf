/*
 * Turns JSON text into the stored snapshot and tells one process-wide listener about it.
 * GenerateOverview decodes, stamps, writes and then emits, and a failed decode or write returns
 * before the next step. Get reads the same path back.
 */
#include "store/overview.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "base/paths.h"
#include "store/jsonstore.h"

namespace korvane {

namespace {

std::mutex gSinkMu;
std::function<void(const std::string&)> gSink;

void emit(const std::string& name) {
  // Copying the sink under the mutex lets it call setOverviewEventSink itself without deadlocking.
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> lk(gSinkMu);
    sink = gSink;
  }
  if (sink) sink(name);  // called without the lock held
}

}  // namespace

std::string overviewPath() { return dataFile("overview.json"); }

void setOverviewEventSink(std::function<void(const std::string& name)> sink) {
  std::lock_guard<std::mutex> lk(gSinkMu);
  gSink = std::move(sink);
}

WithError<Data> Overview::Get() { return jsonstore::Read<Data>(overviewPath()); }

Status Overview::GenerateOverview(const std::string& text) {
  Data d;
  if (auto st = decode(text, d); !st.ok()) return st;
  d.updatedAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (auto st = jsonstore::Write(overviewPath(), d); !st.ok()) return st;
  emit(kOverviewUpdatedEvent);
  return {};
}

}  // namespace korvane
