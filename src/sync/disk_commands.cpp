/*
 * Describes repositories on disks, either all candidates on the drives or one typed path. Both
 * routes copy the configuration and active commit first, then pass candidates to
 * inspect_disk_repository; the wrappers convert the outcome to JSON.
 */
#include "sync/disk_commands.hpp"

#include <system_error>

#include "platform/text.hpp"
#include "sync/commands.hpp"
#include "state/sync_state.hpp"

namespace gate {

namespace fs = std::filesystem;

// The commit is copied while the guard is held. A failed lock gives no commit rather than an
// error, so the disks can still be described.
std::optional<std::string> shared_active_commit(const AppState& app) {
  auto guard = app.sync_state->lock();
  if (!guard) return std::nullopt;
  return (*guard)->active_commit;
}

Expected<std::vector<DiskSource>> detect_disk_sources(const AppState& app, DriveSource& drives) {
  auto config = current_config(app);
  if (!config) return fail(config.error());
  const auto active = shared_active_commit(app);
  std::vector<DiskSource> out;
  for (const auto& candidate : disk_source_candidates(drives.list_drives())) {
    out.push_back(inspect_disk_repository(candidate, *config, active));
  }
  return out;
}

Expected<DiskSource> inspect_disk_path(const AppState& app, std::string_view path) {
  auto config = current_config(app);
  if (!config) return fail(config.error());
  const auto active = shared_active_commit(app);
  const std::string trimmed = trim(path);
  // An empty path must stop here: joined with ".git" it would become relative and test the
  // process's current directory.
  if (trimmed.empty()) return fail(std::string(kPathEmptyText));
  const fs::path folder(trimmed);
  if (auto candidate = disk_source_for_path(folder)) return inspect_disk_repository(*candidate, *config, active);

  DiskSource out;
  out.path = path_text(folder);
  out.volume_label = named_folder_label(folder);
  std::error_code ec;
  const auto status = fs::status(folder, ec);
  // A failed status lookup counts as missing too; an existing path, even a regular file, gets the
  // not-a-repository text.
  out.error = std::string(ec || !fs::exists(status) ? kPathMissingText : kNotRepositoryText);
  return out;
}

Expected<nlohmann::ordered_json> detect_disk_sources_command(const AppState& app) {
  auto sources = detect_disk_sources(app, *system_drive_source());
  if (!sources) return fail(sources.error());
  return to_json(*sources);
}

Expected<nlohmann::ordered_json> inspect_disk_path_command(const AppState& app, const std::string& path) {
  auto source = inspect_disk_path(app, path);
  if (!source) return fail(source.error());
  return to_json(*source);
}

}  // namespace gate
