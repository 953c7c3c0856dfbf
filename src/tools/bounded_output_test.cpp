/*
 * Feeds command output to BoundedOutput in small pieces and compares the text that finish returns,
 * byte for byte where it can. Most tests use limits of about 32 bytes, so both cuts can be worked
 * out by hand; one runs the default limits on about 105 MB.
 */
#include "tools/bounded_output.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

// Feeds text in pieces of n bytes, as a pipe would deliver it.
BoundedOutput fed(const std::string& text, size_t head, size_t tail, size_t margin, size_t piece = 7) {
  BoundedOutput out(head, tail, margin);
  for (size_t i = 0; i < text.size(); i += piece) out.append(std::string_view(text).substr(i, piece));
  return out;
}

// Below 100 a line takes four bytes, so lines(0, 100) is 400 bytes. Limits of 30 then keep 7 whole
// lines (28 bytes) on each side and leave out 344.
std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += "L" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n";
  return s;
}

TEST(BoundedOutput, KeepsHeadAndTailAndSaysHowMuchLayBetween) {
  secrets::Scrubber scrub;
  scrub.add({{"PASS", "hunter2hunter2"}});
  // In the last case the secrets cover bytes 30 to 44 and 244 to 258 of 283. The cuts at 32 and
  // 251 fall inside them and move to 44 and 244, which leaves out exactly the 200 b's.
  std::string a(30, 'a'), b(200, 'b'), c(25, 'c');
  struct Case {
    const char* name;
    std::string text;
    size_t head, tail, margin;
    std::string want;
  } cases[] = {
      {"short output comes back whole, scrubbed", "x hunter2hunter2 y\n", 32, 32, 16, "x $SECRET_PASS y\n"},
      {"nothing dropped: whole, even past the limits", std::string(90, 'z'), 32, 32, 16, std::string(90, 'z')},
      {"cut between lines", lines(0, 100), 30, 30, 16,
       lines(0, 7) + "[… 344 bytes of output left out …]\n" + lines(93, 100)},
      // A secret across either cut is kept whole on the kept side, so it is scrubbed.
      {"secrets across both cuts", a + "hunter2hunter2" + b + "hunter2hunter2" + c, 32, 32, 16,
       a + "$SECRET_PASS\n[… 200 bytes of output left out …]\n$SECRET_PASS" + c},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = fed(c.text, c.head, c.tail, c.margin);
    EXPECT_EQ(out.total(), c.text.size());
    EXPECT_EQ(out.finish(scrub), c.want);
  }
}

TEST(BoundedOutput, NeverSplitsACharacter) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "é";  // two bytes each
  // 31 falls in the middle of a two-byte character, 32 between two.
  for (size_t head : {31u, 32u}) {
    SCOPED_TRACE(head);
    std::string out = fed(text, head, head, 16, 5).finish(secrets::Scrubber());
    auto marker = out.find("\n[… ");
    ASSERT_NE(marker, std::string::npos) << out;
    // The ellipsis is three bytes in UTF-8, so with the bracket and the newline the marker ends 5
    // bytes on.
    std::string kept = out.substr(0, marker) + out.substr(out.find("…]\n") + 5);
    ASSERT_EQ(kept.size() % 2, 0u) << out;
    for (size_t i = 0; i < kept.size(); i += 2) ASSERT_EQ(kept.substr(i, 2), "é") << out;
  }
}

TEST(BoundedOutput, LargeOutputCostsAboutAMebibyte) {
  BoundedOutput out;
  std::string chunk(65536, 'x');
  for (int i = 0; i < 1600; ++i) out.append(chunk);  // 105 MB
  std::string text = out.finish(secrets::Scrubber());
  EXPECT_LT(text.size(), 1100u * 1024);
  EXPECT_NE(text.find("\n[… 103.8 MB of output left out …]\n"), std::string::npos);
}

TEST(BoundedOutput, SizeText) {
  struct Case {
    uint64_t bytes;
    const char* want;
  } cases[] = {{0, "0 bytes"}, {999, "999 bytes"}, {1000, "1.0 KB"}, {98'940'000, "98.9 MB"}, {2'500'000'000, "2.5 GB"}};
  for (const auto& c : cases) EXPECT_EQ(sizeText(c.bytes), c.want);
}

}  // namespace
}  // namespace korvane
