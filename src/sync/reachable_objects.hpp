#pragma once
// Every object a repository's references reach: the targets of the
// references under refs/ and of HEAD, annotated tags followed to what they
// name, each commit's parents and tree, and each tree's subtrees and blobs
// (submodule entries name commits of another repository and are passed
// over). Each tree is read once, however many commits share it.
//
// Fails when a commit, tag or tree cannot be read: a store that lost an
// object its references reach cannot be rebuilt from them.
#include <cstdint>
#include <functional>
#include <vector>

#include <git2.h>

#include "platform/expected.hpp"

namespace gate {

struct ReachableObject {
  git_oid id;
  git_object_t type;
};

// `counted` is told the number found so far, now and then.
Expected<std::vector<ReachableObject>> reachable_objects(git_repository* repo,
                                                         const std::function<void(std::uint64_t)>& counted);

}  // namespace gate
