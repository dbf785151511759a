#pragma once
// Whether the clone can be read as it stands. A power cut, a full disk or a
// bad sector can leave a reference file empty, an object truncated or
// missing, a pack index or the index garbled; libgit2 then fails on every
// operation that touches the spot, and a fetch into such a clone never
// mends it (the remote is told the clone has what it only names).
//
// clone_damage looks at the clone's own data, at one of two depths:
// - Quick, before every fetch: the repository opens; HEAD and every
//   reference the clone holds (each one named by its files,
//   clone_references.hpp, not only those libgit2's iterator can parse)
//   resolve to an object the store can read; the commit HEAD names and each
//   kept commit the store holds (the active, previous and pinned ones that a
//   checkout and a rollback need) have a readable root tree; the index
//   reads with a valid checksum.
// - Thorough, once a fetch, a checkout or a read has failed: the quick
//   checks, no lock file left by a write cut short, and every commit of the
//   history the references reach readable (a fetch walks it to tell the
//   source what the clone has).
//
// commits_damage reads every object reachable from the kept commits and from
// one fetched commit whole (libgit2 checks each object against its id).
// Costs a full read of those snapshots; used only after reading or checking
// out a commit has failed, to tell a damaged store from a snapshot that is
// merely invalid or incomplete.
//
// What is the source's is not counted: a kept commit the store does not hold
// at all (a fresh clone from a source that no longer has it), and an object
// that only the fetched commit reaches and the store lacks (the source sent
// it incomplete; the station validated that commit never). An object that
// is there but cannot be read, or that a kept commit needs, is damage: the
// station read all of those whole when it validated them.
//
// Damage found outside a pass (a rollback that could not read the previous
// commit) is noted in the clone's `.git` (note_clone_damage): the next quick
// check answers it, so that pass sets the clone aside and fetches afresh; a
// fresh clone starts without the note.
//
// Each answers the cause as a short text, or nothing when all is readable.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <git2.h>

#include "sync/guard_refs.hpp"

namespace gate {

enum class CloneCheck : std::uint8_t { Quick, Thorough };

// Nothing for a directory without `.git` (no clone: nothing to judge).
std::optional<std::string> clone_damage(const std::filesystem::path& clone_dir,
                                        std::span<const GuardedCommit> kept = {},
                                        CloneCheck depth = CloneCheck::Quick);

// Never fails: a note that cannot be written is only lost (the damage
// stays, and is found again by whatever fails on it next).
void note_clone_damage(const std::filesystem::path& clone_dir, const std::string& cause);

std::optional<std::string> commits_damage(git_repository* repo, std::span<const GuardedCommit> kept,
                                          const std::string& fetched);

}  // namespace gate
