// The login keychain: generic passwords by service and account.
// Linux: the Secret Service (libsecret). macOS: the `security` program.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace korvane {

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The stored value; an error of kind ErrKind::NotFound when there is no such item.
  virtual Result<std::string> get(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the item.
  virtual Status set(const std::string& service, const std::string& account, const std::string& value) = 0;
  // Removes the item; ErrKind::NotFound when there was none.
  virtual Status remove(const std::string& service, const std::string& account) = 0;
};

// The platform's keychain (process-wide, thread-safe). Every call ends within
// kKeychainDeadline: a keyring that accepts calls and never answers them
// makes the call fail (ErrKind::Timeout) instead of hanging its caller.
Keychain& keychain();
inline constexpr std::chrono::seconds kKeychainDeadline{5};

// inner behind a deadline: a call that has not returned after limit fails
// with a clear error and is left to finish on its own; while it has not,
// every further call fails at once with the same error.
std::unique_ptr<Keychain> withDeadline(std::unique_ptr<Keychain> inner, std::chrono::milliseconds limit);
// Replaces the process-wide keychain (tests); nullptr restores the platform's.
void setKeychainForTesting(Keychain* k);

// Backends, each usable on any platform so that tests can drive them.
std::unique_ptr<Keychain> makeSecretServiceKeychain();
std::unique_ptr<Keychain> makeSecurityProgramKeychain(std::string program = "security");

// Drops libsecret's cached connection to the Secret Service provider, so that the
// next operation finds the provider anew (tests that start a fresh keyring daemon
// on the same bus). libsecret keeps using the process's one session-bus connection.
// A no-op on macOS.
void disconnectSecretServiceForTesting();

// The stored text form: a marker prefix and the standard Base64 of the value;
// decodeStored also accepts a value stored in plain form earlier.
// The backends store and return text exactly as given; callers that keep a
// value (the API key, run secrets) store encodeStored(value) and read it back
// through decodeStored. On macOS this matters: `security find-generic-password -w`
// prints a value holding non-printable bytes as hexadecimal.
inline constexpr const char* kStoredMarker = "korvane:b64:";
std::string encodeStored(const std::string& value);
std::string decodeStored(const std::string& stored);

}  // namespace korvane
