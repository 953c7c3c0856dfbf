/*
 * Hooks the ask emitter and the tools event sink into one mutex-guarded event list that tests can
 * copy, filter or wait on. Questions are recorded first and then, if the policy gives an answer,
 * answered from inside the emitter callback.
 */
#include "support/ask_window.h"

#include <stdexcept>

#include "tools/events.h"

namespace korvane::testing {

AskWindow::AskWindow(Answerer answerer) : answerer_(std::move(answerer)) {
  // A static initializer runs once across all windows; if it throws, the static stays
  // uninitialized and the next window tries again.
  static bool serving = [] {
    auto s = ask::serve();
    if (!s.ok()) throw std::runtime_error("ask listener: " + s.error().text());
    return true;
  }();
  (void)serving;
  ask::setEmit([this](const std::string& name, const json& payload) {
    // Wrapped in an array to match the sink's shape, which is why questions() reads args[0].
    record(name, json::array({payload}));
    if (name != "ask:question" || !answerer_) return;
    Question q;
    (void)decode(payload.dump(), q);
    if (auto a = answerer_(q)) ask::answer(q.id, *a);
  });
  tools::setEventSink([this](const std::string& name, const json& args) { record(name, args); });
}

AskWindow::~AskWindow() {
  // Both callbacks capture this, so they are removed before the members they use are destroyed.
  ask::setEmit(nullptr);
  tools::setEventSink(nullptr);
}

void AskWindow::record(const std::string& name, const json& args) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back({name, args});
  }
  cv_.notify_all();
}

std::vector<RecordedEvent> AskWindow::events() {
  std::lock_guard<std::mutex> lk(mu_);
  return events_;
}

std::vector<Question> AskWindow::questions() {
  std::vector<Question> out;
  for (const auto& e : events()) {
    if (e.name != "ask:question") continue;
    Question q;
    (void)decode(e.args[0].dump(), q);
    out.push_back(q);
  }
  return out;
}

bool AskWindow::waitFor(const std::string& name, size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
    size_t c = 0;
    // Counts the whole history, so events recorded before the call count too, and n = 0 succeeds
    // at once.
    for (const auto& e : events_) c += e.name == name;
    return c >= n;
  });
}

std::vector<std::string> AskWindow::childEnv() const {
  return {"KORVANE_ASK_ADDR=" + ask::address(), "KORVANE_ASK_TOKEN=" + ask::token()};
}

}  // namespace korvane::testing
