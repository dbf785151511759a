#pragma once
// The content hash of a snapshot commit: 64 lowercase hex digits of SHA-256
// over the entries of the commit's root tree, in the order the tree stores
// them. Each entry feeds its name, one 0x00 byte, its content part and one
// 0x0A byte. The content part of `meta.json` is its canonical JSON without
// the top-level `generatedAt`; that of every other entry (files and
// directories alike) is its raw 20-byte object id. Only the root tree and
// the meta.json blob are read, so the cost does not grow with the snapshot.
//
// Canonical JSON: no whitespace; object members in ascending byte order of
// their names (a repeated name keeps its later value); strings with the
// minimal escapes (\" \\ \b \f \n \r \t, other control characters as \u00xx
// in lowercase hex, everything else as UTF-8); integers in decimal; other
// numbers in the shortest form that reads back to the same double, laid out
// as 12.5, 1000.0, 0.001, 1e-7 or 1.5e300.
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "snapshot/snapshot_error.hpp"

struct git_repository;

namespace gate {

// The canonical text of a meta.json document with the top-level
// `generatedAt` removed. Failures: "meta.json tidak dapat diurai: <why>" and
// "meta.json gagal dikanonikalisasi: <why>".
Expected<std::string> canonical_meta_json(std::string_view meta_bytes);

// The canonical form of one double (finite): shortest round-trip digits.
std::string canonical_double(double value);

// The content hash of a commit of `repository`. Failures have the category
// "manifest": "Commit tidak valid: …", "Tree commit tidak terbaca: …",
// "meta.json tidak terbaca: …" and those of canonical_meta_json.
SnapshotResult<std::string> snapshot_content_hash(git_repository* repository, std::string_view commit_id);

}  // namespace gate
