// The command reset_device: un-provisions the station. The gate is
// released, the clone and the synchronisation records are deleted and the
// active snapshot is emptied, so every scan is refused until an
// administrator provisions a gate again; the device identity, the
// repository settings, known-hosts.json and the ledger stay. It refuses
// while a single scan-log row has not been exported (the ledger is the only
// copy of those records; the count is read from the ledger itself; rows of
// decisions made without a snapshot carry no gate and are left out), and
// while a sync pass runs or another operation holds sync.lock.
#include "audit/audit_store.hpp"
#include "audit/queries.hpp"
#include "config/gate_config_view.hpp"
#include "diagnostics/log.hpp"
#include "sync/commands.hpp"
#include "sync/status_event.hpp"
#include "sync/sync_support.hpp"
#include "sync/transport.hpp"

namespace gate {

namespace {

constexpr std::string_view kResetBusyText = "Sinkronisasi sedang berjalan; coba lagi sebentar.";

std::string unexported_refusal(std::int64_t unexported, std::int64_t total) {
  return "Masih ada " + std::to_string(unexported) + " dari " + std::to_string(total) +
         " catatan kehadiran yang belum diekspor. Reset perangkat dibatalkan — ekspor dulu, catatan ini tidak ada "
         "salinannya di tempat lain.";
}

}  // namespace

Expected<nlohmann::ordered_json> reset_device_command(const AppState& app) {
  auto sync_dir = access_sync_dir(app);
  if (!sync_dir) return fail(sync_dir.error());
  auto db = database_handle(app);
  if (!db) return fail(db.error());
  auto counts = reset_guard_counts(**db);
  if (!counts) return fail(counts.error());
  if (counts->unsynced > 0) return fail(unexported_refusal(counts->unsynced, counts->total));

  if (app.syncing->load()) return fail(std::string(kResetBusyText));
  auto lock = acquire_sync_lock(*sync_dir / std::string(kSyncLockFileName));
  if (!lock) return fail(std::string(kResetBusyText));

  auto config = current_config(app);
  if (!config) return fail(config.error());
  const std::optional<std::string> old_gate = config->gate_id;
  config->gate_id.reset();
  config->gate_code.reset();
  if (auto st = save_config(*config, *sync_dir / "config.json"); !st) return fail(st.error());

  {
    auto guard = app.config->lock();
    if (!guard) return fail(guard.error());
    **guard = *config;
  }
  {
    auto guard = app.sync_state->lock();
    if (!guard) return fail(guard.error());
    **guard = SyncState{};
  }
  std::error_code ignored;
  std::filesystem::remove(sync_state_path(*sync_dir), ignored);
  std::filesystem::remove(*sync_dir / "activations.jsonl", ignored);
  (void)remove_dir_tree(*sync_dir / std::string(kCloneDirName));
  {
    auto guard = app.snapshot->lock();
    if (!guard) return fail(guard.error());
    clear_active_snapshot(**guard);
  }
  log_diagnostic(Level::Warn, stage::kConfig,
                 "Operator mereset perangkat — gate '" + old_gate.value_or("(belum ada)") +
                     "' dilepas, clone dan status sinkronisasi dihapus. Database audit tidak disentuh (" +
                     std::to_string(counts->total) + " catatan). Gate fail-closed sampai diprovisioning ulang.");
  emit_status_event(app);
  return to_json(make_gate_config_view(*config));
}

}  // namespace gate
