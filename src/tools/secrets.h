// Run secrets: values the agent uses by name ($SECRET_NAME) but never sees.
// Held in the keychain for one run; substituted into commands just before they
// run and scrubbed from everything that goes back.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvane::secrets {

bool validName(const std::string& name);  // ^[A-Za-z0-9_]+$
std::vector<std::string> names();
std::map<std::string, std::string> readAll();
Status set(const std::string& name, const std::string& value);
std::string get(const std::string& name);  // "" when not held
Status clear();
// Each $SECRET_NAME replaced by its value, single-quoted for the shell.
Result<std::string> inject(const std::string& command);
// Every held value of 4 bytes or more replaced by $SECRET_NAME.
std::string redact(const std::string& text);

std::string requestPath();
std::string newNonce();

struct Reply {
  std::string text;
  bool failed = false;
};
// In a tool server: asks the window for a value through the request file.
Reply requestSecret(const std::string& name, const std::string& reason);
// In the window: raises "secret:request" for this run's requests until ctx ends.
void watchSecretRequest(const Ctx& ctx, const std::string& nonce);
Status resolveSecret(const std::string& name, const std::string& value);

// Tests shorten the 120-second wait.
void setRequestDeadlineForTesting(std::chrono::milliseconds d);

}  // namespace korvane::secrets
