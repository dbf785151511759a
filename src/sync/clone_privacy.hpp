#pragma once
// Keeping the clone private and free of source secrets.
//
// A source URL may carry a password. The clone stores its remote's URL
// without user information, keeps no reflogs (whose messages name the
// source URL) and no FETCH_HEAD, and its files are readable by the owner
// only: directories 0700, files without group or other bits (0600, or 0400
// for libgit2's read-only objects).
#include <filesystem>

#include <git2.h>

namespace gate {

// libgit2's clone hook for creating the repository (git_repository_create_cb):
// the directory is made 0700 and the new repository records no reflogs.
int create_private_repository(git_repository** out, const char* path, int bare, void* payload);

// Before a fetch into an existing clone (which may predate these rules):
// reflogs off, reflog files and FETCH_HEAD removed. Failures are ignored:
// the clone stays usable.
void scrub_clone_secrets(git_repository* repo);

// After a transfer: the whole tree tightened when `whole_tree` is set or
// the clone's directory still has group or other bits (a clone made before
// these rules); otherwise only the config, which libgit2 rewrites with the
// default mode, is set back to 0600.
void keep_clone_private(const std::filesystem::path& clone_dir, bool whole_tree);

// Every directory of the tree 0700; group and other bits off every file.
void make_tree_private(const std::filesystem::path& dir);

}  // namespace gate
