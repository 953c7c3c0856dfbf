#include "tools/runs.h"

#include <map>
#include <mutex>

namespace korvane {

namespace {
std::mutex gMu;
std::map<std::string, Ctx> gRuns;  // run id -> the context its cancel action cancels
std::mutex gCallMu;
Ctx gCall;
}  // namespace

void setCallContext(Ctx ctx) {
  std::lock_guard<std::mutex> lk(gCallMu);
  gCall = std::move(ctx);
}

Ctx callContext() {
  std::lock_guard<std::mutex> lk(gCallMu);
  return gCall;
}

Run startRun(const std::string& runId) {
  Ctx ctx = Context::make(callContext());
  if (!runId.empty()) {
    std::lock_guard<std::mutex> lk(gMu);
    gRuns[runId] = ctx;
  }
  return {ctx, [ctx, runId] {
            ctx->cancel();
            if (runId.empty()) return;
            std::lock_guard<std::mutex> lk(gMu);
            gRuns.erase(runId);  // whatever entry holds the id by now
          }};
}

void cancelRun(const std::string& runId) {
  Ctx ctx;
  {
    std::lock_guard<std::mutex> lk(gMu);
    auto it = gRuns.find(runId);
    if (it == gRuns.end()) return;
    ctx = it->second;
  }
  ctx->cancel();
}

void cancelAllRuns() {
  std::lock_guard<std::mutex> lk(gMu);
  // Cancel actions never take this lock, so calling them under it is safe.
  for (auto& [_, ctx] : gRuns) ctx->cancel();
}

}  // namespace korvane
