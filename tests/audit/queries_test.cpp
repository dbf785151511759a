// Scan-log counts, pages, history, attendance summary and the purge.
#include <gtest/gtest.h>

#include "audit/attendance_events.hpp"
#include "audit/exchange.hpp"
#include "audit/queries.hpp"
#include "ledger_fixture.hpp"

namespace gate::test {
namespace {

using QueriesTest = LedgerTest;

// Keeps the order of the entries, so comparing the ids also checks the sorting.
std::vector<std::string> scan_ids(const std::vector<AuditEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.scan_id);
  return ids;
}

TEST_F(QueriesTest, PageClampsAndOrdersNewestFirstWithIdTieBreak) {
  for (int i = 0; i < 5; ++i) decide({.scan_id = "s" + std::to_string(i)});
  // Rows get ids 1 to 5 in insert order. At time 100, s2 (id 3) comes before s1 (id 2); at time 50
  // the order is s4, s3, s0.
  exec("UPDATE audit_log SET timestamp = 100 WHERE scan_id IN ('s1', 's2');"
       "UPDATE audit_log SET timestamp = 50 WHERE scan_id IN ('s0', 's3', 's4')");
  struct Case {
    std::int64_t limit, offset;
    std::vector<std::string> expected;
  };
  // A limit of 0 is raised to 1 and a negative offset to 0. Limit 2 with offset 1 skips s2 and
  // gives s1 and s4, and an offset past the end gives an empty page, not an error.
  for (const auto& c : std::vector<Case>{{0, 0, {"s2"}},
                                         {5000, 0, {"s2", "s1", "s4", "s3", "s0"}},
                                         {2, 1, {"s1", "s4"}},
                                         {10, -3, {"s2", "s1", "s4", "s3", "s0"}},
                                         {10, 5, {}}}) {
    auto page = query_audit_page(store(), c.limit, c.offset);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(scan_ids(*page), c.expected) << "limit " << c.limit << " offset " << c.offset;
  }
}

TEST_F(QueriesTest, PageIsCappedAtThousand) {
  // Plain SQL writes the 1200 rows in one statement, enough to pass the cap. The requested 5000 is
  // cut to 1000 without an error.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
       "INSERT INTO audit_log (scan_id, credential_ref, credential_type, gate_id, timestamp, source, outcome, "
       "action) SELECT 'x' || i, 'c', 'rfid', 'G1', i, 'offline', 'deny', 'none' FROM n");
  EXPECT_EQ(query_audit_page(store(), 5000, 0).value().size(), 1000u);
}

// The trailing space in "P1 " makes it another participant, so ids are compared without trimming.
// Simulated rows and rows of other gates belong to the history.
TEST_F(QueriesTest, HistoryMatchesExactIdAcrossGates) {
  decide({.scan_id = "a", .peserta_id = "P1", .gate_id = "G1"});
  decide({.scan_id = "b", .peserta_id = "P1", .gate_id = "G2", .simulated = true});
  decide({.scan_id = "c", .peserta_id = "P1 "});
  exec("UPDATE audit_log SET timestamp = 10");
  // All times are equal here, so the larger id decides and "b" comes before "a".
  EXPECT_EQ(scan_ids(query_audit_history(store(), "P1").value()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(scan_ids(query_audit_history(store(), "P1 ").value()), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(query_audit_history(store(), "nobody").value().empty());
}

TEST_F(QueriesTest, EntryConversionAndJson) {
  decide({.scan_id = "a", .simulated = true});
  auto entries = query_audit_page(store(), 10, 0).value();
  ASSERT_EQ(entries.size(), 1u);
  auto json = to_json(entries[0]);
  std::vector<std::string> keys;
  // The keys are read in the order the JSON object holds them. The expected list is not
  // alphabetical, so the object has to keep insertion order.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"audit_id", "scan_id", "credential_ref", "credential_type", "gate_id",
                                            "timestamp", "source", "outcome", "action", "revision", "peserta_id",
                                            "name", "denial_code", "denial_message", "synced", "simulated",
                                            "device_id", "category", "origin"}));
  EXPECT_TRUE(json["simulated"].get<bool>());
  EXPECT_FALSE(json["synced"].get<bool>());
  // An absent value is written as null; its key does not disappear.
  EXPECT_TRUE(json["denial_code"].is_null());
  // A value that does not convert fails the whole page.
  exec("UPDATE audit_log SET synced = 'yes'");
  // SQLite stores the word as text in the column, and reading it back as a flag fails. The error
  // must reach the caller instead of the row being skipped.
  auto page = query_audit_page(store(), 10, 0);
  ASSERT_FALSE(page.has_value());
  // Finding the prefix at position 0 means the text starts with it; the detail after it is left
  // open.
  EXPECT_EQ(page.error().rfind("Record audit tidak valid: ", 0), 0u) << page.error();
}

