// Whole sync passes against a local remote reached through file://: the
// outcome table, the refusals, failure counting, mirror regression, the
// suspicious carry-over, a gate changed during a pass, an interrupted first
// clone, the binding reset and a pass that compacts.
#include "sync/sync_pass.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "diagnostics/log.hpp"
#include "sync/checkout_child.hpp"
#include "sync/commands.hpp"
#include "sync/room_wait.hpp"
#include "state/telemetry_state.hpp"
#include "pass_fixture.hpp"
#include "stopped_compactor.hpp"
#include "sync/compaction.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

using SyncPass = test::SyncPassTest;

TEST_F(SyncPass, ActivatesFindsNothingNewAndActivatesTheNextRevision) {
  const std::string a = publish(test::small_files("rev-a"));
  const std::uint64_t cycle_before = sync_cycle_counter().load();
  auto answer = sync_now_command(app);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"success":true,"activated":true,"revision":"rev-a","error_category":null,)"
                            R"("error_message":null})");
  const std::uint64_t cycle = sync_cycle_counter().load();
  EXPECT_EQ(cycle, cycle_before + 1);
  const std::string n = std::to_string(cycle);

  ASSERT_EQ(status_count(), 2u);
  EXPECT_TRUE(statuses[0]["syncing"].get<bool>());
  EXPECT_EQ(statuses[0]["scanner_state"], "empty");
  EXPECT_FALSE(statuses[1]["syncing"].get<bool>());
  EXPECT_EQ(statuses[1]["scanner_state"], "active");
  EXPECT_EQ(statuses[1]["last_result"], "activated");

  const SyncState s = shared_state();
  EXPECT_EQ(file_state(), s);
  EXPECT_EQ(s.active_commit, a);
  EXPECT_EQ(s.last_repository_url, remote_url());
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_TRUE(s.last_success_at && s.last_attempt_at && s.last_duration_seconds);
  EXPECT_EQ(active_revision_in_slot(), "rev-a");
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_NE(journal()[0].find(R"("trigger":"manual")"), std::string::npos);
  EXPECT_FALSE(logged("Siklus #" + n + " dimulai — gate='G1' url=" + remote_url() +
                      " interval=60s scannerKosong=true kegagalanBeruntun=0")
                   .empty());
  EXPECT_FALSE(logged("Siklus #" + n + " sukses: revisi rev-a aktif dalam ").empty());

  // Nothing new: one fetch, no validation, no journal line.
  auto again = perform_sync(app, SyncTrigger::Scheduled);
  EXPECT_EQ(again, (SyncNowResult{true, false, "rev-a", std::nullopt, std::nullopt}));
  EXPECT_EQ(shared_state().last_result, "already-current");
  EXPECT_FALSE(logged("Commit " + a + " sudah aktif untuk gate 'G1'; tidak ada yang perlu divalidasi.").empty());
  EXPECT_EQ(journal().size(), 1u);

  const std::string b = publish(test::small_files("rev-b"));
  auto next = perform_sync(app, SyncTrigger::Scheduled);
  EXPECT_TRUE(next.activated);
  EXPECT_EQ(next.revision, "rev-b");
  EXPECT_EQ(shared_state().previous_good_commit, a);
  EXPECT_EQ(test::head_of(sync_dir / "repository"), b);

  // The same commit is validated again when meta.json is gone from the
  // working tree, or when no snapshot is loaded.
  fs::remove(sync_dir / "repository" / "meta.json");
  EXPECT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  clear_active_snapshot(**app.snapshot->lock());
  EXPECT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  EXPECT_EQ(active_revision_in_slot(), "rev-b");
  EXPECT_EQ(journal().size(), 4u);
  EXPECT_EQ(shared_state().previous_good_commit, a) << "re-activating the active commit keeps the previous one";
}

