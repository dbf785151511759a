#pragma once
// Whether the clone can be read as it stands. A power cut, a full disk or a
// bad sector can leave a reference file empty, an object truncated or
// missing, a pack index or the index garbled; libgit2 then fails on every
// operation that touches the spot, and a fetch into such a clone never
// mends it (the remote is told the clone has what it only names).
//
// Two depths:
// - clone_damage: cheap enough for every fetch: the repository opens, HEAD
//   and every reference resolve to an object the store can read, the index
//   reads with a valid checksum.
// - commit_damage: every object reachable from one commit is read whole
//   (libgit2 checks each object against its id). Costs a full read of the
//   snapshot; used only after reading that commit has failed, to tell a
//   damaged store from a snapshot that is merely invalid.
// Each answers the cause as a short text, or nothing when all is readable.
#include <filesystem>
#include <optional>
#include <string>

#include <git2.h>

namespace gate {

// Nothing for a directory without `.git` (no clone: nothing to judge).
std::optional<std::string> clone_damage(const std::filesystem::path& clone_dir);

std::optional<std::string> commit_damage(git_repository* repo, const std::string& commit);

}  // namespace gate
