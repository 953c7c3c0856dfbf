// A real OpenSSH server on loopback for the SSH tests and the ssh benchmark:
// its own config, throw-away host key and authorized keys, the unprivileged
// user korvanetest with a password and a sudo rule, and client keys.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace korvane::testing {

struct SshServerOptions {
  bool withPort22 = false;
  // The server offers passwords only (PubkeyAuthentication no).
  bool passwordOnly = false;
  // Checking a key takes this long (an AuthorizedKeysCommand that sleeps).
  int keyCheckSeconds = 0;
  // Client RSA keys (id_rsa, id_rsa_enc) beside the ed25519 ones.
  bool rsaKeys = true;
};

class SshServer {
 public:
  static constexpr const char* kUser = "korvanetest";
  static constexpr const char* kPassphrase = "korvane-passphrase";

  // "" when a server can run here; otherwise why not (not root, no sshd).
  static std::string unavailableReason();
  // Starts sshd on 127.0.0.1 at a free port and, when withPort22 and the
  // address is free, on 127.0.0.2:22 too (waiting for other test processes
  // that hold it). nullptr and *why on failure.
  static std::unique_ptr<SshServer> start(bool withPort22, std::string* why);
  static std::unique_ptr<SshServer> start(const SshServerOptions& options, std::string* why);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  // Kills sshd and every session process it forked, as a crash would.
  void stop();
  // Starts it again with the same port, keys and config.
  bool resume(std::string* why);
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  bool hasPort22() const { return port22_; }
  const std::string& password() const;  // korvanetest's, for sudo
  const std::string& dir() const { return dir_; }

  // Client key files: id_ed25519 and id_rsa (PEM) are plain; id_ed25519_enc
  // and id_rsa_enc (PEM) are encrypted with kPassphrase. All are authorized.
  std::string privateKey(const std::string& name) const;
  // known_hosts lines for this server's host key, or for a different one.
  std::string knownHostsLine(const std::string& host, int port) const;
  std::string foreignKnownHostsLine(const std::string& host, int port) const;

  // ~/.ssh/id_ed25519, ~/.ssh/known_hosts for both addresses, and the allowed
  // servers 127.0.0.1 (and 127.0.0.2 with port 22).
  void installClient(const TempHome& home) const;
  static void allowServers(const TempHome& home, const std::vector<std::string>& hosts);

 private:
  SshServer() = default;
  bool launch(std::string* why);

  std::string dir_;
  int port_ = 0;
  bool port22_ = false;
  int port22Lock_ = -1;
  pid_t pid_ = -1;
  std::vector<std::string> cleanup_;  // files outside dir_ to remove
};

// Pids of the processes below pid (children, their children, ...).
std::vector<pid_t> descendantsOf(pid_t pid);

}  // namespace korvane::testing
