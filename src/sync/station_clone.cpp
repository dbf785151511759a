#include "sync/station_clone.hpp"

#include "sync/clone_open.hpp"
#include "diagnostics/redact.hpp"
#include "sync/transport.hpp"

namespace gate {

Expected<GitRepository> open_station_clone(const std::filesystem::path& sync_dir) {
  ensure_libgit2();
  // Through the one clone-open path, which repairs what a killed compaction
  // left behind first.
  auto repo = open_clone(sync_dir);
  if (!repo) return fail(redact_secret_text(repo.error()));
  return repo;
}

}  // namespace gate
