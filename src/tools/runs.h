// The run registry: long operations started from the interface carry a run id
// through which the user can stop them; quitting stops them all.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"

namespace korvane {

struct Run {
  Ctx ctx;                     // cancelled by Cancel/CancelAll or by finish
  std::function<void()> finish;  // call exactly once on every way out
};

// An empty id is not registered (tool calls over MCP).
Run startRun(const std::string& runId);
void cancelRun(const std::string& runId);
void cancelAllRuns();

}  // namespace korvane
