// macOS has no Secret Service: its keychain is the `security` program
// (keychain_security.cpp). The Secret Service backend exists here only so that
// the interface is the same everywhere; every operation fails.
#include "platform/keychain.h"

namespace korvane {

namespace {

class NoSecretService final : public Keychain {
 public:
  Result<std::string> get(const std::string&, const std::string&) override { return unavailable(); }
  Status set(const std::string&, const std::string&, const std::string&) override { return unavailable(); }
  Status remove(const std::string&, const std::string&) override { return unavailable(); }

 private:
  static Error unavailable() {
    return Error("the Secret Service keyring is not available on macOS: use the login keychain");
  }
};

}  // namespace

std::unique_ptr<Keychain> makeSecretServiceKeychain() { return std::make_unique<NoSecretService>(); }

void disconnectSecretServiceForTesting() {}

}  // namespace korvane
