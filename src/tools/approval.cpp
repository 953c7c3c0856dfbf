/*
 * Decides whether a command may run: an approved turn passes at once, otherwise the user is asked
 * and the answer becomes a status plus an activity word. Two process-wide flags under one mutex
 * hold the state, one for the current turn and one that startTurn moves into it. The environment
 * gives the first its starting value, so a process can begin already approved.
 */
#include "tools/approval.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "tools/activity.h"
#include "tools/ask.h"

namespace korvane {

namespace {

bool envApproved() {
  const char* v = std::getenv("KORVANE_APPROVED");
  return v && std::strcmp(v, "1") == 0;
}

std::mutex gMu;  // guards the two flags only; never held while asking
bool gTurnApproved = envApproved();
bool gNextTurnApproved = false;

}  // namespace

void resetApprovalFromEnvironment() {
  std::lock_guard<std::mutex> lk(gMu);
  gTurnApproved = envApproved();
  gNextTurnApproved = false;
}

Status approve(const std::string& header, const std::string& command, std::string* decision) {
  std::string ignored;
  std::string& decided = decision ? *decision : ignored;
  {
    std::lock_guard<std::mutex> lk(gMu);
    if (gTurnApproved) {
      decided = activity::kTurnApproved;
      return {};
    }
  }
  Question q;
  q.question = "The agent wants to run this command.";
  q.header = header;
  q.options = std::vector<std::string>{"Run", "Run everything this turn", "Deny"};
  q.allowOther = false;
  q.command = command;
  auto a = ask::askUser(q);
  if (!a.ok()) {
    // Nobody to ask, or nobody answered: either way no one allowed it.
    const std::string& why = a.error().text();
    // Told apart by the error's wording: rewording these texts in the ask channel would record
    // kDenied instead of kNoWindow.
    bool noWindow = why == "no window to ask in" || startsWith(why, "cannot reach the app to ask");
    decided = noWindow ? activity::kNoWindow : activity::kDenied;
    return Error::wrap("could not get the user's approval, so the command did not run: ", a.error());
  }
  // Exact matches, so "run" or free text counts as denied.
  decided = *a == "Run" ? activity::kAskedRun
            : *a == "Run everything this turn" ? activity::kAskedRunAll
                                                : activity::kDenied;
  if (*a == "Run") return {};
  if (*a == "Run everything this turn") {
    std::lock_guard<std::mutex> lk(gMu);
    gTurnApproved = true;
    return {};
  }
  if (*a == "Deny")
    return Error(
        "The user declined to run this command. Do not retry it; ask what they want instead, or take a different "
        "approach.");
  return Error("The user declined to run this command and said: " + *a);
}

bool startTurn() {
  std::lock_guard<std::mutex> lk(gMu);
  // Moves the flag rather than copying it, which limits an advance approval to one turn and ends
  // any approval of the previous turn.
  gTurnApproved = gNextTurnApproved;
  gNextTurnApproved = false;
  return gTurnApproved;
}

void approveNextTurn() {
  std::lock_guard<std::mutex> lk(gMu);
  gNextTurnApproved = true;
}

}  // namespace korvane
