#include "sync/sync_status.hpp"

#include <gtest/gtest.h>

namespace gate {
namespace {

SyncStatusInputs base_inputs() {
  SyncStatusInputs in;
  in.config.repository_url = "https://git.example.invalid/access-sync.git";
  in.config.repository_mirrors = {"git@10.0.0.1:access-sync.git"};
  in.config.gate_id = "G1";
  in.config.gate_code = "CFG";
  in.config.device_id = "dev";
  in.config.poll_interval_seconds = 60;
  in.config.telemetry_endpoint = "https://cc.example.invalid/t";
  return in;
}

TEST(SyncStatus, WithoutSnapshotShowsConfiguredCodeAndDefaults) {
  const SyncStatus s = build_sync_status(base_inputs(), 1000.0);
  EXPECT_EQ(s.scanner_state, "empty");
  EXPECT_EQ(s.gate_code, "CFG");
  EXPECT_FALSE(s.gate_name);
  EXPECT_FALSE(s.gate_qr_supported);
  EXPECT_TRUE(s.gate_show_roster);
  EXPECT_EQ(s.participant_count, 0u);
  EXPECT_FALSE(s.snapshot_age_seconds);
  EXPECT_TRUE(s.stale) << "never succeeded";

  const auto j = to_json(s);
  ASSERT_EQ(j.size(), 43u);
  const char* keys[] = {"scanner_state", "configured_gate_id", "device_id", "gate_code", "gate_name", "gate_type",
                        "gate_mode", "gate_qr_supported", "gate_show_roster", "gate_location", "gate_date",
                        "gate_checkin_start", "gate_checkout_start", "telemetry_enabled", "telemetry_endpoint",
                        "telemetry_interval_seconds", "repository_url", "repository_mirrors",
                        "last_repository_url", "poll_interval_seconds", "active_revision", "active_commit",
                        "snapshot_generated_at", "activated_at", "snapshot_age_seconds", "stale",
                        "participant_count", "acl_entry_count", "photos_available", "last_attempt_at",
                        "last_success_at", "last_duration_seconds", "last_result", "last_error_category",
                        "last_error_message", "consecutive_failures", "active_from_disk", "last_seeded_at",
                        "last_seeded_from", "syncing", "suspicious", "has_previous_snapshot", "pinned_commit"};
  std::size_t i = 0;
  for (const auto& [key, value] : j.items()) EXPECT_EQ(key, keys[i++]);
  EXPECT_TRUE(j["gate_name"].is_null());
  EXPECT_EQ(j["repository_mirrors"], nlohmann::ordered_json::array({"git@10.0.0.1:access-sync.git"}));
  const std::string compact = serialize_sync_status(s);
  EXPECT_EQ(compact.find(' '), std::string::npos) << compact;
  EXPECT_TRUE(compact.starts_with("{\"scanner_state\":\"empty\",\"configured_gate_id\":\"G1\""));
}

TEST(SyncStatus, SnapshotFactsOverrideAndFlagsCombine) {
  SyncStatusInputs in = base_inputs();
  SnapshotStatusFacts facts;
  facts.gate_name = "Gerbang Utara";
  facts.gate_qr_supported = true;
  facts.gate_show_roster = false;
  facts.participant_count = 10;
  facts.acl_entry_count = 4;
  facts.photos_available = 2;
  in.snapshot = facts;
  in.state.participant_count = 999;  // the status counts come from the snapshot
  in.state.previous_good_commit = "abc";
  in.state.active_from_disk = true;
  in.slot_suspicious = true;
  in.syncing = true;
  SyncStatus s = build_sync_status(in, 0);
  EXPECT_EQ(s.scanner_state, "active");
  EXPECT_EQ(s.gate_code, "CFG") << "the gate has no code: the configured one stays";
  EXPECT_EQ(s.gate_name, "Gerbang Utara");
  EXPECT_TRUE(s.gate_qr_supported);
  EXPECT_FALSE(s.gate_show_roster);
  EXPECT_EQ(s.participant_count, 10u);
  EXPECT_TRUE(s.suspicious);
  EXPECT_TRUE(s.syncing);
  EXPECT_TRUE(s.has_previous_snapshot);
  EXPECT_TRUE(s.active_from_disk);

  facts.gate_code = "SNAP";
  in.snapshot = facts;
  in.slot_suspicious = false;
  in.state.suspicious = true;
  s = build_sync_status(in, 0);
  EXPECT_EQ(s.gate_code, "SNAP");
  EXPECT_TRUE(s.suspicious) << "the state's flag alone is enough";
}

TEST(SyncStatus, SourcePasswordsShowMaskedAlikeSoTheyStillCompare) {
  SyncStatusInputs in = base_inputs();
  in.config.repository_url = "https://ops:pa ss@git.example.invalid/a.git";
  in.config.repository_mirrors = {"https://ops:other@mirror.example.invalid/a.git", "git@10.0.0.1:a.git"};
  in.state.last_repository_url = in.config.repository_url;
  const SyncStatus s = build_sync_status(in, 0);
  EXPECT_EQ(s.repository_url, "https://ops:***@git.example.invalid/a.git");
  EXPECT_EQ(s.last_repository_url, s.repository_url) << "the primary answered";
  EXPECT_EQ(s.repository_mirrors,
            (std::vector<std::string>{"https://ops:***@mirror.example.invalid/a.git", "git@10.0.0.1:a.git"}));

  // Read back from the file, where it was stored masked already, it still
  // matches the primary.
  in.state.last_repository_url = "https://ops:***@git.example.invalid/a.git";
  EXPECT_EQ(build_sync_status(in, 0).last_repository_url, s.repository_url);
  EXPECT_EQ(serialize_sync_status(s).find("pa ss"), std::string::npos);
}

TEST(SyncStatus, NumbersAreShortestRoundTripDigitsInFixedNotation) {
  SyncStatusInputs in = base_inputs();
  in.state.activated_at = 1700000813.90704;
  in.state.last_success_at = 1700000813.90704;
  in.state.last_duration_seconds = 1.5e-7;
  in.state.last_seeded_at = 5.0;
  const std::string compact = serialize_sync_status(build_sync_status(in, 1700000900.0));
  for (const char* expected : {"\"activated_at\":1700000813.90704,",
                               "\"last_duration_seconds\":0.00000015,", "\"last_seeded_at\":5.0,"}) {
    EXPECT_NE(compact.find(expected), std::string::npos) << expected << " in " << compact;
  }
}

TEST(SyncStatus, AgeAndStaleness) {
  struct Case {
    std::uint64_t poll;
    double since_success;
    bool stale;
  };
  const Case cases[] = {{60, 900, false}, {60, 900.5, true}, {120, 1200, false}, {120, 1201, true},
                        {3600, 36000, false}, {3600, 36001, true}, {10, -50, false}};
  for (const auto& c : cases) {
    SyncStatusInputs in = base_inputs();
    in.config.poll_interval_seconds = c.poll;
    in.state.last_success_at = 100000.0 - c.since_success;
    EXPECT_EQ(build_sync_status(in, 100000.0).stale, c.stale) << c.poll << " " << c.since_success;
  }
  EXPECT_EQ(stale_threshold_seconds(UINT64_MAX), UINT64_MAX) << "saturates";

  SyncStatusInputs in = base_inputs();
  in.state.activated_at = 500.0;
  EXPECT_EQ(build_sync_status(in, 400.0).snapshot_age_seconds, 0.0) << "activation in the future";
  EXPECT_EQ(build_sync_status(in, 650.5).snapshot_age_seconds, 150.5);
}

}  // namespace
}  // namespace gate

