#include <gtest/gtest.h>

#include <thread>

#include "support/http/reporting_fixture.hpp"
#include "telemetry/telemetry_sender.hpp"
#include "support/common/hang_bound.hpp"

namespace gate {
namespace {

using namespace std::chrono_literals;
using test::ReportingStation;
using test::ScriptedReply;

ScriptedReply status_reply(int status) {
  ScriptedReply r;
  r.status = status;
  return r;
}

TEST(TelemetryPass, SkipsInTheirOrderSendNothingAndLogNothing) {
  struct Case {
    const char* name;
    std::function<void(ReportingStation&)> setup;
    std::string_view skipped;
  };
  const Case cases[] = {
      {"disabled", [](ReportingStation& s) { s.change_config([](SyncConfig& c) { c.telemetry_enabled = false; }); },
       kTelemetryDisabled},
      {"no gate", [](ReportingStation& s) { s.change_config([](SyncConfig& c) { c.gate_id.reset(); }); },
       kTelemetryNotProvisioned},
      {"no token", [](ReportingStation& s) { s.env.set("GATE_TELEMETRY_API_TOKEN", nullptr); }, kTelemetryNoToken},
  };
  for (const auto& c : cases) {
    ReportingStation s;
    c.setup(s);
    const auto before = test::diagnostic_messages().size();
    ProcessStats stats = create_process_stats();
    const auto outcome = send_telemetry_once(s.app, stats);
    EXPECT_EQ(outcome, skipped_telemetry_outcome(c.skipped)) << c.name;
    EXPECT_EQ(to_json(outcome).dump(), R"({"sent":false,"skipped":")" + std::string(c.skipped) + R"("})");
    EXPECT_EQ(s.center.request_count(), 0u);
    EXPECT_EQ(test::diagnostic_messages().size(), before) << c.name;
    // The simulation checks the same things in the same order.
    auto simulated = simulate_telemetry_once(s.app, "offline");
    EXPECT_EQ(simulated, skipped_telemetry_outcome(c.skipped)) << c.name;
  }
}

TEST(TelemetryPass, AcceptedHeartbeatCarriesAndAcknowledgesTheQueuedErrors) {
  ReportingStation s;
  record_sync_failure("git", "remote tidak terjangkau");
  record_scan_failure(Denial{"E-NOT-AUTHORIZED", "Kartu tidak terdaftar."});
  s.add_pending_event();

  // The hub answers slowly; an error recorded meanwhile is not carried and
  // must stay queued.
  ScriptedReply slow = status_reply(202);
  slow.delay = 600ms;
  s.center.push_reply(slow);
  std::thread late([&] {
    s.center.wait_for_requests(1, test::kHangBound);
    record_sync_failure("io", "terlambat");
  });
  ProcessStats stats = create_process_stats();
  const auto outcome = send_telemetry_once(s.app, stats);
  late.join();

  EXPECT_EQ(outcome, (TelemetryOutcome{true, 202, std::nullopt, std::nullopt, "online"}));
  EXPECT_EQ(to_json(outcome).dump(), R"({"sent":true,"status_code":202,"status":"online"})");
  const auto request = s.center.requests().at(0);
  EXPECT_EQ(request.path, test::kTelemetryPath);
  EXPECT_EQ(request.header("authorization"), "Bearer tele-token");
  EXPECT_EQ(request.header("content-type"), "application/json");
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["gate_id"], "G1");
  EXPECT_EQ(body["device_id"], "dev-A");
  EXPECT_EQ(body["app_version"], "0.2.0");
  EXPECT_EQ(body["status"], "online");
  EXPECT_EQ(body["stats"]["attendance_pending"], 1);
  EXPECT_EQ(body["stats"]["total_fail"], 2);
  EXPECT_EQ(body["stats"]["consecutive_failures"], 2);
  EXPECT_EQ(body["stats"]["scanner_state"], "active");
  EXPECT_EQ(body["stats"]["last_synced_commit_hash"], "01234567");
  EXPECT_EQ(body["stats"]["participant_count"], 3);
  EXPECT_FALSE(body["stats"].contains("simulated"));
  ASSERT_EQ(body["errors"].size(), 2u);
  EXPECT_EQ(body["errors"][0]["message"], "[git] remote tidak terjangkau");
  EXPECT_EQ(body["errors"][1]["code"], "SCAN_FAIL");

