/*
 * Drives the registry through its public calls, with JSON text in and an Outcome out. A sample
 * service offers methods of differing result shapes, and the fixture binds them along with one
 * unavailable method. Tables of cases then check both the encoded results and the exact error
 * sentences, while a counter in the sample shows whether a method body really ran.
 */
#include "bridge/registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvane::bridge {
namespace {

// A record whose declared order is not alphabetical.
struct Pair {
  std::string zeta, alpha;
  int64_t n = 0;
};
// Pairs each member with its JSON key for the visitor v. The order of these calls is the key order
// that the Echo case expects in the result.
template <class V>
void fields(V& v, Pair& p) {
  v("zeta", p.zeta);
  v("alpha", p.alpha);
  v("n", p.n);
}

// The return types cover the ways wrap turns a result into an Outcome: plain value, Result,
// Status, WithError and void. An empty optional and a thrown exception come on top.
struct Sample {
  Pair Echo(const Pair& p) { return p; }
  Result<std::string> Maybe(bool fail) {
    if (fail) return Error("it failed: try again");
    return std::string("fine");
  }
  Status Check(const std::string& s) { return s.empty() ? Status(Error("empty text")) : Status(); }
  WithError<std::vector<std::string>> Both(bool fail) {
    WithError<std::vector<std::string>> r;
    // Set even when the call fails, so the failing case shows that the error wins and the partial
    // value is dropped.
    r.value = {"partial"};
    if (fail) r.status = Error("damaged file");
    return r;
  }
  void Touch() { ++touched; }
  // Being const, this one goes through the second overload of bind.
  int64_t Add(int64_t a, int64_t b) const { return a + b; }
  std::optional<std::vector<Pair>> Absent() { return std::nullopt; }
  std::string Throw() { throw std::runtime_error("boom"); }
  int touched = 0;
};

// GoogleTest builds a new fixture for each test, so touched starts at 0 every time. The bound
// functions hold a reference to s, which therefore has to live as long as r is called.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r.bind("Sample", "Echo", s, &Sample::Echo);
    r.bind("Sample", "Maybe", s, &Sample::Maybe);
    r.bind("Sample", "Check", s, &Sample::Check);
    r.bind("Sample", "Both", s, &Sample::Both);
    r.bind("Sample", "Touch", s, &Sample::Touch);
    r.bind("Sample", "Add", s, &Sample::Add);
    r.bind("Sample", "Absent", s, &Sample::Absent);
    r.bind("Sample", "Throw", s, &Sample::Throw);
    // Bound last, so "Later" follows "Sample" in the service list, although it sorts first.
    r.unavailable("Later", "Run", "Later.Run is not built yet");
  }
  Registry r;
  Sample s;
};

TEST_F(RegistryTest, OutcomesByResultShape) {
  struct Case {
    const char* method;
    const char* args;
    bool ok;
    const char* want;  // the result JSON, or the error text
  };
  // The Echo row sends its keys in another order plus an unknown one: the result has the declared
  // order and no "extra". Absent and Touch both end as null, one from an empty optional, the other
  // from void.
  const Case cases[] = {
      {"Echo", R"([{"alpha":"a","zeta":"z","n":3,"extra":1}])", true, R"({"zeta":"z","alpha":"a","n":3})"},
      {"Maybe", "[false]", true, R"("fine")"},
      {"Maybe", "[true]", false, "it failed: try again"},
      {"Check", R"(["x"])", true, "null"},
      {"Check", R"([""])", false, "empty text"},
      {"Both", "[false]", true, R"(["partial"])"},
      {"Both", "[true]", false, "damaged file"},
      {"Touch", "[]", true, "null"},
      {"Add", "[2, 40]", true, "42"},
      {"Absent", "[]", true, "null"},
      {"Throw", "[]", false, "Sample.Throw failed unexpectedly: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    Outcome o = r.call("Sample", c.method, json::parse(c.args));
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.ok ? o.result : o.error, c.want);
  }
  // Only the Touch row raises the counter, so 1 means its method ran exactly once.
  EXPECT_EQ(s.touched, 1);
}

TEST_F(RegistryTest, BadCallsFailWithASentenceNamingThem) {
  struct Case {
    const char* service;
    const char* method;
    const char* args;
    const char* want;
  };
  // The rows follow the checks of a call: service, method, list, argument count, then decoding.
  // Positions count from 1, so [1, "2"] fails at argument 2. The object passed to Touch has size
  // 1, yet the list check answers before the count does. Later.Run gets its own sentence despite
  // two arguments, since it checks neither count nor types.
  const Case cases[] = {
      {"Nope", "Get", "[]", R"(there is no service "Nope" (the services are Sample, Later))"},
      {"Sample", "Gett", "[]", R"(Sample has no method "Gett")"},
      {"Sample", "Add", "[1]", "Sample.Add takes 2 arguments, not 1"},
      {"Sample", "Touch", "[1]", "Sample.Touch takes no arguments, not 1"},
      {"Sample", "Check", "[]", "Sample.Check takes 1 argument, not 0"},
      {"Sample", "Add", R"([1, "2"])", "Sample.Add: argument 2: json: cannot unmarshal string into value of type int64"},
      {"Sample", "Add", "[1.5, 2]", "Sample.Add: argument 1: json: cannot unmarshal number into value of type int64"},
      {"Sample", "Echo", R"(["x"])", "Sample.Echo: argument 1: json: cannot unmarshal string into value of type object"},
      {"Sample", "Echo", R"([{"n":"3"}])", "Sample.Echo: argument 1: json: cannot unmarshal string into field n of type int64"},
      {"Sample", "Maybe", R"(["yes"])", "Sample.Maybe: argument 1: json: cannot unmarshal string into value of type bool"},
      {"Sample", "Touch", R"({"a":1})", "Sample.Touch: the arguments must be a list"},
      {"Later", "Run", R"(["anything", 1])", "Later.Run is not built yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + "." + c.method + " " + c.args);
    Outcome o = r.call(c.service, c.method, json::parse(c.args));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, c.want);
  }
  // Both Touch rows must be refused before the method body is reached.
  EXPECT_EQ(s.touched, 0);
}

TEST_F(RegistryTest, NullArgumentsAreZeroValues) {
  // JSON.stringify turns undefined into null; like the record decoder, a null
  // leaves the zero value.
  EXPECT_EQ(r.call("Sample", "Check", json::parse("[null]")).error, "empty text");
  // The null leaves a at 0, and 0 + 2 gives 2.
  EXPECT_EQ(r.call("Sample", "Add", json::parse("[null, 2]")).result, "2");
}

TEST_F(RegistryTest, ListsServicesAndMethodsInBindingOrder) {
  // Sorted map keys would put "Later" first; the expected order comes from the separate order
  // list.
  EXPECT_EQ(r.services(), (std::vector<std::string>{"Sample", "Later"}));
  EXPECT_EQ(r.methods("Sample"),
            (std::vector<std::string>{"Echo", "Maybe", "Check", "Both", "Touch", "Add", "Absent", "Throw"}));
}

TEST(RegistryDeathTest, BindingANameTwiceIsAProgrammingError) {
  Registry r;
  Sample s;
  r.bind("Sample", "Touch", s, &Sample::Touch);
  // The statement runs in a child process, so the abort does not end the test run. The text is a
  // pattern matched against what the child wrote to stderr.
  EXPECT_DEATH(r.bind("Sample", "Touch", s, &Sample::Touch), "Sample.Touch is bound twice");
}

}  // namespace
}  // namespace korvane::bridge
