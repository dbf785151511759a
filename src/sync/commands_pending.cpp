// Entry points whose bodies are not built yet. Each answers honestly that the
// station cannot do it; the real bodies replace these one by one.
#include "sync/commands.hpp"

namespace gate {

namespace {
constexpr const char* kNotAvailable = "Perintah ini belum tersedia di stasiun ini.";
}  // namespace

Expected<nlohmann::ordered_json> sync_now_command(const AppState&) { return fail(kNotAvailable); }
Expected<nlohmann::ordered_json> rollback_snapshot_command(const AppState&) { return fail(kNotAvailable); }
Expected<nlohmann::ordered_json> reset_sync_bindings_command(const AppState&) { return fail(kNotAvailable); }

void spawn_sync_once(const AppState&) {}
void spawn_sync_loop(const AppState&) {}

SnapshotResult<ValidatedSnapshot> load_active_snapshot(const std::filesystem::path&, const SyncConfig&) {
  return snapshot_fail("internal", kNotAvailable);
}

}  // namespace gate
