#pragma once
// A repository source on this machine: a file:// URL (allowed only where
// insecure sources are), or an operator's disk, which the seeding reads
// through the same URL form. A first clone copies the source's object files
// as they stand (object_copy.hpp: only the files git names, never links),
// instead of having libgit2's local transport pack every object anew (at
// event scale that pack building costs ten times the copy); libgit2's fetch
// then finds every object it is offered already there and writes only the
// references.
//
// A source that borrows objects from another folder (objects/info/alternates),
// holds a symbolic link or a special file where git would open one, or has
// no object files that can be listed is cloned through the transport, as
// any other source: the clone must hold every object itself, and a FIFO
// must never hold the copy.
#include <filesystem>
#include <optional>
#include <string_view>

#include "sync/object_copy.hpp"

namespace gate {

// The folder a file:// URL names (percent-decoded; "file://localhost/..."
// too); none for any other URL or a relative path.
std::optional<std::filesystem::path> local_source_path(std::string_view url);

// The object files a first clone from `url` copies; none when the source is
// cloned through the transport (any URL that names no local folder, and
// the sources above).
std::optional<ObjectFiles> local_object_files(std::string_view url);

}  // namespace gate
