// The keychain on macOS: the login keychain through the `security` program,
// run by argument list (never through a shell). Compiled everywhere, so that
// tests drive it against a stand-in script.
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "platform/keychain.h"

namespace korvane {

namespace {

// security(1) exits with errSecItemNotFound (-25300) as status 44 when there is no such item.
constexpr int kItemNotFoundStatus = 44;

class SecurityProgramKeychain final : public Keychain {
 public:
  explicit SecurityProgramKeychain(std::string program) : program_(std::move(program)) {}

  Result<std::string> get(const std::string& service, const std::string& account) override {
    if (auto st = checkArgs(service, account); !st.ok()) return st.error();
    RunOutput r = run({"find-generic-password", "-s", service, "-a", account, "-w"});
    if (!r.status.ok()) return failure("find-generic-password", r);
    // The value followed by one newline.
    std::string value = std::move(r.out);
    if (endsWith(value, "\n")) value.pop_back();
    return value;
  }

  Status set(const std::string& service, const std::string& account, const std::string& value) override {
    if (auto st = checkArgs(service, account); !st.ok()) return st;
    if (value.find('\0') != std::string::npos)
      return Error("keychain value holds a NUL byte, which security(1) cannot store");
    // The value is an argument of the program, so another process of the same
    // user could see it in the process list while `security` runs. This is the
    // program's documented interface (-w password); its other way, an
    // interactive prompt on the terminal, is not usable from an application.
    RunOutput r = run({"add-generic-password", "-U", "-s", service, "-a", account, "-w", value});
    if (!r.status.ok()) return failure("add-generic-password", r);
    return {};
  }

  Status remove(const std::string& service, const std::string& account) override {
    if (auto st = checkArgs(service, account); !st.ok()) return st;
    RunOutput r = run({"delete-generic-password", "-s", service, "-a", account});
    if (!r.status.ok()) return failure("delete-generic-password", r);
    return {};
  }

 private:
  static Status checkArgs(const std::string& service, const std::string& account) {
    if (service.find('\0') != std::string::npos || account.find('\0') != std::string::npos)
      return Error("keychain service or account holds a NUL byte");
    return {};
  }

  RunOutput run(std::vector<std::string> args) const {
    ProcessSpec cmd;
    cmd.argv.reserve(args.size() + 1);
    cmd.argv.push_back(program_);
    for (auto& a : args) cmd.argv.push_back(std::move(a));
    cmd.mergeStderr = false;
    return runProcess(cmd);
  }

  Error failure(std::string_view command, const RunOutput& r) const {
    const Error& e = r.status.error();
    std::string text = trim(r.err);
    if (e.kind != ErrKind::Exit) {
      // Not started: a fresh error, so that a missing program never reads as a
      // missing item (the start error of a missing program is of kind NotFound).
      return Error("cannot run " + program_ + " " + std::string(command) + ": " + e.message);
    }
    if (e.code == kItemNotFoundStatus) {
      if (text.empty())
        text = "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.";
      return Error(text, ErrKind::NotFound, e.code);
    }
    if (text.empty()) text = program_ + " " + std::string(command) + ": " + e.message;
    return Error(text, ErrKind::Other, e.code);
  }

  std::string program_;
};

}  // namespace

std::unique_ptr<Keychain> makeSecurityProgramKeychain(std::string program) {
  return std::make_unique<SecurityProgramKeychain>(std::move(program));
}

}  // namespace korvane
