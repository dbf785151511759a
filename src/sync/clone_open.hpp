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
//   operation clones afresh from its sources. So is a clone whose own data
//   made a fetch fail (a thorough look after the failure finds what). When
//   the fresh clone fails too (the sources cannot be reached), the old clone
//   is put back: the station keeps what it served until a source answers.
//   Once a fresh clone stands, the copy stays until the next successful
//   activation removes it, or until the free-space reserve needs its room.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/expected.hpp"
#include "sync/git_handles.hpp"
#include "sync/guard_refs.hpp"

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

// A clone that was moved aside (a first clone cut short, or a damaged one).
// Until restore() or discard() is called, destroying the handle puts it
// back (a failed operation must never lose the only copy).
class SetAsideClone {
 public:
  // `keep_copy`: discard() leaves the copy where it is (a damaged clone,
  // removed by the next activation).
  SetAsideClone(std::filesystem::path clone_dir, std::filesystem::path aside, bool keep_copy = false)
      : clone_dir_(std::move(clone_dir)), aside_(std::move(aside)), keep_copy_(keep_copy) {}
  SetAsideClone(SetAsideClone&& other) noexcept;
  SetAsideClone& operator=(SetAsideClone&&) = delete;
  SetAsideClone(const SetAsideClone&) = delete;
  SetAsideClone& operator=(const SetAsideClone&) = delete;
  ~SetAsideClone();

  // The fresh clone failed: whatever it left is removed and the old clone
  // returns to its place (warn line); nothing happens when the copy is gone
  // (it gave its room to the transfer).
  void restore();
  // The fresh clone succeeded: the old copy is removed, or kept (keep_copy).
  void discard();

  const std::filesystem::path& aside_path() const { return aside_; }

 private:
  std::filesystem::path clone_dir_;
  std::filesystem::path aside_;
  bool keep_copy_ = false;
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
// The handle keeps the copy on discard(). None (logged) when the move
// failed.
std::optional<SetAsideClone> set_aside_damaged_clone(const std::filesystem::path& sync_dir, const std::string& cause);

// Before an operation fetches into the clone: an interrupted first clone is
// moved aside as set_aside_interrupted_clone does, a damaged clone (the
// quick check, with the commits the station keeps) as
// set_aside_damaged_clone does.
std::optional<SetAsideClone> set_aside_unusable_clone(const std::filesystem::path& sync_dir,
                                                      std::span<const GuardedCommit> kept = {});

// After a fetch into the clone failed: the clone is set aside as damaged
// when the thorough check finds its own data at fault. None otherwise.
std::optional<SetAsideClone> set_aside_clone_failing_fetch(const std::filesystem::path& sync_dir,
                                                           std::span<const GuardedCommit> kept = {});

// Removes `repository.damaged` (after an activation from a sound clone).
void discard_damaged_clone_copy(const std::filesystem::path& sync_dir);

// Removes `repository.damaged` when it exists and the file system has less
// free room than the transfer reserve needs; true when it removed it.
bool release_damaged_clone_room(const std::filesystem::path& sync_dir);

// Runs `fetch` (a fetch that clones when there is no clone) past an
// unusable clone (set_aside_unusable_clone); a fetch into the clone that
// fails on the clone's own data (set_aside_clone_failing_fetch) runs once
// more, cloning afresh. A clone set aside is discarded when the fetch
// succeeds and put back when it fails. Returns the fetch's result.
template <class Fetch>
auto fetch_past_unusable_clone(const std::filesystem::path& sync_dir, std::span<const GuardedCommit> kept,
                               Fetch&& fetch) {
  const auto settle = [](SetAsideClone& set_aside, bool fetched) {
    if (fetched) {
      set_aside.discard();
    } else {
      set_aside.restore();
    }
  };
  auto set_aside = set_aside_unusable_clone(sync_dir, kept);
  auto fetched = fetch();
  if (set_aside) {
    settle(*set_aside, fetched.has_value());
  } else if (!fetched) {
    if (auto failing = set_aside_clone_failing_fetch(sync_dir, kept)) {
      fetched = fetch();
      settle(*failing, fetched.has_value());
    }
  }
  return fetched;
}

}  // namespace gate
