/*
 * Tests the JSON-RPC tool server at two levels. The in-process tests hand single lines to
 * handleLine and compare the returned string, or call helpers such as compactJson, Names and orErr
 * directly. The others start the real executable: runMcp feeds it a whole input and collects the
 * output once it has ended, while McpChild keeps the conversation open so that a test can send,
 * read and close in a chosen order. The tool manifest is process-wide state that one test
 * replaces, so the McpLines fixture reloads it. The tests that run long sandboxed commands are
 * skipped where bwrap is missing.
 */
#include "mcp/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "mcp/catalogue.h"
#include "mcp/rpc.h"
#include "support/mcp_child.h"
#include "support/test_env.h"

extern char** environ;

namespace korvane::mcp {
namespace {

class McpLines : public ::testing::Test {
 protected:
  // NamesSkipsBrokenEntries leaves its own manifest behind in this process. Reloading here keeps
  // the tool list right whatever order the tests run in.
  void SetUp() override { loadEmbeddedManifest(); }
  // Tool calls made in this process write below this home: generateOverview's file, for one, is
  // read back from dataDir().
  korvane::testing::TempHome home;
};

// Replies are compared as whole strings, so key order and spacing count too. The id comes back as
// it was written (1.0 stays 1.0). A ping without an id is still answered, with id null, but an
// unknown method without an id gets nothing, and a notification stays silent even when it carries
// an id. A missing "jsonrpc" is accepted while a non-string one is not, and an initialize asking
// for 1999-01-01 is offered 2025-06-18.
TEST_F(McpLines, AnswersByMethod) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: no response
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})", R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"korvane","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found: nope"}})"},
      {R"({"jsonrpc":"2.0","method":"nope"})", nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {R"({"jsonrpc":"2.0","id":9,"method":"notifications/cancelled"})", nullptr},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"rmRf","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"unknown tool: rmRf"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"proposePlan","arguments":{"x":1}}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"text":"Shown to the user as a card. Do not repeat its contents in your reply. Stop here and wait for their answer; run nothing until they give it.","type":"text"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"getAllowedServers"}})",
       R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"text":"[]","type":"text"}],"isError":false}})"},
      // Not requests: no answer, even with a visible id.
      {"not json", nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", nullptr},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", nullptr},
  };
  for (const auto& c : cases) {
    auto got = handleLine(c.in);
    if (!c.out) {
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << got.value_or("");
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

// No initialize comes first, so this also fixes that tools/list does not depend on the handshake.
// Adding, removing or moving a tool in the embedded manifest means changing both the count and the
// list here.
TEST_F(McpLines, ToolsListHoldsTheManifestInOrderBeforeInitialize) {
  auto got = handleLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_TRUE(got);
  auto doc = json::parse(*got);
  auto& tools = doc["result"]["tools"];
  ASSERT_EQ(tools.size(), 15u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"getSystemInfo", "getCwd", "askQuestion", "getAllowedServers",
                                               "shellAccess", "sshConnect", "sshRun", "sshDisconnect", "sudoAuth",
                                               "secretRequest", "useSkill", "generateOverview", "listConnectors",
                                               "proposeProviders", "proposePlan"}));
  // Names() and the wire list must agree index by index, since both are meant to follow the
  // manifest's order.
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], Names()[i]);
    EXPECT_EQ(tools[i]["inputSchema"]["type"], "object");
    EXPECT_EQ(tools[i]["inputSchema"]["additionalProperties"], false);
  }
  // Entries keep their own key order on the wire.
  EXPECT_NE(got->find(R"({"name":"getSystemInfo","description":)"), std::string::npos);
}

TEST(McpRpc, CompactEscapesLikeTheWire) {
  EXPECT_EQ(compactJson("{ \"a\" : [1, 2],\n \"b\": \"x <y> & \\\"z\\\"\" }"),
            R"({"a":[1,2],"b":"x \u003cy\u003e \u0026 \"z\""})");
  EXPECT_EQ(compactJson("\"\xe2\x80\xa8\""), "\"\\u2028\"");
}

