/*
 * Pins down the text that format_json_double and write_json produce. Floats are compared against a
 * fixed table and then read back from random values, so both the exact digits and the lossless
 * round trip are held. For everything except floats the JSON library's own dump serves as the
 * reference, in compact and indented form.
 */
#include "platform/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "platform/json.hpp"

namespace gate {
namespace {

TEST(JsonWriter, FloatsAreShortestRoundTripDigitsInFixedNotation) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {5.0, "5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1700000813.90704, "1700000813.90704"},  // the library's writer adds a digit: ...9070401
      {1e20, "100000000000000000000.0"},
      {1.5e-7, "0.00000015"},
      {123456789012345680.0, "123456789012345680.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  // Compares text, not numbers: 0.0 and -0.0 are equal as doubles, so only the string shows that
  // the sign survived.
  for (const auto& c : cases) EXPECT_EQ(format_json_double(c.value), c.text) << c.text;

  // Every text reads back to the value it was written from.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10000; ++i) {
    // The shift leaves 53 bits, which a double holds exactly, and the exponent runs from -80 to
    // 39, so values range from tiny fractions to just under 2^92.
    const double v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 80);
    EXPECT_EQ(std::stod(format_json_double(v)), v);
  }
}

TEST(JsonWriter, LayoutMatchesTheLibraryExceptForFloats) {
  // Holds no float, so dump() can be the expected text as it stands.
  nlohmann::ordered_json doc = {{"b", nullptr},
                                {"a", {1, -2, true, "t\"e\\x\n\u00e9"}},
                                {"empty", nlohmann::ordered_json::object()},
                                {"none", nlohmann::ordered_json::array()},
                                {"nested", {{"k", {{"z", "y"}}}}}};
  EXPECT_EQ(write_json(doc), doc.dump());
  EXPECT_EQ(write_json(doc, 2), doc.dump(2));
  EXPECT_EQ(dump_compact(doc), doc.dump());

  nlohmann::ordered_json times = {{"t", 1700000813.90704}, {"list", {5.0, 1e20}}};
  EXPECT_EQ(write_json(times), R"({"t":1700000813.90704,"list":[5.0,100000000000000000000.0]})");
  EXPECT_EQ(write_json(times, 2),
            "{\n  \"t\": 1700000813.90704,\n  \"list\": [\n    5.0,\n    100000000000000000000.0\n  ]\n}");

  // Invalid UTF-8 inside a string is replaced, not thrown.
  EXPECT_EQ(write_json(nlohmann::ordered_json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace gate
