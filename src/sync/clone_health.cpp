#include "sync/clone_health.hpp"

#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "platform/fs.hpp"
#include "sync/clone_references.hpp"
#include "sync/git_handles.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

using GitRevwalk = std::unique_ptr<git_revwalk, GitDeleter<git_revwalk, git_revwalk_free>>;

// In `.git`: the cause of damage found outside a pass.
constexpr std::string_view kNotedDamageFileName = "gate-clone-damage";

std::optional<std::string> noted_damage(const fs::path& git_dir) {
  std::error_code ec;
  if (!fs::exists(git_dir / std::string(kNotedDamageFileName), ec)) return std::nullopt;
  auto text = read_file(git_dir / std::string(kNotedDamageFileName));
  return text && !text->empty() ? *text : std::string("kerusakan tercatat sebelumnya");
}

std::string object_unreadable(const git_oid& oid) {
  return "objek " + oid_hex(oid) + " tidak terbaca: " + git_last_error_text();
}

std::optional<git_oid> parse_oid(const std::string& text) {
  git_oid oid;
  if (text.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&oid, text.data(), text.size()) != 0) return std::nullopt;
  return oid;
}

std::string kept_prefix(const GuardedCommit& kept) { return "commit " + kept.label + " " + kept.commit + ": "; }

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

// A commit's root tree (a checkout compares the working tree against HEAD's).
std::optional<std::string> root_tree_damage(git_commit* commit) {
  git_tree* raw = nullptr;
  if (git_commit_tree(&raw, commit) != 0) return object_unreadable(*git_commit_tree_id(commit));
  git_tree_free(raw);
  return std::nullopt;
}

std::optional<std::string> head_damage(git_repository* repo) {
  git_reference* raw = nullptr;
  const int rc = git_repository_head(&raw, repo);
  if (rc == GIT_EUNBORNBRANCH) return std::nullopt;  // a clone with no branch checked out yet
  if (rc != 0) return "HEAD tidak terbaca: " + git_last_error_text();
  GitReference head(raw);
  if (auto damage = reference_damage(repo, head.get())) return damage;
  git_object* peeled = nullptr;
  if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT) != 0) return std::nullopt;  // no commit
  GitCommit commit(reinterpret_cast<git_commit*>(peeled));
  if (auto damage = root_tree_damage(commit.get())) return "HEAD: " + *damage;
  return std::nullopt;
}

std::optional<std::string> references_damage(git_repository* repo, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, name.c_str()) != 0) {
      return "ref " + name + " tidak terbaca: " + git_last_error_text();
    }
    GitReference ref(raw);
    if (auto damage = reference_damage(repo, ref.get())) return damage;
  }
  return std::nullopt;
}

// A kept commit the store holds, and its root tree.
std::optional<std::string> kept_commits_damage(git_repository* repo, std::span<const GuardedCommit> kept) {
  for (const auto& commit : kept) {
    const auto oid = parse_oid(commit.commit);
    if (!oid) continue;
    git_commit* raw = nullptr;
    const int rc = git_commit_lookup(&raw, repo, &*oid);
    if (rc == GIT_ENOTFOUND) continue;  // not held: a fresh clone need not hold it
    if (rc != 0) return kept_prefix(commit) + object_unreadable(*oid);
    GitCommit owned(raw);
    if (auto damage = root_tree_damage(owned.get())) return kept_prefix(commit) + *damage;
  }
  return std::nullopt;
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

// Every commit reachable from HEAD and the references.
std::optional<std::string> history_damage(git_repository* repo, const std::vector<std::string>& names) {
  const auto unreadable = [] { return "riwayat commit tidak terbaca: " + git_last_error_text(); };
  git_revwalk* raw = nullptr;
  if (git_revwalk_new(&raw, repo) != 0) return unreadable();
  GitRevwalk walk(raw);
  std::vector<std::string> starts = names;
  starts.emplace_back("HEAD");
  for (const auto& name : starts) {
    git_reference* raw_ref = nullptr;
    if (git_reference_lookup(&raw_ref, repo, name.c_str()) != 0) continue;  // HEAD unborn; the rest were read
    GitReference ref(raw_ref);
    git_object* peeled = nullptr;
    if (git_reference_peel(&peeled, ref.get(), GIT_OBJECT_COMMIT) != 0) continue;  // a tag of a tree or blob
    const GitObject commit(peeled);
    if (git_revwalk_push(walk.get(), git_object_id(commit.get())) != 0) return unreadable();
  }
  git_oid id;
  int rc = 0;
  while ((rc = git_revwalk_next(&id, walk.get())) == 0) {
  }
  if (rc != GIT_ITEROVER) return unreadable();
  return std::nullopt;
}

struct OidLess {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_cmp(&a, &b) < 0; }
};

