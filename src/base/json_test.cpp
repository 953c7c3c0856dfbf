/*
 * Pins down the exact text the JSON writer produces and what the decoder keeps from partly wrong
 * input. Inner and Outer each have a fields() overload that names their members once, and both
 * encode() and decode() walk it, so a changed key there affects both directions. The writer tests
 * compare whole strings, because key order, spacing and escapes are all part of the format.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

struct Inner {
  std::string a;
  int64_t n = 0;
};
template <class V>
void fields(V& v, Inner& r) {
  v("a", r.a);
  v("n", r.n);
}

struct Outer {
  std::string name;
  std::optional<std::vector<Inner>> items;
  std::optional<std::map<std::string, std::string>> tags;
  bool flag = false;
  std::string omitted;
};
template <class V>
void fields(V& v, Outer& r) {
  v("name", r.name);
  v("items", r.items);
  v("tags", r.tags);
  v("flag", r.flag);
  v.omitEmpty("omitted", r.omitted);
}

TEST(JsonWriter, FileFormat) {
  Outer o;
  o.name = "x<y&z>";
  o.items = std::vector<Inner>{{"p", 1}};
  // std::map orders its keys by byte, so "B" (0x42) comes before "a" (0x61) whatever the order
  // here.
  o.tags = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}, {"B", "0"}};
  EXPECT_EQ(encode(o, 2),
            "{\n"
            "  \"name\": \"x\\u003cy\\u0026z\\u003e\",\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"a\": \"p\",\n"
            "      \"n\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"tags\": {\n"
            "    \"B\": \"0\",\n"
            "    \"a\": \"1\",\n"
            "    \"b\": \"2\"\n"
            "  },\n"
            "  \"flag\": false\n"
            "}");
  Outer empty;
  EXPECT_EQ(encode(empty), R"({"name":"","items":null,"tags":null,"flag":false})");
  // An engaged but empty optional gives [] and {}, where the unset one above gave null, and stays
  // on one line even with indent 2.
  empty.items.emplace();
  empty.tags.emplace();
  EXPECT_EQ(encode(empty, 2), "{\n  \"name\": \"\",\n  \"items\": [],\n  \"tags\": {},\n  \"flag\": false\n}");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xc3", R"("\ufffd")"},           // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuote(c.in), c.out) << c.in;
}

TEST(JsonWriter, GenericValuesSortKeysAndKeepNumbers) {
  json j = json::parse(R"({"z":1,"a":[true,null,1.5,2.0,-3],"m":{"y":"<"}})");
  EXPECT_EQ(encode(j), R"({"a":[true,null,1.5,2,-3],"m":{"y":"\u003c"},"z":1})");
}

TEST(JsonDecode, ZeroValuesUnknownKeysAndMismatches) {
  Outer o;
  ASSERT_TRUE(decode(R"({"name":"n","unknown":{"deep":[1]},"items":null,"flag":true})", o).ok());
  EXPECT_EQ(o.name, "n");
  EXPECT_FALSE(o.items.has_value());
  EXPECT_TRUE(o.flag);

  Outer p;
  // Both "name" and the nested "n" have the wrong type; the first mismatch is the one reported,
  // and neither stops the later fields.
  auto s = decode(R"({"name":5,"items":[{"a":"x","n":"7"}],"flag":true})", p);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("cannot unmarshal"), std::string::npos);
  // What fits is still filled in.
  EXPECT_TRUE(p.flag);
  ASSERT_TRUE(p.items.has_value());
  EXPECT_EQ((*p.items)[0].a, "x");

  Inner frac;
  EXPECT_FALSE(decode(R"({"n":1.5})", frac).ok());
  Outer bad;
  EXPECT_FALSE(decode("{", bad).ok());
  EXPECT_FALSE(decode("[1]", bad).ok());
  // A top-level null leaves the record as it was and counts as success.
  Outer nul;
  EXPECT_TRUE(decode("null", nul).ok());
}

}  // namespace
}  // namespace korvane
