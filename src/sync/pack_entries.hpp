#pragma once
// A pack as a fetch receives it, read entry by entry, and git's deltas
// applied to their bases (git's pack format, version 2 or 3, and its delta
// format). A pack sent for a fetch is "thin": its deltas may name bases the
// receiver already holds (REF_DELTA by id) besides bases earlier in the
// pack (OFS_DELTA by distance).
//
// Everything is checked as it is read: the signature, version and count,
// each entry's header, that each entry inflates to exactly the size its
// header gives, the trailing SHA-1 over the whole pack and nothing after
// it; a delta's sizes and every copy within its base and result. Reading
// stops, with a short text, at the first fault or once the inflated entries
// would pass `max_inflated_bytes`.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>

#include "platform/expected.hpp"

namespace gate {

struct PackEntry {
  std::uint64_t offset = 0;  // of the entry's header, from the start of the pack
  // GIT_OBJECT_COMMIT, _TREE, _BLOB or _TAG for a whole object;
  // GIT_OBJECT_OFS_DELTA or GIT_OBJECT_REF_DELTA for a delta.
  git_object_t type = GIT_OBJECT_INVALID;
  std::uint64_t base_offset = 0;  // OFS_DELTA: the base entry's offset
  git_oid base_id{};              // REF_DELTA: the base object's id
  std::string data;               // inflated: the object, or the delta
};

Expected<std::vector<PackEntry>> read_pack_entries(std::span<const unsigned char> pack,
                                                   std::uint64_t max_inflated_bytes);

// The object `delta` makes of `base`.
Expected<std::string> apply_delta(std::string_view base, std::string_view delta);

}  // namespace gate
