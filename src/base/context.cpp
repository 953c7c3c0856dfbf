/*
 * Carries a one-way cancelled state from parent to child, and from a deadline to its context, then
 * wakes waiters and runs registered callbacks. mu_ guards that state, while a context with a
 * timeout also has a detached thread sleeping on its own Timer lock. Links between parent, child
 * and timer thread are weak, so none of them keeps a context alive.
 */
#include "base/context.h"

#include <thread>
#include <vector>

namespace korvane {

struct Context::Timer {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

Ctx Context::make(const Ctx& parent, std::optional<Clock::duration> timeout) {
  Ctx c(new Context());
  if (parent) {
    std::weak_ptr<Context> weak = c;
    c->parent_ = parent;
    // With a parent already cancelled this runs the callback at once, so the child starts out
    // cancelled and gets handle 0.
    c->parentHandle_ = parent->onCancel([weak] {
      if (auto child = weak.lock()) child->cancel();
    });
  }
  if (timeout) {
    auto timer = std::make_shared<Timer>();
    c->timer_ = timer;
    std::weak_ptr<Context> weak = c;
    auto until = Clock::now() + *timeout;
    std::thread([timer, weak, until] {
      std::unique_lock<std::mutex> lk(timer->mu);
      if (timer->cv.wait_until(lk, until, [&] { return timer->stop; })) return;
      // cancelWith locks this same timer mutex, so still holding it here would deadlock.
      lk.unlock();
      if (auto ctx = weak.lock()) ctx->cancelWith(ErrKind::Timeout);
    }).detach();
  }
  return c;
}

Context::~Context() {
  if (timer_) {
    std::lock_guard<std::mutex> lk(timer_->mu);
    timer_->stop = true;
    timer_->cv.notify_all();
  }
  // Handle 0 erases nothing, since real handles start at 1.
  if (auto p = parent_.lock()) p->removeOnCancel(parentHandle_);
}

void Context::cancelWith(ErrKind why) {
  std::map<int, std::function<void()>> fns;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (done_) return;
    done_ = true;
    reason_ = why;
    // Taken out under the lock but run after its release, since a callback may call back into this
    // context. The map runs them in order of registration.
    fns.swap(callbacks_);
  }
  cv_.notify_all();
  if (timer_) {
    std::lock_guard<std::mutex> lk(timer_->mu);
    timer_->stop = true;
    timer_->cv.notify_all();
  }
  for (auto& [_, fn] : fns) fn();
}

bool Context::done() const {
  std::lock_guard<std::mutex> lk(mu_);
  return done_;
}

ErrKind Context::reason() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reason_;
}

bool Context::sleepFor(Clock::duration d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [&] { return done_; });
}

void Context::wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

int Context::onCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!done_) {
      int h = nextHandle_++;
      callbacks_[h] = std::move(fn);
      return h;
    }
  }
  fn();
  return 0;
}

void Context::removeOnCancel(int handle) {
  std::lock_guard<std::mutex> lk(mu_);
  callbacks_.erase(handle);
}

}  // namespace korvane
