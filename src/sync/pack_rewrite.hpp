#pragma once
// Writes every object a clone's references reach (reachable_objects.hpp)
// into one new pack, as `git clone --bare --no-local` does: each object is
// copied in the form the clone's packs already store it, a delta with its
// compressed bytes as they are, so nothing is compressed or searched for
// deltas anew. The pack goes through libgit2's indexer, which checks every
// object against its id, resolves every delta and writes the index beside
// the pack: a copy that went wrong fails there and leaves nothing behind.
//
// Choice of form: an object stored in several packs takes its smallest
// stored form whose delta base is itself in the new pack. Delta chains stay
// acyclic and at most kMaxDeltaDepth deep: an object past the depth, or one
// whose base no reference reaches, takes a stored whole form when it has
// one, else it is read and compressed whole (as are loose objects). Every
// base precedes its deltas in the new pack, so deltas name their base by
// offset.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <git2.h>

#include "platform/expected.hpp"

namespace gate {

// Reading an object applies as many deltas as its chain is deep, each to a
// whole copy of the file (a participant file of tens of MiB): the newest
// revision stays within a few.
inline constexpr unsigned kMaxDeltaDepth = 10;

// What the rewrite is doing: its phase ("objects", "write", "index") and
// how many objects it has handled in that phase.
using PackRewriteProgress = std::function<void(std::string_view phase, std::uint64_t objects)>;

// Writes the pack and its index into `pack_dir` (which must exist). `clone`
// is the open clone whose store lies at `objects_dir`.
Status rewrite_reachable_pack(git_repository* clone, const std::filesystem::path& objects_dir,
                              const std::filesystem::path& pack_dir, const PackRewriteProgress& progress);

}  // namespace gate
