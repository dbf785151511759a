/*
 * Moves a clone that cannot be used out of the way so that a fresh one can take its place, and
 * opens the one that stays. Opening first puts back an object store that a cut-short compaction
 * left under its retired name. The set-aside functions clear an older copy, rename the clone
 * directory and return a handle that owns the way back: restore() undoes the move, discard()
 * accepts the fresh clone, and destroying an unsettled handle restores. A move aside that fails is
 * logged and yields no handle, so the clone stays where it was.
 */
#include "sync/clone_open.hpp"

#include <fstream>
#include <system_error>

#include "diagnostics/log.hpp"
#include "sync/clone_health.hpp"
#include "sync/transfer_watch.hpp"
#include "diagnostics/redact.hpp"
#include "sync/sync_support.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

// A dangling symlink counts as present, because the link itself is examined; a path whose status
// cannot be read counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Any reference file under `.git/refs`, or a packed-refs file naming one.
bool has_reference_files(const fs::path& git_dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(git_dir / "refs", ec), end; !ec && it != end; it.increment(ec)) {
    // Only the file type matters, not the content: a reference file cut to zero bytes still shows
    // that the clone once held something. A missing `refs` directory sets `ec`, which skips the
    // loop and leaves the answer to packed-refs.
    if (it->is_regular_file(ec)) return true;
  }
  std::ifstream packed(git_dir / "packed-refs");
  std::string line;
  while (std::getline(packed, line)) {
    // In packed-refs, `#` starts the header and `^` the peeled target of the tag above it, so
    // neither line names a reference by itself.
    if (!line.empty() && line[0] != '#' && line[0] != '^') return true;
  }
  return false;
}

// A `.git` that holds nothing a fetch could build on: HEAD resolves to
// nothing and not a single reference exists.
bool is_interrupted_first_clone(const fs::path& clone_dir) {
  const fs::path git_dir = clone_dir / ".git";
  if (!exists_no_follow(git_dir)) return false;
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, clone_dir.c_str()) != 0) {
    // Without an open repository libgit2 cannot list references, so the files are looked at
    // directly. If there are any, the clone is not called interrupted and is left to the damage
    // check, whose copy survives discard().
    return !has_reference_files(git_dir);
  }
  GitRepository repo(raw);
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo.get()) == 0) {
    git_reference_free(head);
    return false;
  }
  git_reference_iterator* raw_iter = nullptr;
  if (git_reference_iterator_new(&raw_iter, repo.get()) != 0) return false;
  GitReferenceIterator iter(raw_iter);
  git_reference* ref = nullptr;
  // One step is enough: GIT_ITEROVER on the first call means zero references. Success means at
  // least one exists, and another error means one could not be read; both answer false. `ref`
  // stays null at the end of the iteration, which git_reference_free accepts.
  const int rc = git_reference_next(&ref, iter.get());
  git_reference_free(ref);
  return rc == GIT_ITEROVER;
}

}  // namespace

fs::path clone_dir_of(const fs::path& sync_dir) { return sync_dir / "repository"; }

bool repair_compaction_window(const fs::path& clone_dir) {
  const fs::path objects = clone_dir / ".git" / "objects";
  const fs::path retired = clone_dir / ".git" / std::string(kRetiredObjectsDirName);
  if (!exists_no_follow(retired)) return false;
  if (exists_no_follow(objects)) {
    // Killed after the swap, while the old store was being removed: the
    // live store is in place and the old one is only garbage.
    (void)remove_dir_tree(retired);
    return false;
  }
  std::error_code ec;
  fs::rename(retired, objects, ec);
  if (ec) {
    log_diagnostic(Level::Error, stage::kGit,
                   "Object store lama gagal dipasang kembali dari .git/objects-retired: " + ec.message());
    return false;
  }
  log_diagnostic(Level::Warn, stage::kGit,
                 "Pemadatan repository sebelumnya terputus; object store lama dari .git/objects-retired dipasang "
                 "kembali.");
  return true;
}

Expected<GitRepository> open_clone(const fs::path& sync_dir) {
  ensure_libgit2();
  const fs::path clone_dir = clone_dir_of(sync_dir);
  repair_compaction_window(clone_dir);
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, clone_dir.c_str()) != 0) return fail(redact_secret_text(git_last_error_text()));
  return GitRepository(raw);
}

SetAsideClone::SetAsideClone(SetAsideClone&& other) noexcept
    : clone_dir_(std::move(other.clone_dir_)),
      aside_(std::move(other.aside_)),
      keep_copy_(other.keep_copy_),
      settled_(other.settled_) {
  // The moved-from handle must count as settled. Otherwise, when a set-aside function returns its
  // temporary inside an optional, the temporary's destructor would rename the old clone back at
  // once.
  other.settled_ = true;
}

SetAsideClone::~SetAsideClone() {
  if (!settled_) restore();
}

