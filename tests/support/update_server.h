// A stand-in for the vendor's update server: HTTPS on loopback with a
// throw-away certificate that only the test trusts (SSL_CERT_FILE names it),
// answering each path as the test sets it up, misbehaviour included.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvane::testing {

class UpdateServer {
 public:
  // Writes the certificate and its key into dir.
  explicit UpdateServer(const std::string& dir);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // https://127.0.0.1:PORT/korvane, the base address the application is given.
  std::string base() const;
  const std::string& certFile() const { return cert_; }

  // How a path below the base answers (every other path: 404 Not Found).
  void serve(const std::string& path, std::string body, int status = 200);
  void redirect(const std::string& path, const std::string& location, int status = 302);
  // Promises the whole body, sends its first `sent` bytes, then drops the connection.
  void cutOff(const std::string& path, std::string body, size_t sent);
  // Promises the whole body, sends its first `sent` bytes, then goes silent until stopped.
  void stall(const std::string& path, std::string body, size_t sent);
  void forget(const std::string& path);
  // How often a path was asked for.
  int hits(const std::string& path);
  // Stops answering; the port then refuses connections.
  void stop();

 private:
  struct Route {
    enum Kind { Body, Redirect, CutOff, Stall } kind = Body;
    int status = 200;
    std::string body;  // or the redirect's location
    size_t sent = 0;
  };
  void set(const std::string& path, Route r);
  void answer(const httplib::Request& req, httplib::Response& res);

  std::string cert_;
  std::unique_ptr<httplib::SSLServer> svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace korvane::testing
