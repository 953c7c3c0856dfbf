/*
 * Gives the program one keychain, with a time limit on every call to the platform's backend.
 * keychain() returns the test override if one is set, otherwise an instance built on first use and
 * wrapped in DeadlineKeychain. That wrapper runs each operation on its own thread and stops
 * waiting at the limit, and while such a late call is still out, new calls fail at once. The last
 * two functions convert values to and from their marked base64 form.
 */
#include "platform/keychain.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "platform/sandbox.h"

namespace korvane {

namespace {

// Not owned: whoever sets it keeps the object alive while it is in use.
std::atomic<Keychain*> gOverride{nullptr};

#ifdef __APPLE__
// Every operation fails with why the keychain program cannot be trusted.
class RefusedKeychain final : public Keychain {
 public:
  explicit RefusedKeychain(std::string why) : why_("cannot use the login keychain: " + std::move(why)) {}
  Result<std::string> get(const std::string&, const std::string&) override { return Error(why_); }
  Status set(const std::string&, const std::string&, const std::string&) override { return Error(why_); }
  Status remove(const std::string&, const std::string&) override { return Error(why_); }

 private:
  std::string why_;
};
#endif

Keychain& platformKeychain() {
  // Built on first use; the backends are thread-safe, so one instance serves every thread.
#ifdef __APPLE__
  // Never a `security` found through PATH: a planted one would receive every secret.
  static const std::unique_ptr<Keychain> k = [] {
    // Decided once: if the program is refused at first use, every later call in this process fails
    // with the same reason.
    auto program = systemProgram("security");
    std::unique_ptr<Keychain> inner = program.ok() ? makeSecurityProgramKeychain(*program)
                                                   : std::make_unique<RefusedKeychain>(program.error().text());
    return withDeadline(std::move(inner), kKeychainDeadline);
  }();
#else
  static const std::unique_ptr<Keychain> k = withDeadline(makeSecretServiceKeychain(), kKeychainDeadline);
#endif
  return *k;
}

class DeadlineKeychain final : public Keychain {
 public:
  DeadlineKeychain(std::unique_ptr<Keychain> inner, std::chrono::milliseconds limit)
      : inner_(std::move(inner)), limit_(limit) {}

  Result<std::string> get(const std::string& service, const std::string& account) override {
    // Captures copies of the strings, because the thread may still use them after the caller has
    // given up and returned.
    return run<Result<std::string>>([=](Keychain& k) { return k.get(service, account); });
  }
  Status set(const std::string& service, const std::string& account, const std::string& value) override {
    return run<Status>([=](Keychain& k) { return k.set(service, account, value); });
  }
  Status remove(const std::string& service, const std::string& account) override {
    return run<Status>([=](Keychain& k) { return k.remove(service, account); });
  }

 private:
  struct Shared {
    std::mutex mu;
    // A count, because several calls may be waiting at the same time and all pass the deadline.
    int stuck = 0;  // calls past their deadline that have not returned yet
  };
  template <class R>
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;
    bool abandoned = false;
  };

  Error timeout() const {
    // 5000 ms reads "5 seconds", 1500 ms stays "1500 ms".
    std::string within = limit_.count() % 1000 == 0 ? std::to_string(limit_.count() / 1000) + " seconds"
                                                    : std::to_string(limit_.count()) + " ms";
    return Error("the keychain did not answer within " + within +
                     ": check that the keyring (on Linux the Secret Service, such as "
                     "gnome-keyring-daemon) is running and unlocked, then try again",
                 ErrKind::Timeout);
  }

  template <class R>
  R run(std::function<R(Keychain&)> fn) {
    {
      std::lock_guard<std::mutex> lk(shared_->mu);
      // Keeps threads from piling up behind a keychain that hangs. Calls work again once the late
      // ones have returned.
      if (shared_->stuck > 0) return timeout();
    }
    auto call = std::make_shared<Call<R>>();
    // The thread may outlive this call and this object: it holds what it uses.
    std::shared_ptr<Keychain> inner = inner_;
    auto shared = shared_;
    try {
      std::thread([call, shared, inner, fn] {
        R r = fn(*inner);
        std::lock_guard<std::mutex> lk(call->mu);
        call->result = std::move(r);
        call->cv.notify_all();
        // The caller stopped waiting, so the result is dropped. A set or remove that timed out may
        // therefore still have taken effect.
        if (call->abandoned) {
          std::lock_guard<std::mutex> slk(shared->mu);
          --shared->stuck;
        }
      }).detach();
    } catch (const std::system_error&) {
      return fn(*inner);  // no thread to spare: wait without a deadline rather than fail
    }
    std::unique_lock<std::mutex> lk(call->mu);
    if (call->cv.wait_for(lk, limit_, [&] { return call->result.has_value(); })) return std::move(*call->result);
    // call->mu is held from the last check of the result until this function returns. The thread
    // therefore either delivers in time or sees abandoned, and cannot lower the count before it is
    // raised. Both sides lock call->mu before shared->mu, so they cannot deadlock.
    call->abandoned = true;
    std::lock_guard<std::mutex> slk(shared_->mu);
    ++shared_->stuck;
    return timeout();
  }

  std::shared_ptr<Keychain> inner_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

Keychain& keychain() {
  if (Keychain* k = gOverride.load(std::memory_order_acquire)) return *k;
  return platformKeychain();
}

// An override is used as it is, without the deadline wrapper; null goes back to the platform's
// keychain.
void setKeychainForTesting(Keychain* k) { gOverride.store(k, std::memory_order_release); }

std::unique_ptr<Keychain> withDeadline(std::unique_ptr<Keychain> inner, std::chrono::milliseconds limit) {
  return std::make_unique<DeadlineKeychain>(std::move(inner), limit);
}

std::string encodeStored(const std::string& value) { return kStoredMarker + base64Encode(value); }

std::string decodeStored(const std::string& stored) {
  // A value without the marker was stored plain and is returned unchanged.
  if (!startsWith(stored, kStoredMarker)) return stored;
  std::string out;
  if (!base64Decode(std::string_view(stored).substr(std::char_traits<char>::length(kStoredMarker)), out))
    return stored;  // not our form after all: a plain value that happens to start like it
  return out;
}

}  // namespace korvane