TEST_F(QueriesTest, SummaryPerParticipant) {
  decide({.scan_id = "in1", .peserta_id = "P1"});
  decide({.scan_id = "out1", .peserta_id = "P1"});
  decide({.scan_id = "undone", .peserta_id = "P1"});
  decide({.scan_id = "deny", .peserta_id = "P2", .outcome = Outcome::Deny});
  decide({.scan_id = "anon", .peserta_id = std::nullopt, .outcome = Outcome::Deny});
  decide({.scan_id = "other", .peserta_id = "P3", .gate_id = "G2"});
  ASSERT_TRUE(record_scan_action(store(), "in1", GateAction::CheckIn, true).has_value());
  ASSERT_TRUE(record_scan_action(store(), "out1", GateAction::CheckOut, true).has_value());
  // Recording, undoing and recording again leaves two check-out events for one scan, one of them
  // revoked. The summary must count one.
  ASSERT_TRUE(revert_scan_action(store(), "out1").has_value());
  ASSERT_TRUE(record_scan_action(store(), "out1", GateAction::CheckOut, true).has_value());
  exec("UPDATE audit_log SET timestamp = 10 WHERE scan_id = 'in1';"
       "UPDATE audit_log SET timestamp = 20 WHERE scan_id = 'out1';"
       "UPDATE audit_log SET timestamp = 20 WHERE scan_id = 'undone';"
       "UPDATE audit_log SET timestamp = 5 WHERE scan_id = 'deny'");
  // The events keep the times at which they were recorded; only the scan rows were changed.
  auto rows = attendance_summary(store(), "G1").value();
  // Sorted here so that the test does not depend on the order in which the summary lists
  // participants.
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.peserta_id < b.peserta_id; });
  // P1 and P2 only: the scan without a participant has nobody to be listed under, and P3 was seen
  // at another gate.
  ASSERT_EQ(rows.size(), 2u);
  const auto& p1 = rows[0];
  EXPECT_EQ(p1.peserta_id, "P1");
  EXPECT_EQ(p1.outcome, "permit");
  EXPECT_EQ(p1.action, "none");  // 'undone' is the latest (same time, larger id)
  EXPECT_EQ(p1.last_timestamp, 20.0);
  // The value 10 was set on the scan row alone, so check-in and check-out times come from the scan
  // log and not from the events.
  EXPECT_EQ(p1.checkin_at, std::optional<double>(10.0));
  EXPECT_EQ(p1.checkout_at, std::optional<double>(20.0));
  EXPECT_EQ(p1.check_in_count, 1);
  EXPECT_EQ(p1.check_out_count, 1);
  EXPECT_EQ(p1.credential_ref, std::optional<std::string>("sha256:0123456789ab"));
  const auto& p2 = rows[1];
  EXPECT_EQ(p2.outcome, "deny");
  EXPECT_EQ(p2.check_in_count, 0);
  // P2 was denied and never recorded, so both times are empty rather than 0.
  EXPECT_FALSE(p2.checkin_at.has_value());
  EXPECT_FALSE(p2.checkout_at.has_value());
  // Comparing the dumped text fixes key names, key order and the nulls all at once.
  EXPECT_EQ(to_json(p2).dump(),
            R"({"pesertaId":"P2","outcome":"deny","action":"none","name":"Nama","denialMessage":"Ditolak.",)"
            R"("simulated":false,"credentialRef":"sha256:0123456789ab","lastTimestamp":5.0,"checkinAt":null,)"
            R"("checkoutAt":null,"category":null,"origin":null,"checkInCount":0,"checkOutCount":0})");
  EXPECT_TRUE(attendance_summary(store(), "G9").value().empty());

  // One participant's row: the same row as in the whole summary; none for a
  // participant without rows at the gate.
  auto one = attendance_summary(store(), "G1", "P1").value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(to_json(one[0]).dump(), to_json(p1).dump());
  EXPECT_TRUE(attendance_summary(store(), "G1", "P3").value().empty());
  // "P" is a prefix of P1 and must not match it.
  EXPECT_TRUE(attendance_summary(store(), "G1", "P").value().empty());
}

