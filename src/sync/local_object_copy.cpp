/*
 * Copies the objects a fetch would need from a repository on a local path straight into the
 * clone's object store, as one pack. copy_missing_objects collects the tips the refspecs select,
 * lets MissingObjects list what the clone lacks, then reads those objects and hands them to
 * FullPackWriter. The list must be complete before writing starts, because the pack's header
 * carries the count. No reference is changed here. copy_from_local_source wraps this as an
 * optional shortcut whose failure is logged and reported as no result.
 */
#include "sync/local_object_copy.hpp"

#include <memory>
#include <vector>

#include "diagnostics/log.hpp"
#include "sync/full_pack_writer.hpp"
#include "sync/git_handles.hpp"
#include "sync/local_source.hpp"
#include "sync/progress.hpp"
#include "sync/transfer_fsync.hpp"
#include "sync/transfer_watch.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

// The tips of the source's references that one of the fetch refspecs
// takes.
Expected<std::vector<git_oid>> fetched_tips(git_repository* source, const git_strarray& refspecs) {
  // The free function is the deleter, so refspecs parsed so far are released when a later one
  // fails.
  std::vector<std::unique_ptr<git_refspec, decltype(&git_refspec_free)>> specs;
  for (std::size_t i = 0; i < refspecs.count; ++i) {
    git_refspec* spec = nullptr;
    if (git_refspec_parse(&spec, refspecs.strings[i], /*is_fetch=*/1) != 0) return fail(git_last_error_text());
    specs.emplace_back(spec, &git_refspec_free);
  }
  git_reference_iterator* raw_iter = nullptr;
  if (git_reference_iterator_new(&raw_iter, source) != 0) return fail(git_last_error_text());
  GitReferenceIterator iter(raw_iter);
  std::vector<git_oid> tips;
  for (;;) {
    git_reference* raw = nullptr;
    const int rc = git_reference_next(&raw, iter.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return fail(git_last_error_text());
    GitReference ref(raw);
    const char* name = git_reference_name(ref.get());
    bool wanted = false;
    // A reference matched by two refspecs still yields one tip.
    for (const auto& spec : specs) wanted = wanted || git_refspec_src_matches(spec.get(), name) != 0;
    if (!wanted) continue;
    git_reference* resolved = nullptr;
    // A symbolic reference has no object id of its own, so it is followed to a direct one first.
    // If its target does not exist, the whole collection fails.
    if (git_reference_resolve(&resolved, ref.get()) != 0) return fail(git_last_error_text());
    GitReference owned(resolved);
    tips.push_back(*git_reference_target(owned.get()));
  }
  return tips;
}

struct Missing {
  git_oid id;
  // Kept from the walk so that the object read later can be checked against it.
  git_object_t type;
};

// Walks from the tips and lists every object the clone lacks; an object
// the clone holds ends the walk there (what it reaches is there too).
class MissingObjects {
 public:
  // Both pointers are borrowed and must outlive this object.
  MissingObjects(git_repository* source, git_odb* clone_odb) : source_(source), clone_odb_(clone_odb) {}

  // Called once per tip; seen_ and found_ carry over, so history shared by two tips is listed
  // once. The explicit stack keeps a long history from exhausting the call stack.
  Status walk(const git_oid& tip) {
    std::vector<git_oid> pending{tip};
    while (!pending.empty()) {
      const git_oid id = pending.back();
      pending.pop_back();
      // The id is recorded even when the clone holds the object, so the object store is asked
      // about it once.
      if (!seen_.insert(id).second || git_odb_exists(clone_odb_, &id)) continue;
      if (sync_cancel_flag().load()) return fail("dibatalkan");
      git_object* raw = nullptr;
      if (git_object_lookup(&raw, source_, &id, GIT_OBJECT_ANY) != 0) return fail(git_last_error_text());
      GitObject object(raw);
      const git_object_t type = git_object_type(object.get());
      found_.push_back({id, type});
      // With a new commit whose parent the clone holds, the parent is popped first and skipped,
      // then the tree is popped and followed. The older history is not visited.
      if (type == GIT_OBJECT_COMMIT) {
        const auto* commit = reinterpret_cast<const git_commit*>(object.get());
        pending.push_back(*git_commit_tree_id(commit));
        for (unsigned i = 0; i < git_commit_parentcount(commit); ++i) pending.push_back(*git_commit_parent_id(commit, i));
      } else if (type == GIT_OBJECT_TAG) {
        // The target may be a commit, another tag, a tree or a blob; it goes through the same
        // loop, which finds out its type.
        pending.push_back(*git_tag_target_id(reinterpret_cast<const git_tag*>(object.get())));
      } else if (type == GIT_OBJECT_TREE) {
        const auto* tree = reinterpret_cast<const git_tree*>(object.get());
        for (std::size_t i = 0; i < git_tree_entrycount(tree); ++i) {
          const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
          const git_oid* entry_id = git_tree_entry_id(entry);
          switch (git_tree_entry_type(entry)) {
            case GIT_OBJECT_TREE:
              pending.push_back(*entry_id);
              break;
            case GIT_OBJECT_BLOB:
              // Listed without reading it here: its content is read once,
              // when it is written.
              if (seen_.insert(*entry_id).second && !git_odb_exists(clone_odb_, entry_id)) {
                found_.push_back({*entry_id, GIT_OBJECT_BLOB});
              }
              break;
            default:  // a submodule's commit is not part of this repository
              break;
          }
        }
      }
    }
    return {};
  }

  const std::vector<Missing>& found() const { return found_; }

 private:
  // The source supplies the objects to follow; the clone's store is only asked what it already
  // has.
  git_repository* source_;
  git_odb* clone_odb_;
  OidSet seen_;
  std::vector<Missing> found_;
};

}  // namespace

