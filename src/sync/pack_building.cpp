/*
 * Puts the pack settings on disk first and only then points libgit2 at their folder, so a failed
 * write returns before the search path is touched.
 */
#include "sync/pack_building.hpp"

#include <git2.h>

#include "platform/fs.hpp"
#include "sync/git_handles.hpp"

namespace gate {

Status bound_pack_building(const std::filesystem::path& dir) {
  ensure_libgit2();
  if (auto st = create_private_dir(dir); !st) return st;
  const std::filesystem::path file = dir / "config";
  const auto current = read_file(file, 4096);
  if (!current || *current != kPackBuildingSettings) {
    if (auto st = write_file_atomic(file, kPackBuildingSettings); !st) return st;
  }
  if (git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_PROGRAMDATA, dir.c_str()) != 0) {
    return fail(git_last_error_text());
  }
  return {};
}

}  // namespace gate
