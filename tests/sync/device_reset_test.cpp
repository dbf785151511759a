// Device reset: refused while a single scan-log row is unexported or the
// clone is busy; otherwise the station is unprovisioned and keeps its device
// identity, repository settings, pinned host keys and ledger.
#include <gtest/gtest.h>

#include "audit/export.hpp"
#include "audit/ledger_fixture.hpp"
#include "audit/queries.hpp"
#include "config/sync_config.hpp"
#include "disk_fixture.hpp"
#include "snapshot/decision_records.hpp"
#include "snapshot/snapshot.hpp"
#include "sync/commands.hpp"
#include "sync/seeding.hpp"
#include "sync/sync_support.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::small_snapshot;
using test::write_text;

class DeviceReset : public test::StationDiskTest {
 protected:
  void SetUp() override {
    StationDiskTest::SetUp();
    SyncConfig config = station_config();
    config.ssh_private_key = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
    **app.config->lock() = config;
    ASSERT_TRUE(save_config(config, sync_dir / "config.json"));
    auto store = open_audit_db(dir / "data" / "access-gate.db", *config.device_id);
    ASSERT_TRUE(store) << store.error();
    ledger = *store;
    **app.db->lock() = ledger;

    // A provisioned station: a clone, its records, a pinned host and an
    // active snapshot.
    const fs::path disk = dir / "access-sync.git";
    test::commit_snapshot(disk, small_snapshot());
    ASSERT_TRUE(seed_repository_from_disk(sync_dir, config, disk, false));
    write_text(sync_dir / "activations.jsonl", "{\"commit\":\"x\"}\n");
    write_text(sync_dir / "known-hosts.json", "{\n  \"127.0.0.1\": \"ab\"\n}");
    SyncState state = load_sync_state(sync_dir / "sync-state.json");
    state.active_commit = std::string(40, 'a');
    state.consecutive_failures = 2;
    ASSERT_TRUE(write_sync_state(state, sync_dir / "sync-state.json"));
    **app.sync_state->lock() = state;
    const fs::path tree = dir / "tree";
    test::write_working_tree(test::render_snapshot(small_snapshot()), tree);
    auto validated = validate_snapshot(WorkingTreeSource(tree), "G1", {1});
    ASSERT_TRUE(validated) << validated.error().display();
    install_active_snapshot(**app.snapshot->lock(), std::move(*validated));
  }

  void record_scans(int count) {
    for (int i = 0; i < count; ++i) {
      auto st = record_evaluation(*ledger, test::make_decision({"scan-" + std::to_string(next_scan_++)}),
                                  "sha256:0123456789ab", std::string("rev-0001"));
      ASSERT_TRUE(st) << st.error();
    }
  }
  void export_all() { ASSERT_TRUE(mark_rows_exported(*ledger, "G1", 1 << 30)); }

  // What must not change while the reset is refused.
  struct Kept {
    std::string config_file, state_file;
    SyncConfig config;
    SyncState state;
    bool snapshot = false;
  };
  Kept kept() {
    return Kept{read_text(sync_dir / "config.json"), read_text(sync_dir / "sync-state.json"), **app.config->lock(),
                **app.sync_state->lock(), (*app.snapshot->lock())->snapshot != nullptr};
  }
  void expect_untouched(const Kept& before) {
    const Kept after = kept();
    EXPECT_EQ(after.config_file, before.config_file);
    EXPECT_EQ(after.state_file, before.state_file);
    EXPECT_EQ(after.config, before.config);
    EXPECT_EQ(after.state, before.state);
    EXPECT_TRUE(after.snapshot);
    EXPECT_TRUE(fs::exists(clone_dir() / ".git"));
    EXPECT_TRUE(fs::exists(sync_dir / "activations.jsonl"));
    EXPECT_TRUE(events.of(kStatusEvent).empty());
  }

  std::shared_ptr<AuditStore> ledger;
  test::EventRecorder events;
  int next_scan_ = 1;
};

