#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"

namespace gate {
namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string in, hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.in), c.hex) << c.in.size();
}

TEST(UuidV4, FormatVersionAndVariant) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(RandomBelow, StaysBelowBound) {
  EXPECT_EQ(random_below(0), 0u);
  EXPECT_EQ(random_below(1), 0u);
  std::set<std::uint64_t> values;
  for (int i = 0; i < 500; ++i) {
    const auto v = random_below(3);
    ASSERT_LT(v, 3u);
    values.insert(v);
  }
  EXPECT_EQ(values.size(), 3u);
}

TEST(Clock, Rfc3339Utc) {
  using namespace std::chrono;
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {4102444799, "2099-12-31T23:59:59Z"},
      {-1, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc_seconds(c.seconds), c.text);
    EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(seconds(c.seconds))), c.text);
  }
  // Fractions are cut to the whole second, also before 1970.
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(milliseconds(1700000000999))), "2023-11-14T22:13:20Z");
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(milliseconds(-500))), "1969-12-31T23:59:59Z");
}

TEST(Clock, UnixSeconds) {
  using namespace std::chrono;
  EXPECT_DOUBLE_EQ(to_unix_seconds(system_clock::time_point(nanoseconds(1'500'000'000))), 1.5);
  EXPECT_EQ(to_unix_seconds(system_clock::time_point(seconds(-10))), 0.0);
  const double now = unix_now_seconds();
  EXPECT_GT(now, 1.6e9);
}

}  // namespace
}  // namespace gate
