#include "sync/station_clone.hpp"

#include <string>

#include "sync/redact.hpp"
#include "sync/transport.hpp"

namespace gate {

Expected<GitRepository> open_station_clone(const std::filesystem::path& sync_dir) {
  ensure_libgit2();
  git_repository* raw = nullptr;
  const std::filesystem::path clone_dir = sync_dir / std::string(kCloneDirName);
  if (git_repository_open(&raw, clone_dir.c_str()) != 0) return fail(redact_secret_text(git_last_error_text()));
  return GitRepository(raw);
}

}  // namespace gate
