#include "state/telemetry_state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <thread>

namespace gate {
namespace {

std::vector<std::uint64_t> ids_of(const std::vector<TelemetryErrorEntry>& entries) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

TEST(TelemetryState, QueueKeepsTheFiftyNewestWithIdsFromOne) {
  TelemetryState state;
  for (int i = 1; i <= 51; ++i) state.record_telemetry_error("SYNC_FAIL", "kegagalan " + std::to_string(i));
  auto snap = state.read_telemetry_state();
  EXPECT_EQ(snap.total_fail, 51u);
  EXPECT_EQ(snap.consecutive_failures, 51u);
  ASSERT_EQ(snap.errors.size(), 20u);  // a heartbeat carries the 20 oldest
  EXPECT_EQ(snap.errors.front().id, 2u);
  EXPECT_EQ(snap.errors.front().message, "kegagalan 2");
  EXPECT_EQ(snap.errors.back().id, 21u);

  // Acknowledging what was read leaves the 30 newest, ids 22..51.
  state.acknowledge_telemetry_errors(ids_of(snap.errors));
  snap = state.read_telemetry_state();
  ASSERT_EQ(snap.errors.size(), 20u);
  EXPECT_EQ(snap.errors.front().id, 22u);
  state.acknowledge_telemetry_errors(ids_of(snap.errors));
  snap = state.read_telemetry_state();
  ASSERT_EQ(snap.errors.size(), 10u);
  EXPECT_EQ(snap.errors.front().id, 42u);
  EXPECT_EQ(snap.errors.back().id, 51u);
}

TEST(TelemetryState, EntryFormAndMessages) {
  TelemetryState state;
  state.record_scan_failure(Denial{"E-NO-GATE-ACCESS", "Peserta tidak memiliki akses ke gate ini."});
  state.record_scan_failure(std::nullopt);
  state.record_sync_failure("git", std::string(400, 'm'));
  const auto snap = state.read_telemetry_state();
  ASSERT_EQ(snap.errors.size(), 3u);
  EXPECT_EQ(snap.errors[0].code, "SCAN_FAIL");
  EXPECT_EQ(snap.errors[0].message, "[E-NO-GATE-ACCESS] Peserta tidak memiliki akses ke gate ini.");
  EXPECT_EQ(snap.errors[0].level, "error");
  EXPECT_TRUE(std::regex_match(snap.errors[0].ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(snap.errors[1].message, "Pemindaian ditolak tanpa alasan tercatat.");
  EXPECT_EQ(snap.errors[2].code, "SYNC_FAIL");
  EXPECT_EQ(snap.errors[2].message, "[git] " + std::string(294, 'm') + "\u2026");

  const auto json = to_json(snap.errors[0]).dump();
  EXPECT_EQ(json, R"({"ts":")" + snap.errors[0].ts +
                      R"(","level":"error","code":"SCAN_FAIL","message":"[E-NO-GATE-ACCESS] Peserta tidak memiliki akses ke gate ini."})");
}

TEST(TelemetryState, PermittedScanResetsOnlyTheConsecutiveCount) {
  TelemetryState state;
  for (int i = 0; i < 3; ++i) state.record_scan_failure(std::nullopt);
  state.reset_consecutive_failures();
  const auto snap = state.read_telemetry_state();
  EXPECT_EQ(snap.consecutive_failures, 0u);
  EXPECT_EQ(snap.total_fail, 3u);
  EXPECT_EQ(snap.errors.size(), 3u);
}

TEST(TelemetryState, AcknowledgeRemovesOnlyTheGivenIdsInOrder) {
  TelemetryState state;
  for (int i = 0; i < 4; ++i) state.record_telemetry_error("SCAN_FAIL", std::to_string(i + 1));
  state.acknowledge_telemetry_errors({1, 3, 99});
  auto snap = state.read_telemetry_state();
  EXPECT_EQ(ids_of(snap.errors), (std::vector<std::uint64_t>{2, 4}));
  // A second acknowledgement of the same ids changes nothing.
  state.acknowledge_telemetry_errors({1, 3});
  EXPECT_EQ(ids_of(state.read_telemetry_state().errors), (std::vector<std::uint64_t>{2, 4}));
}

TEST(TelemetryState, PoisonedStateRecordsNothingAndReadsEmpty) {
  TelemetryState state;
  state.record_sync_failure("git", "x");
  state.poison_for_test();
  state.record_sync_failure("git", "y");
  state.reset_consecutive_failures();
  state.acknowledge_telemetry_errors({1});
  const auto snap = state.read_telemetry_state();
  EXPECT_TRUE(snap.errors.empty());
  EXPECT_EQ(snap.total_fail, 0u);
  EXPECT_EQ(snap.consecutive_failures, 0u);
  EXPECT_EQ(snap.uptime_sec, 0u);
}

TEST(TelemetryState, ConcurrentRecordersGetUniqueIds) {
  TelemetryState state;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) state.record_telemetry_error("SCAN_FAIL", "x");
    });
  }
  for (auto& t : threads) t.join();
  const auto snap = state.read_telemetry_state();
  EXPECT_EQ(snap.total_fail, 800u);
  // The queue holds the 50 newest: ids 751..800, in order.
  state.acknowledge_telemetry_errors(ids_of(snap.errors));
  state.acknowledge_telemetry_errors(ids_of(state.read_telemetry_state().errors));
  const auto rest = state.read_telemetry_state().errors;
  ASSERT_EQ(rest.size(), 10u);
  EXPECT_EQ(rest.back().id, 800u);
}

// The process-wide record: an empty acknowledgement does not create it. Run
// in a child process so that no other test has created the record first.
TEST(TelemetryStateProcess, EmptyAcknowledgementDoesNotStartTheUptimeClock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        acknowledge_telemetry_errors({});
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        record_sync_failure("io", "disk penuh");
        const auto snap = read_telemetry_state();
        const bool ok = snap.uptime_sec == 0 && snap.errors.size() == 1 && snap.errors[0].message == "[io] disk penuh";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ClipMessage, CountsCharactersAndTrims) {
  const std::string a300(300, 'a');
  const std::string a301(301, 'a');
  std::string two_byte;
  for (int i = 0; i < 200; ++i) two_byte += "\u00e9";
  std::string cjk301;
  for (int i = 0; i < 301; ++i) cjk301 += "\u4e2d";

  EXPECT_EQ(clip_message(a300), a300);
  EXPECT_EQ(clip_message(a301), a300 + "\u2026");
  EXPECT_EQ(clip_message(two_byte), two_byte);
  EXPECT_EQ(clip_message("     " + a300), a300);
  EXPECT_EQ(clip_message(" \t\n\u00a0 "), "");
  EXPECT_EQ(clip_message(cjk301).size(), 300 * 3 + 3);
  EXPECT_EQ(clip_message("\n  kata  \n"), "kata");
}

}  // namespace
}  // namespace gate
