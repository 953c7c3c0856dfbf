// An in-memory keychain for tests that are not about the keychain itself.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/keychain.h"

namespace korvane::testing {

class MemoryKeychain : public Keychain {
 public:
  // The destructor passes nullptr and not an earlier pointer, so instances whose lifetimes overlap
  // do not restore one another; keep one alive at a time.
  MemoryKeychain() { setKeychainForTesting(this); }
  ~MemoryKeychain() override { setKeychainForTesting(nullptr); }
  Result<std::string> get(const std::string& s, const std::string& a) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = items_.find({s, a});
    if (it == items_.end()) return Error("The specified item could not be found in the keychain.", ErrKind::NotFound);
    return it->second;
  }
  Status set(const std::string& s, const std::string& a, const std::string& v) override {
    std::lock_guard<std::mutex> lk(mu_);
    // Assigning through operator[] replaces the value of an existing pair, so setting twice
    // succeeds and keeps the last one.
    items_[{s, a}] = v;
    return {};
  }
  Status remove(const std::string& s, const std::string& a) override {
    std::lock_guard<std::mutex> lk(mu_);
    // erase returns how many entries went, 0 or 1 in a map, and 0 becomes the same NotFound that
    // get gives.
    if (!items_.erase({s, a})) return Error("The specified item could not be found in the keychain.", ErrKind::NotFound);
    return {};
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }
  std::map<std::pair<std::string, std::string>, std::string> items() {
    // The copy is made under the lock, so a caller can walk it while other threads change the
    // store.
    std::lock_guard<std::mutex> lk(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace korvane::testing