TEST_F(DeviceReset, OneUnexportedRecordOfTenRefusesAndDeletesNothing) {
  record_scans(9);
  export_all();
  record_scans(1);
  const Kept before = kept();
  auto refused = reset_device_command(app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Masih ada 1 dari 10 catatan kehadiran yang belum diekspor. Reset perangkat dibatalkan — ekspor dulu, "
            "catatan ini tidak ada salinannya di tempat lain.");
  expect_untouched(before);
}

TEST_F(DeviceReset, ScansDecidedWithoutSnapshotDoNotHoldTheResetBack) {
  record_scans(4);
  export_all();
  // Cards read while no snapshot was active: stored without a gate, never
  // marked by an export.
  for (const char* id : {"no-snapshot-1", "no-snapshot-2"}) {
    ScanDecision decision =
        test::make_decision({.scan_id = id, .peserta_id = std::nullopt, .outcome = Outcome::Unavailable});
    decision.gate_context.reset();
    ASSERT_TRUE(record_evaluation(*ledger, decision, "sha256:0123456789ab", std::nullopt));
  }
  // An unexported row of the gate still refuses, and its count leaves the
  // gate-less rows out.
  record_scans(1);
  auto refused = reset_device_command(app);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Masih ada 1 dari 7 catatan")) << refused.error();

  export_all();
  auto counts = audit_counts(*ledger);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->unsynced, 2) << "the audit counts still show every unexported row";
  auto view = reset_device_command(app);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["provisioned"], false);
}

TEST_F(DeviceReset, BusyStationRefuses) {
  record_scans(2);
  export_all();
  const Kept before = kept();

  auto held = acquire_sync_lock(sync_dir / "sync.lock");
  ASSERT_TRUE(held);
  auto locked = reset_device_command(app);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "Sinkronisasi sedang berjalan; coba lagi sebentar.");
  held->release();

  app.syncing->store(true);  // a pass of this process before it took the lock
  auto passing = reset_device_command(app);
  app.syncing->store(false);
  ASSERT_FALSE(passing);
  EXPECT_EQ(passing.error(), "Sinkronisasi sedang berjalan; coba lagi sebentar.");
  expect_untouched(before);
}

TEST_F(DeviceReset, AllExportedUnprovisionsAndKeepsIdentitySettingsAndLedger) {
  record_scans(10);
  export_all();
  auto view = reset_device_command(app);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE((*view)["gate_id"].is_null());
  EXPECT_TRUE((*view)["gate_code"].is_null());
  EXPECT_EQ((*view)["provisioned"], false);
  EXPECT_EQ((*view)["has_ssh_key"], true);
  EXPECT_EQ((*view)["device_id"], *station_config().device_id);
  EXPECT_EQ((*view)["repository_url"], station_config().repository_url);

  auto saved = load_config(sync_dir / "config.json");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(saved->gate_id);
  EXPECT_FALSE(saved->gate_code);
  EXPECT_EQ(saved->device_id, station_config().device_id);
  EXPECT_EQ(saved->repository_url, station_config().repository_url);
  EXPECT_TRUE(saved->ssh_private_key);
  EXPECT_EQ(**app.config->lock(), *saved);

  EXPECT_EQ(**app.sync_state->lock(), SyncState{});
  EXPECT_FALSE(fs::exists(sync_dir / "sync-state.json"));
  EXPECT_FALSE(fs::exists(sync_dir / "activations.jsonl"));
  EXPECT_FALSE(fs::exists(clone_dir()));
  EXPECT_TRUE(fs::exists(sync_dir / "known-hosts.json"));
  EXPECT_FALSE((*app.snapshot->lock())->snapshot);
  auto counts = audit_counts(*ledger);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->total, 10) << "the ledger is not touched";

  EXPECT_EQ(logged("Operator mereset perangkat"),
            "Operator mereset perangkat — gate 'G1' dilepas, clone dan status sinkronisasi dihapus. Database audit "
            "tidak disentuh (10 catatan). Gate fail-closed sampai diprovisioning ulang.");
  const auto statuses = events.of(kStatusEvent);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["scanner_state"], "empty");
  EXPECT_TRUE(statuses[0]["configured_gate_id"].is_null());
  EXPECT_TRUE(acquire_sync_lock(sync_dir / "sync.lock")) << "released";
}