Expected<LocalObjectCopy> copy_missing_objects(git_repository* clone, const git_strarray& refspecs,
                                               const fs::path& source, git_indexer_progress_cb progress,
                                               void* payload) {
  git_repository* raw_source = nullptr;
  // Without the search flag libgit2 would also try the parent directories and could open a
  // different repository than the one named.
  if (git_repository_open_ext(&raw_source, source.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    return fail(git_last_error_text());
  }
  GitRepository source_repo(raw_source);
  git_odb* raw_odb = nullptr;
  if (git_repository_odb(&raw_odb, source_repo.get()) != 0) return fail(git_last_error_text());
  GitOdb source_odb(raw_odb);
  // raw_odb can be reused because source_odb already owns the first handle.
  if (git_repository_odb(&raw_odb, clone) != 0) return fail(git_last_error_text());
  GitOdb clone_odb(raw_odb);

  auto tips = fetched_tips(source_repo.get(), refspecs);
  if (!tips) return fail(tips.error());
  MissingObjects missing(source_repo.get(), clone_odb.get());
  for (const git_oid& tip : *tips) {
    if (auto st = missing.walk(tip); !st) return fail(st.error());
  }
  LocalObjectCopy copied;
  // Returns zero counts before a writer exists, so an up-to-date clone gets no empty pack.
  if (missing.found().empty()) return copied;

  const fs::path pack_dir = fs::path(git_repository_path(clone)) / "objects" / "pack";
  // Declared before the writer so that it is destroyed after it and is in force during commit.
  TransferFsyncScope flushed;
  auto writer = FullPackWriter::start(clone_odb.get(), pack_dir, static_cast<std::uint32_t>(missing.found().size()),
                                      progress, payload);
  if (!writer) return fail(writer.error());
  // Adds exactly one entry per listed object, as the announced count demands. An early return
  // drops the writer uncommitted, so the clone receives no part of the pack.
  for (const Missing& object : missing.found()) {
    if (sync_cancel_flag().load()) return fail("dibatalkan");
    // Asked again before every object because the pack grows as the loop runs.
    if (auto room = ensure_free_disk_space(pack_dir); !room) return fail(room.error());
    git_odb_object* raw = nullptr;
    // The read checks the content against its id.
    if (git_odb_read(&raw, source_odb.get(), &object.id) != 0) return fail(git_last_error_text());
    GitOdbObject read(raw);
    // A blob's type came from its tree entry alone, without a look at the object, so a mismatch
    // can first show here.
    if (git_odb_object_type(read.get()) != object.type) return fail("jenis objek " + oid_hex(object.id) + " tidak sesuai");
    const std::size_t size = git_odb_object_size(read.get());
    // The data belongs to the object just read; add compresses and passes it on before returning,
    // so it may be freed at the end of the round.
    if (auto st = (*writer)->add(object.type, git_odb_object_data(read.get()), size); !st) return fail(st.error());
    ++copied.objects;
    // Counts uncompressed content, not the size of the pack.
    copied.bytes += size;
  }
  git_indexer_progress stats{};
  if (auto st = (*writer)->commit(stats); !st) return fail(st.error());
  return copied;
}

std::optional<LocalObjectCopy> copy_from_local_source(git_repository* clone, const git_strarray& refspecs,
                                                      std::string_view url, git_indexer_progress_cb progress,
                                                      void* payload) {
  const auto path = local_source_path(url);
  // An address that is no local path gives no result and no log entry.
  if (!path) return std::nullopt;
  auto copied = copy_missing_objects(clone, refspecs, *path, progress, payload);
  // A cancelled copy also ends up here: the caller sees the same empty result as for other
  // failures, and the cause appears only in the debug log.
  if (!copied) {
    log_diagnostic(Level::Debug, stage::kGit,
                   "Objek tidak dapat disalin langsung dari sumber lokal (" + copied.error() +
                       "); fetch mengambil sisanya.");
    return std::nullopt;
  }
  log_diagnostic(Level::Debug, stage::kGit,
                 std::to_string(copied->objects) + " objek (" + std::to_string(copied->bytes) +
                     " byte) disalin langsung dari sumber lokal.");
  return *copied;
}

}  // namespace gate