  const auto left = read_telemetry_state();
  ASSERT_EQ(left.errors.size(), 1u);
  EXPECT_EQ(left.errors[0].message, "[io] terlambat");
  EXPECT_TRUE(test::has_diagnostic_containing("Telemetry terkirim (HTTP 202) \u2014 status=online scan=0 error=2"));
}

TEST(TelemetryPass, RefusedAndFailedHeartbeatsKeepTheQueue) {
  ReportingStation s;
  record_sync_failure("git", "x");
  s.center.push_reply(status_reply(503));
  ProcessStats stats = create_process_stats();
  auto outcome = send_telemetry_once(s.app, stats);
  EXPECT_EQ(outcome,
            (TelemetryOutcome{false, 503, std::nullopt, "Command center menolak telemetry: HTTP 503", "online"}));
  EXPECT_EQ(read_telemetry_state().errors.size(), 1u);
  EXPECT_TRUE(test::has_diagnostic_containing("Command center menolak telemetry: HTTP 503"));

  s.change_config([](SyncConfig& c) { c.telemetry_endpoint = "https://127.0.0.1:1/t?k=rahasia"; });
  outcome = send_telemetry_once(s.app, stats);
  EXPECT_FALSE(outcome.sent);
  EXPECT_FALSE(outcome.status_code);
  EXPECT_EQ(outcome.status, "online");
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->starts_with("Telemetry gagal dikirim: ")) << *outcome.error;
  EXPECT_EQ(outcome.error->find("rahasia"), std::string::npos);

  s.change_config([](SyncConfig& c) { c.telemetry_endpoint = "bukan-url"; });
  outcome = send_telemetry_once(s.app, stats);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->starts_with("Telemetry gagal dikirim: "));
  EXPECT_EQ(read_telemetry_state().errors.size(), 1u);
}

TEST(TelemetryPass, UnusableLedgerSendsZeroCounts) {
  ReportingStation s;
  **s.app.db->lock() = nullptr;  // "Database lokal belum siap."
  ProcessStats stats = create_process_stats();
  const auto outcome = send_telemetry_once(s.app, stats);
  EXPECT_TRUE(outcome.sent);
  const auto body = test::posted_json(s, 0);
  EXPECT_EQ(body["stats"]["scans_total"], 0);
  EXPECT_EQ(body["stats"]["attendance_pending"], 0);
}

TEST(TelemetrySimulation, RejectsAnyOtherWord) {
  ReportingStation s;
  Runtime rt(Runtime::Options{1, 2});
  for (const char* word : {"Online", " online", "", "rusak"}) {
    const auto result = simulate_telemetry(s.app, word, rt);
    ASSERT_FALSE(result.has_value()) << word;
    EXPECT_EQ(result.error(),
              "Status '" + std::string(word) + "' bukan salah satu dari: online, degraded, offline, error.");
  }
  EXPECT_EQ(s.center.request_count(), 0u);
}

TEST(TelemetrySimulation, SendsTheChosenLabelAndLeavesTheQueue) {
  ReportingStation s;
  record_sync_failure("git", "tertunda");
  s.add_pending_event();
  Runtime rt(Runtime::Options{1, 2});
  s.center.push_reply(status_reply(202));
  auto result = simulate_telemetry(s.app, "online", rt);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (TelemetryOutcome{true, 202, std::nullopt, std::nullopt, "online"}));
  EXPECT_TRUE(test::has_diagnostic_containing("Simulasi telemetry 'online' terkirim (HTTP 202)."));
  const auto body = test::posted_json(s, 0);
  EXPECT_EQ(body["status"], "online");
  EXPECT_EQ(body["stats"]["simulated"], true);
  EXPECT_EQ(body["stats"]["attendance_pending"], 0);  // the ledger is not read
  EXPECT_EQ(body["stats"]["total_fail"], 1);
  ASSERT_EQ(body["errors"].size(), 1u);
  EXPECT_EQ(body["errors"][0]["code"], "SIMULATION");
  EXPECT_EQ(body["errors"][0]["message"], "Simulasi kondisi 'online' dipicu dari panel diagnostik.");
  EXPECT_EQ(read_telemetry_state().errors.size(), 1u);

  s.center.push_reply(status_reply(500));
  result = simulate_telemetry(s.app, "error", rt);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (TelemetryOutcome{false, 500, std::nullopt, "Command center menolak simulasi: HTTP 500", "error"}));
}

