// Whose credential a token is, asked without deciding it: every kind of
// credential the snapshot knows gives its holder, anything else nothing, and
// no question leaves a trace (scan line, ledger row, telemetry, suspicious
// mark).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "decision_fixture.hpp"
#include "decision/credential_holder.hpp"

namespace gate::test {
namespace {

using CredentialHolder = StationTest;

TEST_F(CredentialHolder, NamesTheHolderOfEveryKnownCredentialAndLeavesNoTrace) {
  auto nothing_yet = identify_credential(state_, "RFID-1");
  ASSERT_TRUE(nothing_yet.has_value());
  EXPECT_EQ(*nothing_yet, std::nullopt) << "no active snapshot";

  install(decision_snapshot());  // QR off at G1
  const auto before = read_telemetry_state();
  const auto mark = diagnostics_mark();
  struct Case {
    const char* token;
    std::optional<std::string> holder;
  };
  for (const Case c : {
           Case{"RFID-1", "P1"},
           Case{"QR-1", "P1"},             // a QR code this gate would refuse is still P1's
           Case{" RFID-2\n", "P2"},        // normalised as a scan is
           Case{"RFID-3", "P3"},           // another gate's ACL
           Case{"OWN-5", "P4"},            // another gate's ACL
           Case{"OWN-4", "P4"},            // peserta.json only
           Case{"ANON-9", std::nullopt},   // another gate's entry without a participant
           Case{"E1", std::nullopt},       // an entityId is no credential
           Case{"P1", std::nullopt},       // nor a participant id
           Case{"NOBODY", std::nullopt},
           Case{"  ", std::nullopt},
       }) {
    auto holder = identify_credential(state_, c.token);
    ASSERT_TRUE(holder.has_value()) << c.token;
    EXPECT_EQ(*holder, c.holder) << c.token;
  }
  EXPECT_TRUE(diagnostics_since(mark).empty());
  EXPECT_EQ(audit_rows(), 0);
  EXPECT_EQ(read_telemetry_state().total_fail, before.total_fail);
  EXPECT_FALSE(state_.snapshot->lock().value()->suspicious);
}

TEST_F(CredentialHolder, PoisonedSlotFails) {
  install(decision_snapshot());
  state_.snapshot->lock().value().poison();
  auto holder = identify_credential(state_, "RFID-1");
  ASSERT_FALSE(holder.has_value());
  EXPECT_EQ(holder.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace gate::test
