/*
 * Starts real servers on loopback and drives them as browsers and strangers would: with a plain
 * HTTP client, with page clients, and once with a raw socket. A page client signs in, opens its
 * event stream and only then posts calls; the POST answers 202 and the outcome is read from that
 * stream. Most tests share a fixture that binds a small counting service and collects the request
 * log, so they can show that a refused request ran nothing and leaked nothing. The port and
 * deadlock tests build their own servers, the latter over the full set of services with fifty
 * calls left waiting.
 */
#include "bridge/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "bridge/services.h"
#include "support/bridge_client.h"
#include "support/test_env.h"
#include "tools/ask.h"

namespace korvane::bridge {
namespace {

using korvane::testing::anotherSocketCouldShare;
using korvane::testing::BridgeClient;

// The count is atomic because calls run on the server's side while the test thread reads it. Only
// Touch raises it, so a test that must show "nothing ran" has to send Touch, not Echo.
struct Probe {
  std::atomic<int> ran{0};
  void Touch() { ++ran; }
  std::string Echo(const std::string& s) { return s; }
};

const unsigned char kIndex[] = "<!doctype html><title>page</title>";
const unsigned char kScript[] = "console.log(1)";
// The "- 1" drops the closing NUL of each literal, so app.js is exactly 14 bytes. The range cases
// below depend on that length and on the file holding no NUL.
const EmbeddedFile kFiles[] = {{"index.html", kIndex, sizeof kIndex - 1},
                               {"assets/app.js", kScript, sizeof kScript - 1}};
// The 2 is the number of entries in kFiles and has to change with the table.
const EmbeddedFS kPage(kFiles, 2);

class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_shared<Registry>();
    r->bind("Probe", "Touch", probe, &Probe::Touch);
    r->bind("Probe", "Echo", probe, &Probe::Echo);
    ServerOptions opt;
    // Connection threads call this while a test may be reading the log, so both sides take logMu.
    opt.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lk(logMu);
      log += line + "\n";
    };
    // Far below the default of 4 MiB; the calls in these tests are small enough to fit in 64 KiB.
    opt.maxBody = 64 * 1024;
    server = std::make_unique<Server>(r, kPage, opt);
    ASSERT_TRUE(server->start().ok());
  }
  // The server goes first: its connection threads still write to the log.
  void TearDown() override { server.reset(); }
  // The 6 is the length of "token=". Everything after it is taken, which works because the token
  // ends the login URL.
  std::string token() const { return server->loginUrl().substr(server->loginUrl().find("token=") + 6); }
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

  Probe probe;
  // Members are destroyed in reverse order, so log and logMu would go before the server if
  // TearDown did not reset it first.
  std::unique_ptr<Server> server;
  std::mutex logMu;
  std::string log;
};

