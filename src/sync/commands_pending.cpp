// Entry points whose bodies are not built yet. Each answers honestly that the
// station cannot do it; the real bodies replace these one by one.
#include "sync/commands.hpp"

namespace gate {

namespace {
constexpr const char* kNotAvailable = "Perintah ini belum tersedia di stasiun ini.";
}  // namespace

Expected<nlohmann::ordered_json> reset_device_command(const AppState&) { return fail(kNotAvailable); }
Expected<nlohmann::ordered_json> discover_gates_command(const AppState&, const DiscoverGatesArgs&) {
  return fail(kNotAvailable);
}
Expected<nlohmann::ordered_json> seed_from_disk_command(const AppState&, const std::string&, bool) {
  return fail(kNotAvailable);
}
Expected<nlohmann::ordered_json> inspect_disk_path_command(const AppState&, const std::string&) {
  return fail(kNotAvailable);
}
Expected<nlohmann::ordered_json> detect_disk_sources_command(const AppState&) { return fail(kNotAvailable); }
Expected<nlohmann::ordered_json> recent_snapshot_commits_command(const AppState&, std::optional<std::uint64_t>) {
  return fail(kNotAvailable);
}
Expected<nlohmann::ordered_json> probe_repository_sources_command(const AppState&) { return fail(kNotAvailable); }

void spawn_disk_watcher(const AppState&) {}

bool migrate_legacy_layout(const std::filesystem::path&, SyncState&) { return false; }

}  // namespace gate
