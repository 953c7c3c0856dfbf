// The system prompt handed to a harness: a fixed introduction, the house
// rules on sudo and secrets, and the skills catalogue.
#pragma once

#include <string>
#include <string_view>

namespace korvane::harness {

inline constexpr std::string_view kIntroduction =
    "You are running inside Korvane, an ops assistant for managing remote servers. Prefer the tools on the "
    "\"korvane\" MCP server for server work: call getAllowedServers to see authorized servers, then sshConnect / "
    "sshRun / sshDisconnect to operate on them, and shellAccess for local commands. When a change is destructive "
    "(deletes data, causes downtime, hard to undo), state the plan and the exact commands before running them.\n\n";

// The house rules; the start-up code sets the embedded text.
void SetPolicy(std::string text);
// What SetPolicy set; the embedded text when nothing was set.
std::string policy();
// The embedded policy text.
std::string embeddedPolicyText();

// Introduction + policy, then "\n\n" and the skills catalogue when there is one.
// The catalogue is read afresh on every call.
std::string systemPrompt();
// The same with a given catalogue; an empty one adds nothing.
std::string systemPrompt(std::string_view catalog);
// For harnesses that take the system prompt inside the prompt.
std::string withSystemPrompt(const std::string& prompt);

}  // namespace korvane::harness
