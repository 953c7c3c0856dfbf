#include "mcp/server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "mcp/catalogue.h"
#include "mcp/rpc.h"
#include "tools/runs.h"

namespace korvane::mcp {

namespace {

const char kInitializeResult[] =
    R"({"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"korvane","version":"0.1.0"}})";

const std::string& toolsListResult() {
  static const std::string text = [] {
    std::string s = "{\"tools\":[";
    const auto& entries = manifestEntries();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) s += ',';
      s += entries[i];
    }
    return s + "]}";
  }();
  return text;
}

const char kTooLong[] = "reading standard input: line too long (a request line must fit in 8 MiB)";
const char kTooDeep[] = "invalid params: nested deeper than 256 levels; send the arguments with less nesting";

// Lines read ahead while a call runs; past this a flood waits in the pipe.
constexpr size_t kMaxQueued = 64 << 20;
// How often the reader looks whether its parent is still there.
constexpr int kParentCheckMs = 250;
// After input ended, a call still running this long ignores cancellation
// (it waits on the network or the keychain): nobody is left to answer it.
constexpr auto kStuckAfterEnd = std::chrono::seconds(2);

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  void line(const std::string& s) {
    buf_ += s;
    buf_ += '\n';
    if (buf_.size() >= 1 << 16) flush();
  }
  // A failed write is dropped: the next line is still read and answered. A
  // non-blocking output that is full is waited for, not cut.
  void flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd_, POLLOUT, 0};
          (void)::poll(&p, 1, -1);
          continue;
        }
        break;
      }
      off += static_cast<size_t>(n);
    }
    buf_.clear();
  }

 private:
  int fd_;
  std::string buf_;
};

size_t cost(const Request& r) { return r.params.size() + r.method.size() + 64; }

// Request ids match as JSON values (1 and 1.0 alike); ids the JSON library
// cannot hold (1e400) by their text.
bool sameId(const std::string& a, const std::string& b) {
  json x = json::parse(a, nullptr, false), y = json::parse(b, nullptr, false);
  if (x.is_discarded() || y.is_discarded()) return a == b;
  return x == y;
}

// What the reader and the answering thread share.
struct Session {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Request> queue;
  size_t queuedBytes = 0;
  bool ended = false;  // input ended or failed, or the parent went away
  Clock::time_point endedAt;
  Status endStatus;
  bool answererDone = false;
  // The call in progress.
  bool busy = false;
  std::optional<std::string> callId;
  Ctx call;
  bool cancelledByClient = false;
  Clock::time_point callStarted;

  void cancelIfCurrent(const std::string& params) {
    auto target = rawMember(params, "requestId");
    if (!target) return;
    Ctx ctx;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!busy || !callId || !sameId(*callId, *target)) return;
      cancelledByClient = true;
      ctx = call;
    }
    ctx->cancel();
  }

  // Input is over: the call in progress is cancelled, later ones start cancelled.
  void end(Status status) {
    Ctx ctx;
    {
      std::lock_guard<std::mutex> lk(mu);
      ended = true;
      endedAt = Clock::now();
      endStatus = std::move(status);
      if (busy) ctx = call;
    }
    cv.notify_all();
    if (ctx) ctx->cancel();
  }

  // Until the answering thread is done; a call that ignores its cancellation
  // ends the process.
  void waitForAnswerer() {
    std::unique_lock<std::mutex> lk(mu);
    while (!answererDone) {
      cv.wait_for(lk, std::chrono::milliseconds(100));
      if (answererDone) break;
      if (busy && Clock::now() - std::max(callStarted, endedAt) > kStuckAfterEnd) std::_Exit(endStatus.ok() ? 0 : 1);
    }
  }
};

bool parentGone(pid_t parent) { return parent > 1 && ::getppid() != parent; }

