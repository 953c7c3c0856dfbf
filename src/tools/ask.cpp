#include "tools/ask.h"

#include <httplib.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <system_error>
#include <thread>

#include "base/listen.h"
#include "base/random.h"
#include "base/strings.h"
#include "tools/runs.h"

namespace korvane::ask {

namespace {

struct Pending {
  Question q;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> answer;  // the one-slot queue
};

std::mutex gMu;  // the pending table; never held while emitting or waiting
std::map<std::string, std::shared_ptr<Pending>> gPending;

std::mutex gCfgMu;
EmitFn gEmit;
std::string gAddress, gToken;
std::chrono::milliseconds gTimeout = std::chrono::minutes(10);

constexpr size_t kMaxBody = 1 << 20;  // a question is a few hundred bytes

// "Connection refused" as Go writes it: the system's text in lower case.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

EmitFn emitFn() {
  std::lock_guard<std::mutex> lk(gCfgMu);
  return gEmit;
}

// Equal lengths first, then every byte pair, tested once.
bool tokenEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Up to kMaxServed connections are served at once, each on a thread of its
// own (a question waits for minutes); more wait for a free thread. A thread
// that cannot be started leaves the connection waiting, never ends the process.
constexpr int kMaxServed = 64;

class BoundedThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lk(st_->mu);
    st_->pending.push_back(std::move(fn));
    if (st_->pending.size() <= static_cast<size_t>(st_->idle)) {
      st_->cv.notify_one();
      return;
    }
    if (st_->workers < kMaxServed) {
      try {
        std::thread([st = st_] { work(st); }).detach();
        ++st_->workers;
        return;
      } catch (const std::system_error&) {
      }
    }
    if (st_->workers > 0) return;
    // No thread at all: serve it here rather than leave it forever.
    auto task = std::move(st_->pending.back());
    st_->pending.pop_back();
    lk.unlock();
    run(task);
  }
  void shutdown() override {}

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> pending;
    int workers = 0, idle = 0;
  };
  // Nothing a connection does may end the process.
  static void run(const std::function<void()>& task) {
    try {
      task();
    } catch (...) {
    }
  }
  static void work(const std::shared_ptr<State>& st) {
    std::unique_lock<std::mutex> lk(st->mu);
    while (true) {
      ++st->idle;
      bool got = st->cv.wait_for(lk, std::chrono::seconds(30), [&] { return !st->pending.empty(); });
      --st->idle;
      if (!got) break;  // idle threads go
      auto task = std::move(st->pending.front());
      st->pending.pop_front();
      lk.unlock();
      run(task);
      lk.lock();
    }
    --st->workers;
  }
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// httplib listens with a backlog of 5: a burst of connections (idle ones
// from another user, say) would have the kernel drop new ones, questions
// included, for a second at a time. Listening again only widens the queue.
class AskServer : public httplib::Server {
 public:
  void widenBacklog() { (void)::listen(svr_sock_, 512); }
};

// Everything that can be refused is refused from the headers alone, before a
// byte of the body is read: the token, a compressed body, an oversized one.
httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  if (req.path != "/ask") return R::Unhandled;
  auto refuse = [&](int status, const char* text) {
    plain(res, status, text);
    return R::Handled;
  };
  if (req.method != "POST") return refuse(405, "post only");
  std::string want;
  {
    std::lock_guard<std::mutex> lk(gCfgMu);
    want = gToken;
  }
  if (!tokenEquals(req.get_header_value("X-Ask-Token"), want)) return refuse(403, "forbidden");
  if (req.has_header("Content-Encoding"))
    return refuse(415, "compressed bodies are not accepted: send the question as plain JSON");
  if (req.get_header_value<uint64_t>("Content-Length") > kMaxBody)
    return refuse(413, "question too large: at most 1 MiB of JSON");
  return R::Unhandled;
}

void handleAsk(const httplib::Request& req, httplib::Response& res) {
  Question q;
  if (!decode(req.body, q).ok()) return plain(res, 400, "bad request");
  auto a = raise(std::move(q));
  if (!a.ok()) return plain(res, 504, a.error().text());
  JsonWriter w;
  w.beginObject().key("answer").str(*a).endObject();
  res.status = 200;
  res.set_content(w.take() + "\n", "application/json");
}

// "http://HOST:PORT" with a numeric port, as the window hands it out.
bool validAddress(const std::string& addr) {
  static const std::regex form(R"(http://([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\]):([0-9]{1,5})/?)");
  std::smatch m;
  if (!std::regex_match(addr, m, form)) return false;
  int port = std::stoi(m[2].str());
  return port > 0 && port <= 65535;
}

// The system's reason a connection failed: httplib only says "Connection".
std::string connectFailure(const std::string& addr) {
  std::string hostPort = addr.substr(std::string("http://").size());
  if (!hostPort.empty() && hostPort.back() == '/') hostPort.pop_back();
  auto colon = hostPort.rfind(':');
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string prefix = "dial tcp " + hostPort + ": ";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return prefix + "lookup " + host + ": " + ::gai_strerror(rc);
  int err = 0;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    err = rc == 0 ? 0 : errno;
    ::close(fd);
    if (rc == 0) break;
  }
  ::freeaddrinfo(list);
  if (err == 0) return prefix + "connection failed";
  return prefix + "connect: " + lowerFirst(std::strerror(err));
}

}  // namespace

void setEmit(EmitFn emit) {
  std::lock_guard<std::mutex> lk(gCfgMu);
  gEmit = std::move(emit);
}