// An entry counts only if it is an object with a non-empty string name, so five entries give two
// names. Broken entries do not make SetManifest fail; text that is not JSON does.
TEST(McpRpc, NamesSkipsBrokenEntries) {
  ASSERT_TRUE(SetManifest(R"([{"name":"a"},{"description":"no name"},{"name":""},5,{"name":"b"}])").ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(SetManifest(R"([])").ok());
  EXPECT_TRUE(Names().empty());
  EXPECT_FALSE(SetManifest("{").ok());
}

// Three outcomes: no error leaves the output alone, an error without output is the whole text, and
// an error after output is added on a new line in brackets. The generateOverview test below
// expects the same bracketed form.
TEST(McpRpc, OrErr) {
  EXPECT_EQ(orErr("out", {}), "out");
  EXPECT_EQ(orErr("", Error("exit status 1")), "exit status 1");
  EXPECT_EQ(orErr("word", Error("exit status 1")), "word\n[error: exit status 1]");
}

// The real executable, over pipes.
struct Run {
  std::string out;
  int status = -1;
};

// Runs the server over one complete input and returns when it has ended, so it suits only tests
// that need no exchange in between.
Run runMcp(const std::string& input, const std::vector<std::string>& extraEnv = {}) {
  ProcessSpec cmd;
  cmd.argv = {korvane::testing::korvaneBin(), "mcp"};
  cmd.stdinText = input;
  // Standard error is kept apart because callers compare standard output byte for byte.
  cmd.mergeStderr = false;
  cmd.envOverlay = extraEnv;
  // Added after the caller's entries.
  cmd.envOverlay.push_back("SHELL=");
  auto r = runProcess(cmd);
  Run out{r.out, 0};
  // A clean exit leaves status at 0; otherwise it takes the error's code, which is how a test sees
  // exit status 1.
  if (!r.status.ok()) out.status = r.status.error().code;
  return out;
}

class McpProcess : public ::testing::Test {
 protected:
  korvane::testing::TempHome home;
};

// Six lines go in and three answers come out. The empty line, the garbage and the line of spaces
// yield nothing, a carriage return before the newline does no harm, and the last request is
// answered although input ends without a newline.
TEST_F(McpProcess, AnswersInOrderSkipsJunkAndExitsZeroAtEndOfInput) {
  std::string in = "\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
                   "garbage\n"
                   "   \n"
                   "{\"jsonrpc\":\"2.0\",\"id\":\"two\",\"method\":\"ping\"}\n"
                   "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}";  // last line without newline
  auto r = runMcp(in);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":\"two\",\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n");
}

