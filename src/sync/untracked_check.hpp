#pragma once
// Whether the clone's working tree may hold anything its index does not
// name: the cheap look that tells whether a checkout must remove untracked
// files. libgit2's removal of untracked files walks the whole working tree
// (every photo of a large event) on every activation, though nothing but
// the station writes there; this look reads each tracked folder's listing
// once (no stat per file) and compares it with the index: the number of
// names and an order-free sum of their hashes (name and whether it is a
// folder).
//
// Any difference counts as a finding, also one that is no untracked file
// (a tracked file that is missing, a folder where the index names a file):
// the checkout then removes untracked files as it always did. So does a
// folder that cannot be read, an index that cannot be read or one holding
// conflict entries.
#include <git2.h>

namespace gate {

// True when the working tree of `repository` may hold an entry its index
// does not name (`.git` at the top excepted); false for a bare repository.
bool working_tree_has_untracked(git_repository* repository);

}  // namespace gate
