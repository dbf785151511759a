#pragma once
// One look at every tracked file of the clone's working tree before a
// checkout: it takes out symbolic links that stand where the index names a
// folder or a regular file, and tells which paths a forced checkout of the
// next commit has to look at.
//
// Links first: libgit2's forced checkout writes a file's content through a
// symbolic link standing in its place (into whatever the link names, inside
// the clone or outside it) and leaves the link. The survey removes such a
// link (the link only, never what it names); the file is then missing, and
// the checkout writes it anew.
//
// Then the scope. libgit2's forced checkout looks at every file of the
// working tree, one stat after another on one thread: with 100,000 photos
// that is most of an activation that changes a few JSON files. Git's own
// checkout trusts the index's stat data instead and reads them on several
// threads; so does the survey. A path is in scope when it differs between
// the tree HEAD names and the commit, or when its file no longer matches
// what the index recorded of it (kind, executable bit, size, modification
// time, inode; missing; or not older than the index itself, "racily
// clean"). Everything else is, byte for byte, what HEAD's tree holds, and
// so what the commit holds.
//
// Whenever that reasoning cannot be made, the answer is "the whole tree":
// no working tree, HEAD not naming a commit, an index that cannot be read,
// holds conflicts or differs from HEAD's tree (an activation cut short), a
// tree that cannot be read, or an entry that is neither a file nor a
// symbolic link. Untracked files are not the survey's business
// (untracked_check.hpp): a caller that finds any checks out the whole tree.
#include <git2.h>

#include <optional>
#include <string>
#include <vector>

namespace gate {

// Removes the misplaced links; then, when `target` is given, returns the
// paths (relative, '/'-separated, sorted, without repeats) a forced
// checkout of `target` must cover so that the working tree ends as the
// commit holds it. nullopt: the checkout must cover the whole tree (always
// without `target`).
std::optional<std::vector<std::string>> survey_working_tree(git_repository* repository, const git_commit* target);

}  // namespace gate