std::string lineOfSize(size_t total) {
  // A ping whose padding makes the line exactly `total` bytes before its newline.
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
  std::string tail = "\"}";
  // total must be at least 49, the 47 bytes of head plus the 2 of tail; anything smaller would
  // wrap the unsigned subtraction into a huge padding.
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

// The limit counts the newline. A line of 8388607 bytes plus its newline fills the 8388608 byte
// maximum exactly and is answered; a line of 8388608 bytes needs one more and ends the server.
TEST_F(McpProcess, LongestLineFitsAndOneByteMoreEndsWithStatusOne) {
  // The second ping shows that reading resumes at the right byte after a line that filled the
  // buffer.
  auto ok = runMcp(lineOfSize(kMaxLineBuffer - 1) + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  EXPECT_FALSE(pathExists(home.dataDir() + "/error.log"));

  // The short ping goes first to show that answers already due are still delivered before the
  // server gives up with status 1.
  auto tooLong = runMcp(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" + lineOfSize(kMaxLineBuffer) + "\n");
  EXPECT_EQ(tooLong.status, 1);
  EXPECT_EQ(tooLong.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  auto log = readFile(home.dataDir() + "/error.log");
  ASSERT_TRUE(log.ok());
  // One failure gives exactly one log line, so a message with a newline in it would fail here.
  EXPECT_EQ(std::count(log->begin(), log->end(), '\n'), 1) << *log;
  EXPECT_NE(log->find("[mcp] "), std::string::npos) << *log;
  // This version and the 0.1.0 in the initialize answer are separate values, each pinned by its
  // own test.
  EXPECT_NE(log->find(" v0.9.7 "), std::string::npos) << *log;
}

TEST_F(McpProcess, ToolTextReachesTheClientEscaped) {
  // A working folder with <&> in its name comes back through getCwd escaped.
  std::string dir = home.path() + "/a<b>&c";
  ASSERT_TRUE(mkdirAll(dir, 0755).ok());
  ProcessSpec cmd;
  cmd.argv = {korvane::testing::korvaneBin(), "mcp"};
  cmd.cwd = dir;
  cmd.stdinText = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"getCwd","arguments":{}}})" "\n";
  cmd.envOverlay = {"SHELL="};
  auto r = runProcess(cmd);
  ASSERT_TRUE(r.status.ok()) << r.status.error().text();
  EXPECT_NE(r.out.find("a\\u003cb\\u003e\\u0026c"), std::string::npos) << r.out;
  // Escaping is only a matter of the wire: once parsed, the text is the folder's name again, byte
  // for byte.
  EXPECT_EQ(json::parse(r.out)["result"]["content"][0]["text"], dir);
}

TEST_F(McpProcess, SystemInfoHasThePlatformsShortNames) {
  auto r = runMcp(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"getSystemInfo"}})" "\n");
  // Parsed twice, because the tool's result is itself a JSON document carried as a string inside
  // the response.
  auto info = json::parse(json::parse(r.out)["result"]["content"][0]["text"].get<std::string>());
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(info["os"], "linux");
  EXPECT_TRUE(info["arch"] == "amd64" || info["arch"] == "arm64") << info["arch"];
  EXPECT_GE(info["cpus"].get<int>(), 1);
  EXPECT_FALSE(info["compiler"].get<std::string>().empty());
  EXPECT_EQ(info["time"].get<std::string>().size() >= 20, true);
  // The text keeps the declared key order.
  auto text = json::parse(r.out)["result"]["content"][0]["text"].get<std::string>();
  // Order is checked on the raw text, so the result does not depend on how the parser stores its
  // keys.
  EXPECT_EQ(text.find("{\"os\":"), 0u) << text;
  EXPECT_LT(text.find("\"cpus\""), text.find("\"hostname\""));
}

// Only a first argument of exactly "mcp" selects the server, and further arguments do not matter.
// "MCP", "--mcp" and no argument at all start the desktop role.
TEST_F(McpProcess, RoleIsChosenByTheExactFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    bool mcp;
  } cases[] = {{{"mcp", "extra"}, true}, {{"MCP"}, false}, {{"--mcp"}, false}, {{}, false}};
  for (const auto& c : cases) {
    ProcessSpec cmd;
    cmd.argv = {korvane::testing::korvaneBin()};
    cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
    cmd.stdinText = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    // The desktop role runs until stopped: without a display it serves the
    // page to a browser (here one that does nothing) and prints its address.
    cmd.envOverlay = {"SHELL=", "BROWSER=true"};
    cmd.envUnset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    // Only the desktop role needs a time limit; the server ends by itself when its input does. The
    // limit makes that run end in an error, so the loop judges by the output and does not check
    // the status.
    if (!c.mcp) cmd.ctx = Context::make(nullptr, std::chrono::seconds(2));
    cmd.mergeStderr = false;
    auto r = runProcess(cmd);
    EXPECT_EQ(r.out.find("\"result\":{}") != std::string::npos, c.mcp) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.out.find("Korvane is running at http://127.0.0.1:") != std::string::npos, !c.mcp) << r.out;
  }
}

}  // namespace
}  // namespace korvane::mcp

