#include "app/startup.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/admin_password.hpp"
#include "state/events.hpp"
#include "app/watchdog.hpp"
#include "attendance_sync/exchange.hpp"
#include "audit/audit_store.hpp"
#include "config/sync_config.hpp"
#include "config/data_dir_modes.hpp"
#include "diagnostics/log.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "snapshot/decision_records.hpp"
#include "sync/clone_open.hpp"
#include "sync/commands.hpp"
#include "diagnostics/redact.hpp"
#include "state/sync_state.hpp"
#include "sync/pack_building.hpp"
#include "sync/startup_tree_check.hpp"
#include "sync/status_event.hpp"
#include "sync/sync_support.hpp"
#include "sync/transport.hpp"
#include "telemetry/http_client.hpp"
#include "telemetry/telemetry_sender.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

// "None", or Some("value") for a present identifier.
std::string optional_word(const std::optional<std::string>& value) {
  return value ? "Some(\"" + *value + "\")" : std::string("None");
}

void info(std::string_view stage_word, const std::string& message) {
  log_diagnostic(Level::Info, stage_word, message);
}

// Before the first clone (a station just provisioned, or reset) there is no
// snapshot to validate and nothing wrong: validating would only report the
// missing meta.json as an error.
bool no_clone_yet(const fs::path& sync_dir, const SyncState& state) {
  std::error_code ec;
  return !state.active_commit &&
         fs::symlink_status(clone_dir_of(sync_dir) / ".git", ec).type() == fs::file_type::not_found;
}

// Puts one value into its AppState slot; a poisoned lock stops the start.
template <class Slot, class Value>
Status fill(Slot& slot, Value value) {
  auto guard = slot.lock();
  if (!guard) return fail(guard.error());
  **guard = std::move(value);
  return {};
}

// Step 20: registered already, nothing to do; otherwise register.
void ensure_autostart(LoginAutostart& autostart) {
  const auto registered = autostart.is_registered();
  if (registered && *registered) return;
  if (auto st = autostart.register_at_login(); !st) {
    log_diagnostic(Level::Warn, stage::kStartup, "Autostart gagal didaftarkan: " + st.error());
    return;
  }
  info(stage::kStartup, "Autostart terdaftar — aplikasi ikut berjalan saat login.");
}

}  // namespace

