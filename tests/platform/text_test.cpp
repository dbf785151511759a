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
  EXPECT_THROW((void)m.with([](int&) -> int { throw std::runtime_error("x"); }), std::runtime_error);
  auto again = m.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace gate
