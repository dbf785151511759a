#pragma once
// A repository source on this machine: a file:// URL (allowed only where
// insecure sources are). The station clones it as git clones a local path,
// copying its object files as they stand, instead of having libgit2's local
// transport pack every object anew (at event scale that pack building costs
// ten times the copy). The copies are never hard links: the station makes
// its clone's files private, which through a link would change the
// source's own files.
//
// A source that borrows objects from another folder (objects/info/alternates),
// holds a symbolic link among its objects (the copy would keep it as a link
// into the source) or a special file where git would open one is cloned
// through the transport, as any other source: the clone must hold every
// object itself, and a FIFO must never hold the copy.
#include <git2.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace gate {

// The folder a file:// URL names (percent-decoded; "file://localhost/..."
// too); none for any other URL or a relative path.
std::optional<std::filesystem::path> local_source_path(std::string_view url);

// GIT_CLONE_LOCAL_NO_LINKS for a local source that can be copied as it
// stands, else GIT_CLONE_NO_LOCAL (never libgit2's guess from the text).
git_clone_local_t clone_local_mode(std::string_view url);

}  // namespace gate
