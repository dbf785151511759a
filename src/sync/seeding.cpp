#include "sync/seeding.hpp"

#include <system_error>

#include "diagnostics/log.hpp"
#include "platform/clock.hpp"
#include "platform/disk_space.hpp"
#include "platform/expected.hpp"
#include "snapshot/manifest.hpp"
#include "snapshot/snapshot_source.hpp"
#include "sync/activation.hpp"
#include "sync/disk_reader.hpp"
#include "sync/disk_repository.hpp"
#include "sync/durable_writes.hpp"
#include "sync/git_handles.hpp"
#include "sync/guard_refs.hpp"
#include "sync/progress.hpp"
#include "diagnostics/redact.hpp"
#include "sync/clone_open.hpp"
#include "sync/clone_privacy.hpp"
#include "sync/station_clone.hpp"
#include "sync/sync_support.hpp"
#include "sync/transfer_watch.hpp"
#include "sync/transport.hpp"

namespace gate {

namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const SeedResult& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["commit"] = r.commit;
  out["revision"] = r.revision;
  out["generatedAt"] = r.generated_at;
  out["bytesBefore"] = r.bytes_before;
  out["bytesAfter"] = r.bytes_after;
  out["cloned"] = r.cloned;
  out["activated"] = r.activated;
  return out;
}

std::string disk_file_url(const fs::path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : absolute.string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::uint64_t pack_bytes_total(const fs::path& clone_dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(clone_dir / ".git" / "objects" / "pack", ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    if (entry.path().extension() != ".pack") continue;
    std::error_code size_ec;
    const auto size = entry.file_size(size_ec);
    if (!size_ec) total += size;
  }
  return total;
}

namespace {

std::optional<std::string> commit_of(git_repository* repo, const std::string& refname) {
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, repo, (refname + "^{commit}").c_str()) != 0) return std::nullopt;
  GitObject commit(raw);
  return oid_hex(*git_object_id(commit.get()));
}

std::optional<std::string> first_seed_commit(git_repository* repo) {
  git_reference_iterator* raw_iter = nullptr;
  if (git_reference_iterator_glob_new(&raw_iter, repo, "refs/seed/*") != 0) return std::nullopt;
  GitReferenceIterator iter(raw_iter);
  git_reference* raw_ref = nullptr;
  if (git_reference_next(&raw_ref, iter.get()) != 0) return std::nullopt;
  GitReference ref(raw_ref);
  git_object* peeled = nullptr;
  if (git_reference_peel(&peeled, ref.get(), GIT_OBJECT_COMMIT) != 0) return std::nullopt;
  GitObject commit(peeled);
  return oid_hex(*git_object_id(commit.get()));
}

std::unexpected<SnapshotError> log_and_fail(std::string text) {
  log_diagnostic(Level::Error, stage::kGit, text);
  return snapshot_fail("git", std::move(text));
}

// The failure of a disk reader: the operator's cancellation (consumed),
// the reader's own text, or the bound that ended it.
std::unexpected<SnapshotError> reader_failure(const DiskReaderFailure& failure) {
  const bool cancelled = take_sync_cancel() || failure.kind == DiskReaderFailure::Kind::Cancelled;
  if (cancelled) return log_and_fail(std::string(kSeedCancelledText));
  log_diagnostic(Level::Error, stage::kGit, failure.message);
  return snapshot_fail(failure.category, failure.message);
}

// What a copy ended part-way may leave in the clone: temporary pack files
// and the lock files of references it was writing (which would make the
// next update of those references fail).
void remove_transfer_leftovers(const fs::path& clone_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(clone_dir / ".git" / "objects" / "pack", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code removed;
    if (!it->path().filename().string().starts_with("pack-")) fs::remove(it->path(), removed);
  }
  for (fs::recursive_directory_iterator it(clone_dir / ".git" / "refs", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code removed;
    if (it->path().extension() == ".lock") fs::remove(it->path(), removed);
  }
  fs::remove(clone_dir / ".git" / "packed-refs.lock", ec);
}

// A new clone's HEAD, as a clone of the disk would have it: the local
// branch of the seeded commit's name (the disk's HEAD branch, main or
// master, whichever the seeding chose), else the commit itself, detached.
// The revision history and the gate discovery start from it until the
// first activation.
Status point_new_clone_head(git_repository* clone, const std::string& commit,
                            const std::optional<std::string>& disk_head_branch) {
  git_oid oid;
  if (git_oid_fromstr(&oid, commit.c_str()) != 0) return fail("HEAD clone baru gagal diarahkan: " + git_last_error_text());
  std::vector<std::string> names;
  if (disk_head_branch && disk_head_branch->starts_with("refs/heads/")) names.push_back(disk_head_branch->substr(11));
  names.emplace_back("main");
  names.emplace_back("master");
  for (const auto& name : names) {
    if (commit_of(clone, "refs/seed/" + name) != commit) continue;
    const std::string branch = "refs/heads/" + name;
    git_reference* raw = nullptr;
    if (git_reference_create(&raw, clone, branch.c_str(), &oid, 1, nullptr) != 0) break;
    git_reference_free(raw);
    if (git_repository_set_head(clone, branch.c_str()) != 0) break;
    return {};
  }
  if (git_repository_set_head_detached(clone, &oid) == 0) return {};
  return fail("HEAD clone baru gagal diarahkan: " + git_last_error_text());
}

}  // namespace