TEST_F(BridgeServerTest, TheTokenSignsInAsOftenAsNeededAndTheFilesAreServed) {
  httplib::Client c("127.0.0.1", server->port());
  auto first = c.Get(("/?token=" + token()).c_str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // The page moves itself on by script to keep the part after "#", which a browser never sends to
  // the server.
  EXPECT_NE(first->body.find("location.replace(\"/\" + location.hash)"), std::string::npos) << first->body;
  std::string cookie = first->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find(token()), std::string::npos) << "the cookie is not the token";
  // The whole Set-Cookie header must match the first one: using the token again neither fails nor
  // replaces the cookie that open pages already hold.
  auto second = c.Get(("/?token=" + token()).c_str());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get_header_value("Set-Cookie"), cookie);

  // As a browser asks: files still come back as they are, never compressed on the fly.
  httplib::Headers h = {{"Cookie", cookie.substr(0, cookie.find(';'))}, {"Accept-Encoding", "gzip, deflate, br"}};
  // With unpacking off, a compressed body would reach the comparison as it is and fail there,
  // instead of being quietly restored by the client.
  c.set_decompress(false);
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  // A path that names no embedded file gets index.html with status 200, so a reload deep inside
  // the interface still works. The path climbing out with ".." ends in the same fallback.
  const Case cases[] = {
      {"/", "<!doctype html><title>page</title>", "text/html; charset=utf-8"},
      {"/assets/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/settings/deep/route", "<!doctype html><title>page</title>", "text/html; charset=utf-8"},
      {"/../../etc/passwd", "<!doctype html><title>page</title>", "text/html; charset=utf-8"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto res = c.Get(k.path, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, k.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), k.type);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
    // Counted, not just looked up, so a header set twice on the way out is caught.
    EXPECT_EQ(res->get_header_value_count("Cache-Control"), 1u);
    EXPECT_FALSE(res->has_header("Content-Encoding"));
  }

  // Ranges past a file's end, or reaching past it, never read beyond it; one inside it is served.
  auto part = c.Get("/assets/app.js", [&] { auto hr = h; hr.emplace("Range", "bytes=0-6"); return hr; }());
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // Both ends of a byte range are included, so 0-6 means seven bytes, "console".
  EXPECT_EQ(part->body, "console");
  // In order: a start far past the end, an end past it, a suffix longer than the file, the first
  // byte after the last one (offsets run from 0 to 13), and a list mixing a good range with a bad
  // one.
  for (const char* range : {"bytes=1000000-1000010", "bytes=5-1000000", "bytes=-1000000", "bytes=14-14", "bytes=3-5,1000000-1000001"}) {
    SCOPED_TRACE(range);
    httplib::Headers hr = h;
    hr.emplace("Range", range);
    auto res = c.Get("/assets/app.js", hr);
    if (!res) continue;  // the connection dropped: nothing was sent
    // The limit is 14 + 200 = 214 bytes: enough for an error text or the framing of a multipart
    // answer, far too little for the million bytes some ranges ask for.
    EXPECT_LE(res->body.size(), std::string("console.log(1)").size() + 200) << res->body;
    // The file has no NUL, and the byte right after it in memory is the literal's own terminator,
    // so a NUL here would mean a read past the end.
    EXPECT_EQ(res->body.find('\0'), std::string::npos);
  }
}

TEST_F(BridgeServerTest, ResultsGoToTheCallingPageAndEventsToEveryPage) {
  BridgeClient a(server->origin()), b(server->origin());
  ASSERT_TRUE(a.login(server->loginUrl()));
  ASSERT_TRUE(b.login(server->loginUrl()));
  ASSERT_FALSE(a.open().empty());
  ASSERT_FALSE(b.open().empty());
  EXPECT_NE(a.page(), b.page());
  EXPECT_EQ(server->pageCount(), 2u);

  // U+2028 counts as a line break in some JavaScript contexts and <b> is markup; both must come
  // back unchanged. The expected value spells U+2028 as a JSON escape, which parses to the same
  // character.
  ASSERT_EQ(a.post(7, "Probe", "Echo", {"hi \u2028 <b>"}), 202);
  json r = a.outcome(7);
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r, json::parse(R"({"type":"result","id":7,"result":"hi \u2028 <b>"})"));
  json e = a.call("Probe", "Nope");
  EXPECT_EQ(e.value("type", ""), "error");
  EXPECT_EQ(e.value("error", ""), R"(Probe has no method "Nope")");

  // The array is the event's whole argument list, so its two elements arrive as args[0] and
  // args[1].
  server->emit("ask:question", json::array({json{{"id", "q1"}}, "second"}));
  ASSERT_TRUE(a.waitForEvent("ask:question", 1));
  ASSERT_TRUE(b.waitForEvent("ask:question", 1));
  EXPECT_EQ(b.events("ask:question")[0]["args"], json::parse(R"([{"id":"q1"},"second"])"));
  // b saw the event but none of a's results.
  EXPECT_TRUE(b.outcome(7, 200).is_null());
}

