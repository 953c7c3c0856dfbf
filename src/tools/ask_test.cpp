#include "tools/ask.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "support/ask_window.h"
#include "support/memory_keychain.h"
#include "support/test_env.h"
#include "tools/approval.h"
#include "tools/tool_service.h"

namespace korvane {
namespace {

using korvane::testing::AskWindow;

httplib::Result post(const std::string& body, const std::string& token, bool withToken = true) {
  httplib::Client cli(ask::address());
  httplib::Headers h;
  if (withToken) h.emplace("X-Ask-Token", token);
  return cli.Post("/ask", h, body, "application/json");
}

TEST(AskChannel, HttpExchange) {
  AskWindow window([](const Question& q) { return q.question == "Which db?" ? std::optional<std::string>("Postgres") : std::nullopt; });
  std::string tok = ask::token();
  ASSERT_TRUE(std::regex_match(tok, std::regex("[0-9a-f]{32}")));
  ASSERT_TRUE(std::regex_match(ask::address(), std::regex(R"(http://127\.0\.0\.1:\d+)")));

  httplib::Client cli(ask::address());
  auto get = cli.Get("/ask", {{"X-Ask-Token", tok}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "post only\n");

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
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_TRUE(std::regex_match(qs[0].id, std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(cli.Post("/other", "{}", "application/json")->status, 404);
}

TEST(AskChannel, AnswersPendingAndTimeout) {
  AskWindow window;  // answers nothing by itself
  Question a, b;
  a.question = "A?";
  b.question = "B?";
  std::string gotA, gotB;
  std::thread ta([&] { gotA = ask::raise(a).valueOr("error"); });
  std::thread tb([&] { gotB = ask::raise(b).valueOr("error"); });
  ASSERT_TRUE(window.waitFor("ask:question", 2));
  auto pending = ask::pending();
  ASSERT_EQ(pending.size(), 2u);
  for (const auto& q : pending) {
    EXPECT_TRUE(std::regex_match(q.id, std::regex("[0-9a-f]{16}")));
    ask::answer(q.id, q.question == "A?" ? "first" : "yes");
    ask::answer(q.id, "second");  // dropped
  }
  ask::answer("0000000000000000", "nobody asked");
  ta.join();
  tb.join();
  EXPECT_EQ(gotA, "first");
  EXPECT_EQ(gotB, "yes");
  EXPECT_TRUE(ask::pending().empty());

  ask::setAnswerTimeoutForTesting(std::chrono::milliseconds(100));
  auto r = ask::raise(a);
  ask::setAnswerTimeoutForTesting(std::chrono::minutes(10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the user did not answer in time");
  auto events = window.events();
  ASSERT_EQ(events.back().name, "ask:cancel");
  EXPECT_EQ(events.back().args[0], window.questions().back().id);
  EXPECT_TRUE(ask::pending().empty());
}

TEST(AskChannel, NoWindowNoQuestion) {
  unsetenv("KORVANE_ASK_ADDR");
  Question q;
  q.question = "x?";
  auto r = ask::askUser(q);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no window to ask in");
  setenv("KORVANE_ASK_ADDR", "http://127.0.0.1:1", 1);
  r = ask::askUser(q);
  unsetenv("KORVANE_ASK_ADDR");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("cannot reach the app to ask: ", 0), 0u) << r.error().text();
}

TEST(AskChannel, AskQuestionChecksItsArguments) {
  AskWindow window([](const Question& q) {
    std::string opts = q.options ? json(*q.options).dump() : "null";
    return std::optional<std::string>(q.header + "|" + opts + "|" + (q.allowOther ? "other" : "fixed"));
  });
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

struct ToolServer {
  std::vector<std::string> env;
  std::string call(const std::string& tool, const json& args) {
    ProcessSpec cmd;
    cmd.argv = {korvane::testing::korvaneBin(), "mcp"};
    json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
    cmd.stdinText = req.dump() + "\n";
    cmd.envOverlay = env;
    cmd.envOverlay.push_back("SHELL=");
    cmd.mergeStderr = false;
    auto r = runProcess(cmd);
    return r.out;
  }
  static std::pair<std::string, bool> result(const std::string& line) {
    auto j = json::parse(line);
    return {j["result"]["content"][0]["text"], j["result"]["isError"]};
  }
};

class AskAcrossProcesses : public ::testing::Test {
 protected:
  korvane::testing::TempHome home;
};

TEST_F(AskAcrossProcesses, AskQuestionOverTheChannel) {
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

  ToolServer wrongToken{{"KORVANE_ASK_ADDR=" + ask::address(), "KORVANE_ASK_TOKEN=nope"}};
  auto [denied, deniedErr] = ToolServer::result(wrongToken.call("askQuestion", {{"question", "Which?"}}));
  EXPECT_EQ(denied, "forbidden");
  EXPECT_TRUE(deniedErr);

  ToolServer noWindow{{"KORVANE_ASK_ADDR="}};
  EXPECT_EQ(ToolServer::result(noWindow.call("askQuestion", {{"question", "Which?"}})).first, "no window to ask in");
}

TEST_F(AskAcrossProcesses, ApprovalAnswersDecideWhetherCommandsRun) {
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
  std::string script = "echo ran >> " + marker + "; echo ok";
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
  ProcessSpec cmd;
  cmd.argv = {korvane::testing::korvaneBin(), "mcp"};
  std::string two;
  for (int id = 1; id <= 2; ++id)
    two += json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                 {"params", {{"name", "shellAccess"}, {"arguments", {{"script", "echo " + std::to_string(id)}}}}}})
               .dump() + "\n";
  cmd.stdinText = two;
  cmd.envOverlay = window.childEnv();
  cmd.envOverlay.push_back("SHELL=");
  auto out = runProcess(cmd).out;
  EXPECT_NE(out.find("\"text\":\"1\\n\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"text\":\"2\\n\""), std::string::npos) << out;
  EXPECT_EQ(asked.load(), 1);

  // KORVANE_APPROVED must be exactly "1".
  for (auto [value, prompts] : {std::pair<std::string, int>{"1", 0}, {"yes", 1}, {" 1", 1}, {"true", 1}}) {
    asked = 0;
    answer = "Run";
    ToolServer srv{window.childEnv()};
    srv.env.push_back("KORVANE_APPROVED=" + value);
    EXPECT_EQ(ToolServer::result(srv.call("shellAccess", {{"script", "echo hi"}})).first, "hi\n") << value;
    EXPECT_EQ(asked.load(), prompts) << value;
  }
}

TEST(Approval, TurnsInTheWindowProcess) {
  korvane::testing::MemoryKeychain keys;
  unsetenv("KORVANE_APPROVED");
  resetApprovalFromEnvironment();
  std::atomic<int> asked{0};
  std::string answer = "Run";
  AskWindow window([&](const Question&) {
    ++asked;
    return std::optional<std::string>(answer);
  });
  auto run = [] { return approve("Run command?", "true").ok(); };
  EXPECT_TRUE(run());
  EXPECT_TRUE(run());
  EXPECT_EQ(asked.load(), 2);  // "Run" approves one command only

  answer = "Run everything this turn";
  EXPECT_TRUE(run());
  EXPECT_TRUE(run());
  EXPECT_EQ(asked.load(), 3);

  EXPECT_FALSE(startTurn());  // a new turn asks again
  answer = "Run";
  EXPECT_TRUE(run());
  EXPECT_EQ(asked.load(), 4);

  Tool().ApproveNextTurn();
  Tool().ApproveNextTurn();  // twice still approves one turn
  EXPECT_TRUE(Tool().ClearRunSecrets().ok());  // begins the turn
  EXPECT_TRUE(run());
  EXPECT_EQ(asked.load(), 4);
  EXPECT_FALSE(startTurn());
  EXPECT_TRUE(run());
  EXPECT_EQ(asked.load(), 5);

  ask::setEmit(nullptr);
  auto s = approve("Run command?", "true");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "could not get the user's approval, so the command did not run: no window to ask in");
}

}  // namespace
}  // namespace korvane
