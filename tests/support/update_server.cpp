/*
 * Serves HTTPS on loopback from a table of routes that a test can change while the server runs.
 * The constructor makes a certificate, binds a port and starts the listening thread. Requests then
 * reach answer(), which counts the hit and copies the route under mu_, then replies from the copy.
 * The same mutex guards stopping_, and cv_ wakes stalled replies when stop() is called.
 */
#include "support/update_server.h"

#include <stdexcept>

#include "base/paths.h"
#include "support/test_env.h"

namespace korvane::testing {

namespace {
constexpr const char* kPrefix = "/korvane";
}

UpdateServer::UpdateServer(const std::string& dir) {
  (void)mkdirAll(dir, 0700);
  cert_ = dir + "/cert.pem";
  int st = 0;
  shellOutput("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
              "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + cert_ +
                  " 2>/dev/null",
              &st);
  if (st != 0) throw std::runtime_error("openssl could not make the update server's certificate");
  svr_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), (dir + "/key.pem").c_str());
  svr_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
  // Binding before the thread starts means port_ is final, and base() usable, once the constructor
  // returns.
  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the update server could not listen");
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
}

UpdateServer::~UpdateServer() { stop(); }

void UpdateServer::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  // Stalled replies must wake before the join below, or it could wait for them until their 30
  // seconds run out.
  cv_.notify_all();
  // After a first stop() the thread is no longer joinable, so the destructor's second call skips
  // this part.
  if (thread_.joinable()) {
    svr_->stop();
    thread_.join();
  }
}

std::string UpdateServer::base() const { return "https://127.0.0.1:" + std::to_string(port_) + kPrefix; }

void UpdateServer::set(const std::string& path, Route r) {
  std::lock_guard<std::mutex> lk(mu_);
  routes_[kPrefix + path] = std::move(r);
}

void UpdateServer::serve(const std::string& path, std::string body, int status) {
  set(path, {Route::Body, status, std::move(body), 0});
}
void UpdateServer::redirect(const std::string& path, const std::string& location, int status) {
  set(path, {Route::Redirect, status, location, 0});
}
void UpdateServer::cutOff(const std::string& path, std::string body, size_t sent) {
  set(path, {Route::CutOff, 200, std::move(body), sent});
}
void UpdateServer::stall(const std::string& path, std::string body, size_t sent) {
  set(path, {Route::Stall, 200, std::move(body), sent});
}
void UpdateServer::forget(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  routes_.erase(kPrefix + path);
}

int UpdateServer::hits(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  // Requests answered with 404 count too; a path never asked for gives 0.
  return hits_[kPrefix + path];
}

void UpdateServer::answer(const httplib::Request& req, httplib::Response& res) {
  Route r;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++hits_[req.path];
    auto it = routes_.find(req.path);
    if (it == routes_.end()) {
      res.status = 404;
      res.set_content("no such file\n", "text/plain");
      return;
    }
    r = it->second;
  }
  res.status = r.status;
  switch (r.kind) {
    case Route::Body:
      res.set_content(r.body, "application/octet-stream");
      return;
    case Route::Redirect:
      res.set_header("Location", r.body);
      return;
    case Route::CutOff:
    case Route::Stall: {
      // The provider runs after answer() has returned, so it shares ownership of the body.
      auto body = std::make_shared<std::string>(std::move(r.body));
      bool stall = r.kind == Route::Stall;
      size_t sent = std::min(r.sent, body->size());
      res.set_content_provider(body->size(), "application/octet-stream",
                               [this, body, sent, stall](size_t offset, size_t, httplib::DataSink& sink) {
                                 // With a 100-byte body and sent 40, the first call writes bytes 0
                                 // to 39; the next arrives with offset 40 and falls through,
                                 // leaving 60 promised bytes undelivered.
                                 if (offset < sent) {
                                   sink.write(body->data() + offset, sent - offset);
                                   return true;
                                 }
                                 if (stall) {
                                   std::unique_lock<std::mutex> lk(mu_);
                                   // Waiting releases mu_, so other requests are still answered
                                   // during a stall.
                                   cv_.wait_for(lk, std::chrono::seconds(30), [this] { return stopping_; });
                                 }
                                 return false;  // the connection drops short of the promised length
                               });
      return;
    }
  }
}

}  // namespace korvane::testing
