/*
 * Reads and replaces the gate configuration. A change is assembled on a private copy, written to
 * config.json and only then put into the shared configuration, so memory never takes up a
 * configuration that could not be saved. When the gate id differs from the earlier one, the active
 * snapshot and the recorded revision are cleared before the optional sync starts.
 */
#include "core/gate_config_commands.hpp"

#include <utility>

#include "platform/text.hpp"
#include "snapshot/decision_records.hpp"
#include "sync/commands.hpp"
#include "state/sync_state.hpp"

namespace gate {

Expected<GateConfigView> get_gate_config(const AppState& app) {
  auto config = current_config(app);
  if (!config) return fail(config.error());
  return make_gate_config_view(*config);
}

namespace {

// Empties the snapshot slot and points the sync state at the new gate with
// no active revision; the state file is rewritten, a failed write ignored.
Status forget_previous_gate(const AppState& app, const std::string& gate_id,
                            const std::filesystem::path& sync_dir) {
  {
    // This scope releases the slot lock before the sync-state lock is taken, so the two are never
    // held together here.
    auto slot = app.snapshot->lock();
    if (!slot) return fail(slot.error());
    clear_active_snapshot(slot->get());
  }
  auto state = app.sync_state->lock();
  if (!state) return fail(state.error());
  SyncState& s = state->get();
  s.active_gate_id = gate_id;
  s.active_revision.reset();
  s.active_commit.reset();
  s.activated_at.reset();
  (void)write_sync_state(s, sync_dir / kSyncStateFileName);
  return {};
}

}  // namespace

Expected<GateConfigView> set_gate_config(const AppState& app, const SetGateConfigArgs& args) {
  return set_gate_config(app, args, [](const AppState& a) { spawn_sync_once(a); });
}

Expected<GateConfigView> set_gate_config(const AppState& app, const SetGateConfigArgs& args,
                                         const SyncStarter& start_sync) {
  std::string gate_id = trim(args.gate_id);
  if (auto st = validate_gate_id(gate_id); !st) return fail(st.error());

  auto copy = current_config(app);
  if (!copy) return fail(copy.error());
  SyncConfig& config = *copy;
  // Copied before the id is overwritten below; the comparison after the save needs the old value.
  const std::optional<std::string> previous_gate = config.gate_id;

  config.gate_id = gate_id;
  // Dropped first, so an absent or blank gate_code clears the stored code, while the other
  // optional arguments keep the current value when absent.
  config.gate_code.reset();
  if (args.gate_code) {
    std::string code = trim(*args.gate_code);
    if (!code.empty()) config.gate_code = std::move(code);
  }
  if (args.repository_url) {
    std::string url = trim(*args.repository_url);
    if (auto st = validate_repository_url(url); !st) return fail(st.error());
    config.repository_url = std::move(url);
  }
  if (args.repository_mirrors) config.repository_mirrors = *args.repository_mirrors;
  if (args.ssh_private_key) config.ssh_private_key = *args.ssh_private_key;
  if (args.ssh_key_passphrase) config.ssh_key_passphrase = *args.ssh_key_passphrase;
  if (args.poll_interval_seconds) config.poll_interval_seconds = *args.poll_interval_seconds;

  // Normalising comes first so that validation judges the very values that are saved and put in
  // force.
  normalize_config(config);
  if (auto st = validate_config(config); !st) return fail(st.error());

  auto sync_dir = access_sync_dir(app);
  if (!sync_dir) return fail(sync_dir.error());
  if (auto st = save_config(config, *sync_dir / "config.json"); !st) return fail(st.error());

  {
    auto guard = app.config->lock();
    if (!guard) return fail(guard.error());
    guard->get() = config;
  }

  // A first provisioning counts as a change too. Sending "G1" again with a new repository URL
  // keeps the snapshot and the active revision.
  if (!previous_gate || *previous_gate != gate_id) {
    if (auto st = forget_previous_gate(app, gate_id, *sync_dir); !st) return fail(st.error());
  }

  if (!args.defer_sync.value_or(false)) start_sync(app);
  return make_gate_config_view(config);
}

}  // namespace gate
