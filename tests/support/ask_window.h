// A stand-in window for tests: runs the ask listener once per process, records
// the events the services emit, and answers questions with a policy.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "tools/ask.h"

namespace korvane::testing {

struct RecordedEvent {
  std::string name;
  json args;  // array of payload values
};

class AskWindow {
 public:
  // answerer returns the answer for a question, or nullopt to leave it waiting.
  using Answerer = std::function<std::optional<std::string>(const Question&)>;
  explicit AskWindow(Answerer answerer = nullptr);
  ~AskWindow();  // detaches the emitters

  std::vector<RecordedEvent> events();
  std::vector<Question> questions();
  // Waits until at least n events named name arrived (up to timeoutMs).
  bool waitFor(const std::string& name, size_t n, int timeoutMs = 5000);
  // Environment entries for a tool server that asks this window.
  std::vector<std::string> childEnv() const;

 private:
  void record(const std::string& name, const json& args);
  Answerer answerer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

}  // namespace korvane::testing
