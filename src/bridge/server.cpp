#include "bridge/server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/listen.h"
#include "base/random.h"
#include "base/strings.h"

namespace korvane::bridge {

namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

// Equal lengths first, then every byte pair, tested once.
bool secretEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// One page's event stream: what is queued for it, and whether it is gone.
struct Page {
  std::string id;
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;
  bool closed = false;

  bool push(const std::string& message, size_t max) {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return false;
    if (pending.size() + message.size() > max) {
      // A page that stopped reading loses its stream; it reconnects as a new page.
      closed = true;
      cv.notify_all();
      return false;
    }
    pending += message;
    cv.notify_all();
    return true;
  }
  // Waits up to d for messages. False once closed; out is empty after a quiet wait.
  bool take(std::string& out, std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, d, [&] { return closed || !pending.empty(); });
    if (closed) return false;
    out.swap(pending);
    pending.clear();
    return true;
  }
  void close() {
    std::lock_guard<std::mutex> lk(mu);
    closed = true;
    cv.notify_all();
  }
};

std::string sseMessage(const std::string& jsonText) { return "data: " + jsonText + "\n\n"; }

// Every connection on a thread of its own, up to a bound; more wait for a free
// one. Event streams hold their connection for as long as the page is open,
// so a small fixed pool would run out with a few tabs.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : s_(std::make_shared<Shared>()) { s_->max = max; }
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->active >= s_->max) {
      s_->waiting.push_back(std::move(fn));
      return;
    }
    ++s_->active;
    try {
      std::thread(work, s_, std::move(fn)).detach();
    } catch (const std::system_error&) {
      --s_->active;  // the connection is dropped; the client retries
    }
  }
  void shutdown() override {
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->active == 0 && s_->waiting.empty(); });
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t max = 0, active = 0;
    std::deque<std::function<void()>> waiting;
  };
  static void work(std::shared_ptr<Shared> s, std::function<void()> fn) {
    for (;;) {
      fn();
      std::lock_guard<std::mutex> lk(s->mu);
      if (s->waiting.empty()) {
        --s->active;
        s->cv.notify_all();
        return;
      }
      fn = std::move(s->waiting.front());
      s->waiting.pop_front();
    }
  }
  std::shared_ptr<Shared> s_;
};

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  std::shared_ptr<const Registry> registry;
  const EmbeddedFS& files;
  ServerOptions opt;
  httplib::Server http;
  std::thread listener;
  int port = 0;
  std::string token, cookie, host, origin;
  std::atomic<size_t> inFlight{0};
  std::atomic<bool> stopped{false};

  mutable std::mutex pagesMu;  // the page table only
  std::map<std::string, std::shared_ptr<Page>> pages;

  State(std::shared_ptr<const Registry> r, const EmbeddedFS& f, ServerOptions o)
      : registry(std::move(r)), files(f), opt(std::move(o)) {}

  std::shared_ptr<Page> openPage() {
    auto p = std::make_shared<Page>();
    p->id = randomHex(16).valueOr(newUuid());
    JsonWriter w;
    w.beginObject().key("type").str("hello").key("page").str(p->id).endObject();
    p->pending = sseMessage(w.take());
    std::lock_guard<std::mutex> lk(pagesMu);
    if (stopped) p->closed = true;
    else pages[p->id] = p;
    return p;
  }
  std::shared_ptr<Page> findPage(const std::string& id) {
    std::lock_guard<std::mutex> lk(pagesMu);
    auto it = pages.find(id);
    return it == pages.end() ? nullptr : it->second;
  }
  void dropPage(const std::string& id) {
    std::shared_ptr<Page> p;
    {
      std::lock_guard<std::mutex> lk(pagesMu);
      auto it = pages.find(id);
      if (it == pages.end()) return;
      p = it->second;
      pages.erase(it);
    }
    p->close();
  }
  std::vector<std::shared_ptr<Page>> allPages() {
    std::lock_guard<std::mutex> lk(pagesMu);
    std::vector<std::shared_ptr<Page>> out;
    for (auto& [id, p] : pages) out.push_back(p);
    return out;
  }

  bool cookieOk(const Request& req) const {
    size_t n = req.get_header_value_count("Cookie");
    for (size_t i = 0; i < n; ++i) {
      for (auto& part : split(req.get_header_value("Cookie", i), ';')) {
        std::string kv = trim(part);
        auto eq = kv.find('=');
        if (eq == std::string::npos || kv.substr(0, eq) != kCookieName) continue;
        if (secretEquals(kv.substr(eq + 1), cookie)) return true;
      }
    }
    return false;
  }

  HandlerResponse guard(const Request& req, Response& res);
  void login(const Request& req, Response& res);
  void events(const Request& req, Response& res);
  void call(const Request& req, Response& res);
  void file(const Request& req, Response& res);
};