void SetAsideClone::restore() {
  if (settled_) return;
  // Set before the work starts, so a restore that fails part-way is not tried again by the
  // destructor.
  settled_ = true;
  if (!exists_no_follow(aside_)) return;  // it made room for the transfer
  // The directory has to go first, since a rename cannot replace a non-empty one. This comes after
  // the check that the copy exists, so a partial clone is not deleted with nothing to put in its
  // place.
  if (auto st = remove_dir_tree(clone_dir_); !st) {
    log_diagnostic(Level::Error, stage::kGit, "Clone lama tidak dapat dikembalikan dari " + aside_.string() + ": " +
                                                  st.error());
    return;
  }
  std::error_code ec;
  fs::rename(aside_, clone_dir_, ec);
  if (ec) {
    log_diagnostic(Level::Error, stage::kGit,
                   "Clone lama tidak dapat dikembalikan dari " + aside_.string() + ": " + ec.message());
    return;
  }
  log_diagnostic(Level::Warn, stage::kGit, "Clone baru gagal; clone lama dikembalikan dari " + aside_.string() + ".");
}

void SetAsideClone::discard() {
  if (settled_) return;
  // Settled even when the copy is kept, or the destructor would replace the fresh clone with the
  // old one.
  settled_ = true;
  if (!keep_copy_) (void)remove_dir_tree(aside_);
}

std::optional<SetAsideClone> set_aside_interrupted_clone(const fs::path& sync_dir) {
  ensure_libgit2();
  const fs::path clone_dir = clone_dir_of(sync_dir);
  repair_compaction_window(clone_dir);
  // Judged after the compaction repair, so that a clone lacking only its object store is tested
  // with that store back in place.
  if (!is_interrupted_first_clone(clone_dir)) return std::nullopt;
  const fs::path aside = sync_dir / std::string(kInterruptedCloneDirName);
  std::error_code ec;
  if (auto st = remove_dir_tree(aside); !st) {
    log_diagnostic(Level::Error, stage::kGit, "Clone awal yang terputus gagal disisihkan: " + st.error());
    return std::nullopt;
  }
  fs::rename(clone_dir, aside, ec);
  if (ec) {
    log_diagnostic(Level::Error, stage::kGit, "Clone awal yang terputus gagal disisihkan: " + ec.message());
    return std::nullopt;
  }
  log_diagnostic(Level::Warn, stage::kGit,
                 "Clone awal sebelumnya terputus (tanpa HEAD dan tanpa ref); clone disisihkan ke " + aside.string() +
                     " dan diunduh ulang.");
  return SetAsideClone(clone_dir, aside);
}

std::optional<SetAsideClone> set_aside_damaged_clone(const fs::path& sync_dir, const std::string& cause) {
  const fs::path clone_dir = clone_dir_of(sync_dir);
  const fs::path aside = sync_dir / std::string(kDamagedCloneDirName);
  std::error_code ec;
  if (auto st = remove_dir_tree(aside); !st) {
    log_diagnostic(Level::Error, stage::kGit, "Clone rusak gagal disisihkan: " + st.error());
    return std::nullopt;
  }
  fs::rename(clone_dir, aside, ec);
  if (ec) {
    log_diagnostic(Level::Error, stage::kGit, "Clone rusak gagal disisihkan: " + ec.message());
    return std::nullopt;
  }
  log_diagnostic(Level::Warn, stage::kGit,
                 "Clone lokal tidak dapat dibaca (" + redact_secret_text(cause) + "); clone disisihkan ke " +
                     aside.string() + " dan diunduh ulang dari sumber.");
  return SetAsideClone(clone_dir, aside, /*keep_copy=*/true);
}

std::optional<SetAsideClone> set_aside_unusable_clone(const fs::path& sync_dir, std::span<const GuardedCommit> kept) {
  // The order matters: this call also repairs the compaction window, so the damage check below
  // does not mistake a retired object store for missing objects. It also falls through to that
  // check when an interrupted clone could not be moved.
  if (auto interrupted = set_aside_interrupted_clone(sync_dir)) return interrupted;
  if (auto damage = clone_damage(clone_dir_of(sync_dir), kept)) return set_aside_damaged_clone(sync_dir, *damage);
  return std::nullopt;
}

std::optional<SetAsideClone> set_aside_clone_failing_fetch(const fs::path& sync_dir,
                                                           std::span<const GuardedCommit> kept) {
  if (auto damage = clone_damage(clone_dir_of(sync_dir), kept, CloneCheck::Thorough)) {
    return set_aside_damaged_clone(sync_dir, *damage);
  }
  return std::nullopt;
}

void discard_damaged_clone_copy(const fs::path& sync_dir) {
  (void)remove_dir_tree(sync_dir / std::string(kDamagedCloneDirName));
}

bool release_damaged_clone_room(const fs::path& sync_dir) {
  const fs::path aside = sync_dir / std::string(kDamagedCloneDirName);
  // A copy is given up only when the free-space check fails. A handle still pointing at it then
  // finds nothing in restore() and leaves the clone directory alone.
  if (!exists_no_follow(aside) || ensure_free_disk_space(sync_dir)) return false;
  if (!remove_dir_tree(aside)) return false;
  log_diagnostic(Level::Info, stage::kGit,
                 "Salinan clone rusak " + aside.string() + " dihapus untuk memberi ruang bagi unduhan.");
  return true;
}

}  // namespace gate
