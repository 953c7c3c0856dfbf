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

// An empty id is not registered (tool calls over MCP). The run's context is a
// child of the call context, when one is set.
Run startRun(const std::string& runId);

// The tool server's request in progress: runs and questions started while it
// is set end when it is cancelled (the client cancelled the request or went
// away). Never set in the window process.
void setCallContext(Ctx ctx);
Ctx callContext();
void cancelRun(const std::string& runId);
void cancelAllRuns();

}  // namespace korvane