TEST(TelemetryCommand, SendNowRunsAPassAsATask) {
  ReportingStation s;
  Runtime rt(Runtime::Options{1, 2});
  auto outcome = send_telemetry_now(s.app, rt);
  EXPECT_TRUE(outcome.sent);
  s.change_config([](SyncConfig& c) { c.gate_id.reset(); });
  outcome = send_telemetry_now(s.app, rt);
  EXPECT_EQ(to_json(outcome).dump(),
            R"({"sent":false,"skipped":"Gate belum diprovisioning; telemetry ditahan."})");
}

TEST(TelemetryLoop, WaitTable) {
  struct Step {
    TelemetryOutcome outcome;
    std::int64_t wait_ms;
    bool early;
  };
  const TelemetryOutcome sent{true, 200, std::nullopt, std::nullopt, "online"};
  const TelemetryOutcome failed{false, std::nullopt, std::nullopt, "Telemetry gagal dikirim: x", "online"};
  const TelemetryOutcome unavailable{false, 503, std::nullopt, "Command center menolak telemetry: HTTP 503", "online"};
  const TelemetryOutcome skipped = skipped_telemetry_outcome(kTelemetryDisabled);
  const auto rejected = [](std::uint16_t code) {
    return TelemetryOutcome{false, code, std::nullopt, "r", "online"};
  };
  const Step steps[] = {
      {failed, 5000, false},  // no label sent yet: no early send
      {unavailable, 10000, false},
      {failed, 30000, false},
      {failed, 60000, false},
      {failed, 60000, false},
      {skipped, 45000, false},
      {failed, 5000, false},
      {rejected(401), 45000, false},
      {failed, 5000, false},
      {sent, 45000, true},
      {failed, 5000, true},
      {rejected(413), 45000, false},
      {rejected(400), 45000, false},
      {rejected(404), 5000, true},
      {skipped, 45000, true},
  };
  TelemetryLoopState state;
  int i = 0;
  for (const auto& step : steps) {
    const auto w = telemetry_next_wait(state, step.outcome, 45);
    EXPECT_EQ(w.wait.count(), step.wait_ms) << "step " << i;
    EXPECT_EQ(w.early_send, step.early) << "step " << i;
    ++i;
  }
  EXPECT_EQ(state.last_sent_label, "online");
}