namespace korvane::mcp {
namespace {

// A first call stores a valid overview, then a second with a wrong type must report the error and
// leave the stored file as it was.
TEST_F(McpLines, GenerateOverviewStoresOrReportsTheDecodeError) {
  auto text = [](const std::string& line) {
    auto j = json::parse(*handleLine(line));
    return std::make_pair(j["result"]["content"][0]["text"].get<std::string>(), j["result"]["isError"].get<bool>());
  };
  auto ok = text(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"generateOverview","arguments":)"
                 R"({"summary":"1 app","insight":"","hosts":[],"apps":[{"name":"api","status":"running"}]}}})");
  EXPECT_EQ(ok, std::make_pair(std::string("Overview updated."), false));
  auto stored = json::parse(readFile(home.dataDir() + "/overview.json").value());
  EXPECT_EQ(stored["apps"][0]["name"], "api");

  // diskUsedPct is the string "90" where a number is expected, which is enough to refuse the whole
  // overview.
  auto bad = text(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"generateOverview","arguments":)"
                  R"({"summary":"x","hosts":[{"name":"web","diskUsedPct":"90"}]}}})");
  EXPECT_TRUE(bad.second);
  // Only the start is compared, since the decoder's own wording follows it.
  EXPECT_EQ(bad.first.rfind("Overview updated.\n[error: ", 0), 0u) << bad.first;
  EXPECT_EQ(json::parse(readFile(home.dataDir() + "/overview.json").value())["summary"], "1 app");
}

}  // namespace
}  // namespace korvane::mcp

namespace korvane::mcp {
namespace {

// An unknown skill is an ordinary answer with isError false, not a protocol error. The name is
// quoted again in the message, so the quotes around x come back with backslashes.
TEST_F(McpLines, SkillsAndConnectorsThroughTheTools) {
  auto call = [](const std::string& tool, const std::string& args) {
    // tool and args are pasted in unescaped, so args must already be valid JSON.
    auto j = json::parse(*handleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                                     R"(","arguments":)" + args + "}}"));
    return std::make_pair(j["result"]["content"][0]["text"].get<std::string>(), j["result"]["isError"].get<bool>());
  };
  EXPECT_EQ(call("useSkill", R"({"name":"nope \"x\""})"),
            std::make_pair(std::string("No skill named \"nope \\\"x\\\"\"."), false));
  auto aws = call("useSkill", R"({"name":"korvane-aws"})");
  EXPECT_FALSE(aws.second);
  EXPECT_EQ(aws.first.rfind("---\nname: korvane-aws\n", 0), 0u);

  auto [list, isError] = call("listConnectors", "{}");
  EXPECT_FALSE(isError);
  auto connectors = json::parse(list);
  std::vector<std::string> names;
  for (const auto& c : connectors) {
    names.push_back(c["name"]);
    EXPECT_EQ(c["version"], "");
    EXPECT_FALSE(c["checked"].get<bool>());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"wrangler", "vercel", "neon", "supabase", "az", "aws", "gcloud", "atlas"}));
  // The comparison stops right before the value of "installed", which depends on the machine
  // running the test.
  EXPECT_EQ(list.rfind(R"([{"name":"wrangler","displayName":"Cloudflare","installed":)", 0), 0u) << list;
}

}  // namespace
}  // namespace korvane::mcp

// --- hostile input and going away, against the real tool server ------------