TEST_F(SyncPass, RefusalsChangeNothingAndConsumeNoCycle) {
  publish(test::small_files("rev-a"));
  const auto cycle = [] { return sync_cycle_counter().load(); };

  app.syncing->store(true);
  const std::uint64_t c0 = cycle();
  EXPECT_EQ(perform_sync(app, SyncTrigger::Manual),
            (SyncNowResult{false, false, std::nullopt, "busy", "Sinkronisasi lain sedang berjalan."}));
  EXPECT_EQ(status_count(), 0u) << "no event when the flag refuses";
  app.syncing->store(false);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    SyncNowResult expected;
  };
  std::optional<SyncLock> held;
  const Case cases[] = {
      {"sync.lock held elsewhere",
       [&] { held = acquire_sync_lock(sync_dir / "sync.lock"); },
       [&] { held.reset(); },
       {false, false, std::nullopt, "busy", "Proses sinkronisasi lain sedang berjalan."}},
      {"gate not provisioned", [&] { (*app.config->lock())->gate_id.reset(); }, [&] { set_gate("G1"); },
       {false, false, std::nullopt, "config", "Gate belum diprovisioning oleh administrator."}},
      {"no access-sync directory", [&] { (**app.sync_dir->lock()).reset(); },
       [&] { **app.sync_dir->lock() = sync_dir; },
       {false, false, std::nullopt, "config", "Direktori access-sync belum siap."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t events = status_count();
    c.arrange();
    EXPECT_EQ(perform_sync(app, SyncTrigger::Scheduled), c.expected);
    c.undo();
    EXPECT_EQ(status_count(), events + 2) << "taken and released";
    EXPECT_FALSE(statuses.back()["syncing"].get<bool>());
    EXPECT_EQ(cycle(), c0);
    EXPECT_FALSE(fs::exists(sync_state_path(sync_dir)));
    EXPECT_EQ(shared_state(), SyncState{});
  }

  // A poisoned sync-state lock refuses with the lock's text.
  AppState other = make_app_state(current_config(app).value());
  **other.sync_dir->lock() = sync_dir;
  other.sync_state->lock()->poison();
  EXPECT_EQ(perform_sync(other, SyncTrigger::Scheduled),
            (SyncNowResult{false, false, std::nullopt, "internal", "poisoned lock: another task failed inside"}));
  EXPECT_EQ(cycle(), c0);
}

TEST_F(SyncPass, FailuresCountUpReachTelemetryAndResetOnSuccess) {
  publish(test::small_files("rev-a"));
  (*app.config->lock())->repository_url = "file://" + (data / "missing.git").string();
  const std::uint64_t failures_before = read_telemetry_state().total_fail;
  SyncNowResult last;
  for (int i = 0; i < 3; ++i) last = perform_sync(app, SyncTrigger::Scheduled);
  EXPECT_FALSE(last.success);
  EXPECT_EQ(last.error_category, "git");
  ASSERT_TRUE(last.error_message);
  EXPECT_TRUE(last.error_message->starts_with("Clone awal gagal dari seluruh 1 sumber — sumber ke-1: "));
  const SyncState failed = shared_state();
  EXPECT_EQ(failed.consecutive_failures, 3u);
  EXPECT_EQ(failed.last_result, "failed");
  EXPECT_EQ(failed.last_error_category, "git");
  EXPECT_EQ(failed.last_error_message, last.error_message);
  EXPECT_FALSE(failed.last_success_at);
  EXPECT_EQ(file_state(), failed);
  const std::string line = logged("(kegagalan beruntun ke-3)");
  EXPECT_NE(line.find("gagal setelah "), std::string::npos) << line;
  EXPECT_NE(line.find("s [git]: Clone awal gagal"), std::string::npos) << line;
  EXPECT_NE(line.find(" — snapshot aktif dipertahankan "), std::string::npos) << line;

  const auto telemetry = read_telemetry_state();
  EXPECT_EQ(telemetry.total_fail, failures_before + 3);
  ASSERT_FALSE(telemetry.errors.empty());
  EXPECT_EQ(telemetry.errors.back().code, "SYNC_FAIL");
  EXPECT_TRUE(telemetry.errors.back().message.starts_with("[git] Clone awal gagal")) << telemetry.errors.back().message;

  (*app.config->lock())->repository_url = remote_url();
  EXPECT_TRUE(perform_sync(app, SyncTrigger::Scheduled).success);
  const SyncState ok = shared_state();
  EXPECT_EQ(ok.consecutive_failures, 0u);
  EXPECT_FALSE(ok.last_error_category);
  EXPECT_FALSE(ok.last_error_message);
}

TEST_F(SyncPass, MirrorServingAnAncestorOfTheActiveCommitIsHeld) {
  const std::string a = publish(test::small_files("rev-a"));
  const std::string b = publish(test::small_files("rev-b"));
  (*app.config->lock())->repository_url = "file://" + (data / "primary-down.git").string();
  (*app.config->lock())->repository_mirrors = {remote_url()};
  ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  EXPECT_EQ(shared_state().active_commit, b);

  reset_remote_main(a);  // the mirror lags behind
  auto held = perform_sync(app, SyncTrigger::Scheduled);
  EXPECT_EQ(held, (SyncNowResult{true, false, "rev-b", std::nullopt, std::nullopt}));
  EXPECT_EQ(shared_state().active_commit, b);
  EXPECT_EQ(shared_state().last_result, "already-current");
  EXPECT_FALSE(logged("Mirror menyajikan commit " + a + " yang lebih lama dari snapshot aktif " + b +
                      "; aktivasi ditahan sampai mirror menyusul.")
                   .empty());
  EXPECT_EQ(active_revision_in_slot(), "rev-b");
}

TEST_F(SyncPass, SuspiciousMarkDuringAPassSurvivesUnlessItActivates) {
  publish(test::small_files("rev-a"));
  ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  // A decision marks the snapshot suspicious while the next pass fetches.
  on_progress = [this](const SyncProgress& p) {
    if (p.phase == "fetch" && !p.done) (*app.sync_state->lock())->suspicious = true;
  };
  EXPECT_FALSE(perform_sync(app, SyncTrigger::Scheduled).activated);
  EXPECT_TRUE(shared_state().suspicious);
  EXPECT_TRUE(file_state().suspicious);

  publish(test::small_files("rev-b"));
  EXPECT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  EXPECT_FALSE(shared_state().suspicious) << "an activation clears the mark";
}

// The operator provisions G2 while a pass for G1 runs: nothing of G1 is
// installed or recorded, and a follow-up pass activates G2.
TEST_F(SyncPass, GateChangedDuringAPassInstallsNothingAndFollowsUp) {
  struct Case {
    const char* name;
    std::string phase;  // the report at which the operator saves the new gate
    bool done;
  };
  const Case cases[] = {{"before validation", "fetch", false}, {"after the checkout", "checkout", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_gate("G1");
    clear_active_snapshot(**app.snapshot->lock());
    set_shared_state(SyncState{});
    fs::remove(sync_state_path(sync_dir));
    publish(test::small_files(std::string("rev-") + c.phase));
    const std::size_t events = status_count();
    const std::uint64_t failures_before = read_telemetry_state().total_fail;
    SyncState cleared;
    cleared.active_gate_id = "G2";
    bool saved = false;
    on_progress = [&, this](const SyncProgress& p) {
      if (saved || p.phase != c.phase || p.done != c.done) return;
      saved = true;  // what set_gate_config does: store, clear the slot, clear the state
      set_gate("G2");
      clear_active_snapshot(**app.snapshot->lock());
      set_shared_state(cleared);
    };
    auto result = perform_sync(app, SyncTrigger::Scheduled);
    EXPECT_EQ(result, (SyncNowResult{false, false, std::nullopt, "config",
                                     "Konfigurasi gate berubah selama sinkronisasi; snapshot tidak dipasang."}));
    EXPECT_TRUE(saved);
    EXPECT_EQ(shared_state(), cleared) << "the pass's working copy is discarded";
    EXPECT_FALSE(fs::exists(sync_state_path(sync_dir)));
    EXPECT_EQ(read_telemetry_state().total_fail, failures_before) << "no failure is counted";
    EXPECT_FALSE(logged("Konfigurasi gate berubah selama sinkronisasi; snapshot tidak dipasang.").empty());

    // The follow-up pass (two more events) activates the new gate.
    ASSERT_TRUE(wait_for_statuses(events + 4));
    while (app.syncing->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    on_progress = nullptr;
    const SyncState after = shared_state();
    EXPECT_EQ(after.active_gate_id, "G2");
    EXPECT_EQ(after.last_result, "activated");
    EXPECT_EQ((*app.snapshot->lock())->snapshot->gate.id, "G2");
  }
}

TEST_F(SyncPass, InterruptedFirstCloneIsClonedAfreshOrPutBack) {
  publish(test::small_files("rev-a"));
  const fs::path clone = sync_dir / "repository";
  const auto interrupted_clone = [&] {
    fs::remove_all(clone);
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_init(&raw, clone.c_str(), 0), 0);  // no reference, HEAD unborn
    git_repository_free(raw);
    test::write_text(clone / ".git" / "marker", "old");
  };

  // A fresh clone that fails: the old copy comes back.
  interrupted_clone();
  (*app.config->lock())->repository_url = "file://" + (data / "missing.git").string();
  EXPECT_EQ(perform_sync(app, SyncTrigger::Scheduled).error_category, "git");
  EXPECT_EQ(test::read_text(clone / ".git" / "marker"), "old");
  EXPECT_FALSE(fs::exists(sync_dir / "repository.interrupted"));
  EXPECT_FALSE(logged("Clone baru gagal; clone lama dikembalikan").empty());

  (*app.config->lock())->repository_url = remote_url();
  auto result = perform_sync(app, SyncTrigger::Scheduled);
  EXPECT_TRUE(result.activated) << result.error_message.value_or("");
  EXPECT_FALSE(fs::exists(clone / ".git" / "marker"));
  EXPECT_FALSE(fs::exists(sync_dir / "repository.interrupted"));
  EXPECT_FALSE(logged("Clone awal sebelumnya terputus (tanpa HEAD dan tanpa ref); clone disisihkan ke ").empty());

  // A usable clone is never moved: its seed references are dropped instead.
  git_repository* raw = nullptr;
  ASSERT_EQ(git_repository_open(&raw, clone.c_str()), 0);
  GitRepository repo(raw);
  git_oid head;
  ASSERT_EQ(git_reference_name_to_id(&head, repo.get(), "HEAD"), 0);
  git_reference* seed = nullptr;
  ASSERT_EQ(git_reference_create(&seed, repo.get(), "refs/seed/main", &head, 0, nullptr), 0);
  git_reference_free(seed);
  EXPECT_TRUE(perform_sync(app, SyncTrigger::Scheduled).success);
  EXPECT_FALSE(logged("1 ref seeding dilepas; objek dari disk kini dikonfirmasi remote.").empty());
  EXPECT_NE(git_reference_lookup(&seed, repo.get(), "refs/seed/main"), 0);
}

TEST_F(SyncPass, BindingResetEmptiesTheTableThenRunsAPass) {
  publish(test::small_files("rev-a"));
  SyncState s;
  s.revision_content_bindings = {{"x", "1"}, {"y", "2"}};
  s.consecutive_failures = 2;
  s.last_result = "failed";
  s.last_error_category = "git";
  s.last_error_message = "boom";
  set_shared_state(s);

  // The pass is refused while another runs; the table stays emptied.
  app.syncing->store(true);
  auto refused = reset_sync_bindings_command(app);
  ASSERT_TRUE(refused);
  app.syncing->store(false);
  EXPECT_TRUE(shared_state().revision_content_bindings.empty());
  EXPECT_EQ(file_state(), shared_state());
  EXPECT_EQ((*refused)["consecutive_failures"], 0);
  EXPECT_TRUE((*refused)["last_result"].is_null());
  EXPECT_FALSE(logged("Operator mereset binding sinkronisasi — 2 ikatan revisi↔isi dibuang; snapshot aktif (belum "
                      "ada) dipertahankan. Sampai tabel terisi ulang, snapshot yang diputar ulang tidak akan "
                      "terdeteksi.")
                   .empty());

  auto status = reset_sync_bindings_command(app);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size(), 43u);
  EXPECT_EQ((*status)["last_result"], "activated");
  EXPECT_EQ((*status)["active_revision"], "rev-a");
  EXPECT_EQ(shared_state().revision_content_bindings.size(), 1u);
}

// A sync_now whose pass compacts the clone is answered, and the status
// emitted, once the outcome is recorded; the compaction follows within the
// pass, which holds sync meanwhile (a second sync_now is busy), and the
// operator's cancel ends a compaction that does not move.
TEST_F(SyncPass, ACompactingPassAnswersBeforeItCompactsAndHoldsSyncMeanwhile) {
  const fs::path clone = sync_dir / "repository";
  for (int i = 0; count_pack_files(clone).files + 1 < kCompactionPackThreshold; ++i) {
    publish(test::small_files("rev-" + std::to_string(i)));
    ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  }
  publish(test::small_files("rev-compacting"));
  const test::CompactorStop stop(data.path());
  const std::size_t before = status_count();
  auto answer = sync_now_command(app);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["revision"], "rev-compacting");
  EXPECT_TRUE((*answer)["activated"].get<bool>());
  const int compactor = stop.stopped_pid();
  ASSERT_GT(compactor, 0);
  EXPECT_FALSE(test::process_ended(compactor, /*wait=*/false)) << "answered before the compaction ended";
  ASSERT_TRUE(wait_for_statuses(before + 2));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(statuses[before + 1]["syncing"].get<bool>());
    EXPECT_EQ(statuses[before + 1]["last_result"], "activated");
  }
  auto busy = sync_now_command(app);
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["error_category"], "busy");
  EXPECT_EQ(count_pack_files(clone).files, kCompactionPackThreshold);

  request_sync_cancel();
  ASSERT_TRUE(wait_for_statuses(before + 3));
  EXPECT_TRUE(test::process_ended(compactor));
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(statuses[before + 2]["syncing"].get<bool>());
  }
  EXPECT_EQ(logged("Pemadatan gagal: "), "Pemadatan gagal: Pemadatan dibatalkan oleh operator.");
  EXPECT_EQ(count_pack_files(clone).files, kCompactionPackThreshold) << "the old store stays";
}