TEST_F(QueriesTest, CountsAndPurgeOfSimulatedData) {
  decide({.scan_id = "real"});
  decide({.scan_id = "sim-recorded", .peserta_id = "P2", .simulated = true});
  decide({.scan_id = "sim-undone", .peserta_id = "P3", .simulated = true});
  // This one belongs to P1, like the real scan, so the purge has to remove it without touching
  // P1's presence.
  decide({.scan_id = "sim-plain", .simulated = true});
  ASSERT_TRUE(record_scan_action(store(), "real", GateAction::CheckIn, true).has_value());
  ASSERT_TRUE(record_scan_action(store(), "sim-recorded", GateAction::CheckIn, true).has_value());
  ASSERT_TRUE(record_scan_action(store(), "sim-undone", GateAction::CheckIn, true).has_value());
  ASSERT_TRUE(revert_scan_action(store(), "sim-undone").has_value());
  exec("UPDATE audit_log SET synced = 1 WHERE scan_id = 'real'");
  auto counts = audit_counts(store()).value();
  EXPECT_EQ(counts.total, 4);
  // Simulated scans count as unsynced, so only the real row, marked just above, is missing from
  // the 3.
  EXPECT_EQ(counts.unsynced, 3);
  EXPECT_EQ(to_json(counts).dump(), R"({"total":4,"unsynced":3})");

  EXPECT_EQ(purge_simulated(store()).value(), 3u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), 1);
  // The events of the purged scans go as well, including the revoked one of "sim-undone".
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_events"), 1);
  // Only P1's row is left. P2 had nothing but simulated activity and falls back to the default
  // presence.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM participant_state"), 1);
  EXPECT_EQ(prior_activity_for(store(), "P2", "G1").value(), PriorActivity{});
  // With nothing to remove, the purge succeeds and answers 0.
  EXPECT_EQ(purge_simulated(store()).value(), 0u);
}

TEST_F(QueriesTest, OnlySimulatedScansCountAsUnexported) {
  decide({.scan_id = "a", .simulated = true});
  decide({.scan_id = "b", .simulated = true});
  // The export leaves simulated rows out, but these counters include them.
  auto counts = audit_counts(store()).value();
  EXPECT_EQ(counts.total, 2);
  EXPECT_EQ(counts.unsynced, 2);
}

TEST_F(QueriesTest, FailedPurgeKeepsEverything) {
  decide({.scan_id = "sim", .simulated = true});
  ASSERT_TRUE(record_scan_action(store(), "sim", GateAction::CheckIn, true).has_value());
  // The trigger makes each delete from the scan log fail with a known text.
  exec("CREATE TRIGGER boom BEFORE DELETE ON audit_log BEGIN SELECT RAISE(ABORT, 'locked'); END");
  auto purged = purge_simulated(store());
  ASSERT_FALSE(purged.has_value());
  EXPECT_EQ(purged.error(), "Hapus data simulasi gagal: locked");
  // The event is still there along with its scan row, so the two deletions stand or fall together.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_events"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), 1);
}

}  // namespace
}  // namespace gate::test
