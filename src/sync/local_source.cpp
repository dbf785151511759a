#include "sync/local_source.hpp"

#include <system_error>

#include "platform/text.hpp"
#include "sync/disk_repository_check.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

// Whether anything below `objects` is a symbolic link, which the copy would
// keep as a link into the source. The listing's entry types answer it: no
// stat per object file.
bool holds_links(const fs::path& objects) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(objects, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) return true;
  }
  return static_cast<bool>(ec) && ec != std::errc::no_such_file_or_directory;
}

}  // namespace

std::optional<fs::path> local_source_path(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  if (url.starts_with("localhost/")) url.remove_prefix(std::string_view("localhost").size());
  fs::path path = percent_decoded(url);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

git_clone_local_t clone_local_mode(std::string_view url) {
  const auto path = local_source_path(url);
  if (!path) return GIT_CLONE_NO_LOCAL;
  std::error_code ec;
  if (!fs::is_directory(*path, ec)) return GIT_CLONE_NO_LOCAL;
  for (const fs::path& objects : {*path / "objects", *path / ".git" / "objects"}) {
    if (fs::exists(objects / "info" / "alternates", ec)) return GIT_CLONE_NO_LOCAL;
    if (holds_links(objects)) return GIT_CLONE_NO_LOCAL;
  }
  if (!check_disk_repository_files(*path)) return GIT_CLONE_NO_LOCAL;
  return GIT_CLONE_LOCAL_NO_LINKS;
}

}  // namespace gate
