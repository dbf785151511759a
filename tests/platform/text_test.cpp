/*
 * Checks the text helpers and the poisoning mutex, mostly with tables of input and expected
 * output. The UTF-8 cases tie validity, repair and length together on the same input, and encoding
 * is checked by decoding its own result.
 */
#include <gtest/gtest.h>

#include "platform/poison_mutex.hpp"
#include "platform/text.hpp"

namespace gate {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  abc  ", "abc"},
      {"\t\r\n abc\v\f", "abc"},
      {"\u00a0\u3000abc\u2003\u205f", "abc"},
      {"\u0085a b\u2028", "a b"},
      {"\u200babc", "\u200babc"},  // zero-width space is not White_Space
      {"", ""},
      {"\u2029 \u1680", ""},
      {"\xff abc \xfe", "\xff abc \xfe"},  // invalid bytes are not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(PoisonMutex, FailureInsideLockPoisonsIt) {
  PoisonMutex<int> m(1);
  // The exception must come out of with() unchanged and also leave its mark on the mutex, which
  // the next lock() reports as an error value instead of throwing.
  EXPECT_THROW((void)m.with([](int&) -> int { throw std::runtime_error("x"); }), std::runtime_error);
  auto again = m.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace gate

namespace gate {
namespace {

TEST(Utf8, ValidityAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
    std::size_t length;
  };
  // Repair puts in one U+FFFD per rejected byte, not one per broken sequence: the truncated E2 82
  // after "a" gives two. The length counts code points of the repaired text, here 1 + 2 = 3.
  const Case cases[] = {
      {"plain", true, "plain", 5},
      {"\u00e9\u20ac\U0001F600", true, "\u00e9\u20ac\U0001F600", 3},
      {"\xC0\xAF", false, "\uFFFD\uFFFD", 2},              // overlong
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD", 3},      // surrogate
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD", 4},  // above U+10FFFF
      {"a\xE2\x82", false, "a\uFFFD\uFFFD", 3},              // truncated
      {"\xFF", false, "\uFFFD", 1},
      {"", true, "", 0},
  };
  for (const auto& c : cases) {
    // Failures print the input as hex because several cases are not printable text.
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << to_hex(c.in);
    EXPECT_EQ(to_valid_utf8(c.in), c.repaired) << to_hex(c.in);
    EXPECT_EQ(utf8_length(c.in), c.length) << to_hex(c.in);
  }
}

TEST(Utf8, PrefixEncodeAndDecode) {
  // The limit counts code points, not bytes: two of them here take three bytes, since é needs two.
  EXPECT_EQ(utf8_prefix("\u00e9t\u00e9", 2), "\u00e9t");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
  // Covers each encoded length from one to four bytes, with U+0000 as an ordinary one-byte
  // character and U+10FFFF as the highest code point.
  for (const char32_t cp : {U'\0', U'A', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, cp);
    std::size_t len = 0;
    bool valid = false;
    EXPECT_EQ(decode_utf8(s, 0, len, valid), cp);
    EXPECT_TRUE(valid);
    EXPECT_EQ(len, s.size());
  }
}

TEST(Text, HexAndConstantTimeEqual) {
  // The explicit length is needed because the literal starts with a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(to_hex(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("abc", "ABC"));
}

}  // namespace
}  // namespace gate
