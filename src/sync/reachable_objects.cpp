/*
 * Walks a repository's object graph depth first from its references and gathers each object it
 * meets once, with its type. The roots are collected first and then given one by one to a single
 * Walk, whose seen set is shared by them all, so a later root costs only what earlier ones did not
 * reach. Pending objects wait on an explicit stack rather than in recursion, which keeps long
 * histories off the call stack.
 */
#include "sync/reachable_objects.hpp"

#include <cstring>
#include <string>
#include <unordered_set>

#include "sync/git_handles.hpp"

namespace gate {

namespace {

class Walk {
 public:
  // Both arguments are kept by pointer or reference, so the repository and the callback must
  // outlive the walk.
  Walk(git_repository* repo, const std::function<void(std::uint64_t)>& counted) : repo_(repo), counted_(counted) {}

  // Adds `id` (of `type`, or any type when unknown) and what it reaches.
  Status add(const git_oid& id, git_object_t type) {
    pending_.push_back({id, type});
    while (!pending_.empty()) {
      const ReachableObject next = pending_.back();
      pending_.pop_back();
      if (auto st = visit(next); !st) return st;
    }
    return {};
  }

  std::vector<ReachableObject> take() { return std::move(found_); }

 private:
  bool first_sight(const git_oid& id, git_object_t type) {
    if (!seen_.insert(id).second) return false;
    found_.push_back({id, type});
    // Reports at 4096, 8192 and so on; a walk that finds 5000 objects reports once, and the final
    // total comes only from the result's size.
    if (found_.size() % 4096 == 0 && counted_) counted_(found_.size());
    return true;
  }

  Status visit(const ReachableObject& object) {
    git_object_t type = object.type;
    // A blob reaches nothing further, so its id is recorded without a lookup; a missing blob is
    // therefore not noticed here.
    if (type == GIT_OBJECT_BLOB) {
      (void)first_sight(object.id, type);
      return {};
    }
    // The same id can be pushed twice before its first visit, for example as the parent of two
    // commits, so it is checked again when popped.
    if (seen_.contains(object.id)) return {};
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repo_, &object.id, type) != 0) {
      return fail("objek " + oid_hex(object.id) + " tidak terbaca: " + git_last_error_text());
    }
    GitObject owned(raw);
    // The lookup may have been made with GIT_OBJECT_ANY; from here on the real type is needed for
    // the record and the switch.
    type = git_object_type(raw);
    (void)first_sight(object.id, type);
    switch (type) {
      case GIT_OBJECT_TAG: {
        const auto* tag = reinterpret_cast<git_tag*>(raw);
        pending_.push_back({*git_tag_target_id(tag), git_tag_target_type(tag)});
        break;
      }
      case GIT_OBJECT_COMMIT: {
        const auto* commit = reinterpret_cast<git_commit*>(raw);
        pending_.push_back({*git_commit_tree_id(commit), GIT_OBJECT_TREE});
        for (unsigned i = 0; i < git_commit_parentcount(commit); ++i) {
          pending_.push_back({*git_commit_parent_id(commit, i), GIT_OBJECT_COMMIT});
        }
        break;
      }
      case GIT_OBJECT_TREE: {
        const auto* tree = reinterpret_cast<git_tree*>(raw);
        const std::size_t n = git_tree_entrycount(tree);
        for (std::size_t i = 0; i < n; ++i) {
          const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
          const git_object_t entry_type = git_tree_entry_type(entry);
          if (entry_type == GIT_OBJECT_BLOB) {
            (void)first_sight(*git_tree_entry_id(entry), GIT_OBJECT_BLOB);
          } else if (entry_type == GIT_OBJECT_TREE && !seen_.contains(*git_tree_entry_id(entry))) {
            pending_.push_back({*git_tree_entry_id(entry), GIT_OBJECT_TREE});
          }
        }
        break;
      }
      default:
        break;
    }
    return {};
  }

  git_repository* repo_;
  const std::function<void(std::uint64_t)>& counted_;
  OidSet seen_;
  std::vector<ReachableObject> found_;
  std::vector<ReachableObject> pending_;
};

}  // namespace

Expected<std::vector<ReachableObject>> reachable_objects(git_repository* repo,
                                                         const std::function<void(std::uint64_t)>& counted) {
  Walk walk(repo, counted);
  git_reference_iterator* raw_iter = nullptr;
  if (git_reference_iterator_glob_new(&raw_iter, repo, "refs/*") != 0) {
    return fail("referensi tidak terbaca: " + git_last_error_text());
  }
  GitReferenceIterator iter(raw_iter);
  std::vector<git_oid> roots;
  git_reference* ref = nullptr;
  int rc = 0;
  while ((rc = git_reference_next(&ref, iter.get())) == 0) {
    GitReference owned(ref);
    git_oid id;
    // A reference that does not resolve to an id is passed over and does not fail the walk.
    if (git_reference_name_to_id(&id, repo, git_reference_name(ref)) == 0) roots.push_back(id);
  }
  if (rc != GIT_ITEROVER) return fail("referensi tidak terbaca: " + git_last_error_text());
  git_oid head;
  // HEAD lies outside refs/ and may be detached, so it is a root of its own; when it names no
  // commit yet, it is skipped.
  if (git_reference_name_to_id(&head, repo, "HEAD") == 0) roots.push_back(head);
  for (const auto& id : roots) {
    if (auto st = walk.add(id, GIT_OBJECT_ANY); !st) return fail(st.error());
  }
  return walk.take();
}

}  // namespace gate
