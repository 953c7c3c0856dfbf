// The MCP tool server: JSON-RPC 2.0, one object per line on standard input and output.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "base/error.h"

namespace korvane::mcp {

// Serves until input ends (success) or fails (a read error, a line over 8 MiB).
Status serve(int inFd = 0, int outFd = 1);

// The response line for one decoded input line, or nullopt for none.
std::optional<std::string> handleLine(std::string_view line);

inline constexpr size_t kInitialLineBuffer = 64 * 1024;
inline constexpr size_t kMaxLineBuffer = 8 * 1024 * 1024;

}  // namespace korvane::mcp
