// The presence fold: ordering of equal times, presence tracking, rebuild.
#include <gtest/gtest.h>

#include "audit/attendance_events.hpp"
#include "audit/exchange.hpp"
#include "ledger_fixture.hpp"

namespace gate::test {
namespace {

using PresenceFoldTest = LedgerTest;

// Builds an event for P1 as another station would send it. The scan id comes from the time, so two
// events with equal times also share a scan id and only device and event id can tell them apart.
AttendanceEvent remote_event(std::string id, std::optional<std::string> device, std::string action, double at,
                             bool tracked = true) {
  return AttendanceEvent{std::move(id), "scan-" + std::to_string(at), "P1", "G1", std::move(device),
                         std::move(action), at, std::nullopt, tracked, std::nullopt};
}

struct TieCase {
  const char* name;
  std::vector<AttendanceEvent> events;
  // Reads as check-ins, check-outs, last action, inside.
  PriorActivity expected;
};

// Events with equal times fold by device id (absent as ""), then event id;
// the arrival order never matters.
TEST_F(PresenceFoldTest, EqualTimesFoldByDeviceThenEventId) {
  // In the first case both events happen at 50. "dev-b" sorts before "dev-z", so the check-out
  // folds first and the check-in last, which leaves the participant inside although the check-in
  // has the smaller event id.
  const std::vector<TieCase> cases = {
      {"smaller device folds first",
       {remote_event("e1", "dev-z", "check_in", 50), remote_event("e2", "dev-b", "check_out", 50)},
       {1, 1, GateAction::CheckIn, true}},
      {"absent device is the empty text",
       {remote_event("e1", "dev-b", "check_out", 50), remote_event("e2", std::nullopt, "check_in", 50)},
       {1, 1, GateAction::CheckOut, false}},
      {"same device: smaller event id first",
       {remote_event("e-b", "dev-b", "check_in", 50), remote_event("e-a", "dev-b", "check_out", 50)},
       {1, 1, GateAction::CheckIn, true}},
      {"time decides before device",
       {remote_event("e1", "dev-a", "check_out", 51), remote_event("e2", "dev-z", "check_in", 50)},
       {1, 1, GateAction::CheckOut, false}},
      {"untracked check-in counts but is not inside",
       {remote_event("e1", "dev-b", "check_in", 50, false)},
       {1, 0, GateAction::CheckIn, false}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both arrival orders must end in the same presence.
    for (bool reversed : {false, true}) {
      // A fresh gate per run keeps the cases apart.
      const std::string gate = "G" + std::to_string(++round);
      std::vector<AttendanceEvent> events = c.events;
      // All runs share one ledger, so ids get the gate as a suffix to stay distinct. Both events
      // get the same suffix, which keeps their order by id.
      for (auto& e : events) {
        e.gate_id = gate;
        e.event_id += gate;
      }
      if (reversed) std::reverse(events.begin(), events.end());
      // One merge call per event, so the second meets a presence already folded from the first
      // instead of being sorted together with it in one batch.
      for (const auto& e : events) {
        auto merged = merge_hub_events(store(), gate, std::span(&e, 1), [](std::string_view) { return true; });
        ASSERT_TRUE(merged.has_value()) << merged.error();
      }
      EXPECT_EQ(prior_activity_for(store(), "P1", gate).value(), c.expected);
    }
  }
}

// Opening the store again has no effect on events; rebuilding the cache from
// scratch gives the same presence as the incremental folds.
TEST_F(PresenceFoldTest, RebuildMatchesIncrementalFolds) {
  // The remainder spreads six scans over three participants: s0 and s3 belong to P0, s1 and s4 to
  // P1, s2 and s5 to P2.
  for (int i = 0; i < 6; ++i) decide({.scan_id = "s" + std::to_string(i), .peserta_id = "P" + std::to_string(i % 3)});
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(record_scan_action(store(), "s" + std::to_string(i), GateAction::CheckIn, true).has_value());
  ASSERT_TRUE(record_scan_action(store(), "s3", GateAction::CheckOut, true).has_value());
  // P1 now has one event, and it is revoked. P0 has come and gone, and P2 is still inside.
  ASSERT_TRUE(revert_scan_action(store(), "s1").has_value());
  std::vector<PriorActivity> before;
  for (const char* p : {"P0", "P1", "P2"}) before.push_back(prior_activity_for(store(), p, "G1").value());
  // Spoils the cache in two ways: wrong values in existing rows, and a row for a participant
  // without events. A rebuild that only updated rows would leave the ghost behind.
  exec("UPDATE participant_state SET check_in_count = 99, is_inside = 1;"
       "INSERT INTO participant_state (peserta_id, gate_id, is_inside) VALUES ('ghost', 'G1', 1)");
  {
    // The block ends the lock before the reads below use the store again.
    auto lock = store().lock();
    ASSERT_TRUE(rebuild_participant_states(lock->get()).has_value());
  }
  std::vector<PriorActivity> after;
  for (const char* p : {"P0", "P1", "P2"}) after.push_back(prior_activity_for(store(), p, "G1").value());
  EXPECT_EQ(before, after);
  EXPECT_EQ(before[0], (PriorActivity{1, 1, GateAction::CheckOut, false}));
  EXPECT_EQ(before[1], PriorActivity{});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM participant_state WHERE peserta_id = 'ghost'"), 0);
  // A participant whose events are all revoked has no cache row at all, and a missing row reads as
  // the default presence.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM participant_state WHERE peserta_id = 'P1'"), 0);
}

TEST_F(PresenceFoldTest, CacheKeepsNewestEventFacts) {
  decide({.scan_id = "s1"});
  ASSERT_TRUE(record_scan_action(store(), "s1", GateAction::CheckIn, true).has_value());
  // The time 4.0e9 lies decades ahead of the local check-in, so this event is sure to fold last.
  AttendanceEvent later{"e-late", "scan-late", "P1", "G1", "dev-B", "check_out", 4.0e9, "rev-9", true, std::nullopt};
  ASSERT_TRUE(merge_hub_events(store(), "G1", std::span(&later, 1), [](std::string_view) { return true; }));
  auto lock = store().lock();
  // No filter is needed, since one participant at one gate has one row.
  auto stmt = lock->get().prepare(
      "SELECT last_action, is_inside, check_in_count, check_out_count, last_scan_id, last_revision, last_timestamp "
      "FROM participant_state");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->text(0).value(), "check_out");
  EXPECT_EQ(stmt->int64(1).value(), 0);
  // The counts add up over both events, while the scan id, revision and time are those of the
  // newest event alone.
  EXPECT_EQ(stmt->int64(2).value(), 1);
  EXPECT_EQ(stmt->int64(3).value(), 1);
  EXPECT_EQ(stmt->text(4).value(), "scan-late");
  EXPECT_EQ(stmt->text(5).value(), "rev-9");
  EXPECT_EQ(stmt->real(6).value(), 4.0e9);
}

}  // namespace
}  // namespace gate::test