TEST_F(DeviceReset, NeverProvisionedStationWithAnEmptyLedger) {
  SyncConfig config = **app.config->lock();
  config.gate_id.reset();
  **app.config->lock() = config;
  auto view = reset_device_command(app);
  ASSERT_TRUE(view) << view.error();
  EXPECT_FALSE(fs::exists(sync_dir / "sync-state.json"));
  EXPECT_EQ(logged("Operator mereset perangkat"),
            "Operator mereset perangkat — gate '(belum ada)' dilepas, clone dan status sinkronisasi dihapus. "
            "Database audit tidak disentuh (0 catatan). Gate fail-closed sampai diprovisioning ulang.");

  **app.db->lock() = nullptr;
  auto no_ledger = reset_device_command(app);
  ASSERT_FALSE(no_ledger);
  EXPECT_EQ(no_ledger.error(), "Database lokal belum siap.");
}

TEST(LegacyLayout, CleanupCarriesThePreviousCommitOverOnce) {
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  const struct {
    const char* name;
    std::optional<std::string> activation;  // previous/activation.json
    std::optional<std::string> previous_good;
    bool changed;
    std::optional<std::string> after;
  } cases[] = {
      {"commit carried over", "{\"commit\":\"" + commit + "\",\"revision\":\"r\"}", std::nullopt, true, commit},
      {"existing commit kept", "{\"commit\":\"" + commit + "\"}", "ffff", false, "ffff"},
      {"not JSON", "{commit", std::nullopt, false, std::nullopt},
      {"commit not a string", "{\"commit\":7}", std::nullopt, false, std::nullopt},
      {"not an object", "[\"" + commit + "\"]", std::nullopt, false, std::nullopt},
      {"no activation file", std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::create_directories(dir / "active" / "acl");
    fs::create_directories(dir / "candidates");
    fs::create_directories(dir / "previous");
    if (c.activation) write_text(dir / "previous" / "activation.json", *c.activation);
    write_text(dir / "previous.swap", "x");
    fs::create_directories(dir / "rollback.swap");
    write_text(dir / "sync-state.json", "{}");
    SyncState state;
    state.previous_good_commit = c.previous_good;
    const std::size_t mark = test::log_mark();
    EXPECT_EQ(migrate_legacy_layout(dir.path(), state), c.changed);
    EXPECT_EQ(state.previous_good_commit, c.after);
    for (const char* gone : {"active", "previous", "candidates", "previous.swap", "rollback.swap"}) {
      EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    }
    EXPECT_TRUE(fs::exists(dir / "sync-state.json"));
    EXPECT_EQ(test::find_logged("Layout lama dimigrasikan", mark),
              "Layout lama dimigrasikan: direktori active/, previous/, dan candidates/ dihapus; snapshot dilayani "
              "dari clone git.");
    // Idempotent: the second start finds nothing to do.
    const std::size_t second = test::log_mark();
    EXPECT_FALSE(migrate_legacy_layout(dir.path(), state));
    EXPECT_EQ(test::find_logged("Layout lama dimigrasikan", second), "");
  }
}

TEST(LegacyLayout, SwapLeftoversAloneStartNothing) {
  test::TempDir dir;
  write_text(dir / "previous.swap", "x");
  fs::create_directories(dir / "rollback.swap");
  SyncState state;
  const std::size_t mark = test::log_mark();
  EXPECT_FALSE(migrate_legacy_layout(dir.path(), state));
  EXPECT_TRUE(fs::exists(dir / "previous.swap"));
  EXPECT_TRUE(fs::exists(dir / "rollback.swap"));
  EXPECT_EQ(test::find_logged("Layout lama dimigrasikan", mark), "");
}

}  // namespace
}  // namespace gate
