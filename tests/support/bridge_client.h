// A page's side of the bridge for tests and benchmarks: signs in with the
// token address, holds one event stream and posts calls, as the interface does.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace korvane::testing {

class BridgeClient {
 public:
  // origin: http://127.0.0.1:PORT
  explicit BridgeClient(std::string origin);
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // Exchanges the token of a login address for the cookie; false when refused.
  bool login(const std::string& loginUrl);
  const std::string& cookie() const { return cookie_; }  // "korvane_session=…"

  // Opens the event stream and waits for its hello; the page id, or "" on failure.
  std::string open();
  const std::string& page() const { return page_; }

  // Posts a call from this page; the HTTP status (202 when accepted).
  int post(int64_t id, const std::string& service, const std::string& method, const json& args = json::array());
  // Waits for the outcome of call id: the whole message ({"type":"result"|"error",…}), or null on timeout.
  json outcome(int64_t id, int timeoutMs = 10000);
  // post + outcome.
  json call(const std::string& service, const std::string& method, const json& args = json::array());

  // Every event message named name so far.
  std::vector<json> events(const std::string& name);
  bool waitForEvent(const std::string& name, size_t n, int timeoutMs = 10000);
  // Raw stream messages received so far (each a parsed data: line).
  size_t messageCount();

 private:
  void onChunk(const char* data, size_t n);
  std::string origin_, host_;
  int port_ = 0;
  std::string cookie_, page_;
  std::unique_ptr<httplib::Client> stream_, calls_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  std::vector<json> messages_;
  int64_t nextId_ = 1000000;
};

}  // namespace korvane::testing
