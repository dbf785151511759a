/*
 * Decides whether a repository URL names a folder on this machine whose object files can be copied
 * as they stand. The URL is reduced to an absolute path, then the repository there is checked,
 * opened and asked for its objects folder, which is listed last. Every refusal comes back as an
 * empty result without a reason.
 */
#include "sync/local_source.hpp"

#include <system_error>

#include <git2.h>

#include "platform/text.hpp"
#include "sync/disk_repository.hpp"
#include "sync/disk_repository_check.hpp"
#include "sync/git_handles.hpp"

namespace gate {

namespace fs = std::filesystem;

std::optional<fs::path> local_source_path(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  if (url.starts_with("localhost/")) url.remove_prefix(std::string_view("localhost").size());
  fs::path path = percent_decoded(url);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<ObjectFiles> local_object_files(std::string_view url) {
  const auto path = local_source_path(url);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*path, ec)) return std::nullopt;
  // Nothing is opened before the special files are ruled out.
  if (!check_disk_repository_files(*path)) return std::nullopt;
  auto repo = open_disk_repository(*path);
  if (!repo) return std::nullopt;
  GitBuffer objects;
  if (git_repository_item_path(&objects.buf, repo->get(), GIT_REPOSITORY_ITEM_OBJECTS) != 0) return std::nullopt;
  fs::path objects_dir = fs::path(std::string(objects.buf.ptr, objects.buf.size)).lexically_normal();
  // Without the closing "/", which would make the link test below follow
  // a link.
  if (!objects_dir.has_filename()) objects_dir = objects_dir.parent_path();
  if (!fs::is_directory(fs::symlink_status(objects_dir, ec))) return std::nullopt;
  // The link itself is looked at, so a dangling one counts as present too.
  if (fs::exists(fs::symlink_status(objects_dir / "info" / "alternates", ec))) return std::nullopt;
  auto files = list_object_files(objects_dir);
  if (!files) return std::nullopt;
  return std::move(*files);
}

}  // namespace gate
