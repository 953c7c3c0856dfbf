/*
 * Plays a page over HTTP: login stores the cookie, open starts a reader thread on the event
 * stream, and post sends calls whose outcomes come back on that stream. The reader appends parsed
 * messages to a list guarded by mu_ and signals cv_; the waiting methods rescan that list. Call
 * login before open, and open before post, since each uses the cookie or page id obtained earlier.
 */
#include "support/bridge_client.h"

#include <chrono>

namespace korvane::testing {

BridgeClient::BridgeClient(std::string origin) : origin_(std::move(origin)) {
  host_ = origin_.substr(origin_.find("//") + 2);
  port_ = std::stoi(host_.substr(host_.find(':') + 1));
  calls_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  calls_->set_keep_alive(true);
  calls_->set_tcp_nodelay(true);
}

BridgeClient::~BridgeClient() {
  // Stopping the client ends the blocking Get so the join can return; the reader must finish
  // before the buffer and mutex go away.
  if (stream_) stream_->stop();
  if (reader_.joinable()) reader_.join();
}

bool BridgeClient::login(const std::string& loginUrl) {
  httplib::Client c("127.0.0.1", port_);
  auto target = loginUrl.substr(origin_.size());
  auto res = c.Get(target.c_str());
  if (!res || (res->status != 303 && res->status != 200)) return false;
  std::string set = res->get_header_value("Set-Cookie");
  auto semi = set.find(';');
  // Keeps name=value and drops attributes: "a=b; Path=/" gives "a=b". Without a semicolon the
  // whole header is kept, and a missing header yields false.
  cookie_ = set.substr(0, semi);
  return !cookie_.empty();
}

void BridgeClient::onChunk(const char* data, size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  buf_.append(data, n);
  // Chunks can split or join messages, so complete ones are cut at the blank line and an
  // unfinished tail waits in buf_ for the next chunk.
  for (;;) {
    auto end = buf_.find("\n\n");
    if (end == std::string::npos) break;
    std::string msg = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    if (msg.rfind("data: ", 0) != 0) continue;  // a keep-alive comment
    auto j = json::parse(msg.substr(6), nullptr, false);
    if (!j.is_discarded()) messages_.push_back(std::move(j));
  }
  cv_.notify_all();
}

std::string BridgeClient::open() {
  stream_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  stream_->set_read_timeout(std::chrono::seconds(60));
  httplib::Headers h = {{"Cookie", cookie_}};
  // Headers are captured by value because the thread outlives this call. Open once per client:
  // assigning over a joinable thread terminates the process.
  reader_ = std::thread([this, h] {
    stream_->Get("/bridge/events", h, [this](const char* d, size_t n) {
      onChunk(d, n);
      return true;
    });
  });
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, std::chrono::seconds(10), [&] {
    return !messages_.empty();
  });
  if (messages_.empty() || messages_[0].value("type", "") != "hello") return {};
  page_ = messages_[0].value("page", "");
  return page_;
}

int BridgeClient::post(int64_t id, const std::string& service, const std::string& method, const json& args) {
  json body = {{"id", id}, {"page", page_}, {"service", service}, {"method", method}, {"args", args}};
  httplib::Headers h = {{"Cookie", cookie_}, {"Origin", origin_}};
  auto res = calls_->Post("/bridge/call", h, body.dump(), "application/json");
  // -1 means no HTTP response arrived at all.
  return res ? res->status : -1;
}

json BridgeClient::outcome(int64_t id, int timeoutMs) {
  std::unique_lock<std::mutex> lk(mu_);
  json found;
  cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
    // Messages are never removed, so an outcome that arrived before this wait is still found, and
    // a reused id would match the older one.
    for (auto& m : messages_) {
      auto t = m.value("type", "");
      if ((t == "result" || t == "error") && m.contains("id") && m["id"] == id) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

json BridgeClient::call(const std::string& service, const std::string& method, const json& args) {
  int64_t id = nextId_++;
  // A refused post returns null without waiting, the same value a timeout gives.
  if (post(id, service, method, args) != 202) return nullptr;
  return outcome(id);
}

std::vector<json> BridgeClient::events(const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<json> out;
  for (auto& m : messages_)
    if (m.value("type", "") == "event" && m.value("name", "") == name) out.push_back(m);
  return out;
}

bool BridgeClient::waitForEvent(const std::string& name, size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
    size_t count = 0;
    for (auto& m : messages_)
      if (m.value("type", "") == "event" && m.value("name", "") == name) ++count;
    return count >= n;
  });
}

size_t BridgeClient::messageCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return messages_.size();
}

}  // namespace korvane::testing