Status setup_app(const AppState& app, LoginAutostart& autostart) {
  configure_libgit2();

  auto data_dir = resolve_data_dir();
  if (!data_dir) return fail(data_dir.error());
  // The data directory is private to its user; "hidden" has no meaning here.
  if (auto st = create_private_dir(*data_dir); !st) return fail(st.error());
  const fs::path sync_dir = *data_dir / "access-sync";
  if (auto st = prepare_sync_dirs(sync_dir); !st) return fail(st.error());
  // Before any fetch (pack_building.hpp).
  const auto pack_settings = bound_pack_building(sync_dir / "git-settings");

  // Without a file the log keeps its entries in memory only.
  if (auto path = init_diagnostics(sync_dir / "logs")) info(stage::kStartup, "Log diagnostik aktif di " + path->string());
  if (!pack_settings) {
    log_diagnostic(Level::Warn, stage::kGit, "Batas memori pembentukan pack tidak terpasang: " + pack_settings.error());
  }
  // A data directory copied in or made by hand may carry loose modes: take
  // them back before config.json and the ledger are read (one warn line).
  tighten_data_dir_modes(*data_dir);
  info(stage::kGit, "libgit2 siap — validasi kepemilikan repository dinonaktifkan (dukungan disk FAT/exFAT).");

  // A configuration that cannot be read stops the start and is left as it is.
  const fs::path config_path = sync_dir / "config.json";
  auto config = load_config(config_path);
  if (!config) return fail(config.error());
  if (ensure_device_id(*config)) {
    if (auto st = save_config(*config, config_path); !st) return fail(st.error());
    info(stage::kStartup, "Perangkat ini diberi identitas device=" + optional_word(config->device_id) +
                              " — beberapa perangkat dapat melayani satu gate, dan ini yang membedakannya.");
  }
  info(stage::kStartup, "Konfigurasi dimuat — gate=" + optional_word(config->gate_id) +
                            " device=" + optional_word(config->device_id) +
                            " url=" + redact_secret_text(config->repository_url, url_secrets({config->repository_url})) +
                            " interval=" + std::to_string(config->poll_interval_seconds) +
                            "s skemaDidukung=" + versions_text(config->supported_schema_versions));

  const fs::path state_path = sync_state_path(sync_dir);
  SyncState state = load_sync_state(state_path);
  if (migrate_legacy_layout(sync_dir, state)) (void)write_sync_state(state, state_path);
  // The clone's HEAD is what the station actually decides against, once an
  // activation has moved it (a fresh clone's HEAD was never validated).
  if (const auto head = detached_head_commit(sync_dir); head && state.active_commit && *head != *state.active_commit) {
    state.active_commit = *head;
    (void)write_sync_state(state, state_path);
  }

  auto db = open_audit_db(*data_dir / "access-gate.db", config->device_id.value_or(""));
  if (!db) return fail(db.error());

  if (auto st = fill(*app.sync_dir, std::optional<fs::path>(sync_dir)); !st) return st;
  if (auto st = fill(*app.config, *config); !st) return st;
  if (auto st = fill(*app.sync_state, state); !st) return st;
  if (auto st = fill(*app.db, *db); !st) return st;

  // The snapshot validated from the active commit is served at once; the
  // check that the working tree is that commit runs on the poll loop's
  // thread before its first pass (startup_tree_check.hpp).
  std::optional<StartupTreeCheck> tree_check;
  if (!config->gate_id) {
    log_diagnostic(Level::Warn, stage::kStartup,
                   "Gate belum diprovisioning; gate fail-closed sampai administrator mengisi ID gate.");
  } else if (no_clone_yet(sync_dir, state)) {
    log_diagnostic(Level::Warn, stage::kStartup,
                   "Belum ada snapshot aktif yang dapat dimuat (belum ada clone repository); "
                   "gate fail-closed sampai sinkronisasi berhasil.");
  } else if (auto loaded = validate_active_snapshot(sync_dir, *config); !loaded) {
    // Said in the log and, until a pass records its own outcome, in the status.
    const std::string text = snapshot_unavailable_text(loaded.error());
    log_diagnostic(Level::Warn, stage::kStartup, text);
    show_startup_problem(app, loaded.error().category, text);
  } else {
    info(stage::kStartup, "Snapshot aktif dimuat dari disk: revisi " + loaded->snapshot.revision);
    {
      auto slot = app.snapshot->lock();
      if (!slot) return fail(slot.error());
      install_active_snapshot(**slot, std::move(loaded->snapshot));
    }
    if (loaded->commit) tree_check.emplace(StartupTreeCheck::begin(app, sync_dir, *loaded->commit));
  }

  log_diagnostic(Level::Debug, stage::kStartup, "Direktori access-sync: " + sync_dir.string());
  if (!admin_password_configured()) {
    log_diagnostic(Level::Warn, stage::kStartup,
                   "Kata sandi administrator belum diatur (GATE_ADMIN_PASSWORD_SHA256); "
                   "tampilan administrator tetap terkunci.");
  }

  install_progress_sink(emit_sync_progress);

  if (tree_check) {
    spawn_sync_loop(app, [check = std::move(*tree_check)]() mutable { check.run(); });
  } else {
    spawn_sync_loop(app);
  }
  spawn_disk_watcher(app);
#ifdef GATE_TEST_HOOKS
  // The browser tests point the reporting loops at a command-center stand-in
  // whose CA is made when it starts; only test builds read this.
  if (const char* ca = std::getenv("GATE_TEST_HTTP_CA_FILE"); ca != nullptr && *ca != '\0') {
    set_http_ca_file_for_tests(fs::path(ca));
  }
#endif
  start_telemetry_task(app);
  start_attendance_sync_task(app);

  ensure_autostart(autostart);

  spawn_watchdog(sync_dir);
  return {};
}

}  // namespace gate