namespace {

void commonHeaders(Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

void plain(Response& res, int status, const std::string& text) {
  commonHeaders(res);
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

HandlerResponse deny(Response& res, const std::string& why) {
  plain(res, 403, "forbidden: " + why);
  return HandlerResponse::Handled;
}

}  // namespace

HandlerResponse Server::State::guard(const Request& req, Response& res) {
  // DNS rebinding: a foreign name that resolves to 127.0.0.1 keeps its own Host.
  if (req.get_header_value("Host") != host)
    return deny(res, "this server answers only to " + host + "; open the address Korvane printed");
  bool hasOrigin = req.has_header("Origin");
  if (hasOrigin && req.get_header_value("Origin") != origin)
    return deny(res, "requests must come from Korvane's own page");
  if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
    login(req, res);
    return HandlerResponse::Handled;
  }
  if (!cookieOk(req))
    return deny(res, "not signed in; open the address Korvane printed when it started (it carries the sign-in token)");
  if (req.method == "POST") {
    if (!hasOrigin) return deny(res, "requests must come from Korvane's own page");
    std::string type = lower(trim(split(req.get_header_value("Content-Type"), ';').front()));
    if (type != "application/json") return deny(res, "calls must be sent as application/json");
    // Refused from the header alone, before any of the body is read.
    if (req.has_header("Content-Length")) {
      auto len = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
      if (len > opt.maxBody) {
        plain(res, 413, "a call may carry at most " + std::to_string(opt.maxBody) + " bytes");
        res.set_header("Connection", "close");
        return HandlerResponse::Handled;
      }
    }
  }
  return HandlerResponse::Unhandled;
}

void Server::State::login(const Request& req, Response& res) {
  if (!secretEquals(req.get_param_value("token"), token)) {
    plain(res, 403, "forbidden: this sign-in address is not valid (Korvane makes a new one each time it starts); "
                    "open the address it printed last");
    return;
  }
  // The cookie, then on to "/" from a page of our own: a navigation that this
  // origin starts is same-site, so the Strict cookie goes with it even when
  // the browser came here from a file or another site.
  commonHeaders(res);
  res.status = 200;
  res.set_header("Set-Cookie", std::string(kCookieName) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Strict");
  res.set_content(
      "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Korvane</title>\n"
      "<script>location.replace(\"/\" + location.hash)</script>\n"
      "<noscript><meta http-equiv=\"refresh\" content=\"0;url=/\"></noscript>\n",
      "text/html; charset=utf-8");
}

void Server::State::events(const Request&, Response& res) {
  auto page = openPage();
  commonHeaders(res);
  res.set_header("X-Accel-Buffering", "no");
  auto self = shared_from_this();
  res.set_chunked_content_provider(
      "text/event-stream",
      [page](size_t, httplib::DataSink& sink) {
        std::string chunk;
        if (!page->take(chunk, std::chrono::seconds(15))) return false;
        if (chunk.empty()) chunk = ": keep-alive\n\n";  // also finds a page that went away
        return sink.write(chunk.data(), chunk.size());
      },
      [self, page](bool) { self->dropPage(page->id); });
}

void Server::State::call(const Request& req, Response& res) {
  auto bad = [&](const std::string& why) {
    plain(res, 400,
          why + ": a call is a JSON object like "
                "{\"id\":1,\"page\":\"<id from the hello message>\",\"service\":\"App\",\"method\":\"Version\",\"args\":[]}");
  };
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad("the body is not a JSON object");
  auto str = [&](const char* k) -> const json* {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? &*it : nullptr;
  };
  auto id = j.find("id");
  if (id == j.end() || !(id->is_number_integer() || id->is_number_unsigned())) return bad("\"id\" must be a whole number");
  const json *pageId = str("page"), *service = str("service"), *method = str("method");
  if (!pageId) return bad("\"page\" must be a text");
  if (!service || !method) return bad("\"service\" and \"method\" must be texts");
  json args = json::array();
  if (auto a = j.find("args"); a != j.end() && !a->is_null()) {
    if (!a->is_array()) return bad("\"args\" must be a list");
    args = *a;
  }
  auto page = findPage(pageId->get<std::string>());
  if (!page) {
    plain(res, 409, "unknown page " + goQuote(pageId->get<std::string>()) +
                        ": open /bridge/events first and send the page id of its hello message");
    return;
  }
  if (inFlight.fetch_add(1) >= opt.maxCallsInFlight) {
    --inFlight;
    plain(res, 429, "too many calls are running at once; answer or cancel some, then try again");
    return;
  }
  // Its own thread: calls wait for minutes (a question for the user) and must
  // not hold this connection or a pool slot that the answer needs.
  auto self = shared_from_this();
  try {
    std::thread([self, page, id = *id, s = service->get<std::string>(), m = method->get<std::string>(),
                 args = std::move(args)] {
      Outcome o = self->registry->call(s, m, args);
      JsonWriter w;
      w.beginObject().key("type").str(o.ok ? "result" : "error").key("id").value(id);
      if (o.ok) w.key("result").raw(o.result);
      else w.key("error").str(o.error);
      w.endObject();
      page->push(sseMessage(w.take()), self->opt.maxPendingPerPage);
      --self->inFlight;
    }).detach();
  } catch (const std::system_error&) {
    --inFlight;
    plain(res, 503, "the system refused a new thread for this call; try again");
    return;
  }
  commonHeaders(res);
  res.status = 202;
}

void Server::State::file(const Request& req, Response& res) {
  std::string path = req.path.size() > 1 ? req.path.substr(1) : "index.html";
  auto data = files.find(path);
  if (!data) {
    path = "index.html";  // the page's own routes
    data = files.find(path);
  }
  if (!data) return plain(res, 404, "this build holds no interface files");
  // Nothing is cached: on loopback a fresh copy costs nothing, and a stale one
  // after an update would mix two builds.
  commonHeaders(res);
  std::string_view bytes = *data;
  if (bytes.empty()) return res.set_content("", contentTypeFor(path).c_str());
  // Sent as they are, straight from the executable: cpp-httplib would brotli-compress a body at
  // its slowest setting on every request (a second of CPU for a large script, each time a page or
  // worker loads it), which on loopback saves nothing. It compresses no sized content provider.
  // cpp-httplib hands a requested range over unchecked: one past the end is refused (the
  // connection closes), never read from whatever memory follows the file.
  res.set_content_provider(bytes.size(), contentTypeFor(path).c_str(),
                           [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset > bytes.size() || length > bytes.size() - offset) return false;
                             return sink.write(bytes.data() + offset, length);
                           });
}

std::string contentTypeFor(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {"html", "text/html; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"json", "application/json"}, {"map", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
      {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"wasm", "application/wasm"}, {"txt", "text/plain; charset=utf-8"},
      {"webmanifest", "application/manifest+json"}};
  auto dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "application/octet-stream";
  auto it = types.find(lower(path.substr(dot + 1)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

Server::Server(std::shared_ptr<const Registry> registry, const EmbeddedFS& files, ServerOptions options)
    : st_(std::make_shared<State>(std::move(registry), files, std::move(options))) {}

Server::~Server() { stop(); }

Status Server::start() {
  auto tok = randomHex(32);
  auto cookie = randomHex(32);
  if (!tok.ok()) return tok.error();
  if (!cookie.ok()) return cookie.error();
  st_->token = *tok;
  st_->cookie = *cookie;
  auto& http = st_->http;
  size_t maxConn = st_->opt.maxConnections;
  http.new_task_queue = [maxConn] { return new ConnectionThreads(maxConn); };
  http.set_payload_max_length(st_->opt.maxBody);
  http.set_keep_alive_max_count(1000);
  http.set_keep_alive_timeout(2);
  // Small answers (a 202, one event) go out at once, not after a delayed ACK.
  http.set_tcp_nodelay(true);
  http.set_socket_options(exclusiveListenerOptions);
  std::weak_ptr<State> weak = st_;
  http.set_pre_routing_handler([weak](const Request& req, Response& res) {
    auto s = weak.lock();
    return s ? s->guard(req, res) : deny(res, "Korvane is stopping");
  });
  State* s = st_.get();  // the handlers run only while the listener does
  http.Get("/bridge/events", [s](const Request& q, Response& r) { s->events(q, r); });
  http.Post("/bridge/call", [s](const Request& q, Response& r) { s->call(q, r); });
  http.Get(R"(/.*)", [s](const Request& q, Response& r) { s->file(q, r); });
  if (st_->opt.log) {
    auto log = st_->opt.log;
    http.set_logger([log](const Request& q, const Response& r) {
      log(q.method + " " + q.path + " " + std::to_string(r.status));
    });
  }
  int port = st_->opt.preferredPort > 0 && http.bind_to_port("127.0.0.1", st_->opt.preferredPort)
                 ? st_->opt.preferredPort
                 : http.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Error("cannot listen on 127.0.0.1 for the window's page");
  st_->port = port;
  st_->host = "127.0.0.1:" + std::to_string(port);
  st_->origin = "http://" + st_->host;
  st_->listener = std::thread([s] { s->http.listen_after_bind(); });
  // cpp-httplib's stop() does nothing until the listener runs; a stop right
  // after start would otherwise leave the thread in accept() for good.
  for (int i = 0; i < 5000 && !st_->http.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

int preferredPort(unsigned uid) { return 41000 + static_cast<int>(uid % 9000); }

int Server::port() const { return st_->port; }
std::string Server::origin() const { return st_->origin; }
std::string Server::loginUrl() const { return st_->origin + "/?token=" + st_->token; }

void Server::emit(const std::string& name, const json& args) {
  JsonWriter w;
  w.beginObject().key("type").str("event").key("name").str(name).key("args");
  if (args.is_array()) w.value(args);
  else w.beginArray().value(args).endArray();
  w.endObject();
  std::string msg = sseMessage(w.take());
  for (auto& p : st_->allPages())
    if (!p->push(msg, st_->opt.maxPendingPerPage)) st_->dropPage(p->id);
}

size_t Server::pageCount() const {
  std::lock_guard<std::mutex> lk(st_->pagesMu);
  return st_->pages.size();
}

void Server::stop() {
  if (st_->stopped.exchange(true)) return;
  for (auto& p : st_->allPages()) st_->dropPage(p->id);
  st_->http.stop();
  if (st_->listener.joinable()) st_->listener.join();
}

}  // namespace korvane::bridge
