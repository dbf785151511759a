// What the attendance exchange and the heartbeat use of the ledger.
#include <gtest/gtest.h>

#include <set>

#include "audit/attendance_events.hpp"
#include "audit/exchange.hpp"
#include "ledger_fixture.hpp"

namespace gate::test {
namespace {

using ExchangeTest = LedgerTest;

bool known_participant(std::string_view id) { return id == "P1" || id == "P2"; }

// A valid event for a G1 ledger of device dev-A: it comes from another device, names a known
// participant and is not revoked. The tests change single fields from here.
AttendanceEvent hub_event(std::string id) {
  return AttendanceEvent{std::move(id), "scan-remote", "P1", "G1", "dev-B", "check_in", 100.0, "rev-2", true,
                         std::nullopt};
}

Expected<IngestCounts> merge(AuditStore& store, const std::vector<AttendanceEvent>& events,
                             std::string_view gate = "G1") {
  return merge_hub_events(store, gate, std::span<const AttendanceEvent>(events), known_participant);
}

// One changed field per case, so a refusal can only come from that field. Actions must match
// exactly, only a truly empty event id is refused, and an event without a device counts as the
// ledger's own when the ledger has no device either.
TEST_F(ExchangeTest, AcceptanceRules) {
  struct Case {
    const char* name;
    AttendanceEvent event;
    std::string ledger_device;
    bool accepted;
  };
  auto with = [](auto change) {
    AttendanceEvent e = hub_event("e1");
    change(e);
    return e;
  };
  const std::vector<Case> cases = {
      {"valid", hub_event("e1"), "dev-A", true},
      {"other gate", with([](auto& e) { e.gate_id = "G2"; }), "dev-A", false},
      {"action none", with([](auto& e) { e.action = "none"; }), "dev-A", false},
      {"action in other case", with([](auto& e) { e.action = "Check_In"; }), "dev-A", false},
      {"empty event id", with([](auto& e) { e.event_id = ""; }), "dev-A", false},
      {"blank event id is kept", with([](auto& e) { e.event_id = " "; }), "dev-A", true},
      {"own device", with([](auto& e) { e.device_id = "dev-A"; }), "dev-A", false},
      {"no device, ledger without device", with([](auto& e) { e.device_id.reset(); }), "", false},
      {"no device, ledger with device", with([](auto& e) { e.device_id.reset(); }), "dev-A", true},
      {"unknown participant", with([](auto& e) { e.peserta_id = "P9"; }), "dev-A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Most cases reuse the id e1, so a row left from the case before would turn a new event into a
    // duplicate.
    exec("DELETE FROM attendance_events; DELETE FROM participant_state");
    // The own-device rule compares with the id the ledger was opened with, so each case reopens
    // it.
    reopen(c.ledger_device);
    auto counts = merge(store(), {c.event});
    ASSERT_TRUE(counts.has_value()) << counts.error();
    // A refused event lands in the fourth count while the merge itself succeeds.
    EXPECT_EQ(*counts, (c.accepted ? IngestCounts{1, 0, 0, 0} : IngestCounts{0, 0, 0, 1}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_events"), c.accepted ? 1 : 0);
    EXPECT_EQ(prior_activity_for(store(), "P1", "G1").value().is_inside, c.accepted);
  }
}

TEST_F(ExchangeTest, DuplicatesAndRevocations) {
  auto live = hub_event("e1");
  auto revoked = live;
  revoked.revoked_at = 200.0;
  auto revoked_later = live;
  revoked_later.revoked_at = 300.0;

  EXPECT_EQ(merge(store(), {}).value(), (IngestCounts{0, 0, 0, 0}));
  // The second copy is recognised within the same batch: one new event and one duplicate.
  EXPECT_EQ(merge(store(), {live, live}).value(), (IngestCounts{1, 0, 1, 0}));
  EXPECT_TRUE(prior_activity_for(store(), "P1", "G1").value().is_inside);
  EXPECT_EQ(merge(store(), {revoked}).value(), (IngestCounts{0, 1, 0, 0}));
  EXPECT_EQ(prior_activity_for(store(), "P1", "G1").value(), PriorActivity{});
  // The first revocation is final. Neither a later time nor an unrevoked copy changes the row, so
  // both count as duplicates and the stored time stays 200.
  EXPECT_EQ(merge(store(), {revoked_later, live}).value(), (IngestCounts{0, 0, 2, 0}));
  EXPECT_EQ(scalar("SELECT CAST(revoked_at AS INTEGER) FROM attendance_events"), 200);
  // Merged events are never pending.
  EXPECT_EQ(scalar("SELECT pending_push FROM attendance_events"), 0);
  EXPECT_TRUE(pending_attendance_events(store(), 200).value().empty());
  // A new event that arrives already revoked is stored revoked.
  auto born_revoked = hub_event("e2");
  born_revoked.revoked_at = 150.0;
  EXPECT_EQ(merge(store(), {born_revoked}).value(), (IngestCounts{1, 0, 0, 0}));
  // Although e2 counted as new, its check-in never puts the participant inside.
  EXPECT_EQ(prior_activity_for(store(), "P1", "G1").value(), PriorActivity{});
}

// The trigger lets e1 in and stops e2. The batch is one transaction, so e1 and the presence it had
// set disappear as well.
TEST_F(ExchangeTest, FailedMergeLeavesNothing) {
  exec("CREATE TRIGGER boom BEFORE INSERT ON attendance_events WHEN NEW.event_id = 'e2' "
       "BEGIN SELECT RAISE(ABORT, 'no space'); END");
  auto counts = merge(store(), {hub_event("e1"), hub_event("e2")});
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error(), "Event masuk gagal disimpan: no space");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_events"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM participant_state"), 0);
}

TEST_F(ExchangeTest, PendingEventsInInsertionOrderWithLimit) {
  // Times fall as ids rise: e001 gets 999 and e250 gets 750, so sorting by time would return the
  // reverse order. Rows e251 to e260 are simulated and never pending, which leaves 250, spread
  // over three gates.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 260) "
       "INSERT INTO attendance_events (event_id, scan_id, peserta_id, gate_id, action, occurred_at, simulated, "
       "pending_push) SELECT printf('e%03d', i), 's', 'P1', 'G' || (i % 3), 'check_in', 1000 - i, i > 250, 1 "
       "FROM n");
  auto events = pending_attendance_events(store(), 200).value();
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().event_id, "e001");
  EXPECT_EQ(events.back().event_id, "e200");
  // The count is not bound by the page limit, so it shows the full backlog of 250 where the page
  // above held 200.
  EXPECT_EQ(count_pending_events(store()).value(), 250);
  EXPECT_EQ(pending_attendance_events(store(), 1000).value().size(), 250u);
}