namespace korvane::mcp {
namespace {

using korvane::testing::McpChild;

// nested(2) gives [[]], so the value is exactly as many levels deep as asked.
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// arguments nested `levels` deep inside the envelope's three objects.
std::string callWithArgs(const std::string& args) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"proposePlan","arguments":{"x":)" + args +
         "}}}";
}

// Every answer is compared in full, id included: a call refused for its depth still gets its own
// id back. Ids too large for a double return digit for digit, so they cannot have passed through
// one.
TEST_F(McpProcess, HostileLinesAreAnsweredAndTheServerStaysUp) {
  const std::string plan =
      R"({"content":[{"text":"Shown to the user as a card. Do not repeat its contents in your reply. Stop here and wait for their answer; run nothing until they give it.","type":"text"}],"isError":false})";
  const std::string tooDeep =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params: nested deeper than 256 levels; send the arguments with less nesting"}})";
  // The limit of 256 includes the envelope. The outer object, params and arguments use 3 levels,
  // so 253 arrays reach 256 and pass, while 254 reach 257 and are refused. Invalid UTF-8 is
  // replaced byte by byte: the cut-off sequence e2 82 becomes two replacement characters, not one.
  // A lone surrogate is replaced in a method name but makes a tool's arguments invalid.
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"100,000 nested arrays", callWithArgs(nested(100000)), tooDeep},
      {"one level past the limit", callWithArgs(nested(254)), tooDeep},
      {"nesting at the limit", callWithArgs(nested(253)), R"({"jsonrpc":"2.0","id":1,"result":)" + plan + "}"},
      {"escaped method name",
       R"({"jsonrpc":"2.0","id":2,"method":"tools\/call","params":{"name":"proposePlan","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":2,"result":)" + plan + "}"},
      {"escaped ping", R"({"jsonrpc":"2.0","id":3,"method":"\u0070ing"})", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"invalid UTF-8 in the id", "{\"jsonrpc\":\"2.0\",\"id\":\"a\xff\xc3\",\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\xef\xbf\xbd\xef\xbf\xbd\",\"result\":{}}"},
      {"invalid UTF-8 in the arguments",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"useSkill\",\"arguments\":{\"name\":"
       "\"x\xe2\x82\"}}}",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{\"content\":[{\"text\":\"No skill named \\\"x\xef\xbf\xbd\xef\xbf\xbd\\\".\","
       "\"type\":\"text\"}],\"isError\":false}}"},
      {"id beyond a double", R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1e400,"result":{}})"},
      {"id of 400 digits", R"({"jsonrpc":"2.0","id":)" + std::string(400, '9') + R"(,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":)" + std::string(400, '9') + R"(,"result":{}})"},
      {"lone surrogates in the method and a key", R"({"jsonrpc":"2.0","id":5,"method":"x\ud800","\udc00":1})",
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-32601,\"message\":\"method not found: x\xef\xbf\xbd\"}}"},
      {"lone surrogate in the arguments", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"getCwd","arguments":{"a":"\ud800"}}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid params"}})"},
  };
  // One server takes all the cases, so a line that crashed it or put its answers out of step would
  // fail the cases after it.
  McpChild srv;
  for (const auto& c : cases) {
    srv.send(c.line);
    auto got = srv.readLine();
    ASSERT_TRUE(got.has_value()) << c.name << ": no answer";
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Nothing left unanswered, and the server still serves.
  srv.send(R"({"jsonrpc":"2.0","id":99,"method":"ping"})");
  EXPECT_EQ(srv.readLine().value_or("<none>"), R"({"jsonrpc":"2.0","id":99,"result":{}})");
  srv.closeInput();
  EXPECT_EQ(srv.wait(), 0);
}

