#include "sync/sync_pass.hpp"

#include <git2.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "state/app_state.hpp"
#include "diagnostics/log.hpp"
#include "platform/clock.hpp"
#include "platform/heap.hpp"
#include "platform/json.hpp"
#include "sync/activation.hpp"
#include "sync/busy_flag.hpp"
#include "sync/clone_health.hpp"
#include "sync/clone_open.hpp"
#include "sync/commands.hpp"
#include "sync/compaction.hpp"
#include "sync/durable_writes.hpp"
#include "sync/git_handles.hpp"
#include "sync/guard_refs.hpp"
#include "sync/progress.hpp"
#include "sync/room_wait.hpp"
#include "sync/startup_tree_check.hpp"
#include "diagnostics/redact.hpp"
#include "sync/sync_status.hpp"
#include "sync/sync_support.hpp"
#include "sync/transport.hpp"
#include "state/telemetry_state.hpp"

namespace gate {

namespace fs = std::filesystem;

std::string_view trigger_word(SyncTrigger trigger) {
  return trigger == SyncTrigger::Manual ? "manual" : "scheduled";
}

nlohmann::ordered_json to_json(const SyncNowResult& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["success"] = r.success;
  out["activated"] = r.activated;
  out["revision"] = json_or_null(r.revision);
  out["error_category"] = json_or_null(r.error_category);
  out["error_message"] = json_or_null(r.error_message);
  return out;
}

namespace {

std::optional<git_oid> parse_oid(const std::string& text) {
  git_oid oid;
  if (text.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&oid, text.data(), text.size()) != 0) return std::nullopt;
  return oid;
}

// A mirror serving an ancestor of the active commit: true when the graph
// says so. An active commit the clone does not hold (a clone fetched afresh
// from this mirror after the old one was set aside) cannot be shown to be
// older than the mirror's commit: that is held as well, since a fresh clone
// is no reason to accept an older revision. Any other step that cannot be
// taken passes the check over.
bool mirror_regressed(const fs::path& sync_dir, const std::string& active, const std::string& fetched) {
  const auto a = parse_oid(active);
  const auto f = parse_oid(fetched);
  if (!a || !f) return false;
  auto repo = open_clone(sync_dir);
  if (!repo) return false;
  git_object* raw = nullptr;
  if (git_object_lookup(&raw, repo->get(), &*a, GIT_OBJECT_COMMIT) != 0) return true;
  git_object_free(raw);
  return git_graph_descendant_of(repo->get(), &*a, &*f) == 1;
}

// A failure of reading the commit from the clone (as opposed to a snapshot
// that is read and found invalid).
bool read_failure(const SnapshotError& error) { return error.category == "io" || error.category == "git"; }

// After the commit could not be read or checked out: the cause when the
// clone's own data is damaged (also what the active, previous and pinned
// commits need) rather than the snapshot invalid.
std::optional<std::string> damaged_clone_cause(const fs::path& sync_dir, const std::string& commit,
                                               std::span<const GuardedCommit> kept) {
  if (auto damage = clone_damage(clone_dir_of(sync_dir), kept, CloneCheck::Thorough)) return damage;
  auto repo = open_clone(sync_dir);
  if (!repo) return std::string(kCloneOpenFailedPrefix) + repo.error();
  return commits_damage(repo->get(), kept, commit);
}

SyncNowResult refused(std::string category, std::string message) {
  return SyncNowResult{false, false, std::nullopt, std::move(category), std::move(message)};
}

std::string two_decimals(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", seconds);
  return buf;
}

// Whether the configured gate is still `gate`; an unreadable configuration
// counts as changed (nothing is installed for a gate nobody can confirm).
bool gate_still_configured(const AppState& app, const std::string& gate) {
  auto config = current_config(app);
  return config && config->gate_id == gate;
}

struct PassEnd {
  SyncNowResult result;
  bool follow_up = false;  // the gate changed: one more pass for the new gate
};

// Steps after the busy flag: everything that runs under sync.lock.
PassEnd run_locked_pass(const AppState& app, SyncTrigger trigger, const PassAnswer& answer_early) {
  auto sync_dir = access_sync_dir(app);
  if (!sync_dir) return {refused("config", sync_dir.error())};
  auto config_copy = current_config(app);
  if (!config_copy) return {refused("config", config_copy.error())};
  const SyncConfig config = std::move(*config_copy);
  auto gate = gate_not_provisioned_error(config);
  if (!gate) return {refused("config", gate.error())};

  auto lock = acquire_sync_lock(*sync_dir / std::string(kSyncLockFileName));
  if (!lock) return {refused("busy", std::string(kPassLockedText))};
  // A shortage of room is noted again by whatever meets it in this pass; a
  // repair of the working tree the start-up could not make comes first.
  clear_room_shortage();
  const SnapshotStatus repair = retry_working_tree_repair(app, *sync_dir);

  SyncState working;
  {
    auto guard = app.sync_state->lock();
    if (!guard) return {refused("internal", guard.error())};
    working = **guard;
  }
  bool loaded = false;
  {
    auto guard = app.snapshot->lock();
    if (guard) loaded = (*guard)->snapshot != nullptr;
  }

  const std::uint64_t cycle = ++sync_cycle_counter();
  const std::string n = std::to_string(cycle);
  log_diagnostic(Level::Info, stage::kConfig,
                 "Siklus #" + n + " dimulai — gate='" + *gate + "' url=" + redact_secret_text(config.repository_url) +
                     " interval=" + std::to_string(config.poll_interval_seconds) +
                     "s scannerKosong=" + (loaded ? "false" : "true") +
                     " kegagalanBeruntun=" + std::to_string(working.consecutive_failures));

  const auto started = std::chrono::steady_clock::now();
  working.last_attempt_at = unix_now_seconds();
  const auto gate_unchanged = [&app, &gate] { return gate_still_configured(app, *gate); };
  auto outcome = run_sync_cycle(*sync_dir, config, working, loaded, trigger, gate_unchanged);
  // The repair still owed fails the pass unless an activation made it moot.
  if (!repair && outcome && outcome->kind != CycleOutcome::Kind::Activated &&
      outcome->kind != CycleOutcome::Kind::GateChanged) {
    outcome = std::unexpected(repair.error());
  }
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  working.last_duration_seconds = duration;

  // The gate is checked again right before anything is installed or recorded;
  // the activated snapshot is checked and installed under the slot lock.
  bool gate_changed = outcome && outcome->kind == CycleOutcome::Kind::GateChanged;
  if (!gate_changed && outcome && outcome->kind == CycleOutcome::Kind::Activated) {
    auto guard = app.snapshot->lock();
    if (guard && !gate_unchanged()) {
      gate_changed = true;
    } else if (guard) {
      install_active_snapshot(**guard, std::move(*outcome->snapshot));
      app.working_tree->mark_checked();  // its checkout made the working tree the commit
    }
  } else if (!gate_changed && !gate_unchanged()) {
    gate_changed = true;
  }
  if (gate_changed) {
    log_diagnostic(Level::Warn, stage::kConfig, kGateChangedText);
    return {refused("config", std::string(kGateChangedText)), true};
  }

  SyncNowResult result;
  const auto succeed = [&working] {
    working.last_success_at = unix_now_seconds();
    working.last_error_category.reset();
    working.last_error_message.reset();
    working.consecutive_failures = 0;
  };
  if (!outcome) {
    const SnapshotError& error = outcome.error();
    record_sync_failure(error.category, error.message);
    working.last_result = "failed";
    working.last_error_category = error.category;
    working.last_error_message = error.message;
    if (working.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++working.consecutive_failures;
    log_diagnostic(Level::Error, stage::kConfig,
                   "Siklus #" + n + " gagal setelah " + two_decimals(duration) + "s [" + error.category +
                       "]: " + error.message + " — snapshot aktif dipertahankan (kegagalan beruntun ke-" +
                       std::to_string(working.consecutive_failures) + ")");
    result = SyncNowResult{false, false, working.active_revision, error.category, error.message};
  } else if (outcome->kind == CycleOutcome::Kind::Activated) {
    working.last_result = "activated";
    succeed();
    log_diagnostic(Level::Info, stage::kActivate,
                   "Siklus #" + n + " sukses: revisi " + working.active_revision.value_or("") + " aktif dalam " +
                       two_decimals(duration) + "s");
    result = SyncNowResult{true, true, working.active_revision, std::nullopt, std::nullopt};
  } else {
    const bool pinned = outcome->kind == CycleOutcome::Kind::Pinned;
    working.last_result = pinned ? "pinned" : "already-current";
    succeed();
    if (pinned) {
      log_diagnostic(Level::Info, stage::kGit,
                     "Siklus #" + n + ": commit " + outcome->commit +
                         " tersedia tetapi ditahan pin rollback; operator perlu menyinkronkan ulang untuk melepasnya.");
    }
    result = SyncNowResult{true, false, working.active_revision, std::nullopt, std::nullopt};
  }

  const bool activated = outcome && outcome->kind == CycleOutcome::Kind::Activated;
  // What the fetch wrote (pack, references) is on the disk before the state
  // that follows it; an activation has flushed its checkout already.
  if (!activated) (void)flush_clone_writes(*sync_dir);
  {
    auto guard = app.sync_state->lock();
    if (guard) {
      // A decision may have marked the snapshot suspicious meanwhile.
      if (!activated) working.suspicious = working.suspicious || (*guard)->suspicious;
      (void)write_sync_state(working, sync_state_path(*sync_dir));
      **guard = working;
    } else {
      (void)write_sync_state(working, sync_state_path(*sync_dir));
    }
  }
  // A compaction reports nothing: whoever waits for the pass has its answer
  // and the status before it, while the pass still holds the flag and lock.
  if (outcome && compaction_due(*sync_dir)) {
    if (answer_early) answer_early(result);
    emit_sync_status(app);
    compact_repository(*sync_dir, working);
  }
  return {std::move(result)};
}

}  // namespace

namespace {

// What follows the fetch: the decision whether the fetched commit may and
// must be activated, and the activation.
SnapshotResult<CycleOutcome> settle_fetched(const fs::path& sync_dir, const SyncConfig& config, SyncState& state,
                                            bool snapshot_loaded, SyncTrigger trigger,
                                            const std::function<bool()>& gate_unchanged,
                                            const FetchedRevision& fetched) {
  const std::string& commit = fetched.commit;
  state.last_repository_url = fetched.url;

  if (auto repo = open_clone(sync_dir)) {
    const std::size_t dropped = delete_refs_matching(repo->get(), "refs/seed/*");
    if (dropped > 0) {
      log_diagnostic(Level::Info, stage::kGit,
                     std::to_string(dropped) + " ref seeding dilepas; objek dari disk kini dikonfirmasi remote.");
    }
  }

  auto gate = gate_not_provisioned_error(config);
  if (!gate) return std::unexpected(config_error(gate.error()));

  // Also with no snapshot loaded: the recorded active commit is what the gate
  // served last, and the start may only have failed on a damaged clone.
  if (fetched.from_mirror && state.active_commit && *state.active_commit != commit &&
      mirror_regressed(sync_dir, *state.active_commit, commit)) {
    log_diagnostic(Level::Warn, stage::kGit,
                   "Mirror menyajikan commit " + commit + " yang lebih lama dari snapshot aktif " +
                       *state.active_commit + "; aktivasi ditahan sampai mirror menyusul.");
    return CycleOutcome{CycleOutcome::Kind::AlreadyCurrent, std::nullopt, {}};
  }

  if (state.pinned_commit) {
    if (trigger == SyncTrigger::Scheduled) {
      log_diagnostic(Level::Info, stage::kGit,
                     "Pin rollback aktif (commit ditolak: " + *state.pinned_commit + "); commit " + commit +
                         " tersedia tetapi tidak diaktifkan.");
      return CycleOutcome{CycleOutcome::Kind::Pinned, std::nullopt, commit};
    }
    log_diagnostic(Level::Warn, stage::kGit,
                   "Operator meminta sinkronisasi; pin rollback (" + *state.pinned_commit +
                       ") dilepas bila siklus ini berhasil.");
  }

  std::error_code ec;
  if (snapshot_loaded && state.active_commit == commit && state.active_gate_id == *gate &&
      fs::exists(clone_dir_of(sync_dir) / "meta.json", ec)) {
    log_diagnostic(Level::Info, stage::kGit,
                   "Commit " + commit + " sudah aktif untuk gate '" + *gate + "'; tidak ada yang perlu divalidasi.");
    state.pinned_commit.reset();
    return CycleOutcome{CycleOutcome::Kind::AlreadyCurrent, std::nullopt, {}};
  }

  if (gate_unchanged && !gate_unchanged()) return CycleOutcome{CycleOutcome::Kind::GateChanged, std::nullopt, {}};
  auto activated = validate_and_activate(sync_dir, config.supported_schema_versions, state, commit, *gate,
                                         trigger_word(trigger));
  if (!activated) return std::unexpected(std::move(activated.error()));
  return CycleOutcome{CycleOutcome::Kind::Activated, std::move(*activated), {}};
}

}  // namespace

SnapshotResult<CycleOutcome> run_sync_cycle(const fs::path& sync_dir, const SyncConfig& config, SyncState& state,
                                            bool snapshot_loaded, SyncTrigger trigger,
                                            const std::function<bool()>& gate_unchanged) {
  sync_cancel_flag().store(false);
  // The commits a checkout or a rollback still needs from the clone.
  const std::vector<GuardedCommit> kept = guarded_commits(state);
  auto fetched = fetch_from_sources(sync_dir, config, kept);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  auto outcome = settle_fetched(sync_dir, config, state, snapshot_loaded, trigger, gate_unchanged, *fetched);
  if (outcome || !read_failure(outcome.error())) return outcome;

  // The commit could not be read or checked out: when the clone's own data
  // is at fault, the clone is set aside and fetched afresh once (put back
  // when that fetch fails).
  const auto cause = damaged_clone_cause(sync_dir, fetched->commit, kept);
  if (!cause) return outcome;
  auto set_aside = set_aside_damaged_clone(sync_dir, *cause);
  if (!set_aside) return outcome;
  auto refetched = fetch_from_sources(sync_dir, config);
  if (!refetched) {
    set_aside->restore();
    return std::unexpected(std::move(refetched.error()));
  }
  set_aside->discard();
  return settle_fetched(sync_dir, config, state, snapshot_loaded, trigger, gate_unchanged, *refetched);
}

SyncNowResult perform_sync(const AppState& app, SyncTrigger trigger, const PassAnswer& answer_early) {
  auto busy = BusyFlag::take(app.syncing);
  if (!busy) return refused("busy", std::string(kPassBusyText));
  emit_sync_status(app);
  PassEnd end = run_locked_pass(app, trigger, answer_early);
  // The replaced snapshot and the pass's buffers were freed on this thread
  // and on libgit2's: their pages go back to the system, or the station
  // would keep a little more of them after every pass.
  release_free_heap();
  busy->release();
  emit_sync_status(app);
  if (end.follow_up) spawn_sync_once(app);
  return std::move(end.result);
}

}  // namespace gate
