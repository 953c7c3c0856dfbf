// Command approval: no command runs without the user's consent, unless the
// current turn was approved as a whole.
#pragma once

#include <string>

#include "base/error.h"

namespace korvane {

// No error: the command may run. Asks the user unless the turn is approved.
// decision, when given, receives what decided it in the activity record's words.
Status approve(const std::string& header, const std::string& command, std::string* decision = nullptr);
// Begins a turn; true when it starts approved (the next turn had been approved).
bool startTurn();
// "Go ahead" on a plan card: the next turn starts approved.
void approveNextTurn();
// Reads KORVANE_APPROVED again (process start; tests).
void resetApprovalFromEnvironment();

}  // namespace korvane
