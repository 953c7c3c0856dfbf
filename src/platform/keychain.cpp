#include "platform/keychain.h"

#include <atomic>

#include "base/strings.h"

namespace korvane {

namespace {

std::atomic<Keychain*> gOverride{nullptr};

Keychain& platformKeychain() {
  // Built on first use; the backends are thread-safe, so one instance serves every thread.
#ifdef __APPLE__
  static const std::unique_ptr<Keychain> k = makeSecurityProgramKeychain();
#else
  static const std::unique_ptr<Keychain> k = makeSecretServiceKeychain();
#endif
  return *k;
}

}  // namespace

Keychain& keychain() {
  if (Keychain* k = gOverride.load(std::memory_order_acquire)) return *k;
  return platformKeychain();
}

void setKeychainForTesting(Keychain* k) { gOverride.store(k, std::memory_order_release); }

std::string encodeStored(const std::string& value) { return kStoredMarker + base64Encode(value); }

std::string decodeStored(const std::string& stored) {
  if (!startsWith(stored, kStoredMarker)) return stored;
  std::string out;
  if (!base64Decode(std::string_view(stored).substr(std::char_traits<char>::length(kStoredMarker)), out))
    return stored;  // not our form after all: a plain value that happens to start like it
  return out;
}

}  // namespace korvane