// The reading thread: lines become decoded requests in the queue; a
// cancellation for the call in progress is acted on at once.
void readInput(int fd, Session& s) {
  const pid_t parent = ::getppid();
  bool gone = false;
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    auto req = decodeRequest(line);
    if (!req) return;
    if (req->method == "notifications/cancelled") {
      s.cancelIfCurrent(req->params);
      return;
    }
    std::unique_lock<std::mutex> lk(s.mu);
    while (s.queuedBytes > kMaxQueued && !gone)
      if (!s.cv.wait_for(lk, std::chrono::milliseconds(kParentCheckMs), [&] { return s.queuedBytes <= kMaxQueued; }))
        gone = parentGone(parent);
    s.queuedBytes += cost(*req);
    s.queue.push_back(std::move(*req));
    lk.unlock();
    s.cv.notify_all();
  };

  std::string buf;
  std::string chunk(kInitialLineBuffer, '\0');
  Status status;
  while (!gone) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kParentCheckMs);
    if (ready < 0 && errno != EINTR) {
      status = errnoError("reading standard input", errno);
      break;
    }
    if (ready <= 0) {
      gone = parentGone(parent);
      continue;
    }
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      status = errnoError("reading standard input", errno);
      break;
    }
    if (n == 0) {
      if (!buf.empty()) deliver(buf);
      break;
    }
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0, nl;
    bool tooLong = false;
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      if (nl - start + 1 > kMaxLineBuffer) {
        tooLong = true;
        break;
      }
      deliver(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    if (tooLong || buf.size() >= kMaxLineBuffer) {
      status = Error(kTooLong);
      break;
    }
  }
  s.end(std::move(status));
  s.waitForAnswerer();
}

std::optional<std::string> respond(const Request& req) {
  if (req.tooDeep) return req.id ? std::optional(errorLine(req.id, -32602, kTooDeep)) : std::nullopt;
  const std::string& m = req.method;
  if (m == "initialize") return resultLine(req.id, kInitializeResult);
  if (m == "ping") return resultLine(req.id, "{}");
  if (m == "tools/list") return resultLine(req.id, toolsListResult());
  if (m == "tools/call") {
    auto outcome = callTool(req.params);
    if (!outcome.result) return errorLine(req.id, outcome.errorCode, outcome.errorMessage);
    return resultLine(req.id, toolResultJson(*outcome.result));
  }
  if (m == "notifications/initialized" || m == "notifications/cancelled") return std::nullopt;
  if (!req.id) return std::nullopt;
  return errorLine(req.id, -32601, "method not found: " + m);
}

// A tool call under a context that the reader cancels; a call the client
// cancelled gets no answer.
std::optional<std::string> respondToCall(Session& s, const Request& req) {
  Ctx ctx = Context::make();
  bool endedAlready;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.busy = true;
    s.callId = req.id;
    s.call = ctx;
    s.cancelledByClient = false;
    s.callStarted = Clock::now();
    endedAlready = s.ended;
  }
  if (endedAlready) ctx->cancel();
  setCallContext(ctx);
  auto answer = respond(req);
  setCallContext(nullptr);
  std::lock_guard<std::mutex> lk(s.mu);
  s.busy = false;
  s.call.reset();
  s.callId.reset();
  if (s.cancelledByClient) return std::nullopt;
  return answer;
}

}  // namespace

std::optional<std::string> handleLine(std::string_view line) {
  auto req = decodeRequest(line);
  if (!req) return std::nullopt;
  return respond(*req);
}

Status serve(int inFd, int outFd) {
  loadEmbeddedManifest();
  Output out(outFd);
  Session s;
  std::thread reader([&] { readInput(inFd, s); });
  while (true) {
    Request req;
    {
      std::unique_lock<std::mutex> lk(s.mu);
      if (s.queue.empty() && !s.ended) {
        // Answers so far go out before waiting for more input.
        lk.unlock();
        out.flush();
        lk.lock();
      }
      s.cv.wait(lk, [&] { return !s.queue.empty() || s.ended; });
      if (s.queue.empty()) break;
      req = std::move(s.queue.front());
      s.queue.pop_front();
      s.queuedBytes -= cost(req);
    }
    s.cv.notify_all();
    std::optional<std::string> answer;
    if (req.method == "tools/call" && !req.tooDeep) {
      // A tool may wait for the user: answers so far go out first.
      out.flush();
      answer = respondToCall(s, req);
    } else {
      answer = respond(req);
    }
    if (answer) out.line(*answer);
  }
  out.flush();
  Status result;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.answererDone = true;
    result = s.endStatus;
  }
  s.cv.notify_all();
  reader.join();
  return result;
}

}  // namespace korvane::mcp