// A large revision is checked out by a child process. One that is killed
// part-way fails the pass: the station goes on serving the snapshot it had
// and HEAD stays at its commit; the next pass, with a child that answers,
// activates the revision.
TEST_F(SyncPass, ARevisionCheckedOutByAChildThatDiesLeavesTheServedSnapshot) {
  const std::string a = publish(test::small_files("rev-a"));
  ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  set_checkout_child_bytes(0);  // every snapshot counts as large
  const fs::path killed = data / "killed-checkout.sh";
  test::write_text(killed, "#!/bin/sh\nkill -9 $$\n");
  fs::permissions(killed, fs::perms::owner_all);
  set_checkout_program(killed);
  test::SnapshotFiles changed = test::small_files("rev-b");
  changed.set("photos/P1.jpg", "a new face");
  const std::string b = publish(changed);

  const SyncNowResult failed = perform_sync(app, SyncTrigger::Scheduled);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error_category, "git");
  EXPECT_EQ(failed.error_message, "Checkout snapshot gagal: proses checkout berhenti tanpa jawaban (status " +
                                      std::to_string(128 + SIGKILL) + ").");
  EXPECT_EQ(active_revision_in_slot(), "rev-a");
  EXPECT_EQ(shared_state().active_commit, a);
  EXPECT_EQ(test::head_of(sync_dir / "repository"), a);

  // A child refused for room hands the shortage on to the station, whose
  // poll loop starts the next pass as soon as the room returns.
  const fs::path full = data / "full-checkout.sh";
  test::write_text(full, "#!/bin/sh\necho '{\"error\": {\"category\": \"git\", \"message\": \"Checkout snapshot gagal: "
                         "disk penuh\", \"room\": {\"path\": \"" +
                             sync_dir.string() + "\", \"bytes\": 1125899906842624}}}'\n");
  fs::permissions(full, fs::perms::owner_all);
  set_checkout_program(full);
  const SyncNowResult refused = perform_sync(app, SyncTrigger::Scheduled);
  EXPECT_EQ(refused.error_message, "Checkout snapshot gagal: disk penuh");
  EXPECT_TRUE(room_shortage_noted());
  EXPECT_FALSE(room_returned()) << "a petabyte is not free";
  EXPECT_EQ(test::head_of(sync_dir / "repository"), a);

  set_checkout_program(fs::path("/proc/self/exe"));
  const SyncNowResult activated = perform_sync(app, SyncTrigger::Scheduled);
  set_checkout_program(std::nullopt);
  set_checkout_child_bytes(kCheckoutChildBytes);
  EXPECT_TRUE(activated.activated);
  EXPECT_EQ(active_revision_in_slot(), "rev-b");
  EXPECT_EQ(test::head_of(sync_dir / "repository"), b);
  EXPECT_EQ(test::read_text(sync_dir / "repository" / "photos" / "P1.jpg"), "a new face");
}

}  // namespace
}  // namespace gate
