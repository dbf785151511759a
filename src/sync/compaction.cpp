#include "sync/compaction.hpp"

#include <git2.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "diagnostics/log.hpp"
#include "platform/expected.hpp"
#include "platform/test_point.hpp"
#include "platform/text.hpp"
#include "sync/clone_open.hpp"
#include "sync/durable_writes.hpp"
#include "sync/git_handles.hpp"
#include "sync/guard_refs.hpp"
#include "sync/remote_open.hpp"
#include "sync/sync_support.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

using GitOdb = std::unique_ptr<git_odb, GitDeleter<git_odb, git_odb_free>>;

std::string mebibytes(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// libgit2 writes the new pack from a delta search over the clone's objects
// that keeps up to 10 candidates per object, each with a delta index about
// twice its size: with files of tens of MiB (peserta.json of every revision)
// that is hundreds of MiB. The clone's pack.windowMemory bounds the window:
// a large file keeps only the candidate met last, the previous revision of
// the same file (the search sorts them side by side), so the pack stays as
// small; small files keep the whole window. Best effort: without it the
// compaction only needs more memory.
void limit_delta_window(const fs::path& clone_dir) {
  constexpr std::int64_t kWindowBytes = 8 << 20;
  git_repository* raw_repo = nullptr;
  if (git_repository_open(&raw_repo, clone_dir.c_str()) != 0) return;
  GitRepository repo(raw_repo);
  git_config* raw_config = nullptr;
  if (git_repository_config(&raw_config, repo.get()) != 0) return;
  std::int64_t current = 0;
  if (git_config_get_int64(&current, raw_config, "pack.windowMemory") != 0 || current != kWindowBytes) {
    (void)git_config_set_int64(raw_config, "pack.windowMemory", kWindowBytes);
  }
  git_config_free(raw_config);
}

// Steps 5 to 8: the new store in compact-tmp, with every guarded commit.
Status build_compacted_store(const fs::path& clone_dir, const fs::path& tmp_dir, const SyncState& state) {
  git_repository_init_options init = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  init.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_MKDIR;
  git_repository* raw_repo = nullptr;
  if (git_repository_init_ext(&raw_repo, tmp_dir.c_str(), &init) != 0) {
    return fail("Repository sementara gagal dibuat: " + git_last_error_text());
  }
  GitRepository tmp(raw_repo);

  limit_delta_window(clone_dir);
  auto created = url_remote(tmp.get(), to_valid_utf8(clone_dir.string()));
  if (!created) return fail("Remote lokal gagal dibuat: " + created.error());
  GitRemote remote = std::move(*created);
  char refspec[] = "+refs/*:refs/*";
  char* specs[] = {refspec};
  git_strarray refspecs{specs, 1};
  if (git_remote_fetch(remote.get(), &refspecs, nullptr, nullptr) != 0) {
    return fail("Pemadatan gagal saat menyalin objek: " + git_last_error_text());
  }

  git_odb* raw_odb = nullptr;
  if (git_repository_odb(&raw_odb, tmp.get()) != 0) return fail(git_last_error_text());
  GitOdb odb(raw_odb);
  for (const auto& guarded : guarded_commits(state)) {
    const std::string& label = guarded.label;
    const std::string& commit = guarded.commit;
    git_oid oid;
    if (git_oid_fromstrn(&oid, commit.data(), commit.size()) != 0 || commit.size() != GIT_OID_HEXSZ) {
      return fail(commit.size() != GIT_OID_HEXSZ ? "id commit " + label + " tidak valid" : git_last_error_text());
    }
    if (git_odb_exists(odb.get(), &oid) != 1) {
      return fail("Pemadatan dibatalkan: commit " + label + " " + commit + " tidak ikut tersalin.");
    }
  }
  return {};
}

// Step 9: the new store replaces the old one. The new store is on the disk
// before the old one moves, and both renames are before the old store is
// removed: a power cut anywhere leaves one whole store that the clone-open
// repair can put back.
Status swap_object_stores(const fs::path& sync_dir, const fs::path& clone_dir, const fs::path& tmp_dir) {
  const fs::path objects = clone_dir / ".git" / "objects";
  const fs::path retired = clone_dir / ".git" / std::string(kRetiredObjectsDirName);
  (void)remove_dir_tree(retired);
  if (auto st = flush_clone_writes(sync_dir); !st) return fail(st.error().message);
  std::error_code ec;
  fs::rename(objects, retired, ec);
  if (ec) return fail("Object store lama gagal disisihkan: " + ec.message());
  reach_test_point("compaction", "old store aside");
  fs::rename(tmp_dir / "objects", objects, ec);
  if (ec) {
    const std::string error = ec.message();
    std::error_code ignored;
    fs::rename(retired, objects, ignored);
    (void)remove_dir_tree(tmp_dir);
    return fail("Object store baru gagal dipasang: " + error);
  }
  // Until the renames are on the disk the old store is the only one a
  // restart is sure to find.
  if (flush_clone_writes(sync_dir)) (void)remove_dir_tree(retired);
  (void)remove_dir_tree(tmp_dir);
  return {};
}

}  // namespace

PackFileCount count_pack_files(const fs::path& clone_dir) {
  PackFileCount out;
  std::error_code ec;
  for (fs::directory_iterator it(clone_dir / ".git" / "objects" / "pack", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".pack") continue;
    std::error_code size_ec;
    const auto size = it->file_size(size_ec);
    if (size_ec) continue;
    ++out.files;
    out.bytes += size;
  }
  return out;
}

void compact_repository(const fs::path& sync_dir, const SyncState& state) {
  ensure_libgit2();
  const fs::path clone_dir = clone_dir_of(sync_dir);
  repair_compaction_window(clone_dir);
  const PackFileCount before = count_pack_files(clone_dir);
  if (before.files < kCompactionPackThreshold) return;
  log_diagnostic(Level::Info, stage::kGit,
                 "Pemadatan repository dimulai — " + std::to_string(before.files) + " pack terkumpul.");

  // The guarded commits may be reachable through no branch any more (the
  // source was force-pushed, the seeded references are gone): the private
  // references carry them into the new store.
  if (auto clone = open_clone(sync_dir)) keep_guarded_commits(clone->get(), state);

  const fs::path tmp_dir = sync_dir / std::string(kCompactTmpDirName);
  (void)remove_dir_tree(tmp_dir);
  if (auto st = build_compacted_store(clone_dir, tmp_dir, state); !st) {
    (void)remove_dir_tree(tmp_dir);
    log_diagnostic(Level::Warn, stage::kGit, "Pemadatan gagal: " + st.error());
    return;
  }
  if (auto st = swap_object_stores(sync_dir, clone_dir, tmp_dir); !st) {
    log_diagnostic(Level::Warn, stage::kGit, "Pemadatan gagal: " + st.error());
    return;
  }
  const PackFileCount after = count_pack_files(clone_dir);
  log_diagnostic(Level::Info, stage::kGit,
                 "Pemadatan selesai: " + mebibytes(before.bytes) + " MB → " + mebibytes(after.bytes) + " MB.");
}

}  // namespace gate