TEST_F(BridgeServerTest, MalformedCallsAreRefusedWithWhatToSend) {
  BridgeClient a(server->origin());
  ASSERT_TRUE(a.login(server->loginUrl()));
  ASSERT_FALSE(a.open().empty());
  httplib::Client c("127.0.0.1", server->port());
  // Cookie and Origin are right, so these requests get past the 403 checks and it is the body that
  // decides the answer.
  httplib::Headers h = {{"Cookie", a.cookie()}, {"Origin", server->origin()}};
  struct Case {
    std::string body;
    int status;
    const char* says;
  };
  // Each body has one thing wrong with it. Bad shapes get 400; the last one is well formed but
  // names a page that is not open, and gets 409.
  const Case cases[] = {
      {"not json", 400, "the body is not a JSON object"},
      {"[1]", 400, "the body is not a JSON object"},
      {R"({"page":")" + a.page() + R"(","service":"Probe","method":"Touch"})", 400, "\"id\" must be a whole number"},
      {R"({"id":1,"service":"Probe","method":"Touch"})", 400, "\"page\" must be a text"},
      {R"({"id":1,"page":")" + a.page() + R"(","service":"Probe","method":"Touch","args":{}})", 400,
       "\"args\" must be a list"},
      {R"({"id":1,"page":"gone","service":"Probe","method":"Touch"})", 409, "unknown page \"gone\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    auto res = c.Post("/bridge/call", h, k.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    EXPECT_NE(res->body.find(k.says), std::string::npos) << res->body;
  }
  EXPECT_EQ(probe.ran, 0);
  // A call without args takes none.
  auto ok = c.Post("/bridge/call", h, R"({"id":5,"page":")" + a.page() + R"(","service":"Probe","method":"Touch"})",
                   "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 202);
  // Touch returns nothing, which arrives as a null result; the "unset" default tells that apart
  // from an outcome with no result at all. Waiting for the outcome also makes sure the call has
  // finished before the count is read.
  EXPECT_EQ(a.outcome(5).value("result", json("unset")), json(nullptr));
  EXPECT_EQ(probe.ran, 1);
}

// Every local user and every web page can reach the listener; none of these
// may run anything or read anything.
TEST_F(BridgeServerTest, ForeignRequestsGet403AndRunNothing) {
  // One page is properly open throughout, so the calls below can name a real page and the stream
  // count has a known starting value of 1.
  BridgeClient page(server->origin());
  ASSERT_TRUE(page.login(server->loginUrl()));
  ASSERT_FALSE(page.open().empty());
  const std::string cookie = page.cookie(), origin = server->origin();
  const std::string wrongCookie = std::string(kCookieName) + "=" + std::string(64, '0');
  // A valid call to the counting method: if any of the POST cases got past the request checks,
  // probe.ran would show it.
  const std::string call = R"({"id":1,"page":")" + page.page() + R"(","service":"Probe","method":"Touch","args":[]})";

  struct Case {
    const char* name;
    const char* method;
    std::string path;
    httplib::Headers headers;
    std::string type;  // POST content type
  };
  // Most cases spoil a single thing and keep the rest right. The one with another cookie name
  // carries the correct value, so the name must be checked too. "localhost" reaches the same
  // listener but is not the Host the server goes by. Browsers send the Origin "null" for opaque
  // origins such as sandboxed frames. The form, text/plain and multipart types are the ones a
  // foreign page can post without a preflight request.
  const std::vector<Case> cases = {
      {"page without a cookie", "GET", "/", {}, ""},
      {"page with a wrong cookie", "GET", "/", {{"Cookie", wrongCookie}}, ""},
      {"cookie value of another name", "GET", "/", {{"Cookie", "other=" + cookie.substr(cookie.find('=') + 1)}}, ""},
      {"events without a cookie", "GET", "/bridge/events", {}, ""},
      {"events with a wrong cookie", "GET", "/bridge/events", {{"Cookie", wrongCookie}}, ""},
      {"events read by a foreign page", "GET", "/bridge/events", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, ""},
      {"rebinding: a foreign Host", "GET", "/", {{"Cookie", cookie}, {"Host", "evil.example:" + std::to_string(server->port())}}, ""},
      {"rebinding: localhost is another name", "GET", "/", {{"Cookie", cookie}, {"Host", "localhost:" + std::to_string(server->port())}}, ""},
      {"rebinding: Host without the port", "GET", "/", {{"Cookie", cookie}, {"Host", "127.0.0.1"}}, ""},
      {"a wrong token", "GET", "/?token=" + std::string(64, 'a'), {}, ""},
      {"an empty token", "GET", "/?token=", {}, ""},
      {"call without a cookie", "POST", "/bridge/call", {{"Origin", origin}}, "application/json"},
      {"call with a wrong cookie", "POST", "/bridge/call", {{"Cookie", wrongCookie}, {"Origin", origin}}, "application/json"},
      {"call without an Origin", "POST", "/bridge/call", {{"Cookie", cookie}}, "application/json"},
      {"call from a foreign Origin", "POST", "/bridge/call", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, "application/json"},
      {"call from an opaque Origin", "POST", "/bridge/call", {{"Cookie", cookie}, {"Origin", "null"}}, "application/json"},
      {"call from another port", "POST", "/bridge/call", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}, "application/json"},
      {"call as a form", "POST", "/bridge/call", {{"Cookie", cookie}, {"Origin", origin}}, "application/x-www-form-urlencoded"},
      {"call as text/plain", "POST", "/bridge/call", {{"Cookie", cookie}, {"Origin", origin}}, "text/plain"},
      {"call as multipart", "POST", "/bridge/call", {{"Cookie", cookie}, {"Origin", origin}}, "multipart/form-data; boundary=x"},
      {"call with a foreign Host", "POST", "/bridge/call", {{"Cookie", cookie}, {"Origin", origin}, {"Host", "evil.example"}}, "application/json"},
  };
  httplib::Client c("127.0.0.1", server->port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    httplib::Result res = std::string(k.method) == "GET"
                              ? c.Get(k.path.c_str(), k.headers)
                              : c.Post(k.path.c_str(), k.headers, call, k.type.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << res->body;
    EXPECT_NE(res->body.find("forbidden: "), std::string::npos);
    EXPECT_EQ(res->body.find("<title>"), std::string::npos) << "no page content";
    EXPECT_FALSE(res->has_header("Set-Cookie"));
  }
  // The one stream left is the page's own, opened before the loop.
  EXPECT_EQ(server->pageCount(), 1u) << "no stream was opened";
  EXPECT_EQ(probe.ran, 0);

  // The same call, done right, runs.
  EXPECT_EQ(page.call("Probe", "Touch").value("type", ""), "result");
  EXPECT_EQ(probe.ran, 1);

  // Connection threads may still be adding lines, so the log is read under the lock.
  std::lock_guard<std::mutex> lk(logMu);
  // Finding a refused call first shows that the log was really written; without it, the two
  // absence checks below would pass on an empty log.
  EXPECT_NE(log.find("POST /bridge/call 403"), std::string::npos) << log;
  EXPECT_EQ(log.find(token()), std::string::npos) << "the token never reaches the log";
  EXPECT_EQ(log.find(cookie.substr(cookie.find('=') + 1)), std::string::npos) << "nor the cookie";
}

// A huge body is refused from its header, before it is read.
TEST_F(BridgeServerTest, AnOversizedCallIsRefusedUnread) {
  BridgeClient page(server->origin());
  ASSERT_TRUE(page.login(server->loginUrl()));
  // A raw socket lets the test announce a body it never sends.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The header claims 1 GiB against a limit of 64 KiB, and only the first 8 bytes of the body
  // follow. An answer can therefore only come from a server that decides on the header.
  std::string head = "POST /bridge/call HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + server->origin() +
                     "\r\nCookie: " + page.cookie() +
                     "\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n{\"id\":1,";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // A server that waited for the rest of the body would make recv fail after 5 seconds instead of
  // hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Zeroed and read one byte short, so the buffer stays NUL-terminated when it is turned into a
  // string.
  char buf[512] = {};
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  ASSERT_GT(n, 0) << "the answer came without the gigabyte";
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 413", 0), 0u) << buf;
  EXPECT_EQ(probe.ran, 0);
}

TEST_F(BridgeServerTest, StoppingEndsOpenStreams) {
  BridgeClient page(server->origin());
  ASSERT_TRUE(page.login(server->loginUrl()));
  ASSERT_FALSE(page.open().empty());
  auto t0 = std::chrono::steady_clock::now();
  // The page's stream is still open here, so a stop that waited for pages to leave would break the
  // time limit. TearDown then destroys the same server, so stopping twice has to work.
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(server->pageCount(), 0u);
}

// Calls waiting for the user hold no connection: with fifty questions open,
// fifty more calls and then the answers all get through one page's connection.
TEST_F(BridgeServerTest, NoOtherSocketCanJoinTheListenersPort) {
  // With SO_REUSEPORT a sandboxed command could take a share of the page's
  // connections and read their cookies.
  EXPECT_FALSE(anotherSocketCouldShare(server->port()));
}

TEST(BridgePort, ThePreferredPortWhenFreeAnyOtherWhenTaken) {
  auto r = std::make_shared<Registry>();
  ServerOptions opt;
  // Looks for a port in the preferred range that nobody holds, as the helper's true is read here,
  // and ends at the first hit, since 0 means none found yet. Trying up to 50 derived user numbers
  // keeps one busy port from failing the test.
  for (int p = 0; p < 50 && !opt.preferredPort; ++p) {
    int candidate = preferredPort(static_cast<unsigned>(getuid() + 977 + p * 131));
    if (anotherSocketCouldShare(candidate)) opt.preferredPort = candidate;
  }
  ASSERT_NE(opt.preferredPort, 0) << "no free port in the preferred range";
  // Both servers get the same preferred port. The one started first takes it, so the second has to
  // fall back to another.
  Server first(r, kPage, opt), second(r, kPage, opt);
  ASSERT_TRUE(first.start().ok());
  ASSERT_TRUE(second.start().ok());
  EXPECT_EQ(first.port(), opt.preferredPort);
  EXPECT_NE(second.port(), opt.preferredPort);
  EXPECT_GT(second.port(), 0);
  // The smallest and largest user numbers must both land within 41000 to 49999.
  EXPECT_GE(preferredPort(0), 41000);
  EXPECT_LT(preferredPort(~0u), 50000);
}

TEST(BridgeDeadlock, FiftyWaitingQuestionsBlockNothing) {
  korvane::testing::TempHome home;
  // Declared before the registry and the server, so it is destroyed after them and the calls never
  // outlive the services they use.
  auto services = std::make_unique<Services>();
  auto r = std::make_shared<Registry>();
  bindServices(*r, *services);
  Server server(r, kPage);
  ASSERT_TRUE(server.start().ok());
  // Each payload is wrapped in a list of one, which is why the question is read from args[0]
  // below. The hook refers to the local server, so it is cleared at the end of the test.
  ask::setEmit([&server](const std::string& name, const json& payload) { server.emit(name, json::array({payload})); });

  BridgeClient page(server.origin());
  ASSERT_TRUE(page.login(server.loginUrl()));
  ASSERT_FALSE(page.open().empty());
  // Calls 0 to 49 each get their 202 although their questions stay unanswered.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(page.post(i, "Tool", "AskQuestion", {"question " + std::to_string(i), "", ""}), 202);
  // Calls 50 to 99 need no answer from a user. They must finish while all fifty questions wait,
  // which fails if waiting calls use up the workers or the page's connection.
  for (int i = 50; i < 100; ++i) ASSERT_EQ(page.post(i, "Tool", "GetCwd"), 202);
  for (int i = 50; i < 100; ++i) EXPECT_EQ(page.outcome(i).value("type", ""), "result") << i;
  // All fifty events must be in before the loop below walks them, or some questions would never be
  // answered.
  ASSERT_TRUE(page.waitForEvent("ask:question", 50));
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(page.outcome(i, 0).is_null()) << "question " << i << " still waits";

  int id = 100;
  // Answers are matched by the question's own id, not by arrival order. The answer repeats the
  // question's text, so question 7 must end with "answer to question 7" and a mix-up would show.
  for (auto& e : page.events("ask:question")) {
    const json& q = e["args"][0];
    ASSERT_EQ(page.post(id++, "Ask", "Answer", {q["id"], "answer to " + q["question"].get<std::string>()}), 202);
  }
  for (int i = 0; i < 50; ++i) {
    json o = page.outcome(i);
    EXPECT_EQ(o.value("result", ""), "answer to question " + std::to_string(i)) << o.dump();
  }
  for (int i = 100; i < id; ++i) EXPECT_EQ(page.outcome(i).value("type", ""), "result");
  ask::setEmit(nullptr);
}

}  // namespace
}  // namespace korvane::bridge