void setAnswerTimeoutForTesting(std::chrono::milliseconds t) {
  std::lock_guard<std::mutex> lk(gCfgMu);
  gTimeout = t;
}

std::string address() {
  std::lock_guard<std::mutex> lk(gCfgMu);
  return gAddress;
}

std::string token() {
  std::lock_guard<std::mutex> lk(gCfgMu);
  return gToken;
}

Status serve() {
  // One listener per process: a second would hand out a token that tool
  // servers started earlier do not hold.
  static std::mutex startMu;
  std::lock_guard<std::mutex> once(startMu);
  if (!address().empty()) return {};
  auto tok = randomHex(16);
  if (!tok.ok()) return tok.error();
  auto* svr = new AskServer();  // lives as long as the process
  svr->new_task_queue = [] { return new BoundedThreads(); };
  // No SO_REUSEPORT: no other socket may take a share of the questions.
  svr->set_socket_options(exclusiveListenerOptions);
  // A client sends its question at once; one that dawdles loses its thread.
  svr->set_read_timeout(std::chrono::seconds(10));
  svr->set_write_timeout(std::chrono::minutes(1));
  svr->set_keep_alive_max_count(1);
  svr->set_payload_max_length(kMaxBody);
  svr->set_pre_routing_handler(screen);
  svr->Post("/ask", handleAsk);
  int port = svr->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    delete svr;
    return Error("listen tcp 127.0.0.1:0: cannot bind a loopback port");
  }
  svr->widenBacklog();
  std::thread([svr] { svr->listen_after_bind(); }).detach();
  // httplib's stop() does nothing until the listener runs: wait for it, so a
  // stop soon after start cannot leave the thread in accept().
  for (int i = 0; i < 5000 && !svr->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard<std::mutex> lk(gCfgMu);
  gAddress = "http://127.0.0.1:" + std::to_string(port);
  gToken = *tok;
  return {};
}

Result<std::string> raise(Question q) {
  EmitFn emit = emitFn();
  if (!emit) return Error("no window to ask in");
  auto id = randomHex(8);
  if (!id.ok()) return id.error();
  q.id = *id;
  auto p = std::make_shared<Pending>();
  p->q = q;
  {
    std::lock_guard<std::mutex> lk(gMu);
    gPending[q.id] = p;
  }
  json payload = json::parse(encode(q));
  emit("ask:question", payload);
  std::chrono::milliseconds timeout;
  {
    std::lock_guard<std::mutex> lk(gCfgMu);
    timeout = gTimeout;
  }
  std::optional<std::string> answer;
  {
    std::unique_lock<std::mutex> lk(p->mu);
    p->cv.wait_for(lk, timeout, [&] { return p->answer.has_value(); });
    answer = p->answer;
  }
  {
    std::lock_guard<std::mutex> lk(gMu);
    gPending.erase(q.id);
  }
  if (answer) return *answer;
  emit("ask:cancel", q.id);
  return Error("the user did not answer in time");
}

void answer(const std::string& id, const std::string& text) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard<std::mutex> lk(gMu);
    auto it = gPending.find(id);
    if (it == gPending.end()) return;
    p = it->second;
  }
  {
    std::lock_guard<std::mutex> lk(p->mu);
    if (p->answer) return;  // the slot holds one answer; later ones are dropped
    p->answer = text;
  }
  p->cv.notify_all();
}

std::vector<Question> pending() {
  std::lock_guard<std::mutex> lk(gMu);
  std::vector<Question> out;
  for (auto& [_, p] : gPending) out.push_back(p->q);
  return out;
}

Result<std::string> askUser(const Question& q) {
  const char* envAddr = std::getenv("KORVANE_ASK_ADDR");
  if (!envAddr || !*envAddr) return raise(q);
  std::string addr = envAddr;
  if (!validAddress(addr))
    return Error("cannot reach the app to ask: KORVANE_ASK_ADDR " + goQuote(addr) +
                 " is not an address of the form http://127.0.0.1:PORT; start the tool server from Korvane, which "
                 "sets it");
  const char* tok = std::getenv("KORVANE_ASK_TOKEN");
  auto cli = std::make_shared<httplib::Client>(addr);
  cli->set_connection_timeout(std::chrono::seconds(30));
  // The listener answers within its own ten minutes; the request itself has no deadline.
  cli->set_read_timeout(std::chrono::hours(24));
  cli->set_write_timeout(std::chrono::minutes(5));
  // A cancelled tool call withdraws its question.
  Ctx call = callContext();
  int handle = call ? call->onCancel([cli] { cli->stop(); }) : 0;
  httplib::Headers headers = {{"X-Ask-Token", tok ? tok : ""}};
  auto res = cli->Post("/ask", headers, encode(q), "application/json");
  if (call) call->removeOnCancel(handle);
  if (call && call->done()) return Error("question withdrawn: the tool call was cancelled", ErrKind::Cancelled);
  if (!res) {
    std::string why = res.error() == httplib::Error::Connection ? connectFailure(addr)
                                                                : lowerFirst(httplib::to_string(res.error()));
    return Error("cannot reach the app to ask: Post \"" + addr + "/ask\": " + why);
  }
  if (res->status == 200) {
    auto j = parseJson(res->body);
    if (!j.ok()) return j.error();
    std::string answer;
    std::optional<Error> err;
    if (j->is_object() && j->contains("answer")) decodeValue((*j)["answer"], answer, "answer", err);
    if (err) return *err;
    return answer;
  }
  return Error(trim(res->body));
}

}  // namespace korvane::ask
