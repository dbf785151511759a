#pragma once
// Opening the clone `repository` in the access-sync directory. Every
// operation on the clone (sync pass, rollback, start-up load, compaction,
// disk seeding, gate discovery, revision history) goes through here, so the
// two ways a killed process can leave the clone are repaired in one place:
//
// - A compaction killed between its two renames leaves the clone without
//   `.git/objects` and with the old store in `.git/objects-retired`: the old
//   store is renamed back (one warn line) before anything opens the clone.
// - A first clone killed part-way leaves a `.git` with no resolvable HEAD and
//   no reference at all, which can never be fetched into or opened usefully.
//   An operation that clones when there is no clone moves it aside first
//   (set_aside_interrupted_clone), and puts it back when its fresh clone
//   fails.
// - A clone that cannot be read (clone_health.hpp: a broken reference, a
//   missing or truncated object, a corrupt index or pack index) is moved to
//   `repository.damaged` with one warn line naming the cause, so the
//   operation clones afresh from its sources. That copy is never put back;
//   it is removed after the next successful activation, or earlier when the
//   free-space reserve needs its room.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/expected.hpp"
#include "sync/git_handles.hpp"

namespace gate {

inline constexpr std::string_view kRetiredObjectsDirName = "objects-retired";
inline constexpr std::string_view kInterruptedCloneDirName = "repository.interrupted";
inline constexpr std::string_view kDamagedCloneDirName = "repository.damaged";
inline constexpr std::string_view kCloneOpenFailedPrefix = "Repository lokal tidak dapat dibuka: ";

// The clone directory: `repository` in the access-sync directory.
std::filesystem::path clone_dir_of(const std::filesystem::path& sync_dir);

// Puts back an object store left in `.git/objects-retired` when
// `.git/objects` is missing; true when it did. With both present (killed
// after the swap) the retired store is only removed. Never fails (a rename
// that fails is logged and the clone stays as it was).
bool repair_compaction_window(const std::filesystem::path& clone_dir);

// Repairs the compaction window, then opens the clone. Failure: libgit2's
// message (callers put their own prefix in front of it).
Expected<GitRepository> open_clone(const std::filesystem::path& sync_dir);

// A first clone that was moved aside. Until restore() or discard() is
// called, destroying the handle puts it back (a failed operation must never
// lose the only copy).
class SetAsideClone {
 public:
  SetAsideClone(std::filesystem::path clone_dir, std::filesystem::path aside)
      : clone_dir_(std::move(clone_dir)), aside_(std::move(aside)) {}
  SetAsideClone(SetAsideClone&& other) noexcept;
  SetAsideClone& operator=(SetAsideClone&&) = delete;
  SetAsideClone(const SetAsideClone&) = delete;
  SetAsideClone& operator=(const SetAsideClone&) = delete;
  ~SetAsideClone();

  // The fresh clone failed: whatever it left is removed and the old clone
  // returns to its place (warn line).
  void restore();
  // The fresh clone succeeded: the old copy is removed.
  void discard();

  const std::filesystem::path& aside_path() const { return aside_; }

 private:
  std::filesystem::path clone_dir_;
  std::filesystem::path aside_;
  bool settled_ = false;
};

// Repairs the compaction window, then, when the clone holds a `.git` with no
// resolvable HEAD and no reference at all, moves the whole clone directory
// to `repository.interrupted` (an older leftover of that name is removed
// first) with a warn line, so the caller's fetch clones afresh. None when
// there was nothing to move (no clone, a usable clone, or a move that
// failed, which is logged).
std::optional<SetAsideClone> set_aside_interrupted_clone(const std::filesystem::path& sync_dir);

// Moves the clone to `repository.damaged` (an older copy of that name is
// removed first) with the warn line "Clone lokal tidak dapat dibaca
// (<cause>); clone disisihkan ke <path> dan diunduh ulang dari sumber.".
// False (logged) when the move failed.
bool set_aside_damaged_clone(const std::filesystem::path& sync_dir, const std::string& cause);

// Before an operation fetches into the clone: an interrupted first clone is
// moved aside as set_aside_interrupted_clone does (and returned), a damaged
// clone as set_aside_damaged_clone does.
std::optional<SetAsideClone> set_aside_unusable_clone(const std::filesystem::path& sync_dir);

// Removes `repository.damaged` (after an activation from a sound clone).
void discard_damaged_clone_copy(const std::filesystem::path& sync_dir);

// Removes `repository.damaged` when it exists and the file system has less
// free room than the transfer reserve needs; true when it removed it.
bool release_damaged_clone_room(const std::filesystem::path& sync_dir);

// Runs `fetch` (a fetch that clones when there is no clone) past an
// unusable clone (set_aside_unusable_clone): an interrupted first clone is
// discarded when the fetch succeeds and put back when it fails. Returns the
// fetch's result.
template <class Fetch>
auto fetch_past_unusable_clone(const std::filesystem::path& sync_dir, Fetch&& fetch) {
  auto set_aside = set_aside_unusable_clone(sync_dir);
  auto fetched = std::forward<Fetch>(fetch)();
  if (set_aside) {
    if (fetched) {
      set_aside->discard();
    } else {
      set_aside->restore();
    }
  }
  return fetched;
}

}  // namespace gate