// The server must outlive its reader: a write to a pipe nobody reads raises SIGPIPE, whose default
// action ends the process.
TEST_F(McpProcess, AClosedReaderDoesNotEndTheServer) {
  McpChild srv;
  srv.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // Waiting for the first answer makes sure that the server is up and has written once before its
  // reader disappears.
  ASSERT_TRUE(srv.readLine());
  srv.closeOutput();
  // Answers now go nowhere; the calls still take effect.
  srv.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  srv.send(McpChild::request(3, "generateOverview", {{"summary", "after the reader left"}}));
  std::string overview = home.dataDir() + "/overview.json";
  // The file is the only sign left that the call ran. Up to 200 waits of 50 ms allow 10 seconds,
  // and input is closed only afterwards, because closing it also ends a command in progress.
  for (int i = 0; i < 200 && !pathExists(overview); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  srv.closeInput();
  // A shell reports death by signal as 128 plus its number, and SIGPIPE is 13.
  EXPECT_EQ(srv.wait(), 0) << "141 is death by SIGPIPE";
  // The fallback "{}" turns a missing file into a failed comparison instead of a parse error.
  EXPECT_EQ(json::parse(readFile(overview).valueOr("{}")).value("summary", ""), "after the reader left");
}

// On a non-blocking pipe a write may take only part of the data or fail with EAGAIN. The server
// has to wait and go on from where it stopped, or an answer would be cut short.
TEST_F(McpProcess, ANonBlockingOutputGetsWholeAnswers) {
  McpChild srv(McpChild::Options{{}, true});
  // 300 KiB is well over the 64 KiB that a Linux pipe holds by default, so this answer cannot fit
  // in one go.
  std::string bigId = "\"" + std::string(300 * 1024, 'i') + "\"";
  srv.send(R"({"jsonrpc":"2.0","id":)" + bigId + R"(,"method":"ping"})");
  srv.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // Nobody reads for a while: the pipe fills and the server's writes would block.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(srv.readLine().value_or(""), R"({"jsonrpc":"2.0","id":)" + bigId + R"(,"result":{}})");
  // The second answer arriving whole shows that no bytes of the first were lost or repeated.
  EXPECT_EQ(srv.readLine().value_or(""), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  srv.closeInput();
  EXPECT_EQ(srv.wait(), 0);
}

// A sandboxed command that announces itself and then runs for a long time.
struct LongCommand {
  explicit LongCommand(const korvane::testing::TempHome& home, const std::string& tag)
      : marker(home.path() + "/started-" + tag), arg(tag) {}
  // exec replaces the shell, so what remains is a sleep whose argument is the tag. The tag thus
  // serves as both the duration and the mark to look for, and each test needs its own: "31.0701"
  // sleeps about 31 seconds.
  std::string script() const { return "touch " + marker + "; exec sleep " + arg; }
  bool waitStarted() const {
    // Up to 400 waits of 25 ms, 10 seconds in all.
    for (int i = 0; i < 400; ++i) {
      if (pathExists(marker)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  bool stillRuns() const { return korvane::testing::processWithArgRuns(arg); }
  bool endsSoon() const {
    // Up to 5 seconds, far less than the sleep's 31, so a command that simply ran out is not
    // mistaken for one that was stopped.
    for (int i = 0; i < 100 && stillRuns(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !stillRuns();
  }
  std::string marker, arg;
};

class McpGoingAway : public McpProcess {
 protected:
  void SetUp() override {
    // A skip during SetUp keeps the test body from running at all.
    if (lookPath("bwrap").empty()) GTEST_SKIP() << "bubblewrap is not installed";
  }
  McpChild::Options approved() { return {{"KORVANE_APPROVED=1"}, false}; }
};

TEST_F(McpGoingAway, ClosingInputEndsTheCommandAndTheServer) {
  McpChild srv(approved());
  LongCommand cmd(home, "31.0701");
  srv.send(McpChild::request(1, "shellAccess", {{"script", cmd.script()}}));
  // Without this wait the input could close before the command had started, and the test would
  // pass without showing anything.
  ASSERT_TRUE(cmd.waitStarted());
  ASSERT_TRUE(cmd.stillRuns());
  srv.closeInput();
  EXPECT_EQ(srv.wait(std::chrono::seconds(5)), 0);
  EXPECT_TRUE(cmd.endsSoon());
}

// Four cancellations are sent and only the one whose requestId equals the running call's id may
// have an effect.
TEST_F(McpGoingAway, CancellingTheCallInProgressEndsItAndOnlyIt) {
  McpChild srv(approved());
  LongCommand cmd(home, "31.0702");
  srv.send(McpChild::request(7, "shellAccess", {{"script", cmd.script()}}));
  ASSERT_TRUE(cmd.waitStarted());
  // Another id, or no id at all, changes nothing.
  srv.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":8}})");
  srv.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"none given"}})");
  // Gives the server time to act on the two cancellations; checking at once would pass even if
  // they were wrongly obeyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(cmd.stillRuns());
  srv.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}})");
  EXPECT_TRUE(cmd.endsSoon());
  // The cancelled call is not answered; the next request is.
  srv.send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  // The very next line must belong to id 9, which proves that the cancelled call 7 produced no
  // answer.
  EXPECT_EQ(srv.readLine().value_or("<none>"), R"({"jsonrpc":"2.0","id":9,"result":{}})");

  // A quick command is not disturbed by a cancellation of another request.
  srv.send(McpChild::request(10, "shellAccess", {{"script", "sleep 0.3; echo done"}}));
  // The id here is the string "10" while the request used the number 10, so they are different ids
  // and the command finishes.
  srv.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"10"}})");
  auto answer = json::parse(srv.readLine().value_or("{}"));
  EXPECT_EQ(answer["id"], 10);
  EXPECT_EQ(answer["result"]["content"][0]["text"], "done\n");
  srv.closeInput();
  EXPECT_EQ(srv.wait(), 0);
}

