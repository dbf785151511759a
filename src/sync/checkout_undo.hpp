#pragma once
// What a checkout of the clone's working tree changes, kept so that a
// checkout that fails part-way (a full disk, an object that cannot be read,
// a name the file system refuses) leaves the working tree as it found it:
// the space it took is free again and the ledger, on the same file system,
// keeps its room.
//
// Before the checkout, whatever stands at the paths it will write or remove
// is moved aside (a rename on the same file system: no data is copied, no
// space taken) into `checkout-undo/<HEAD's commit>/tree/` in the clone's git
// folder, and the index is linked there as `index`. libgit2 then finds those
// paths empty and writes them anew. When the checkout fails, what it wrote
// at those paths is removed and the moved files and the index go back; when
// it succeeds and HEAD names the new commit, the moved files are deleted.
//
// A checkout cut short by the end of the process leaves the folder behind.
// The next checkout or start-up restore finishes it first: while HEAD still
// names the commit the folder is named after, the checkout never completed
// and the files go back (over whatever the cut-short checkout wrote there);
// otherwise it had completed and they are deleted.
#include <git2.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/expected.hpp"
#include "sync/checkout_paths.hpp"

namespace gate {

inline constexpr std::string_view kCheckoutUndoFolder = "checkout-undo";

class CheckoutUndo {
 public:
  // Moves aside what stands at `paths` (checkout_paths.hpp; nothing for a
  // whole commit into an empty working tree) and links the index. Fails,
  // having put back what it had moved, when a move fails.
  static Expected<CheckoutUndo> prepare(git_repository* repository, const CheckoutPaths& paths);

  CheckoutUndo(CheckoutUndo&&) noexcept = default;
  CheckoutUndo& operator=(CheckoutUndo&&) noexcept = default;

  // The checkout failed: removes what stands at the paths now (and folders
  // the checkout made that are left empty; everything but the git folder
  // after a whole commit), puts the moved entries and the index back and
  // makes the repository read its index again. Fails with the first step
  // that could not be taken (the rest are still tried).
  Status roll_back();

  // The checkout completed and HEAD names its commit: deletes what was
  // moved aside.
  void discard();

 private:
  CheckoutUndo(git_repository* repository, std::filesystem::path top, std::filesystem::path store,
               CheckoutPaths paths)
      : repository_(repository), top_(std::move(top)), store_(std::move(store)), paths_(std::move(paths)) {}

  git_repository* repository_;
  std::filesystem::path top_;    // the working tree
  std::filesystem::path store_;  // checkout-undo/<commit>
  CheckoutPaths paths_;
};

// Finishes a checkout cut short, as described above; nothing when none was.
// Fails when a moved entry cannot be put back.
Status finish_interrupted_checkout(git_repository* repository);

}  // namespace gate