// An undo made while a push is in flight keeps the event pending, so the
// revocation travels with the next exchange.
TEST_F(ExchangeTest, MarkPushedOnlyWhileRevocationUnchanged) {
  decide({.scan_id = "s1"});
  decide({.scan_id = "s2", .peserta_id = "P2"});
  ASSERT_TRUE(record_scan_action(store(), "s1", GateAction::CheckIn, true).has_value());
  ASSERT_TRUE(record_scan_action(store(), "s2", GateAction::CheckIn, true).has_value());
  auto sent = pending_attendance_events(store(), 200).value();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(revert_scan_action(store(), "s1").has_value());  // during the push
  // Marking compares the revocation that was sent with the one now stored. For s2 both are empty,
  // so it is cleared; s1 was sent without one and has one now, so it is skipped without an error.
  ASSERT_TRUE(mark_events_pushed(store(), std::span<const AttendanceEvent>(sent)).has_value());
  auto pending = pending_attendance_events(store(), 200).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].scan_id, "s1");
  ASSERT_TRUE(pending[0].revoked_at.has_value());
  // Sent again with its revocation, it is marked.
  ASSERT_TRUE(mark_events_pushed(store(), std::span<const AttendanceEvent>(pending)).has_value());
  EXPECT_EQ(count_pending_events(store()).value(), 0);
  // Empty lists and unknown ids change nothing.
  ASSERT_TRUE(mark_events_pushed(store(), std::span<const PushedEventMark>()).has_value());
  std::vector<PushedEventMark> unknown{{"nope", std::nullopt}};
  ASSERT_TRUE(mark_events_pushed(store(), std::span<const PushedEventMark>(unknown)).has_value());
}

