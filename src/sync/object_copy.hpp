#pragma once
// A first clone from a folder on this machine (a file:// source or an
// operator's disk) copies the source's object files instead of having
// libgit2's transport pack every object anew. Only the files git itself
// names are copied, since anything else under objects/ is the source's own
// business and may be of any size:
//
// - loose objects, objects/<2 hex>/<38 hex>;
// - packs, objects/pack/pack-<40 hex>.pack with its .idx (a pack without
//   its index, or an index without its pack, is not one), and its reverse
//   index .rev when there is one.
//
// Left behind: temporary files, objects/info (alternates are handled by the
// callers, which clone such sources through the transport), the
// multi-pack index and commit graph (both rebuilt by git when wanted), a
// pack's .bitmap (it only speeds up serving the pack, which the station
// never does), .keep (it would keep the station's compaction from folding
// the pack), .promisor (the clone is complete, never a partial clone) and
// .mtimes (the source's own pruning times).
//
// The sizes are summed before anything is written, and the copy is refused
// when it would leave less than the free-space reserve on the clone's file
// system. Files are copied, never linked, readable by the owner only; the
// operator's cancel stops the copy between two chunks; a copy that fails
// removes every file and folder it created. The copied files reach the disk
// (one syncfs) before the copy returns, so the references libgit2 writes
// next never name objects a power cut could take away.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>

#include "platform/expected.hpp"

namespace gate {

struct ObjectFiles {
  std::filesystem::path objects_dir;          // the source's objects folder
  std::vector<std::filesystem::path> files;   // relative to it, in copy order
  std::uint64_t bytes = 0;                    // their sizes summed
};

// The object files of the objects folder `objects_dir`. Fails when one of
// the names git gives its files is not a regular file (a link or a special
// file, which must never reach the copy), or the folder cannot be listed.
Expected<ObjectFiles> list_object_files(const std::filesystem::path& objects_dir);

// Fails, naming `source` (for example "disk /media/stick/access-sync.git")
// and the sizes, when copying `bytes` would leave less than `reserve` of
// `available`. Passes when the free space is not known.
Status check_copy_room(std::string_view source, std::uint64_t bytes, std::optional<std::uint64_t> available,
                       std::uint64_t reserve);

// Copies the listed files into the objects folder `to`. On failure (and on
// the operator's cancel, with the cancel flag left raised for the caller)
// nothing it created is left.
Status copy_object_files(const ObjectFiles& files, const std::filesystem::path& to);

// libgit2's clone hook (git_repository_create_cb) for a clone that starts
// from copied object files: creates the private repository as
// create_private_repository does, then copies the files that `payload`
// (an ObjectFiles) lists into it. When the copy fails, the new repository
// folder is removed and the hook fails with the copy's text.
int create_repository_with_objects(git_repository** out, const char* path, int bare, void* payload);

}  // namespace gate
