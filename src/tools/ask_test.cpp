/*
 * Exercises the ask channel, its HTTP listener and command approval from three sides: direct calls
 * in this process, hand-written HTTP requests, and tool servers in child processes. An AskWindow
 * stands in for the user: its callback gives the answer, and it records the questions and events
 * for later checks. The listener, the approval flags and the environment belong to the whole
 * process, so tests set up the state they depend on, and the shortened timeout and the address
 * variable are reset after use.
 */
#include "tools/ask.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <regex>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "support/ask_window.h"
#include "support/mcp_child.h"
#include "support/memory_keychain.h"
#include "support/test_env.h"
#include "tools/approval.h"
#include "tools/tool_service.h"

namespace korvane {
namespace {

using korvane::testing::AskWindow;
using korvane::testing::McpChild;

// With withToken false the header is left out and the token argument is ignored. The result holds
// no response when the exchange itself fails, so callers test it before reading a status.
httplib::Result post(const std::string& body, const std::string& token, bool withToken = true) {
  httplib::Client cli(ask::address());
  httplib::Headers h;
  if (withToken) h.emplace("X-Ask-Token", token);
  return cli.Post("/ask", h, body, "application/json");
}

TEST(AskChannel, HttpExchange) {
  // Answers just the expected wording, so a question garbled on the way could not come back as
  // "Postgres".
  AskWindow window([](const Question& q) { return q.question == "Which db?" ? std::optional<std::string>("Postgres") : std::nullopt; });
  std::string tok = ask::token();
  // randomHex(16) writes two digits per byte, hence 32.
  ASSERT_TRUE(std::regex_match(tok, std::regex("[0-9a-f]{32}")));
  ASSERT_TRUE(std::regex_match(ask::address(), std::regex(R"(http://127\.0\.0\.1:\d+)")));

  httplib::Client cli(ask::address());
  // The token is valid, so the 405 comes from the method alone.
  auto get = cli.Get("/ask", {{"X-Ask-Token", tok}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "post only\n");

  // The first three cases end in screen: no token, one of 31 characters that fails the length
  // test, and one of the right length that gets as far as the byte comparison. "{" passes the
  // headers and fails to decode in handleAsk; the last case goes all the way to raise.
  struct Case {
    std::string body, token;
    bool withToken;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"question":"Which db?"})", "", false, 403, "forbidden\n"},
      {R"({"question":"Which db?"})", tok.substr(1), true, 403, "forbidden\n"},
      {R"({"question":"Which db?"})", std::string(32, '0'), true, 403, "forbidden\n"},
      {"{", tok, true, 400, "bad request\n"},
      {R"({"question":"Which db?","id":"mine"})", tok, true, 200, "{\"answer\":\"Postgres\"}\n"},
  };
  for (const auto& c : cases) {
    auto res = post(c.body, c.token, c.withToken);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body << " " << c.token;
    EXPECT_EQ(res->body, c.reply) << c.body;
  }
  // The window replaced the caller's id with its own.
  auto qs = window.questions();
  // One question from five posts also shows that the four refused ones never reached the window.
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_TRUE(std::regex_match(qs[0].id, std::regex("[0-9a-f]{16}")));
  // screen leaves other paths to httplib's routing, so this gets a 404 even without a token.
  EXPECT_EQ(cli.Post("/other", "{}", "application/json")->status, 404);
}

TEST(AskChannel, AnswersPendingAndTimeout) {
  AskWindow window;  // answers nothing by itself
  Question a, b;
  a.question = "A?";
  b.question = "B?";
  std::string gotA, gotB;
  // raise blocks its caller until the answer comes, so each question needs a thread of its own.
  std::thread ta([&] { gotA = ask::raise(a).valueOr("error"); });
  std::thread tb([&] { gotB = ask::raise(b).valueOr("error"); });
  // raise enters a question in the table before it emits the event, so after two events both must
  // be pending.
  ASSERT_TRUE(window.waitFor("ask:question", 2));
  auto pending = ask::pending();
  ASSERT_EQ(pending.size(), 2u);
  // The table is ordered by random id, so either question may come first; the answer is chosen by
  // the question's text.
  for (const auto& q : pending) {
    EXPECT_TRUE(std::regex_match(q.id, std::regex("[0-9a-f]{16}")));
    ask::answer(q.id, q.question == "A?" ? "first" : "yes");
    // Either the slot is already full or raise has taken the answer and erased the entry; answer
    // returns without effect in both cases.
    ask::answer(q.id, "second");  // dropped
  }
  ask::answer("0000000000000000", "nobody asked");
  ta.join();
  tb.join();
  EXPECT_EQ(gotA, "first");
  EXPECT_EQ(gotB, "yes");
  // raise erases its entry before it returns, so once both threads are joined nothing may be left.
  EXPECT_TRUE(ask::pending().empty());

  // Restored right after the call and before the assertions, because a failed ASSERT leaves the
  // test and would keep 100 ms for the tests that follow.
  ask::setAnswerTimeoutForTesting(std::chrono::milliseconds(100));
  auto r = ask::raise(a);
  ask::setAnswerTimeoutForTesting(std::chrono::minutes(10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the user did not answer in time");
  auto events = window.events();
  // On a timeout raise erases the entry and then emits the cancel with the question's id, so it is
  // the last event and names the last question.
  ASSERT_EQ(events.back().name, "ask:cancel");
  EXPECT_EQ(events.back().args[0], window.questions().back().id);
  EXPECT_TRUE(ask::pending().empty());
}

// A loopback port that nothing listens on.
int closedPort() {
  // Binding to port 0 makes the kernel pick a free port, getsockname reads it back, and closing
  // gives it up. Since listen is never called, a connection to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(AskChannel, NoWindowBadAddressOrNobodyListening) {
  Question q;
  q.question = "x?";
  std::string refused = "http://127.0.0.1:" + std::to_string(closedPort());
  const std::string badForm = " is not an address of the form http://127.0.0.1:PORT; start the tool server from "
                              "Korvane, which sets it";
  struct Case {
    std::optional<std::string> addr;
    std::string err;
  } cases[] = {
      {std::nullopt, "no window to ask in"},
      {"", "no window to ask in"},
      {"ftp://x:1", "cannot reach the app to ask: KORVANE_ASK_ADDR \"ftp://x:1\"" + badForm},
      {"http://127.0.0.1", "cannot reach the app to ask: KORVANE_ASK_ADDR \"http://127.0.0.1\"" + badForm},
      {"http://127.0.0.1:99999", "cannot reach the app to ask: KORVANE_ASK_ADDR \"http://127.0.0.1:99999\"" + badForm},
      {"http://127.0.0.1:80/ask?x", "cannot reach the app to ask: KORVANE_ASK_ADDR \"http://127.0.0.1:80/ask?x\"" + badForm},
      {refused, "cannot reach the app to ask: Post \"" + refused + "/ask\": dial tcp " + refused.substr(7) +
                    ": connect: connection refused"},
  };
  for (const auto& c : cases) {
    if (c.addr) setenv("KORVANE_ASK_ADDR", c.addr->c_str(), 1);
    else unsetenv("KORVANE_ASK_ADDR");
    auto r = ask::askUser(q);
    ASSERT_FALSE(r.ok()) << c.addr.value_or("(unset)");
    EXPECT_EQ(r.error().text(), c.err);
  }
  // Later tests in this process would otherwise send their questions to the closed port.
  unsetenv("KORVANE_ASK_ADDR");
}

// --- the listener under attack ---------------------------------------------

long statusField(const char* name) {
  // The +1 steps over the colon, and atol skips the blanks and stops at the unit: "VmRSS:   1234
  // kB" gives 1234. A missing field or unreadable file gives -1.
  std::string status = readFile("/proc/self/status").valueOr("");
  auto at = status.find(std::string(name) + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(name) + 1);
}

int connectToListener() {
  int port = std::stoi(ask::address().substr(ask::address().rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A request written by hand: the head at once, the body for as long as the
// listener takes it, and the status line of whatever comes back.
int rawStatus(const std::string& head, const std::string& body) {
  int fd = connectToListener();
  if (fd < 0) return -1;
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // The listener may reply without reading the body. Sending on this thread could then block on
  // full socket buffers before the reply is ever read.
  std::thread writer([&] {
    size_t off = 0;
    while (off < body.size()) {
      ssize_t n = ::send(fd, body.data() + off, std::min<size_t>(body.size() - off, 1 << 16), MSG_NOSIGNAL);
      // An expected end when the listener closes early; MSG_NOSIGNAL turns what would be a SIGPIPE
      // into this error return.
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
  std::string reply;
  char buf[4096];
  // The first line break completes the status line, which is all that is needed.
  while (reply.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown above wakes a send that is still blocked, so the join can finish. The descriptor
  // is closed after it, so the writer never uses a number that has been reused.
  writer.join();
  ::close(fd);
  // Stays 0 when no status line came back, and a failed connection gives -1, so neither can pass
  // for an HTTP status.
  int status = 0;
  std::sscanf(reply.c_str(), "HTTP/1.1 %d", &status);
  return status;
}

TEST(AskListener, RefusesFromTheHeadersBeforeReadingABody) {
  AskWindow window([](const Question&) { return std::optional<std::string>("fine"); });
  std::string tok = ask::token();
  // 100 MB of zeros in 100 KB, and 48 MB of plain text.
  const std::string bomb = korvane::testing::shellOutput("head -c 104857600 /dev/zero | gzip -c");
  // Catches a failed shell pipeline, which would otherwise leave a body too small to prove
  // anything.
  ASSERT_GT(bomb.size(), 50000u);
  const std::string big(48 << 20, 'x');
  auto head = [](const std::string& token, const std::string& extra, size_t length) {
    return "POST /ask HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           (token.empty() ? "" : "X-Ask-Token: " + token + "\r\n") + extra +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // The listener runs in this process, so its memory counts here. The baseline is taken after both
  // bodies are built, which keeps them out of the difference; the allowed 16 * 1024 kB is 16 MiB,
  // well below the 48 MB text or the 100 MB unpacked.
  const long rssBefore = statusField("VmRSS");
  // The body is a reference, so the large strings are not copied and must outlive the table.
  // screen checks the token before encoding and length, so the three cases without a valid token
  // get 403 whatever else is wrong with them.
  struct Case {
    const char* name;
    std::string head;
    const std::string& body;
    int status;
  } cases[] = {
      {"compressed, no token", head("", "Content-Encoding: gzip\r\n", bomb.size()), bomb, 403},
      {"oversized, no token", head("", "", big.size()), big, 403},
      {"oversized, wrong token", head(std::string(32, '0'), "", big.size()), big, 403},
      {"compressed, with the token", head(tok, "Content-Encoding: gzip\r\n", bomb.size()), bomb, 415},
      {"oversized, with the token", head(tok, "", big.size()), big, 413},
  };
  for (const auto& c : cases) EXPECT_EQ(rawStatus(c.head, c.body), c.status) << c.name;
  // Nothing of those bodies stayed in the listener's memory.
  EXPECT_LT(statusField("VmRSS") - rssBefore, 16 * 1024) << "kB grown";

  // Still serving.
  httplib::Client cli(ask::address());
  auto ok = cli.Post("/ask", {{"X-Ask-Token", tok}}, R"({"question":"Still there?"})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"answer\":\"fine\"}\n");
}

TEST(AskListener, QuestionsFromSeveralToolServersWaitTogether) {
  AskWindow window;  // answers only once all are waiting
  constexpr int kAsking = 5;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> answers(kAsking);
  std::atomic<int> done{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < kAsking; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    askers.emplace_back([&, i] {
      httplib::Client cli(ask::address());
      auto res = cli.Post("/ask", {{"X-Ask-Token", ask::token()}}, R"({"question":"Q)" + std::to_string(i) + R"("})",
                          "application/json");
      answers[i] = res ? res->body : "no answer";
      // Counted after a failed exchange too, so the answering loop below ends either way.
      ++done;
    });
  }
  // Kept for a check after the joins: an ASSERT that returned here would destroy running threads,
  // which ends the process.
  bool allWaiting = window.waitFor("ask:question", kAsking, 10000);
  // Answered all the same, so that none is left waiting when that failed.
  while (done < kAsking) {
    // A question can show up in several rounds until raise erases it; the repeated answers are
    // dropped.
    for (const auto& q : ask::pending()) ask::answer(q.id, "A for " + q.question);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& t : askers) t.join();
  ASSERT_TRUE(allWaiting);
  for (int i = 0; i < kAsking; ++i)
    EXPECT_EQ(answers[i], "{\"answer\":\"A for Q" + std::to_string(i) + "\"}\n");
}

TEST(AskListener, FiveHundredIdleConnectionsDoNotEndIt) {
  AskWindow window([](const Question&) { return std::optional<std::string>("here"); });
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Both ends of each connection can be open in this process, so 500 connections may take about
  // 1000 descriptors, close to a common soft limit of 1024. The limit is raised only where the
  // hard limit permits it.
  if (lim.rlim_cur < 2048 && lim.rlim_max >= 2048) {
    lim.rlim_cur = 2048;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  const long threadsBefore = statusField("Threads");
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    int fd = connectToListener();
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // Gives the listener time to accept connections and start its threads; counting at once could
  // miss them.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // At most 64 connections are served at once, each on one thread.
  EXPECT_LE(statusField("Threads"), threadsBefore + 64 + 2);
  // Workers that were waiting on these sockets see them end instead of sitting out a timeout,
  // which frees threads for the question below.
  for (int fd : idle) ::close(fd);

  httplib::Client cli(ask::address());
  auto res = cli.Post("/ask", {{"X-Ask-Token", ask::token()}}, R"({"question":"Alive?"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"answer\":\"here\"}\n");
}

// A second start keeps the listener and token that tool servers already hold,
// and no socket of another process (a sandboxed command's) can share the port.
TEST(AskListener, OneListenerThatNoOtherSocketJoins) {
  AskWindow window;
  std::string addr = ask::address(), tok = ask::token();
  // serve finds an address already set and returns success before it makes a token or binds a
  // port, so both values must be unchanged.
  ASSERT_TRUE(ask::serve().ok());
  EXPECT_EQ(ask::address(), addr);
  EXPECT_EQ(ask::token(), tok);
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  EXPECT_FALSE(korvane::testing::anotherSocketCouldShare(port));
}

TEST(AskChannel, AskQuestionChecksItsArguments) {
  // The reply spells out the question as the window saw it, so one comparison checks header,
  // options and allowOther together. "null" means that no options were given, which differs from
  // an empty array.
  AskWindow window([](const Question& q) {
    std::string opts = q.options ? json(*q.options).dump() : "null";
    return std::optional<std::string>(q.header + "|" + opts + "|" + (q.allowOther ? "other" : "fixed"));
  });
  // An empty err marks a case that must succeed with want. In the first row " DB " has to arrive
  // as "DB", and blank options count as none.
  struct Case {
    std::string question, header, options, want, err;
  } cases[] = {
      {"  Which?  ", " DB ", R"(["a","b"])", R"(DB|["a","b"]|other)", ""},
      {"Which?", "", "", "|null|other", ""},
      {"Which?", "", "  ", "|null|other", ""},
      {"Which?", "", "a, b", "", "options must be a JSON array of strings"},
      {"Which?", "", "[1,2]", "", "options must be a JSON array of strings"},
      {"Which?", "", R"({"a":1})", "", "options must be a JSON array of strings"},
      {"   ", "", "", "", "question required"},
  };
  for (const auto& c : cases) {
    auto r = Tool().AskQuestion(c.question, c.header, c.options);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.options << ": " << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.options;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

// --- tool servers in child processes asking this window ---------------------

// Its input stays open until the answer is in: a tool server whose input
// ends stops what it was doing.
struct ToolServer {
  std::vector<std::string> env;
  // Starts a child for this one call, so an approval given to one command cannot carry over to the
  // next call.
  std::string call(const std::string& tool, const json& args) {
    McpChild srv(McpChild::Options{env, false});
    srv.send(McpChild::request(1, tool, args));
    return srv.readLine().value_or("");
  }
  // Takes the text of the first content item and the error flag out of a tool reply.
  static std::pair<std::string, bool> result(const std::string& line) {
    auto j = json::parse(line);
    return {j["result"]["content"][0]["text"], j["result"]["isError"]};
  }
};

class AskAcrossProcesses : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so no test sees another's home.
  korvane::testing::TempHome home;
};

TEST_F(AskAcrossProcesses, AskQuestionOverTheChannel) {
  // The angle brackets must come through both the listener's JSON and the tool's reply unchanged.
  AskWindow window([](const Question&) { return std::optional<std::string>("Postgres <16>"); });
  ToolServer srv{window.childEnv()};
  auto [text, isError] = ToolServer::result(
      srv.call("askQuestion", {{"question", "Which database?"}, {"header", "DB"}, {"options", R"(["Postgres","MySQL"])"}}));
  EXPECT_EQ(text, "Postgres <16>");
  EXPECT_FALSE(isError);
  auto q = window.questions().at(0);
  EXPECT_EQ(q.question, "Which database?");
  EXPECT_EQ(q.header, "DB");
  EXPECT_EQ(*q.options, (std::vector<std::string>{"Postgres", "MySQL"}));
  EXPECT_TRUE(q.allowOther);

  // The listener's 403 body becomes the tool's error text, with its line end trimmed by askUser.
  ToolServer wrongToken{{"KORVANE_ASK_ADDR=" + ask::address(), "KORVANE_ASK_TOKEN=nope"}};
  auto [denied, deniedErr] = ToolServer::result(wrongToken.call("askQuestion", {{"question", "Which?"}}));
  EXPECT_EQ(denied, "forbidden");
  EXPECT_TRUE(deniedErr);

  // An empty address makes the child raise the question itself, where no window has been set.
  ToolServer noWindow{{"KORVANE_ASK_ADDR="}};
  EXPECT_EQ(ToolServer::result(noWindow.call("askQuestion", {{"question", "Which?"}})).first, "no window to ask in");
}

TEST_F(AskAcrossProcesses, ApprovalAnswersDecideWhetherCommandsRun) {
  // Atomic because the callback can run on a thread other than the test's. The plain string is
  // changed between calls, while no question waits.
  std::atomic<int> asked{0};
  std::string answer;
  AskWindow window([&](const Question& q) {
    ++asked;
    EXPECT_EQ(q.question, "The agent wants to run this command.");
    EXPECT_EQ(q.header, "Run command?");
    EXPECT_EQ(*q.options, (std::vector<std::string>{"Run", "Run everything this turn", "Deny"}));
    EXPECT_FALSE(q.allowOther);
    return std::optional<std::string>(answer);
  });
  std::string marker = home.path() + "/ran";
  // Leaves two traces: the marker file shows that the command ran, the output that its result came
  // back.
  std::string script = "echo ran >> " + marker + "; echo ok";
  // Labels are compared exactly, so "run" is not consent; like any other free text it is a refusal
  // quoted back to the agent.
  struct Case {
    std::string answer;
    std::string text;
    bool isError;
    bool ran;
  } cases[] = {
      {"Run", "ok\n", false, true},
      {"Deny",
       "The user declined to run this command. Do not retry it; ask what they want instead, or take a different "
       "approach.",
       true, false},
      {"run", "The user declined to run this command and said: run", true, false},
      {"Use the staging box", "The user declined to run this command and said: Use the staging box", true, false},
  };
  for (const auto& c : cases) {
    // Set before the child starts. The marker is removed as well, so a file found afterwards comes
    // from this case.
    answer = c.answer;
    ::unlink(marker.c_str());
    ToolServer srv{window.childEnv()};
    auto [text, isError] = ToolServer::result(srv.call("shellAccess", {{"script", script}}));
    EXPECT_EQ(text, c.text) << c.answer;
    EXPECT_EQ(isError, c.isError) << c.answer;
    EXPECT_EQ(pathExists(marker), c.ran) << c.answer;
  }

  // "Run everything this turn" covers the rest of that tool server's run: one
  // prompt for two commands in the same process.
  answer = "Run everything this turn";
  asked = 0;
  // Both commands go to one child because the approval lives in that process's memory;
  // ToolServer::call would start a second one that asks again.
  McpChild two(McpChild::Options{window.childEnv(), false});
  std::string out;
  for (int id = 1; id <= 2; ++id) {
    two.send(McpChild::request(id, "shellAccess", {{"script", "echo " + std::to_string(id)}}));
    out += two.readLine().value_or("") + "\n";
  }
  // out holds the raw reply lines, in which the output's newline is still a JSON escape, hence the
  // doubled backslash.
  EXPECT_NE(out.find("\"text\":\"1\\n\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"text\":\"2\\n\""), std::string::npos) << out;
  EXPECT_EQ(asked.load(), 1);

  // KORVANE_APPROVED must be exactly "1".
  for (auto [value, prompts] : {std::pair<std::string, int>{"1", 0}, {"yes", 1}, {" 1", 1}, {"true", 1}}) {
    asked = 0;
    answer = "Run";
    ToolServer srv{window.childEnv()};
    // The child reads the variable as it starts. With "1" approve returns before asking; the other
    // values fail the comparison and cost one prompt. The command runs in each case since the
    // answer is "Run", so the prompt count is what tells them apart.
    srv.env.push_back("KORVANE_APPROVED=" + value);
    EXPECT_EQ(ToolServer::result(srv.call("shellAccess", {{"script", "echo hi"}})).first, "hi\n") << value;
    EXPECT_EQ(asked.load(), prompts) << value;
  }
}

TEST(Approval, TurnsInTheWindowProcess) {
  korvane::testing::MemoryKeychain keys;
  unsetenv("KORVANE_APPROVED");
  // The flags were first set at process start, so clearing the variable has no effect until they
  // are read again.
  resetApprovalFromEnvironment();
  std::atomic<int> asked{0};
  std::string answer = "Run";
  AskWindow window([&](const Question&) {
    ++asked;
    return std::optional<std::string>(answer);
  });
  // Asks for approval and nothing more: "true" is just the text shown, and no command is run.
  auto run = [] { return approve("Run command?", "true").ok(); };
  EXPECT_TRUE(run());
  EXPECT_TRUE(run());
  EXPECT_EQ(asked.load(), 2);  // "Run" approves one command only

  answer = "Run everything this turn";
  EXPECT_TRUE(run());
  EXPECT_TRUE(run());
  // The first call asks and approves the turn, the second passes without a question: 2 + 1 = 3.
  EXPECT_EQ(asked.load(), 3);

  // The next-turn flag is false here, and copying it wipes out the approval given above.
  EXPECT_FALSE(startTurn());  // a new turn asks again
  answer = "Run";
  EXPECT_TRUE(run());
  EXPECT_EQ(asked.load(), 4);

  Tool().ApproveNextTurn();
  Tool().ApproveNextTurn();  // twice still approves one turn
  EXPECT_TRUE(Tool().ClearRunSecrets().ok());  // begins the turn
  EXPECT_TRUE(run());
  // Still 4: the approval made in advance took effect when the turn began, so no question was
  // raised.
  EXPECT_EQ(asked.load(), 4);
  // Beginning the approved turn used up the flag, so the turn after it starts unapproved.
  EXPECT_FALSE(startTurn());
  EXPECT_TRUE(run());
  EXPECT_EQ(asked.load(), 5);

  // Without an emit function raise fails before it creates a question. This comes last because the
  // window gets no more events from here on.
  ask::setEmit(nullptr);
  auto s = approve("Run command?", "true");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "could not get the user's approval, so the command did not run: no window to ask in");
}

}  // namespace
}  // namespace korvane
