// SSH sessions: key-authenticated connections to the servers the user allowed,
// one channel per approved command, sudo fed from the held password.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvane {

namespace sshimpl {
class Conn;
class Threads;
// SSH threads alive across every service of the process, for tests.
int liveThreadsForTesting();
}  // namespace sshimpl

// The bound service `SSH`: one per process (the window's, and one per MCP tool
// server), so connections are never shared between processes.
class SSH {
 public:
  SSH();
  ~SSH();
  SSH(const SSH&) = delete;
  SSH& operator=(const SSH&) = delete;

  // Returns the session id user@host:port. A port of 0 or less means 22;
  // an empty key path tries the default keys.
  Result<std::string> Connect(const std::string& host, int64_t port, const std::string& user,
                              const std::string& keyPath);
  // Combined output; a failing command ends it with "[command failed: ...]"
  // and is not an error. The run id makes the command cancellable ("" over MCP).
  Result<std::string> RunRemote(const std::string& sessionId, const std::string& command, const std::string& runId);
  Result<std::string> Disconnect(const std::string& sessionId);

  // Tests shorten the 120-second command limit (the message keeps saying 120s).
  void setCommandLimitForTesting(std::chrono::milliseconds limit) { commandLimit_ = limit; }
  // Tests shorten the 10-second limit of connecting and signing in.
  void setConnectLimitForTesting(long seconds) { connectLimitSeconds_ = seconds; }

 private:
  std::mutex mu_;  // guards clients_ only
  std::map<std::string, std::shared_ptr<sshimpl::Conn>> clients_;
  std::chrono::milliseconds commandLimit_{std::chrono::seconds(120)};
  long connectLimitSeconds_ = 10;
  std::shared_ptr<sshimpl::Threads> threads_;
};

// ~/.ssh/id_ed25519, then ~/.ssh/id_rsa.
std::vector<std::string> defaultKeyPaths(const std::string& home);

}  // namespace korvane
