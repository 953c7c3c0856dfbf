// Cancellation: a context is cancelled by its owner, by its parent or when its
// deadline passes; operations watch it and register actions to run on cancel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace korvane {

class Context;
using Ctx = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A fresh cancellable context; cancelled with its parent, and with ErrKind::Timeout
  // once timeout has passed.
  static Ctx make(const Ctx& parent = nullptr, std::optional<Clock::duration> timeout = std::nullopt);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel() { cancelWith(ErrKind::Cancelled); }
  bool done() const;
  // Cancelled or Timeout once done; Other before.
  ErrKind reason() const;
  // Sleeps for d unless cancelled first; true when cancelled.
  bool sleepFor(Clock::duration d) const;
  // Blocks until cancelled.
  void wait() const;
  // fn runs once, on cancel (at once when already cancelled). Returns a handle for remove.
  int onCancel(std::function<void()> fn);
  void removeOnCancel(int handle);

 private:
  Context() = default;
  void cancelWith(ErrKind why);
  struct Timer;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  ErrKind reason_ = ErrKind::Other;
  int nextHandle_ = 1;
  std::map<int, std::function<void()>> callbacks_;
  std::shared_ptr<Timer> timer_;
  std::weak_ptr<Context> parent_;
  int parentHandle_ = 0;
};

}  // namespace korvane