SnapshotResult<std::string> resolve_seed_branch(git_repository* clone,
                                                const std::optional<std::string>& disk_head_branch) {
  if (auto commit = seed_branch_commit(clone, disk_head_branch)) return *commit;
  return snapshot_fail("git", std::string(kSeedNoBranchText));
}

std::optional<std::string> seed_branch_commit(git_repository* clone,
                                              const std::optional<std::string>& disk_head_branch) {
  std::vector<std::string> names;
  if (disk_head_branch && disk_head_branch->starts_with("refs/heads/")) {
    names.push_back("refs/seed/" + disk_head_branch->substr(11));
  }
  names.emplace_back("refs/seed/main");
  names.emplace_back("refs/seed/master");
  for (const auto& name : names) {
    if (auto commit = commit_of(clone, name)) return *commit;
  }
  return first_seed_commit(clone);
}

SnapshotResult<SeedResult> seed_repository_from_disk(const fs::path& sync_dir, const SyncConfig& config,
                                                     const fs::path& disk_path, bool activate,
                                                     std::optional<ValidatedSnapshot>* activated_snapshot) {
  ensure_libgit2();
  sync_cancel_flag().store(false);
  const std::string shown = disk_path.string();
  std::error_code ec;
  const auto status = fs::status(disk_path, ec);
  fs::path absolute;
  if (!ec && fs::exists(status)) absolute = fs::canonical(disk_path, ec);
  if (ec || absolute.empty()) return snapshot_fail("io", "Disk sumber tidak ditemukan di " + shown + ".");
  const std::string url = disk_file_url(absolute);
  // The disk is read only by disk readers: a disk that hangs or holds
  // special files never holds this thread or sync.lock past their bounds.
  auto facts = run_disk_reader({"seed-inspect", absolute.string()}, disk_path, DiskReadMode::Copy);
  if (!facts) return reader_failure(facts.error());
  std::optional<std::string> disk_head;
  if ((*facts)["head"].is_string()) disk_head = (*facts)["head"].get<std::string>();

  const fs::path clone_dir = sync_dir / std::string(kCloneDirName);
  SeedResult result;
  result.bytes_before = pack_bytes_total(clone_dir);
  {
    // A first clone killed part-way, or a clone that cannot be read, is
    // moved aside so that this seeding clones afresh; it is put back when
    // that clone fails.
    auto set_aside = set_aside_unusable_clone(sync_dir);
    GitRepository clone;
    (void)fs::symlink_status(clone_dir / ".git", ec);
    if (ec) {
      result.cloned = true;
      log_diagnostic(Level::Info, stage::kGit, "Menyalin objek dari disk " + shown + " ke clone baru");
      if (auto st = remove_dir_tree(clone_dir); !st) return log_and_fail("Repository lokal gagal dibersihkan: " + st.error());
      publish_sync_progress(boundary_progress("seed", false));
      // The reader refuses a copy that would break the free-space reserve
      // before it writes anything.
      const auto available = available_disk_bytes(sync_dir);
      auto copied = run_disk_reader({"seed-clone", url, clone_dir.string(), sync_dir.string(),
                                     available ? std::to_string(*available) : "-",
                                     std::to_string(transfer_limits().min_free_disk_bytes)},
                                    disk_path, DiskReadMode::Copy);
      publish_sync_progress(boundary_progress("seed", true));
      if (!copied) {
        // Whatever a failed or ended copy left goes; the next seeding
        // starts afresh.
        (void)remove_dir_tree(clone_dir);
        return reader_failure(copied.error());
      }
      git_repository* raw = nullptr;
      if (git_repository_open(&raw, clone_dir.c_str()) != 0) {
        return log_and_fail("Repository lokal tidak dapat dibuka: " + git_last_error_text());
      }
      clone.reset(raw);
      keep_clone_private(clone_dir, /*whole_tree=*/true);
      if (set_aside) set_aside->discard();
      // A cancellation raised as the copy ended is honoured all the same;
      // the half-made clone goes, and the next seeding starts afresh.
      if (take_sync_cancel()) {
        clone.reset();
        (void)remove_dir_tree(clone_dir);
        return log_and_fail(std::string(kSeedCancelledText));
      }
      if (git_remote_set_url(clone.get(), "origin", strip_url_userinfo(config.repository_url).c_str()) != 0) {
        return log_and_fail("URL remote gagal dikembalikan ke sumber utama: " +
                            redact_secret_text(git_last_error_text()));
      }
      (void)delete_refs_matching(clone.get(), "refs/remotes/origin/*");
    } else {
      auto opened = open_station_clone(sync_dir);
      if (!opened) return log_and_fail("Repository lokal tidak dapat dibuka: " + opened.error());
      clone = std::move(*opened);
    }

    // The branch choice below must see only what this disk holds: the
    // references an earlier disk left go first. A commit the station still
    // needs that only they reached stays reachable through its private
    // reference.
    keep_guarded_commits(clone.get(), load_sync_state(sync_state_path(sync_dir)));
    (void)delete_refs_matching(clone.get(), "refs/seed/*");

    publish_sync_progress(boundary_progress("seed", false));
    std::vector<std::string> fetch = {"seed-fetch", url, clone_dir.string(), sync_dir.string()};
    if (result.cloned) fetch.emplace_back("fresh");
    auto fetched = run_disk_reader(fetch, disk_path, DiskReadMode::Copy);
    SyncProgress closing = boundary_progress("seed", true);
    if (fetched) {
      const auto& stats = (*fetched)["stats"];
      closing.received_bytes = stats.value("received_bytes", std::uint64_t{0});
      closing.received_objects = stats.value("received_objects", std::uint64_t{0});
      closing.indexed_objects = stats.value("indexed_objects", std::uint64_t{0});
      closing.total_objects = stats.value("total_objects", std::uint64_t{0});
    }
    publish_sync_progress(closing);
    if (!fetched) {
      // A clone this seeding made holds no branch yet: it goes whole, and
      // the next seeding starts afresh.
      clone.reset();
      if (result.cloned) {
        (void)remove_dir_tree(clone_dir);
      } else {
        remove_transfer_leftovers(clone_dir);
      }
      return reader_failure(fetched.error());
    }
    // The references the reader wrote are read afresh.
    git_repository* reopened = nullptr;
    if (git_repository_open(&reopened, clone_dir.c_str()) != 0) {
      return log_and_fail("Repository lokal tidak dapat dibuka: " + git_last_error_text());
    }
    clone.reset(reopened);

    auto commit = resolve_seed_branch(clone.get(), disk_head);
    if (!commit) return std::unexpected(std::move(commit.error()));
    if (result.cloned) {
      if (auto st = point_new_clone_head(clone.get(), *commit, disk_head); !st) return log_and_fail(st.error());
    }
    auto source = open_commit_tree(clone.get(), *commit);
    if (!source) return std::unexpected(std::move(source.error()));
    auto manifest = parse_meta_envelope(*source, config.supported_schema_versions);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    result.commit = *commit;
    result.revision = manifest->revision;
    result.generated_at = manifest->generated_at;
  }

  result.bytes_after = pack_bytes_total(clone_dir);
  const std::string origin = redact_secret_text(config.repository_url);
  log_diagnostic(Level::Info, stage::kGit,
                 "Seeding dari disk selesai — commit=" + result.commit + " revisi=" + result.revision + " objek " +
                     std::to_string(result.bytes_before) + "→" + std::to_string(result.bytes_after) +
                     " byte; origin tetap " + origin);

  // The seeded objects and references are on the disk before the state
  // records the seeding.
  if (auto st = flush_clone_writes(sync_dir); !st) return std::unexpected(std::move(st.error()));
  SyncState state = load_sync_state(sync_state_path(sync_dir));
  state.last_seeded_at = unix_now_seconds();
  state.last_seeded_from = shown;
  if (auto saved = save_sync_state(sync_dir, state); !saved) return std::unexpected(std::move(saved.error()));

  if (activate) {
    if (!config.gate_id) return std::unexpected(config_error(std::string(kGateNotProvisionedText)));
    log_diagnostic(Level::Warn, stage::kActivate,
                   "Snapshot diaktifkan langsung dari disk " + shown + " tanpa konfirmasi remote (commit " +
                       result.commit + ", revisi " + result.revision + "). Siklus berikutnya yang berhasil ke " +
                       origin + " akan mengambil alih.");
    auto activated = validate_and_activate(sync_dir, config.supported_schema_versions, state, result.commit,
                                           *config.gate_id, "seed");
    if (!activated) return std::unexpected(std::move(activated.error()));
    state.last_attempt_at = unix_now_seconds();
    if (auto saved = save_sync_state(sync_dir, state); !saved) return std::unexpected(std::move(saved.error()));
    result.activated = true;
    if (activated_snapshot != nullptr) *activated_snapshot = std::move(*activated);
  }
  return result;
}

}  // namespace gate
