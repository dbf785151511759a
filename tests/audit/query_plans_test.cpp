// The scan log and the event log grow with every scan, for days. What a scan
// runs, and what runs on a timer while the gate works (the roster's summary,
// the heartbeat's counters, the exchange with the command center), must find
// its rows through an index and never step through either table whole: that
// would cost a little more with every scan and hold the ledger lock that the
// next scan waits for. The operator's rare whole-ledger actions (export,
// purge) are not held to this; the diagnostics' counts read indexes only.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "audit/attendance_events.hpp"
#include "audit/exchange.hpp"
#include "audit/queries.hpp"
#include "ledger_fixture.hpp"

namespace gate::test {
namespace {

using LedgerPlans = LedgerTest;

// The statements the connection keeps prepared whose plan reads the scan log
// or the event log whole, with the plan's step that does.
std::vector<std::string> whole_log_reads(AuditStore& store) {
  std::vector<std::string> found;
  auto lock = store.lock();
  auto& connection = lock->get();
  std::vector<std::string> statements;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(connection.handle(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(connection.handle(), stmt))
    statements.emplace_back(sqlite3_sql(stmt));
  for (const auto& sql : statements) {
    auto plan = connection.prepare("EXPLAIN QUERY PLAN " + sql);
    if (!plan) {
      found.push_back(plan.error() + ": " + sql);
      continue;
    }
    while (plan->step().value()) {
      const std::string detail = plan->text(3).value();
      if (detail == "SCAN audit_log" || detail == "SCAN attendance_events") found.push_back(detail + ": " + sql);
    }
  }
  return found;
}

TEST_F(LedgerPlans, NothingAScanOrATimerRunsReadsAWholeLog) {
  // Two gates' worth of decisions, a third of them recorded, some simulated.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO audit_log (scan_id, credential_ref, credential_type, gate_id, timestamp, source, outcome, "
       "action, peserta_id, simulated) SELECT 'old-' || i, 'c', 'rfid', CASE WHEN i % 5 = 0 THEN 'G2' ELSE 'G1' END, "
       "i, 'offline', 'permit', CASE WHEN i % 3 = 0 THEN 'check_in' ELSE 'none' END, 'P' || (i % 300), i % 40 = 0 "
       "FROM n");
  exec("INSERT INTO attendance_events (event_id, scan_id, peserta_id, gate_id, action, occurred_at, pending_push) "
       "SELECT 'e-' || scan_id, scan_id, peserta_id, gate_id, action, timestamp, audit_id > 2900 FROM audit_log "
       "WHERE action <> 'none'");

  const std::vector<AttendanceEvent> from_hub = {
      {"hub-1", "hub-scan-1", "P7", "G1", std::string("dev-B"), "check_in", 5000.0, std::nullopt, true, std::nullopt}};
  const std::vector<std::pair<std::string, std::function<void()>>> operations = {
      {"decision row and presence",
       [&] {
         decide({.scan_id = "s1", .peserta_id = "P7"});
         ASSERT_TRUE(prior_activity_for(store(), "P7", "G1").has_value());
       }},
      {"recording", [&] { ASSERT_TRUE(record_scan_action(store(), "s1", GateAction::CheckIn, true).has_value()); }},
      {"recording again", [&] { ASSERT_TRUE(record_scan_action(store(), "s1", GateAction::CheckIn, true)); }},
      {"undo", [&] { ASSERT_TRUE(revert_scan_action(store(), "s1").has_value()); }},
      {"participant's summary", [&] { ASSERT_EQ(attendance_summary(store(), "G1", "P7").value().size(), 1u); }},
      {"gate's summary", [&] { ASSERT_FALSE(attendance_summary(store(), "G1").value().empty()); }},
      {"history", [&] { ASSERT_FALSE(query_audit_history(store(), "P7").value().empty()); }},
      {"first page", [&] { ASSERT_EQ(query_audit_page(store(), 200, 0).value().size(), 200u); }},
      {"heartbeat counters", [&] { ASSERT_EQ(telemetry_counts(store(), 2500.0).value().total, 2926); }},
      {"pending events", [&] { ASSERT_FALSE(pending_attendance_events(store(), 200).value().empty()); }},
      {"pending count", [&] { ASSERT_GT(count_pending_events(store()).value(), 0); }},
      {"marking sent events",
       [&] {
         const std::vector<PushedEventMark> sent = {{"e-old-2901", std::nullopt}};
         ASSERT_TRUE(mark_events_pushed(store(), std::span<const PushedEventMark>(sent)).has_value());
       }},
      {"merging the hub's events",
       [&] {
         auto merged = merge_hub_events(store(), "G1", from_hub, [](std::string_view) { return true; });
         ASSERT_TRUE(merged.has_value()) << merged.error();
       }},
  };
  for (const auto& [name, run] : operations) {
    SCOPED_TRACE(name);
    run();
  }
  EXPECT_EQ(whole_log_reads(store()), std::vector<std::string>{});
}

TEST_F(LedgerPlans, CountsReadIndexesOnly) {
  // Exported, unexported, simulated and gateless rows.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
       "INSERT INTO audit_log (scan_id, credential_ref, credential_type, gate_id, timestamp, source, outcome, "
       "action, peserta_id, simulated, synced) SELECT 'old-' || i, 'c', 'rfid', CASE WHEN i % 50 = 0 THEN '' "
       "ELSE 'G1' END, i, 'offline', 'permit', 'none', 'P' || (i % 30), i % 40 = 1, i <= 300 AND i % 40 <> 1 "
       "AND i % 50 <> 0 FROM n");
  const auto counts = audit_counts(store());
  ASSERT_TRUE(counts.has_value()) << counts.error();
  EXPECT_EQ(counts->total, 400);
  EXPECT_EQ(counts->unsynced, scalar("SELECT COUNT(*) FROM audit_log WHERE synced = 0"));
  const auto guard = reset_guard_counts(store());
  ASSERT_TRUE(guard.has_value()) << guard.error();
  EXPECT_EQ(guard->total, 400);
  EXPECT_EQ(guard->unsynced, scalar("SELECT COUNT(*) FROM audit_log WHERE synced = 0 AND gate_id <> ''"));
  EXPECT_EQ(whole_log_reads(store()), std::vector<std::string>{});
}

}  // namespace
}  // namespace gate::test
