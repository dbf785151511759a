// Decision rows, recording and undo against a real ledger file.
#include <gtest/gtest.h>

#include "audit/attendance_events.hpp"
#include "audit/exchange.hpp"
#include "audit/recording.hpp"
#include "ledger_fixture.hpp"

namespace gate::test {
namespace {

using RecordingTest = LedgerTest;

constexpr GateAction kIn = GateAction::CheckIn;
constexpr GateAction kOut = GateAction::CheckOut;

TEST_F(RecordingTest, DecisionRowColumnsAndIgnoredRepeat) {
  DecisionSpec spec{.scan_id = "s1", .category = "wilayah", .origin = std::nullopt};
  decide(spec);
  // The second call with the same scan id succeeds but adds no row. The last step of this test
  // proves it by finding nothing after two rows.
  decide(spec);
  decide({.scan_id = "s2", .peserta_id = std::nullopt, .outcome = Outcome::Deny});
  auto lock = store().lock();
  auto stmt = lock->get().prepare(
      "SELECT credential_ref, credential_type, gate_id, source, outcome, action, revision, peserta_id, name, "
      "denial_code, simulated, device_id, category, origin, synced FROM audit_log ORDER BY audit_id");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->text(0).value(), "sha256:0123456789ab");
  EXPECT_EQ(stmt->text(1).value(), "rfid");
  EXPECT_EQ(stmt->text(2).value(), "G1");
  EXPECT_EQ(stmt->text(3).value(), "offline");
  EXPECT_EQ(stmt->text(4).value(), "permit");
  // A decision alone records no attendance: the action stays "none" until record_scan_action
  // changes it.
  EXPECT_EQ(stmt->text(5).value(), "none");
  EXPECT_EQ(stmt->text(6).value(), "rev-1");
  EXPECT_EQ(stmt->text(7).value(), "P1");
  EXPECT_EQ(stmt->text(8).value(), "Nama");
  // A permitted scan has no denial, stored as NULL and not as an empty text.
  EXPECT_TRUE(stmt->is_null(9));
  EXPECT_EQ(stmt->int64(10).value(), 0);
  EXPECT_EQ(stmt->text(11).value(), "dev-A");
  EXPECT_EQ(stmt->text(12).value(), "wilayah");
  EXPECT_TRUE(stmt->is_null(13));
  EXPECT_EQ(stmt->int64(14).value(), 0);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->text(4).value(), "deny");
  EXPECT_TRUE(stmt->is_null(7));
  EXPECT_EQ(stmt->text(9).value(), "E-NOT-AUTHORIZED");
  EXPECT_FALSE(stmt->step().value());
}

TEST_F(RecordingTest, DecisionWithoutSnapshotHasEmptyGate) {
  auto decision = make_decision({.scan_id = "scan-unset-1", .peserta_id = std::nullopt});
  // Without a gate context the gate is stored as an empty text, while the missing revision becomes
  // NULL.
  decision.gate_context.reset();
  ASSERT_TRUE(record_evaluation(store(), decision, "sha256:empty", std::nullopt).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE gate_id = '' AND revision IS NULL"), 1);
}

// One step of a recording scenario: the operation and what it must answer.
struct Step {
  const char* scan;
  enum { Record, Undo } op;
  // For an undo this is the action that was taken back, which the result reports.
  GateAction action;
  // Used for recording only; an undo takes no such argument.
  bool checkout_allowed;
  const char* error;  // nullptr: success
  // The presence after the step, with the step itself counted: a first check-in answers {1, 0,
  // kIn, true}. It is not checked for steps that must fail.
  PriorActivity presence;
  // True when the scan already carried this same action, so nothing new was written.
  bool already = false;
};

// Runs the steps in order on one ledger, so each step starts from what the earlier ones left
// behind. A failed ASSERT leaves this helper but not the calling test.
void run_steps(RecordingTest& test, AuditStore& store, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    auto result = step.op == Step::Record ? record_scan_action(store, step.scan, step.action, step.checkout_allowed)
                                          : revert_scan_action(store, step.scan);
    // Names the step in failure messages, since the same checks run for every row of the table.
    SCOPED_TRACE("step " + std::to_string(i) + " scan " + step.scan);
    if (step.error != nullptr) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), step.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->scan_id, step.scan);
    EXPECT_EQ(result->peserta_id, "P1");
    EXPECT_EQ(result->action, step.action);
    EXPECT_EQ(result->already_committed, step.already);
    EXPECT_EQ(result->prior_activity, step.presence);
  }
  (void)test;
}

