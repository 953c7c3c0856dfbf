// A secret value that shell quoting gets wrong, and a command that shows it
// arrived intact, for the local shell and SSH tests alike.
#pragma once

#include <string>
#include <vector>

namespace korvane::testing {

// Command substitution, both quotes, a backtick, blanks, a backslash, glob
// characters and newlines (one at the end), long enough for wrapped Base64,
// and with '+' and '/' in its Base64.
std::string awkwardSecret();

// A script that prints the length and SHA-256 of $SECRET_<name>, writes
// "ready" into readyFile, waits for goFile, then prints the value as is, as
// Base64 (unwrapped, wrapped, URL-safe, URL-safe without padding).
std::string secretProbe(const std::string& name, const std::string& readyFile, const std::string& goFile);
// Its output once scrubbed, for a value whose length and hash are given.
std::string secretProbeScrubbed(const std::string& name, const std::string& value);

// The pids whose command line holds any of the fragments.
std::vector<int> cmdlinesHolding(const std::vector<std::string>& fragments);

}  // namespace korvane::testing