TEST_F(ExchangeTest, FailedMarkingMarksNothing) {
  for (const char* s : {"s1", "s2"}) decide({.scan_id = s, .peserta_id = std::string("P") + s});
  ASSERT_TRUE(record_scan_action(store(), "s1", GateAction::CheckIn, true).has_value());
  ASSERT_TRUE(record_scan_action(store(), "s2", GateAction::CheckIn, true).has_value());
  auto sent = pending_attendance_events(store(), 200).value();
  // Created after both recordings, so that it hits only the marking. The update of s1 could
  // succeed alone, but it is rolled back with s2, and both events will be sent again.
  exec("CREATE TRIGGER boom BEFORE UPDATE ON attendance_events WHEN OLD.scan_id = 's2' "
       "BEGIN SELECT RAISE(ABORT, 'io'); END");
  auto status = mark_events_pushed(store(), std::span<const AttendanceEvent>(sent));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Tanda kirim event gagal disimpan: io");
  EXPECT_EQ(count_pending_events(store()).value(), 2);
}

TEST_F(ExchangeTest, CursorRoundTrip) {
  EXPECT_EQ(read_sync_cursor(store()).value(), std::nullopt);
  ASSERT_TRUE(store_sync_cursor(store(), "c-1").has_value());
  EXPECT_EQ(read_sync_cursor(store()).value(), std::optional<std::string>("c-1"));
  EXPECT_GT(scalar("SELECT CAST(last_success_at AS INTEGER) FROM attendance_sync_state"), 1600000000);
  // An old value makes the refresh visible even when both stores fall within the same second.
  exec("UPDATE attendance_sync_state SET last_success_at = 5");
  ASSERT_TRUE(store_sync_cursor(store(), "c-2").has_value());
  EXPECT_EQ(read_sync_cursor(store()).value(), std::optional<std::string>("c-2"));
  EXPECT_GT(scalar("SELECT CAST(last_success_at AS INTEGER) FROM attendance_sync_state"), 5);
  // The second store overwrote the single row instead of adding one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_sync_state"), 1);
  exec("UPDATE attendance_sync_state SET cursor = NULL");
  // A row without a cursor reads the same as no row at all, as at the start of the test.
  EXPECT_EQ(read_sync_cursor(store()).value(), std::nullopt);
}

TEST_F(ExchangeTest, TelemetryCounts) {
  // An empty ledger gives zeros, not an error from sums over no rows.
  EXPECT_EQ(telemetry_counts(store(), 0).value(), TelemetryCounts{});
  decide({.scan_id = "old"});
  decide({.scan_id = "in"});
  decide({.scan_id = "out"});
  decide({.scan_id = "deny", .outcome = Outcome::Deny});
  decide({.scan_id = "gone", .outcome = Outcome::Unavailable});
  decide({.scan_id = "sim", .peserta_id = "P2", .simulated = true});
  decide({.scan_id = "other", .peserta_id = "P3", .gate_id = "G2"});
  ASSERT_TRUE(record_scan_action(store(), "in", GateAction::CheckIn, true).has_value());
  ASSERT_TRUE(record_scan_action(store(), "out", GateAction::CheckOut, true).has_value());
  ASSERT_TRUE(record_scan_action(store(), "sim", GateAction::CheckIn, true).has_value());
  ASSERT_TRUE(record_scan_action(store(), "other", GateAction::CheckIn, true).has_value());
  // Replaces the clock times with fixed ones on both sides of the limit. The row at exactly 1000
  // counts as since 1000, the one at 999 does not.
  exec("UPDATE audit_log SET timestamp = 999 WHERE scan_id = 'old';"
       "UPDATE audit_log SET timestamp = 1000 WHERE scan_id <> 'old'");
  auto counts = telemetry_counts(store(), 1000.0).value();
  // Seven rows less the simulated one. Without "old" five remain since the limit; check-ins are
  // "in" and "other". An unavailable outcome is not a denial.
  EXPECT_EQ(counts.total, 6);
  EXPECT_EQ(counts.scans_since, 5);
  EXPECT_EQ(counts.check_ins_since, 2);
  EXPECT_EQ(counts.check_outs_since, 1);
  EXPECT_EQ(counts.denied_since, 1);
  // P1 checked in and then out, so is no longer counted. Simulated presence does count here,
  // unlike in the scan figures and in the pending events, which are "in", "out" and "other".
  EXPECT_EQ(counts.inside_now, 2);  // P2 (simulated) at G1 and P3 at G2
  EXPECT_EQ(counts.pending_events, 3);
}

}  // namespace
}  // namespace gate::test
