// The bridge beside a bare cpp-httplib server on the same machine:
//   round trip of a trivial call: POST /bridge/call, result on the page's
//     event stream  vs  POST /echo answered in its own response;
//   events per second to one page: Server::emit  vs  a bare event-stream
//     handler writing the same messages.
// usage: bench_bridge [calls=2000] [events=100000] [rounds=5]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/embedded.h"
#include "base/json.h"
#include "bridge/server.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

// Ping hands its argument back unchanged, so a timed call measures the bridge and not the work of
// the method.
struct Bench {
  std::string Ping(const std::string& s) { return s; }
};

const unsigned char kIndex[] = "<!doctype html>";
// sizeof counts the literal's terminating zero byte, so one is taken off to give the length of the
// text itself.
const EmbeddedFile kFiles[] = {{"index.html", kIndex, sizeof kIndex - 1}};
const EmbeddedFS kPage(kFiles, 1);

// One event stream, read as it arrives: counts messages, keeps the last call id.
class Stream {
 public:
  // The thread starts in the constructor's body, when every member it uses is already built. It
  // copies headers and path, because the parameters are gone once the constructor returns.
  Stream(int port, httplib::Headers headers, std::string path) : cli_("127.0.0.1", port) {
    cli_.set_read_timeout(std::chrono::seconds(60));
    reader_ = std::thread([this, headers, path] {
      cli_.Get(path.c_str(), headers, [this](const char* d, size_t n) {
        buf_.append(d, n);
        size_t pos;
        // A piece from the network can end inside a message or hold several. Bytes collect in
        // buf_, each message is cut off at its closing blank line, and an unfinished rest waits
        // for the next piece. Only the reader thread touches buf_, so it needs no lock.
        while ((pos = buf_.find("\n\n")) != std::string::npos) {
          std::string msg = buf_.substr(0, pos);
          buf_.erase(0, pos + 2);
          std::lock_guard<std::mutex> lk(mu_);
          ++count_;
          // substr(6) skips the six characters of "data: " to reach the JSON.
          if (count_ == 1 && msg.find("\"hello\"") != std::string::npos) page_ = json::parse(msg.substr(6))["page"];
          auto id = msg.find("\"id\":");
          // Adding 5 steps over the characters of "id": and atoll stops at the first non-digit, so
          // "id":42, gives 42.
          if (id != std::string::npos) lastId_ = std::atoll(msg.c_str() + id + 5);
          cv_.notify_all();
        }
        return true;
      });
    });
  }
  // stop() breaks off the Get that the reader is blocked in; without it join() would wait for as
  // long as the stream stays open.
  ~Stream() {
    cli_.stop();
    reader_.join();
  }
  // The test is >= because more messages can arrive before the waiter wakes.
  void waitCount(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return count_ >= n; });
  }
  // Equality is enough only while calls go out one at a time: with two under way, a later id could
  // overwrite lastId_ before the waiter looked.
  void waitId(long long id) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return lastId_ == id; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(mu_);
    return count_;
  }
  std::string page() {
    std::lock_guard<std::mutex> lk(mu_);
    return page_;
  }

 private:
  httplib::Client cli_;
  std::thread reader_;
  std::string buf_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_ = 0;
  long long lastId_ = -1;
  std::string page_;
};

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values: {1, 2, 3, 4} gives 3. The vector must not be empty, so at least one round has to run.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The argument is JSON text inside a JSON string, hence the doubled escapes: i = 7 puts
// {"type":"text","n":7} into args as one string.
std::string eventMessage(int i) {
  return "data: {\"type\":\"event\",\"name\":\"harness:run-1\",\"args\":[\"{\\\"type\\\":\\\"text\\\",\\\"n\\\":" +
         std::to_string(i) + "}\"]}\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  int events = argc > 2 ? std::atoi(argv[2]) : 100000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  // --- the bridge ---
  Bench bench;
  auto reg = std::make_shared<bridge::Registry>();
  reg->bind("Bench", "Ping", bench, &Bench::Ping);
  bridge::Server server(reg, kPage);
  if (!server.start().ok()) return 1;
  httplib::Client login("127.0.0.1", server.port());
  // The client wants a path, so the origin at the front of the login address is cut off.
  auto res = login.Get(server.loginUrl().substr(server.origin().size()).c_str());
  std::string cookie = res->get_header_value("Set-Cookie");
  // Only the name=value part goes back in a Cookie header; the attributes after the first ';' are
  // dropped.
  cookie = cookie.substr(0, cookie.find(';'));
  Stream stream(server.port(), {{"Cookie", cookie}}, "/bridge/events");
  // The page id comes with the stream's first message, and the body of each call has to carry it.
  stream.waitCount(1);
  std::string page = stream.page();
  httplib::Client calls_cli("127.0.0.1", server.port());
  calls_cli.set_keep_alive(true);
  calls_cli.set_tcp_nodelay(true);
  httplib::Headers h = {{"Cookie", cookie}, {"Origin", server.origin()}};

  // --- the bare server ---
  httplib::Server bare;
  bare.set_tcp_nodelay(true);  // as the bridge does
  bare.Post("/echo", [](const httplib::Request& q, httplib::Response& r) { r.set_content(q.body, "application/json"); });
  std::atomic<int> pending{0};
  std::mutex bareMu;
  std::condition_variable bareCv;
  bare.Get("/events", [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      std::unique_lock<std::mutex> lk(bareMu);
      // The 100 ms limit lets the provider return with nothing to send, so the server regains
      // control and can see that it is being stopped.
      bareCv.wait_for(lk, std::chrono::milliseconds(100), [&] { return pending > 0; });
      std::string chunk;
      while (pending > 0) {
        chunk += eventMessage(pending);
        --pending;
        // Ends a batch soon after it passes 64 KiB. What is left stays in pending, and the next
        // call finds it without waiting.
        if (chunk.size() > 64 * 1024) break;
      }
      // The lock is released before the network write, so a slow reader does not hold up the loop
      // that raises pending.
      lk.unlock();
      return chunk.empty() || sink.write(chunk.data(), chunk.size());
    });
  });
  // Binding comes before the thread starts, so the port is known and the clients below can use it.
  int barePort = bare.bind_to_any_port("127.0.0.1");
  std::thread bareThread([&] { bare.listen_after_bind(); });
  httplib::Client echo("127.0.0.1", barePort);
  echo.set_keep_alive(true);
  echo.set_tcp_nodelay(true);
  Stream bareStream(barePort, {}, "/events");

  std::vector<double> bridgeRtt, bareRtt, bridgeEps, bareEps;
  long long id = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
      ++id;
      std::string body = "{\"id\":" + std::to_string(id) + ",\"page\":\"" + page +
                         "\",\"service\":\"Bench\",\"method\":\"Ping\",\"args\":[\"x\"]}";
      calls_cli.Post("/bridge/call", h, body, "application/json");
      // The result arrives on the event stream and not in the answer to the POST, so the round
      // trip ends here.
      stream.waitId(id);
    }
    bridgeRtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);

    t0 = Clock::now();
    for (int i = 0; i < calls; ++i) echo.Post("/echo", "{\"id\":1,\"result\":\"x\"}", "application/json");
    bareRtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);

    // The stream has already counted its first message and the call results, so the target is set
    // relative to this number.
    size_t before = stream.count();
    t0 = Clock::now();
    json args = json::array({"{\"type\":\"text\",\"n\":1}"});
    for (int i = 0; i < events; ++i) server.emit("harness:run-1", args);
    // The clock stops when the reader has seen the last message, not when the last emit returns,
    // so queued messages count too.
    stream.waitCount(before + events);
    bridgeEps.push_back(events / std::chrono::duration<double>(Clock::now() - t0).count());

    before = bareStream.count();
    t0 = Clock::now();
    for (int i = 0; i < events; ++i) {
      {
        std::lock_guard<std::mutex> lk(bareMu);
        ++pending;
      }
      bareCv.notify_one();
    }
    bareStream.waitCount(before + events);
    bareEps.push_back(events / std::chrono::duration<double>(Clock::now() - t0).count());
  }

  std::printf("| server | trivial call round trip | events per second to one page |\n|---|---|---|\n");
  std::printf("| korvane bridge | %.0f µs | %.0f |\n", median(bridgeRtt), median(bridgeEps));
  std::printf("| bare cpp-httplib | %.0f µs | %.0f |\n", median(bareRtt), median(bareEps));
  std::printf("(medians of %d rounds; %d calls and %d events per round)\n", rounds, calls, events);

  bare.stop();
  bareThread.join();
  server.stop();
  return 0;
}
