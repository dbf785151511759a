// Tokens no scanner should send still get a decision with a code.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "decision_fixture.hpp"
#include "decision/decision.hpp"

namespace gate::test {
namespace {

// Feeds malformed and extreme tokens to evaluate_credential and checks that a well-formed decision
// comes back instead of an error. The named list runs without and then with a snapshot and must
// never give a permit. A second test replays files from the fuzz directories, where permits are
// allowed but must carry no denial. Both tests also serialise each decision, because text derived
// from a bad token could break the JSON dump.
std::vector<std::pair<std::string, std::string>> bad_tokens() {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += "\x7F\xC2\x80\xC2\x9F";
  std::vector<std::pair<std::string, std::string>> out = {
      {"empty", ""},
      {"megabyte", std::string(1 << 20, 'A')},
      {"megabyte_of_blanks", std::string(1 << 20, ' ')},
      {"controls", controls},
      {"controls_around_credential", "\x01\x02RFID-1\x1B[0m"},
      {"invalid_utf8", "\xFF\xFE\xC3\x28\xE2\x82\xA0\xA1\xF0\x9F"},
      {"truncated_sequence_at_end", "RFID-1\xC2"},
      {"lone_continuation_bytes", "\x80\x80\x80"},
      {"nul_inside", std::string("XYZ\0-1", 6)},
      {"only_unicode_blanks", "\xE3\x80\x80\xC2\xA0\xE2\x80\x83 \t"},
      {"boms_only", "\xEF\xBB\xBF\xEF\xBB\xBF"},
      {"overlong_encoding", "\xC0\xAF\xE0\x80\xAF"},
      {"surrogate_encoding", "\xED\xA0\x80"},
  };
  return out;
}

using BadInput = StationTest;

TEST_F(BadInput, EveryTokenGetsADecisionWithACode) {
  // The run without a snapshot has to come first, because install fills the fixture's slot and
  // nothing in the loop empties it again.
  for (const bool with_snapshot : {false, true}) {
    if (with_snapshot) install(decision_snapshot());
    for (const auto& [name, token] : bad_tokens()) {
      for (const auto type : {std::optional<CredentialType>(), std::optional(CredentialType::Qr)}) {
        auto d = evaluate_credential(state_, token, type);
        ASSERT_TRUE(d.has_value()) << name;
        EXPECT_NE(d->outcome, Outcome::Permit) << name;
        ASSERT_TRUE(d->denial.has_value()) << name;
        EXPECT_EQ(d->denial->code.rfind("E-", 0), 0u) << name;
        // The JSON form the UI receives is writable.
        EXPECT_NO_THROW((void)to_json(*d).dump()) << name;
      }
    }
  }
}

// The fuzz target's seeds and the inputs it once stopped on (kept beside it),
// replayed as the target runs them: the first byte picks the type.
TEST_F(BadInput, FuzzSeedsAndRegressionInputs) {
  install(decision_snapshot(true));
  const std::filesystem::path fuzz = std::filesystem::path(GATE_SOURCE_DIR) / "fuzz";
  std::size_t replayed = 0;
  for (const auto* sub : {"corpus/decision", "decision_regressions"}) {
    if (!std::filesystem::exists(fuzz / sub)) continue;
    for (const auto& file : std::filesystem::directory_iterator(fuzz / sub)) {
      const std::string bytes = read_text(file.path());
      // The cast to unsigned char keeps the remainder in 0 to 2: byte 0xFF gives 255 % 3 = 0,
      // while a signed char would give -1.
      const auto type = static_cast<CredentialType>(bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % 3);
      // Each file is tried whole and without its type byte. An empty file keeps offset 0, since
      // substr(1) on an empty view throws.
      for (const std::string_view value :
           {std::string_view(bytes), std::string_view(bytes).substr(bytes.empty() ? 0 : 1)}) {
        auto d = evaluate_credential(state_, value, type);
        ASSERT_TRUE(d.has_value()) << file.path();
        EXPECT_TRUE(d->outcome == Outcome::Permit ? !d->denial : d->denial.has_value()) << file.path();
        EXPECT_NO_THROW((void)to_json(*d).dump()) << file.path();
      }
      ++replayed;
    }
  }
  // Missing directories are skipped above, so this count stops the test from passing with nothing
  // replayed.
  EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace gate::test