// Reads every object reachable from commits, each once over all of them.
class ObjectReader {
 public:
  ObjectReader(git_repository* repo, git_odb* odb) : repo_(repo), odb_(odb) {}

  // `strict`: an object the store lacks counts as well (a kept commit's).
  // A commit the store does not hold is passed over either way.
  std::optional<std::string> commit(const git_oid& oid, bool strict) {
    git_commit* raw = nullptr;
    const int rc = git_commit_lookup(&raw, repo_, &oid);
    if (rc == GIT_ENOTFOUND) return std::nullopt;
    if (rc != 0) return object_unreadable(oid);
    const GitCommit owned(raw);
    std::vector<git_oid> trees;
    if (seen_.insert(*git_commit_tree_id(owned.get())).second) trees.push_back(*git_commit_tree_id(owned.get()));
    // Depth first over the trees.
    while (!trees.empty()) {
      const git_oid tree_id = trees.back();
      trees.pop_back();
      git_tree* raw_tree = nullptr;
      if (const int tree_rc = git_tree_lookup(&raw_tree, repo_, &tree_id); tree_rc != 0) {
        if (tree_rc == GIT_ENOTFOUND && !strict) continue;
        return object_unreadable(tree_id);
      }
      const GitTree tree(raw_tree);
      for (std::size_t i = 0, n = git_tree_entrycount(tree.get()); i < n; ++i) {
        const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
        const git_oid* id = git_tree_entry_id(entry);
        const git_object_t type = git_tree_entry_type(entry);
        if ((type != GIT_OBJECT_TREE && type != GIT_OBJECT_BLOB) || !seen_.insert(*id).second) continue;
        if (type == GIT_OBJECT_TREE) {
          trees.push_back(*id);
          continue;
        }
        git_odb_object* raw_object = nullptr;
        if (const int blob_rc = git_odb_read(&raw_object, odb_, id); blob_rc != 0) {
          if (blob_rc == GIT_ENOTFOUND && !strict) continue;
          return object_unreadable(*id);
        }
        const GitOdbObject object(raw_object);  // only read to prove it readable
      }
    }
    return std::nullopt;
  }

 private:
  git_repository* repo_;
  git_odb* odb_;
  std::set<git_oid, OidLess> seen_;
};

}  // namespace

std::optional<std::string> clone_damage(const fs::path& clone_dir, std::span<const GuardedCommit> kept,
                                        CloneCheck depth) {
  ensure_libgit2();
  std::error_code ec;
  const fs::path git_dir = clone_dir / ".git";
  if (fs::symlink_status(git_dir, ec).type() == fs::file_type::not_found || ec) return std::nullopt;
  if (auto noted = noted_damage(git_dir)) return noted;
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, clone_dir.c_str()) != 0) {
    return "repository tidak dapat dibuka: " + git_last_error_text();
  }
  GitRepository repo(raw);
  auto files = list_clone_references(fs::path(git_repository_path(repo.get())));
  if (!files) return files.error();
  if (depth == CloneCheck::Thorough && !files->locks.empty()) {
    return "berkas kunci " + files->locks.front() + " tertinggal dari penulisan yang terputus";
  }
  if (auto damage = head_damage(repo.get())) return damage;
  if (auto damage = references_damage(repo.get(), files->names)) return damage;
  if (auto damage = kept_commits_damage(repo.get(), kept)) return damage;
  if (auto damage = index_damage(repo.get())) return damage;
  if (depth == CloneCheck::Thorough) return history_damage(repo.get(), files->names);
  return std::nullopt;
}

void note_clone_damage(const fs::path& clone_dir, const std::string& cause) {
  (void)write_file_atomic(clone_dir / ".git" / std::string(kNotedDamageFileName), cause);
}

std::optional<std::string> commits_damage(git_repository* repo, std::span<const GuardedCommit> kept,
                                          const std::string& fetched) {
  git_odb* raw_odb = nullptr;
  if (git_repository_odb(&raw_odb, repo) != 0) return "object database tidak terbaca: " + git_last_error_text();
  GitOdb odb(raw_odb);
  ObjectReader reader(repo, odb.get());
  // The kept commits first: an object they share with the fetched one is
  // then judged as theirs.
  for (const auto& commit : kept) {
    const auto oid = parse_oid(commit.commit);
    if (!oid) continue;
    if (auto damage = reader.commit(*oid, /*strict=*/true)) return kept_prefix(commit) + *damage;
  }
  const auto oid = parse_oid(fetched);
  if (!oid) return std::nullopt;  // not an id: nothing the store could lack
  return reader.commit(*oid, /*strict=*/false);
}

}  // namespace gate