TEST_F(RecordingTest, PresenceGateScenario) {
  for (const char* scan : {"s1", "s2", "s3"}) decide({.scan_id = scan});
  // Repeating the same action on s1 is accepted as already done, but another action on it is
  // refused. Being inside blocks a check-in from s2, and being outside blocks a check-out from s3.
  // Undoing the check-out of s2 brings the participant back inside, and undoing s1 as well leaves
  // no activity. An undone scan cannot be undone again, but it can be recorded anew.
  run_steps(*this, store(),
            {
                {"s1", Step::Record, kIn, true, nullptr, {1, 0, kIn, true}},
                {"s1", Step::Record, kIn, true, nullptr, {1, 0, kIn, true}, true},
                {"s1", Step::Record, kOut, true, "E-DUPLICATE-SCAN: Pemindaian ini sudah dicatat sebagai check_in."},
                {"s2", Step::Record, kIn, true, "E-ALREADY-CHECKED-IN: Peserta sudah check-in di gate ini."},
                {"s2", Step::Record, kOut, true, nullptr, {1, 1, kOut, false}},
                {"s3", Step::Record, kOut, true, "E-NOT-CHECKED-IN: Peserta belum check-in di gate ini."},
                {"s2", Step::Undo, kOut, true, nullptr, {1, 0, kIn, true}},
                {"s2", Step::Undo, kOut, true, "E-NOT-RECORDED: Pemindaian ini belum dicatat."},
                {"s1", Step::Undo, kIn, true, nullptr, {0, 0, std::nullopt, false}},
                {"s1", Step::Record, kIn, true, nullptr, {1, 0, kIn, true}},
                {"nope", Step::Record, kIn, true, "E-UNKNOWN-SCAN: Pemindaian tidak ditemukan."},
                {"nope", Step::Undo, kIn, true, "E-UNKNOWN-SCAN: Pemindaian tidak ditemukan."},
            });
  // s1 recorded twice (first revoked), s2 once (revoked).
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_events WHERE scan_id = 's1'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_events WHERE scan_id = 's1' AND revoked_at IS NOT NULL"), 1);
  // An undo is news for the hub too, so a revoked event is left pending.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_events WHERE revoked_at IS NOT NULL AND pending_push = 1"), 2);
  // The three successful recordings all ran with check-out allowed, which is what makes an event
  // count for presence.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_events WHERE presence_tracked = 1"), 3);
  EXPECT_EQ(scalar("SELECT action = 'none' FROM audit_log WHERE scan_id = 's2'"), 1);
  // All three scans are by one participant at one gate and share one cache row, which was
  // rewritten and not duplicated.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM participant_state"), 1);
}

TEST_F(RecordingTest, CheckinOnlyGateScenario) {
  for (const char* scan : {"s1", "s2", "s3"}) decide({.scan_id = scan});
  // Without check-out there is no presence to guard, so repeated check-ins are all accepted and
  // counted, and the participant never counts as inside. The first step names an unknown scan yet
  // gets the check-out error, so the gate's ability is checked before the scan is looked up.
  run_steps(*this, store(),
            {
                {"unknown", Step::Record, kOut, false, "E-CHECKOUT-UNSUPPORTED: Gate ini hanya melayani check-in."},
                {"s1", Step::Record, kIn, false, nullptr, {1, 0, kIn, false}},
                {"s2", Step::Record, kIn, false, nullptr, {2, 0, kIn, false}},
                {"s3", Step::Record, kIn, false, nullptr, {3, 0, kIn, false}},
            });
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_events WHERE presence_tracked = 0"), 3);
}

TEST_F(RecordingTest, RefusalsWithoutParticipantOrPermit) {
  decide({.scan_id = "anon", .peserta_id = std::nullopt, .outcome = Outcome::Deny});
  decide({.scan_id = "denied", .outcome = Outcome::Deny});
  decide({.scan_id = "off", .outcome = Outcome::Unavailable});
  // This scan is denied and also has no participant. The answer names the missing participant, so
  // that check comes before the one for a permit.
  EXPECT_EQ(record_scan_action(store(), "anon", kIn, true).error(),
            "E-UNKNOWN-SCAN: Pemindaian ini tidak terkait peserta mana pun.");
  EXPECT_EQ(revert_scan_action(store(), "anon").error(), "E-UNKNOWN-SCAN: Pemindaian tidak terkait peserta.");
  EXPECT_EQ(record_scan_action(store(), "denied", kIn, true).error(), kNotPermittedText);
  EXPECT_EQ(record_scan_action(store(), "off", kIn, true).error(), kNotPermittedText);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_events"), 0);
  // A refused recording must leave no event and no changed scan row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action <> 'none'"), 0);
}

