// What a harness needs besides the prompt: this executable as its only MCP
// tool server, in the configuration form each program reads, carrying the
// run's environment; the tools `claude` may use; the Cursor workspace.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace korvane::harness {

// Variable name -> value for the tool server (and the harness) of one run.
using RunEnv = std::map<std::string, std::string>;

// .cursor/cli.json: Cursor's own shell and file writes are denied.
inline constexpr char kCursorCLIConfig[] = R"json({"permissions":{"allow":[],"deny":["Shell(*)","Write(**)"]}})json";

// The running executable's absolute path (links are not resolved).
Result<std::string> selfMCP();
// Tests run from their own binary: they name the korvane executable the
// harnesses should start instead ("" restores the real answer).
void setExecutableForTesting(const std::string& path);
// selfMCP's rule: an absolute recorded path as it is, a relative one joined to
// the folder that was current at start ("./" dropped).
Result<std::string> absoluteExecutable(const std::string& recorded, const Result<std::string>& startDir);

// {"mcpServers":{"korvane":{...}}} for claude and cursor-agent; "" without selfMCP.
std::string claudeMCPConfig(const RunEnv& env);
// {"mcp":{"korvane":{...}},"permission":{...}} for opencode; "" without selfMCP.
std::string opencodeConfig(const RunEnv& env);
// A fresh private folder holding .cursor/mcp.json and .cursor/cli.json; on any
// failure nothing is left behind.
Result<std::string> cursorWorkspace(const RunEnv& env);
// claude reads --mcp-config from a file here: the configuration holds the ask
// token, which on a command line every user of the machine could read. A
// fresh private folder holding mcp.json (the claudeMCPConfig text); "" when
// there is no configuration; on failure nothing is left behind.
Result<std::string> claudeConfigFolder(const RunEnv& env);
// Every catalogue tool as mcp__korvane__<name>, comma-separated.
std::string allowedTools();

}  // namespace korvane::harness
