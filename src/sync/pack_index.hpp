#pragma once
// The index of one pack file of a clone (`pack-<hash>.idx`, version 2, as
// git and libgit2 write it): which objects the pack holds and where each
// entry starts, and the pack's own checksum, which says whether the index
// belongs to the pack beside it.
//
// Layout: magic "\377tOc", version 2, 256 fan-out counts, the sorted object
// ids, their CRC-32s, their 31-bit offsets (high bit set: an index into the
// table of 64-bit offsets that follows), the pack's checksum and the index's
// own. Every count and offset is checked against the file's size; an index
// of another version or shape is refused.
#include <cstdint>
#include <filesystem>
#include <vector>

#include <git2.h>

#include "platform/expected.hpp"

namespace gate {

struct PackIndex {
  std::vector<git_oid> ids;             // ascending
  std::vector<std::uint64_t> offsets;   // of ids[i]'s entry in the pack
  unsigned char pack_checksum[20] = {};  // the SHA-1 the pack ends with
};

// Reads the index at `path`; fails with a text naming what is wrong.
Expected<PackIndex> read_pack_index(const std::filesystem::path& path);

}  // namespace gate
