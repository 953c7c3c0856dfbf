// The fifteen tools: the manifest that tools/list returns, and tools/call dispatch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::mcp {

// Stores the manifest (a JSON array of tool definitions); entries are kept as
// compact raw JSON in manifest order.
Status SetManifest(std::string_view manifestJson);
// The embedded manifest, parsed and stored once.
void loadEmbeddedManifest();
const std::vector<std::string>& manifestEntries();
// Tool names in manifest order, skipping entries that do not parse or lack a name.
std::vector<std::string> Names();

struct ToolResult {
  std::string text;
  bool isError = false;
};
// "%s\n[error: %v]" and friends.
std::string orErr(const std::string& text, const Status& err);

// Outcome of a tools/call: a tool result, or a JSON-RPC error.
struct CallOutcome {
  std::optional<ToolResult> result;
  int errorCode = 0;
  std::string errorMessage;
};
CallOutcome callTool(std::string_view params);

// The JSON text of a tool result.
std::string toolResultJson(const ToolResult& r);

}  // namespace korvane::mcp
