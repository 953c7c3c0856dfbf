// The bound service `Harness`: one turn of an agent program, whether the
// programs are installed and which models they offer, and the answers to the
// tool servers' secret requests.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "harness/detect.h"
#include "harness/runner.h"
#include "tools/secrets.h"

namespace korvane {

using harness::AgentStatus;
using harness::Model;

class Harness {
 public:
  // Blocks until the program has exited; the result is the last line it
  // printed. The lines themselves arrive as "harness:<runId>" events.
  Result<std::string> Run(const std::string& harness, const std::string& prompt, const std::string& resumeId,
                          const std::string& runId) {
    auto r = harness::runHarness(harness, prompt, resumeId, runId);
    if (!r.ok()) return r.status.error();
    return r.value;
  }
  AgentStatus Check(const std::string& id) { return harness::checkHarness(id); }
  // Never null: no models give an empty list.
  std::vector<Model> Models(const std::string& id) { return harness::harnessModels(id); }
  // Stores the value (an empty value declines) and removes the request file.
  Status ResolveSecret(const std::string& name, const std::string& value) {
    return secrets::resolveSecret(name, value);
  }
};

}  // namespace korvane
