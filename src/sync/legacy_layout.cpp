// Start-up cleanup of the older storage layout of the access-sync directory,
// in which snapshots lived as plain folders (active/, previous/,
// candidates/) instead of a git clone. The previous snapshot's commit is
// carried over from previous/activation.json when the state has none; the
// other leftovers are only deleted. Idempotent: once the three folders are
// gone later starts do nothing.
#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "platform/fs.hpp"
#include "sync/commands.hpp"
#include "sync/sync_support.hpp"

namespace gate {

namespace fs = std::filesystem;

bool migrate_legacy_layout(const fs::path& sync_dir, SyncState& state) {
  const auto present = [&](const char* name) {
    std::error_code ec;
    return fs::exists(fs::status(sync_dir / name, ec));
  };
  if (!present("active") && !present("previous") && !present("candidates")) return false;

  bool changed = false;
  if (!state.previous_good_commit) {
    if (auto text = read_file(sync_dir / "previous" / "activation.json")) {
      const auto doc = nlohmann::json::parse(*text, nullptr, false);
      if (doc.is_object()) {
        const auto it = doc.find("commit");
        if (it != doc.end() && it->is_string()) {
          state.previous_good_commit = it->get<std::string>();
          changed = true;
        }
      }
    }
  }
  for (const char* name : {"active", "previous", "candidates", "previous.swap", "rollback.swap"}) {
    (void)remove_dir_tree(sync_dir / name);
  }
  log_diagnostic(Level::Info, stage::kStartup,
                 "Layout lama dimigrasikan: direktori active/, previous/, dan candidates/ dihapus; snapshot dilayani "
                 "dari clone git.");
  return changed;
}

}  // namespace gate