TEST_F(RecordingTest, SimulatedRecordingIsNeverPending) {
  decide({.scan_id = "sim", .simulated = true});
  ASSERT_TRUE(record_scan_action(store(), "sim", kIn, true).has_value());
  // One number checks two flags: 10 means simulated is 1 and pending is 0.
  EXPECT_EQ(scalar("SELECT simulated * 10 + pending_push FROM attendance_events"), 10);
  ASSERT_TRUE(revert_scan_action(store(), "sim").has_value());
  // The undo of a real recording becomes pending; this one must not, or simulated data would be
  // queued for the hub.
  EXPECT_EQ(scalar("SELECT pending_push FROM attendance_events WHERE revoked_at IS NOT NULL"), 0);
}

TEST_F(RecordingTest, EventCarriesScanFacts) {
  decide({.scan_id = "s1"});
  ASSERT_TRUE(record_scan_action(store(), "s1", kIn, true).has_value());
  auto events = pending_attendance_events(store(), 10).value();
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  // The id has the length of a UUID in text form, and the character at index 14 is the version
  // digit, 4 for a random one.
  EXPECT_EQ(event.event_id.size(), 36u);
  EXPECT_EQ(event.event_id[14], '4');
  EXPECT_EQ(event.scan_id, "s1");
  EXPECT_EQ(event.peserta_id, "P1");
  EXPECT_EQ(event.gate_id, "G1");
  EXPECT_EQ(event.device_id, std::optional<std::string>("dev-A"));
  EXPECT_EQ(event.action, "check_in");
  EXPECT_EQ(event.revision, std::optional<std::string>("rev-1"));
  EXPECT_TRUE(event.presence_tracked);
  EXPECT_FALSE(event.revoked_at.has_value());
  // The lower bound is a moment in 2020: the event carries the time of the clock in seconds, not 0
  // or a small counter.
  EXPECT_GT(event.occurred_at, 1.6e9);
}

// Another station's check-in, merged here, makes the participant inside.
TEST_F(RecordingTest, MergedCheckInCountsForLocalChecks) {
  // Merged before any local scan exists, and from another device, so the refusal below can only
  // come from this event.
  AttendanceEvent remote{"e-remote", "scan-x", "P1", "G1", "dev-B", "check_in", 100.0, "r", true, std::nullopt};
  auto merged = merge_hub_events(store(), "G1", std::span(&remote, 1), [](std::string_view) { return true; });
  ASSERT_TRUE(merged.has_value()) << merged.error();
  decide({.scan_id = "s1"});
  EXPECT_EQ(record_scan_action(store(), "s1", kIn, true).error(),
            "E-ALREADY-CHECKED-IN: Peserta sudah check-in di gate ini.");
  auto out = record_scan_action(store(), "s1", kOut, true);
  ASSERT_TRUE(out.has_value()) << out.error();
  // One check-in from the other station and one check-out from here add up to a single presence.
  EXPECT_EQ(out->prior_activity, (PriorActivity{1, 1, kOut, false}));
}

// A failure inside the transaction leaves row, events and cache untouched.
TEST_F(RecordingTest, FailureAfterBeginRollsEverythingBack) {
  decide({.scan_id = "s1"});
  // Writing the cache row is made to fail, so the attempt breaks off in the middle of its work.
  exec("CREATE TRIGGER boom BEFORE INSERT ON participant_state BEGIN SELECT RAISE(ABORT, 'cache broken'); END");
  auto result = record_scan_action(store(), "s1", kIn, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Cache state peserta gagal disimpan: cache broken");
  // Neither an event nor an action survives, or the scan would look recorded with no presence to
  // match.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_events"), 0);
  EXPECT_EQ(scalar("SELECT action = 'none' FROM audit_log"), 1);
  exec("DROP TRIGGER boom");
  // The same scan can be recorded once the cause is gone, so the failed attempt left nothing in
  // the way.
  ASSERT_TRUE(record_scan_action(store(), "s1", kIn, true).has_value());
}

TEST_F(RecordingTest, ResultJsonKeyOrder) {
  AttendanceRecordResult result{"s1", "P1", kOut, true, {2, 1, kOut, false}};
  // Comparing the text and not the parsed object is what fixes the key order, in the nested object
  // as well.
  EXPECT_EQ(to_json(result).dump(),
            R"({"scan_id":"s1","peserta_id":"P1","action":"check_out","already_committed":true,)"
            R"("prior_activity":{"check_in_count":2,"check_out_count":1,"last_action":"check_out","is_inside":false}})");
}

}  // namespace
}  // namespace gate::test
