#pragma once
// A fetch from a source on this machine without a transfer: the objects
// that the source's fetched branches reach and the clone lacks are read
// from the source's object store (each checked against its id as it is
// read) and stored whole as one new pack of the clone (full_pack_writer.hpp).
// libgit2's local transport would instead build a pack of them on the
// station's side (a delta search over the snapshot's large JSON files at
// zlib's default level) and index it again, at several times the cost.
// The fetch that follows finds every branch tip in the clone, asks for no
// pack and only moves the references.
//
// The walk stops at every object the clone holds: an unchanged folder (the
// photos) costs one lookup. The pack appears whole or not at all, flushed
// to the disk before the fetch's references name anything in it.
//
// A failure, the operator's cancel or a full disk stops the copy before its
// pack is in place; the fetch then transfers what is missing, or stops for
// the same reason.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <git2.h>

#include "platform/expected.hpp"

namespace gate {

struct LocalObjectCopy {
  std::uint64_t objects = 0;  // written into the clone
  std::uint64_t bytes = 0;    // their content
};

// Copies into `clone` what a fetch with these refspecs would fetch from the
// repository at `source` (a bare repository or a working tree holding
// .git) and the clone lacks. The pack's writing reports to `progress` (may
// be null) as a fetch's indexer does; a non-zero answer stops it.
Expected<LocalObjectCopy> copy_missing_objects(git_repository* clone, const git_strarray& refspecs,
                                               const std::filesystem::path& source, git_indexer_progress_cb progress,
                                               void* payload);

// The step of a fetch from `url`: for a file:// source (local_source.hpp)
// the copy above, its failure logged (debug) and left to the fetch; none
// for other sources and after a failure.
std::optional<LocalObjectCopy> copy_from_local_source(git_repository* clone, const git_strarray& refspecs,
                                                      std::string_view url, git_indexer_progress_cb progress,
                                                      void* payload);

}  // namespace gate
