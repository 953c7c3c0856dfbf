// One turn of an agent harness: start the program with this executable as its
// tool server, relay every line it prints as a "harness:<run id>" event, and
// return when it has exited.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::harness {

struct HarnessProgram {
  const char* id;
  const char* program;
};
// Harness id -> the executable started for it (looked up on PATH).
const std::vector<HarnessProgram>& harnessTable();
// "" for an id that is not in the table.
std::string programFor(const std::string& id);

// A line and its "\n" must fit in this many bytes to be relayed.
inline constexpr size_t kLineBuffer = 8 * 1024 * 1024;

struct TurnArgs {
  std::string prompt;
  std::string model;      // "" leaves out --model
  std::string resumeId;   // "" starts a new session
  std::string mcpConfig;  // claude: its configuration file; "" leaves out --mcp-config
  std::string workspace;  // cursor-agent's workspace folder
};
std::vector<std::string> claudeArgs(const TurnArgs& t);
std::vector<std::string> cursorArgs(const TurnArgs& t);
std::vector<std::string> opencodeArgs(const TurnArgs& t);

// The last non-blank line the program printed, and the error when the turn
// failed (unknown id, not startable, a failing exit, cancelled).
WithError<std::string> runHarness(const std::string& harness, const std::string& prompt,
                                  const std::string& resumeId, const std::string& runId);

}  // namespace korvane::harness
