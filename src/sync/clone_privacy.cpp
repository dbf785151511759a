/*
 * Tightens file modes in the clone and removes the places where git records a source URL. A new
 * repository is made inside an already private directory with reflogs switched off. An existing
 * one is scrubbed before a fetch, and after a transfer the modes are set again, for the whole tree
 * or just the config.
 */
#include "sync/clone_privacy.hpp"

#include <sys/stat.h>

#include <system_error>

#include "platform/fs.hpp"
#include "sync/git_handles.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

constexpr auto kLooseBits = fs::perms::group_all | fs::perms::others_all;

// Takes a status that does not follow links, so a symlink matches neither branch and its target
// keeps its mode. Files only lose bits: 0644 becomes 0600 and 0444 becomes 0400.
void make_private(const fs::path& path, const fs::file_status& status) {
  std::error_code ec;
  if (fs::is_directory(status)) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  } else if (fs::is_regular_file(status)) {
    fs::permissions(path, kLooseBits, fs::perm_options::remove, ec);
  }
}

bool has_loose_bits(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && (status.permissions() & kLooseBits) != fs::perms::none;
}

Status disable_reflogs(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config(&raw, repo) != 0) return fail(git_last_error_text());
  GitConfig config(raw);
  int current = 1;
  // A missing key makes the read fail, so it is written explicitly; the config is left untouched
  // when it already says off.
  if (git_config_get_bool(&current, config.get(), "core.logAllRefUpdates") == 0 && current == 0) return {};
  if (git_config_set_bool(config.get(), "core.logAllRefUpdates", 0) != 0) return fail(git_last_error_text());
  return {};
}

}  // namespace

void make_tree_private(const fs::path& dir) {
  std::error_code ec;
  make_private(dir, fs::symlink_status(dir, ec));
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Runs before the iterator advances, so a directory has owner access by the time the walk
    // descends into it.
    make_private(it->path(), it->symlink_status(ec));
  }
}

int create_private_repository(git_repository** out, const char* path, int bare, void* /*payload*/) {
  if (auto st = create_private_dir(path); !st) {
    // libgit2 calls this function and reports its own last error, so the text has to be stored
    // there.
    git_error_set_str(GIT_ERROR_OS, st.error().c_str());
    return -1;
  }
  git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  options.flags = GIT_REPOSITORY_INIT_MKPATH | (bare != 0 ? GIT_REPOSITORY_INIT_BARE : 0);
  git_repository* created = nullptr;
  if (git_repository_init_ext(&created, path, &options) != 0) return -1;
  GitRepository repo(created);
  if (auto st = disable_reflogs(repo.get()); !st) {
    git_error_set_str(GIT_ERROR_CONFIG, st.error().c_str());
    return -1;
  }
  // Opened afresh, so no setting read before the change is cached.
  repo.reset();
  return git_repository_open(out, path);
}

void scrub_clone_secrets(git_repository* repo) {
  (void)disable_reflogs(repo);
  const fs::path git_dir = git_repository_path(repo);
  std::error_code ec;
  fs::remove_all(git_dir / "logs", ec);
  fs::remove(git_dir / "FETCH_HEAD", ec);
}

void keep_clone_private(const fs::path& clone_dir, bool whole_tree) {
  // The top directory's mode stands for the whole tree: 0755 leaves 055 under the mask and
  // triggers the full walk, while 0700 leaves nothing and only the config is reset.
  if (whole_tree || has_loose_bits(clone_dir)) {
    make_tree_private(clone_dir);
    return;
  }
  std::error_code ec;
  fs::permissions(clone_dir / ".git" / "config", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, ec);
}

}  // namespace gate