TEST_F(McpGoingAway, TheParentDyingEndsTheCommandAndTheServer) {
  // A parent that starts the server with its own input and is then killed;
  // the server's input stays open (the test holds it).
  int in[2], out[2];
  // Close-on-exec keeps the spare pipe ends out of the new program. dup2 clears the flag on
  // descriptors 0 and 1, so those two stay open.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // A shell without job control gives a background command /dev/null as input, so the real input
  // is saved as descriptor 3 and handed over explicitly. echo reports the server's process id, and
  // exec keeps the shell's own id for the sleep, so killing sh kills the server's parent.
  const char* script = "exec 3<&0; \"$0\" mcp <&3 3<&- & echo $!; exec sleep 60";
  std::string bin = korvane::testing::korvaneBin();
  std::vector<std::string> env = {"SHELL=", "KORVANE_APPROVED=1"};
  // Inherited values of the two variables are left out, so that each name appears only once, with
  // the value set above.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "SHELL=", 6) != 0 && std::strncmp(*e, "KORVANE_APPROVED=", 17) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  // These pointers lead into env's strings, so env must not change from here until execve.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {"sh", "-c", script, bin.c_str(), nullptr};
  // Arguments and environment are built before the fork, so the child makes only plain system
  // calls.
  pid_t sh = ::fork();
  ASSERT_GE(sh, 0);
  if (sh == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execve("/bin/sh", const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  char buf[64] = {};
  // Reads at most 63 bytes, which leaves a terminating zero for atoi. The pipe is also the
  // server's output, so the id is read before any request could bring an answer into it.
  ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  pid_t server = std::atoi(buf);
  ASSERT_GT(server, 0);

  LongCommand cmd(home, "31.0703");
  std::string line = McpChild::request(1, "shellAccess", {{"script", cmd.script()}}) + "\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(cmd.waitStarted());
  ::kill(sh, SIGKILL);
  ::waitpid(sh, nullptr, 0);
  // in[1] is still open here, so the end of the parent, not the end of input, must be what stops
  // the command.
  EXPECT_TRUE(cmd.endsSoon());
  std::string serverArg = "/proc/" + std::to_string(server) + "/stat";
  bool serverGone = false;
  for (int i = 0; i < 100 && !serverGone; ++i) {
    auto stat = readFile(serverArg);
    // The orphan may stay a zombie until its new parent collects it, so state Z after the name in
    // parentheses counts as gone, just like a missing file.
    serverGone = !stat.ok() || stat->find(") Z ") != std::string::npos;
    if (!serverGone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(serverGone);
  ::close(in[1]);
  ::close(out[0]);
  // Leaves no server behind when the test has failed.
  if (!serverGone) ::kill(server, SIGKILL);
}

}  // namespace
}  // namespace korvane::mcp
