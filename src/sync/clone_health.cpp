#include "sync/clone_health.hpp"

#include <set>
#include <system_error>
#include <vector>

#include "sync/git_handles.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

std::string object_unreadable(const git_oid& oid) {
  return "objek " + oid_hex(oid) + " tidak terbaca: " + git_last_error_text();
}

// The reference's target read from the store (a symbolic one resolved).
std::optional<std::string> reference_damage(git_repository* repo, git_reference* ref) {
  const char* name = git_reference_name(ref);
  const std::string shown = name != nullptr ? name : "?";
  git_reference* raw = nullptr;
  if (git_reference_resolve(&raw, ref) != 0) return "ref " + shown + " tidak terbaca: " + git_last_error_text();
  GitReference resolved(raw);
  const git_oid* target = git_reference_target(resolved.get());
  if (target == nullptr) return "ref " + shown + " tidak menunjuk objek";
  git_object* object = nullptr;
  if (git_object_lookup(&object, repo, target, GIT_OBJECT_ANY) != 0) {
    return "ref " + shown + ": " + object_unreadable(*target);
  }
  git_object_free(object);
  return std::nullopt;
}

std::optional<std::string> head_damage(git_repository* repo) {
  git_reference* raw = nullptr;
  const int rc = git_repository_head(&raw, repo);
  if (rc == GIT_EUNBORNBRANCH) return std::nullopt;  // a clone with no branch checked out yet
  if (rc != 0) return "HEAD tidak terbaca: " + git_last_error_text();
  GitReference head(raw);
  return reference_damage(repo, head.get());
}

std::optional<std::string> references_damage(git_repository* repo) {
  git_reference_iterator* raw_iter = nullptr;
  if (git_reference_iterator_new(&raw_iter, repo) != 0) return "daftar ref tidak terbaca: " + git_last_error_text();
  GitReferenceIterator iter(raw_iter);
  for (;;) {
    git_reference* raw = nullptr;
    const int rc = git_reference_next(&raw, iter.get());
    if (rc == GIT_ITEROVER) return std::nullopt;
    if (rc != 0) return "ref tidak terbaca: " + git_last_error_text();
    GitReference ref(raw);
    if (auto damage = reference_damage(repo, ref.get())) return damage;
  }
}

std::optional<std::string> index_damage(git_repository* repo) {
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repo) != 0) return "index tidak terbaca: " + git_last_error_text();
  GitIndex index(raw);
  // The handle is fresh: git_repository_index has just read the file and
  // checked its checksum; a forced second read would parse it again.
  if (git_index_read(index.get(), /*force=*/0) != 0) return "index rusak: " + git_last_error_text();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> clone_damage(const fs::path& clone_dir) {
  ensure_libgit2();
  std::error_code ec;
  if (fs::symlink_status(clone_dir / ".git", ec).type() == fs::file_type::not_found || ec) return std::nullopt;
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, clone_dir.c_str()) != 0) {
    return "repository tidak dapat dibuka: " + git_last_error_text();
  }
  GitRepository repo(raw);
  if (auto damage = head_damage(repo.get())) return damage;
  if (auto damage = references_damage(repo.get())) return damage;
  return index_damage(repo.get());
}

std::optional<std::string> commit_damage(git_repository* repo, const std::string& commit) {
  git_oid oid;
  if (commit.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&oid, commit.data(), commit.size()) != 0) {
    return std::nullopt;  // not an id: nothing the store could lack
  }
  git_odb* raw_odb = nullptr;
  if (git_repository_odb(&raw_odb, repo) != 0) return "object database tidak terbaca: " + git_last_error_text();
  GitOdb odb(raw_odb);
  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repo, &oid) != 0) return object_unreadable(oid);
  GitCommit owned(raw_commit);

  // Depth first over the trees; each object is read once.
  std::set<std::string> seen;
  std::vector<git_oid> trees{*git_commit_tree_id(owned.get())};
  while (!trees.empty()) {
    const git_oid tree_id = trees.back();
    trees.pop_back();
    git_tree* raw_tree = nullptr;
    if (git_tree_lookup(&raw_tree, repo, &tree_id) != 0) return object_unreadable(tree_id);
    GitTree tree(raw_tree);
    for (std::size_t i = 0, n = git_tree_entrycount(tree.get()); i < n; ++i) {
      const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
      const git_oid* id = git_tree_entry_id(entry);
      if (!seen.insert(oid_hex(*id)).second) continue;
      const git_object_t type = git_tree_entry_type(entry);
      if (type == GIT_OBJECT_TREE) {
        trees.push_back(*id);
      } else if (type == GIT_OBJECT_BLOB) {
        git_odb_object* raw_object = nullptr;
        if (git_odb_read(&raw_object, odb.get(), id) != 0) return object_unreadable(*id);
        const GitOdbObject object(raw_object);  // only read to prove it readable
      }
    }
  }
  return std::nullopt;
}

}  // namespace gate