TEST(TelemetryLoop, JitterComesFromTheUuidBytes) {
  // First 8 bytes 01 00 00 00 00 00 00 00 little-endian: 1.
  EXPECT_EQ(jitter_from_uuid("01000000-0000-0000-8000-000000000000"), 1u);
  // 0x88 at byte 1: 0x8800 = 34816 -> 34816 % 5000 = 4816.
  EXPECT_EQ(jitter_from_uuid("00880000-0000-0000-8000-000000000000"), 4816u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(telemetry_jitter_ms(), 5000u);
}

struct LoopRun {
  std::vector<TelemetryOutcome> outcomes;
  std::vector<std::chrono::milliseconds> waits;
};

LoopRun run_loop(ReportingStation& s, test::FakeLoopClock& clock) {
  LoopRun run;
  std::mutex m;
  {
    Runtime rt(Runtime::Options{1, 2});
    TelemetryLoopEnv env;
    env.clock = &clock;
    env.jitter_ms = [] { return std::uint64_t{1234}; };
    env.on_pass = [&](const TelemetryOutcome& o) {
      clock.mark_pass();
      std::lock_guard lock(m);
      run.outcomes.push_back(o);
    };
    start_telemetry_task(s.app, rt, env);
    EXPECT_TRUE(clock.wait_done(120s));
  }
  run.waits = clock.waits();
  return run;
}

TEST(TelemetryLoop, BacksOffThenReturnsToTheInterval) {
  ReportingStation s;
  s.change_config([](SyncConfig& c) { c.telemetry_interval_seconds = 40; });
  for (int i = 0; i < 3; ++i) s.center.push_reply(status_reply(503));
  // Then 200 (the default reply), then the interval.
  const std::size_t slices = 1 + 4 + 6 + 16 + 21;  // 20 s, then 6.234 s, 11.234 s, 31.234 s, 41.234 s in 2 s slices
  test::FakeLoopClock clock(slices);
  const auto run = run_loop(s, clock);
  ASSERT_EQ(run.waits.size(), 5u);
  EXPECT_EQ(run.waits[0], 20s);
  EXPECT_EQ(run.waits[1], 6234ms);
  EXPECT_EQ(run.waits[2], 11234ms);
  EXPECT_EQ(run.waits[3], 31234ms);
  EXPECT_EQ(run.waits[4], 41234ms);
  for (auto d : clock.sleeps()) EXPECT_LE(d, 20s);
  for (std::size_t i = 1; i < clock.sleeps().size(); ++i) EXPECT_LE(clock.sleeps()[i], 2s);
  ASSERT_EQ(run.outcomes.size(), 4u);
  EXPECT_TRUE(run.outcomes[3].sent);
}

TEST(TelemetryLoop, LabelChangeAfterAnAcceptedHeartbeatSendsEarly) {
  ReportingStation s;
  s.change_config([](SyncConfig& c) { c.telemetry_interval_seconds = 60; });
  test::FakeLoopClock clock(1 + 2 + 31);
  // During the wait after the first (accepted, "online") pass, the sync
  // state turns stale at the second slice.
  clock.on_sleep = [&](std::size_t index) {
    if (index == 3) s.change_sync_state([](SyncState& st) { st.last_success_at.reset(); });
  };
  const auto run = run_loop(s, clock);
  ASSERT_GE(run.outcomes.size(), 2u);
  EXPECT_EQ(run.outcomes[0].status, "online");
  EXPECT_EQ(run.waits[1], 4s);  // two slices, then the early send
  EXPECT_EQ(run.outcomes[1].status, "degraded");
  EXPECT_TRUE(run.outcomes[1].sent);
}

TEST(TelemetryLoop, NoEarlySendBeforeTheFirstAcceptedHeartbeat) {
  ReportingStation s;
  s.center.push_reply(status_reply(500));
  test::FakeLoopClock clock(1 + 4 + 1);
  clock.on_sleep = [&](std::size_t index) {
    if (index == 2) s.change_sync_state([](SyncState& st) { st.last_success_at.reset(); });
  };
  const auto run = run_loop(s, clock);
  ASSERT_EQ(run.outcomes.size(), 2u);
  EXPECT_EQ(run.waits[1], 6234ms);  // the whole back-off
}

TEST(TelemetryLoop, FailingSendsWithAChangedLabelRetryAfterEachFirstSlice) {
  ReportingStation s;
  s.change_config([](SyncConfig& c) { c.telemetry_interval_seconds = 60; });
  // Accepted "online", then the label turns "degraded" and the hub fails.
  s.center.push_reply(status_reply(200));
  for (int i = 0; i < 5; ++i) s.center.push_reply(status_reply(502));
  test::FakeLoopClock clock(1 + 1 + 1 + 1 + 1);
  clock.on_sleep = [&](std::size_t index) {
    if (index == 2) s.change_sync_state([](SyncState& st) { st.last_success_at.reset(); });
  };
  const auto run = run_loop(s, clock);
  ASSERT_EQ(run.outcomes.size(), 4u);
  EXPECT_EQ(run.waits[1], 2s);
  EXPECT_EQ(run.waits[2], 2s);
  EXPECT_EQ(run.waits[3], 2s);
  EXPECT_FALSE(run.outcomes[1].sent);
  EXPECT_EQ(run.outcomes[1].status, "degraded");
}

TEST(TelemetryLoopRealTime, FirstHeartbeatAfterTwentySeconds) {
  ReportingStation s;
  const auto elapsed = test::time_to_first_request(s, [&](Runtime& rt) { start_telemetry_task(s.app, rt); });
  ASSERT_TRUE(elapsed);
  // Not before the first interval; its exact length is the fake clock's
  // test above, a busy machine only adds to it.
  EXPECT_GE(*elapsed, 20s);
  EXPECT_EQ(s.center.request_count(), 1u);
  const auto body = test::posted_json(s, 0);
  EXPECT_EQ(body["status"], "online");
}

}  // namespace
}  // namespace gate
