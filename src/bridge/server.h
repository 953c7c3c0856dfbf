// The loopback HTTP bridge between the page and the bound services.
//
//   GET  /?token=T        exchanges the session token for the session cookie,
//                         then sends the page on to /
//   GET  /bridge/events   server-sent events, one stream per page, "hello" first
//   POST /bridge/call     {"id","page","service","method","args"}: 202 at once;
//                         the outcome arrives on that page's stream
//   GET  /anything        the embedded interface files (index.html otherwise)
//
// Every request needs the cookie and this server's own Host; a POST also needs
// this server's Origin and a JSON content type. Anything else gets 403 and runs
// nothing. The token and the cookie never reach a log.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/embedded.h"
#include "base/error.h"
#include "base/json.h"
#include "bridge/registry.h"

namespace korvane::bridge {

inline constexpr const char* kCookieName = "korvane_session";

struct ServerOptions {
  size_t maxBody = 4u << 20;         // a call's body; larger ones get 413 unread
  size_t maxCallsInFlight = 4096;    // calls running at once, all pages together
  size_t maxPendingPerPage = 16u << 20;  // unread bytes before a page's stream is dropped
  size_t maxConnections = 256;       // open connections served at once; more wait
  // Tried first when not 0; a taken port falls back to any free one. The page's
  // local storage (its theme) belongs to its origin, so a port that stays the
  // same from one start to the next keeps the user's choices.
  int preferredPort = 0;
  // One line per request (method, path, status), never the query or a header.
  std::function<void(const std::string&)> log;
};

class Server {
 public:
  Server(std::shared_ptr<const Registry> registry, const EmbeddedFS& files, ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 (the preferred port, else a free one) with a fresh token.
  Status start();
  int port() const;
  std::string origin() const;    // http://127.0.0.1:PORT
  std::string loginUrl() const;  // origin + "/?token=" + token
  // Sends an event to every open page: {"type":"event","name":…,"args":[…]}.
  void emit(const std::string& name, const json& args);
  // Open event streams.
  size_t pageCount() const;
  // Closes the streams and the listener; calls still running finish unseen.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The port a user's window tries first: fixed per user, so each user's page keeps
// its origin across starts, and different users rarely meet on the same one.
int preferredPort(unsigned uid);

// Content type for an embedded file, by its name's ending.
std::string contentTypeFor(const std::string& path);

}  // namespace korvane::bridge
