/*
 * Keeps one process-wide event sink and calls a copy of it outside the lock, so a sink may itself
 * call emit or setEventSink.
 */
#include "tools/events.h"

#include <mutex>

namespace korvane::tools {

namespace {
std::mutex gMu;
EventSink gSink;
}  // namespace

void setEventSink(EventSink sink) {
  std::lock_guard<std::mutex> lk(gMu);
  gSink = std::move(sink);
}

bool emit(const std::string& name, const json& args) {
  EventSink sink;
  {
    std::lock_guard<std::mutex> lk(gMu);
    sink = gSink;
  }
  if (!sink) return false;
  sink(name, args);
  return true;
}

}  // namespace korvane::tools