#include "state/app_state.hpp"

namespace gate {
namespace {

TEST(SyncStatusFromAppState, ReadsEachPartAndEmitsTheEvent) {
  SyncConfig config;
  config.gate_id = "G7";
  config.poll_interval_seconds = 120;
  AppState app = make_app_state(config);
  (*app.sync_state->lock())->previous_good_commit = "c0ffee";
  (*app.snapshot->lock())->suspicious = true;
  app.syncing->store(true);

  auto status = build_sync_status(app);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->configured_gate_id, "G7");
  EXPECT_EQ(status->poll_interval_seconds, 120u);
  EXPECT_TRUE(status->has_previous_snapshot);
  EXPECT_TRUE(status->suspicious);
  EXPECT_TRUE(status->syncing);
  EXPECT_EQ(status->scanner_state, "empty");

  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  emit_sync_status(app, [&](std::string_view event, const nlohmann::ordered_json& payload) {
    events.emplace_back(std::string(event), payload);
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "access-sync://status");
  EXPECT_EQ(events[0].second, to_json(*status));
}

TEST(SyncStatusFromAppState, PoisonedLockRefusesAndEmitsNothing) {
  AppState app = make_app_state();
  (*app.sync_state->lock()).poison();
  auto status = build_sync_status(app);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "poisoned lock: another task failed inside");
  int emitted = 0;
  emit_sync_status(app, [&](std::string_view, const nlohmann::ordered_json&) { ++emitted; });
  EXPECT_EQ(emitted, 0);
}

}  // namespace
}  // namespace gate
