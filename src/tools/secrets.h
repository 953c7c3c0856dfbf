// Run secrets: values the agent uses by name ($SECRET_NAME) but never sees.
// Held in the keychain for one run; handed to commands as environment
// variables when they run and scrubbed from everything that goes back.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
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
// Replaces secret values (and their standard and URL-safe Base64 forms) by
// $SECRET_NAME in one pass, longest first, so that a value inside another is
// not left half-scrubbed. Values under 4 bytes are left alone.
class Scrubber {
 public:
  void add(const std::map<std::string, std::string>& held);
  std::string scrub(std::string_view text) const;
  // Where scrub would replace: [start, end) ranges in order.
  std::vector<std::pair<size_t, size_t>> matches(std::string_view text) const;

 private:
  struct Pattern {
    std::string text, name;
  };
  template <class Fn>
  void scan(std::string_view text, Fn onMatch) const;
  std::vector<Pattern> patterns_;                 // longest first
  std::array<std::vector<size_t>, 256> byFirst_;  // indexes into patterns_
};

// What a command needs from the store before it runs.
struct Prepared {
  // "SECRET_NAME" and the value, for each secret the command refers to.
  std::vector<std::pair<std::string, std::string>> env;
  // Every value held when the command started; add those held at its end too.
  Scrubber scrubber;
};
// Checks that every $SECRET_NAME (or ${SECRET_NAME}) in the command has a held
// value; the command text itself is never changed.
Result<Prepared> prepare(const std::string& command);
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
