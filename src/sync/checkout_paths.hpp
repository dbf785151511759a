#pragma once
// What a checkout of the clone's working tree writes or removes, known
// before it runs: the paths the working-tree survey names, or those of
// libgit2's own plan (relative, '/'-separated, sorted; a trailing '/' names
// a folder as a whole); or, for a first checkout into a working tree that
// holds nothing but the git folder, every file of the commit (no list is
// built: a first checkout of a large event has a hundred thousand).
#include <string>
#include <vector>

namespace gate {

struct CheckoutPaths {
  bool whole_commit = false;  // every file of the commit, into an empty working tree
  std::vector<std::string> listed;

  bool empty() const { return !whole_commit && listed.empty(); }
};

}  // namespace gate
