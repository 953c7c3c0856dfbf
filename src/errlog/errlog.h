// The error log: one append-only file of failures, written by the window and
// by every tool server, scrubbed of secrets before anything is written.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace korvane::errlog {

void setVersion(const std::string& version);
std::string path();
// Appends one entry; never fails visibly.
void write(const std::string& source, const std::string& message);
// Shows the log (or its folder) in the file manager; only a start failure is returned.
Status reveal();

// Scrubbers applied to every message before it is written (run secrets, the
// OpenRouter key). The run-secret store registers its own at start.
void setSecretScrubber(std::function<std::string(const std::string&)> scrub);

}  // namespace korvane::errlog
