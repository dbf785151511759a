#include "sync/checkout_guard.hpp"

#include <git2.h>

#include <memory>

#include "platform/disk_space.hpp"
#include "sync/git_handles.hpp"
#include "sync/transfer_watch.hpp"

namespace gate {

namespace {

Expected<GitTree> lookup_tree(git_repository* repo, const git_oid& id) {
  git_tree* raw = nullptr;
  if (git_tree_lookup(&raw, repo, &id) != 0) return fail(git_last_error_text());
  return GitTree(raw);
}

// Adds the blobs of `tree` that `base` (may be null) does not hold at the
// same path with the same id and mode; subtrees equal in both are skipped
// whole.
Status add_changed(git_repository* repo, git_odb* odb, const git_tree* tree, const git_tree* base,
                   const std::string& prefix, CheckoutSize& size) {
  const std::size_t count = git_tree_entrycount(tree);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    const char* name = git_tree_entry_name(entry);
    const git_tree_entry* before = base != nullptr ? git_tree_entry_byname(base, name) : nullptr;
    if (before != nullptr && git_oid_equal(git_tree_entry_id(before), git_tree_entry_id(entry)) &&
        git_tree_entry_filemode(before) == git_tree_entry_filemode(entry)) {
      continue;
    }
    const std::string path = prefix + name;
    switch (git_tree_entry_type(entry)) {
      case GIT_OBJECT_TREE: {
        auto subtree = lookup_tree(repo, *git_tree_entry_id(entry));
        if (!subtree) return fail(subtree.error());
        GitTree base_subtree;
        if (before != nullptr && git_tree_entry_type(before) == GIT_OBJECT_TREE) {
          auto looked_up = lookup_tree(repo, *git_tree_entry_id(before));
          if (looked_up) base_subtree = std::move(*looked_up);
        }
        if (auto st = add_changed(repo, odb, subtree->get(), base_subtree.get(), path + "/", size); !st) return st;
        break;
      }
      case GIT_OBJECT_BLOB: {
        std::size_t length = 0;
        git_object_t type = GIT_OBJECT_INVALID;
        if (git_odb_read_header(&length, &type, odb, git_tree_entry_id(entry)) != 0) {
          return fail(git_last_error_text());
        }
        size.total_bytes += length;
        if (length > size.largest_bytes || size.largest_path.empty()) {
          size.largest_bytes = length;
          size.largest_path = path;
        }
        break;
      }
      default:  // a submodule's commit: the checkout writes no content for it
        break;
    }
  }
  return {};
}

}  // namespace

Expected<CheckoutSize> measure_checkout(git_repository* repository, const git_commit* commit) {
  git_odb* raw_odb = nullptr;
  if (git_repository_odb(&raw_odb, repository) != 0) return fail(git_last_error_text());
  GitOdb odb(raw_odb);
  auto tree = lookup_tree(repository, *git_commit_tree_id(commit));
  if (!tree) return fail(tree.error());

  GitTree base;
  git_object* head = nullptr;
  if (git_revparse_single(&head, repository, "HEAD^{tree}") == 0) {
    base.reset(reinterpret_cast<git_tree*>(head));
  }
  CheckoutSize size;
  if (auto st = add_changed(repository, odb.get(), tree->get(), base.get(), "", size); !st) return fail(st.error());
  return size;
}

Status ensure_checkout_room(git_repository* repository, const git_commit* commit, const std::string& commit_id,
                            const std::filesystem::path& workdir) {
  auto size = measure_checkout(repository, commit);
  if (!size) return fail("Ukuran isi commit " + commit_id + " tidak terbaca: " + size.error());
  if (size->largest_bytes > kMaxCheckoutFileBytes) {
    return fail("Commit " + commit_id + " ditolak: berkas " + size->largest_path + " berukuran " +
                size_text(size->largest_bytes) + ", melebihi batas " + size_text(kMaxCheckoutFileBytes) +
                " untuk satu berkas snapshot.");
  }
  const std::uint64_t reserve = transfer_limits().min_free_disk_bytes;
  const auto available = available_disk_bytes(workdir);
  if (available && (*available < size->total_bytes || *available - size->total_bytes < reserve)) {
    return fail("Commit " + commit_id + " ditolak: checkout akan menulis " + size_text(size->total_bytes) +
                ", sedangkan ruang disk tersisa " + size_text(*available) + " dan " + size_text(reserve) +
                " harus tetap kosong.");
  }
  return {};
}

}  // namespace gate
