#include "tools/ask.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "base/strings.h"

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

// Every request on a thread of its own: questions wait for minutes, and a
// bounded pool would starve the listener.
class ThreadPerRequest : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void handleAsk(const httplib::Request& req, httplib::Response& res) {
  std::string want;
  {
    std::lock_guard<std::mutex> lk(gCfgMu);
    want = gToken;
  }
  if (!tokenEquals(req.get_header_value("X-Ask-Token"), want)) return plain(res, 403, "forbidden");
  Question q;
  if (!decode(req.body, q).ok()) return plain(res, 400, "bad request");
  auto a = raise(std::move(q));
  if (!a.ok()) return plain(res, 504, a.error().text());
  JsonWriter w;
  w.beginObject().key("answer").str(*a).endObject();
  res.status = 200;
  res.set_content(w.take() + "\n", "application/json");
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
  auto* svr = new httplib::Server();  // lives as long as the process
  svr->new_task_queue = [] { return new ThreadPerRequest(); };
  svr->set_read_timeout(std::chrono::minutes(5));
  svr->set_write_timeout(std::chrono::minutes(5));
  svr->set_keep_alive_timeout(60);
  svr->Post("/ask", handleAsk);
  auto postOnly = [](const httplib::Request&, httplib::Response& res) { plain(res, 405, "post only"); };
  svr->Get("/ask", postOnly);
  svr->Put("/ask", postOnly);
  svr->Patch("/ask", postOnly);
  svr->Delete("/ask", postOnly);
  svr->Options("/ask", postOnly);
  int port = svr->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    delete svr;
    return Error("listen tcp 127.0.0.1:0: cannot bind a loopback port");
  }
  auto tok = randomHex(16);
  if (!tok.ok()) {
    svr->stop();
    delete svr;
    return tok.error();
  }
  {
    std::lock_guard<std::mutex> lk(gCfgMu);
    gAddress = "http://127.0.0.1:" + std::to_string(port);
    gToken = *tok;
  }
  std::thread([svr] { svr->listen_after_bind(); }).detach();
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
  const char* addr = std::getenv("KORVANE_ASK_ADDR");
  if (!addr || !*addr) return raise(q);
  const char* tok = std::getenv("KORVANE_ASK_TOKEN");
  httplib::Client cli(addr);
  cli.set_connection_timeout(std::chrono::seconds(30));
  // The listener answers within its own ten minutes; the request itself has no deadline.
  cli.set_read_timeout(std::chrono::hours(24));
  cli.set_write_timeout(std::chrono::minutes(5));
  httplib::Headers headers = {{"X-Ask-Token", tok ? tok : ""}};
  auto res = cli.Post("/ask", headers, encode(q), "application/json");
  if (!res)
    return Error("cannot reach the app to ask: Post \"" + std::string(addr) + "/ask\": " + httplib::to_string(res.error()));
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
