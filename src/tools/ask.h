// The ask channel: the window process owns every question for the user; tool
// servers in child processes reach it over a loopback HTTP listener guarded
// by a random token.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace korvane {

struct Question {
  std::string id, question, header;
  std::optional<std::vector<std::string>> options;
  bool allowOther = false;
  std::string command;
};
template <class V>
void fields(V& v, Question& q) {
  v("id", q.id);
  v("question", q.question);
  v("header", q.header);
  v("options", q.options);
  v("allowOther", q.allowOther);
  v.omitEmpty("command", q.command);
}

namespace ask {

// Emits a window event with one payload value; set by the window's start-up hook.
using EmitFn = std::function<void(const std::string& name, const json& payload)>;
void setEmit(EmitFn emit);

// Starts the listener on 127.0.0.1:0 with a fresh token (window process, once).
Status serve();
std::string address();  // "http://127.0.0.1:PORT", "" until serve succeeds
std::string token();

// Raises a question in this process and waits for its answer (10 minutes).
Result<std::string> raise(Question q);
void answer(const std::string& id, const std::string& answer);
std::vector<Question> pending();

// The tools' entry point: over HTTP when KORVANE_ASK_ADDR is set, else raise().
Result<std::string> askUser(const Question& q);

// Tests shorten the answer timeout.
void setAnswerTimeoutForTesting(std::chrono::milliseconds t);

}  // namespace ask

// The bound service `Ask`.
class Ask {
 public:
  void Answer(const std::string& id, const std::string& answer) { ask::answer(id, answer); }
  std::vector<Question> Pending() { return ask::pending(); }
};

}  // namespace korvane
