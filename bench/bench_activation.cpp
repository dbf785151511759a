// Activation of a new snapshot revision by a whole sync pass, on the
// 100,000-participant event (40 gates, 10,000 photos) in a packed clone
// fetched from a local file:// remote.
//
// Prints, measured in the same run:
// - the pass that activates a new commit (fetch, validation, content hash,
//   bindings, checkout, journal, state), beside two floors: the validation
//   alone over the same commit, and a libgit2 forced checkout of the same
//   tree into an empty folder; target: pass <= 1.2 x (validation + checkout).
//   A new revision rewrites every JSON file (each carries the revision), so
//   the pass also moves tens of MiB through libgit2's fetch: that fetch alone
//   (into a copy of the clone) is printed as a third floor, and the pass
//   against all three;
// - a pass that finds the fetched commit already active (one fetch, no
//   validation); target <= 50 ms;
// - the content hash alone at 1,000 and at 100,000 participants; target:
//   it does not grow with the snapshot (it reads the root tree and meta.json
//   only).
//
// - the cost of making an activation durable before it is recorded, both
//   ways measured on the same checkout: one syncfs of the file system (what
//   the station does) against libgit2's GIT_OPT_ENABLE_FSYNC_GITDIR (its
//   extra cost on the fetch) plus an fsync of every checked-out file and
//   folder; target: the station's way is the cheaper one. The folder lies on
//   TMPDIR's file system (a tmpfs flushes nothing: run it on the disk the
//   station uses).
//
// Usage: bench_activation [runs]   (default 3 activations)
#include <git2.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "platform/file_system_flush.hpp"
#include "snapshot/snapshot.hpp"
#include "support/git/snapshot_builder.hpp"
#include "sync/content_hash.hpp"
#include "sync/git_handles.hpp"
#include "sync/sync_pass.hpp"
#include "sync/sync_support.hpp"
#include "sync/transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* verdict(bool ok) { return ok ? "OK" : "MISSED"; }

gate::test::GeneratedSpec event_spec(std::size_t participants) {
  gate::test::GeneratedSpec g;
  g.participants = participants;
  g.gates = 40;
  g.configured_acl = participants;
  g.other_members = std::min<std::size_t>(2500, participants);
  g.photos = participants / 10;
  g.photo_bytes = 2048;
  return g;
}

std::string publish(gate::test::SnapshotRepo& remote, const gate::test::GeneratedSpec& g, const std::string& revision) {
  gate::test::SnapshotSpec spec = gate::test::generated_snapshot(g);
  spec.revision = revision;
  const std::string commit = remote.commit(gate::test::render_snapshot(spec));
  git_repository_set_head(remote.handle(), "refs/heads/main");
  return commit;
}

// The validation floor: the same commit of the clone, validated once.
double validation_floor(const fs::path& clone, const std::string& commit) {
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, clone.c_str()) != 0) return -1;
  gate::GitRepository repo(raw);
  const auto start = Clock::now();
  auto source = gate::open_commit_tree(repo.get(), commit);
  if (!source || !gate::validate_snapshot(*source, "G01", {1})) return -1;
  return seconds_since(start);
}

// The fetch floor: the same fetch into a copy of the clone.
double fetch_floor(const fs::path& sync_dir, const gate::SyncConfig& config, const fs::path& copy) {
  fs::remove_all(copy);
  fs::create_directories(copy);
  fs::copy(sync_dir / "repository", copy / "repository", fs::copy_options::recursive);
  const auto start = Clock::now();
  const bool ok = gate::fetch_from_sources(copy, config).has_value();
  const double elapsed = seconds_since(start);
  fs::remove_all(copy);
  return ok ? elapsed : -1;
}

// The checkout floor: the same tree, forced, into an empty folder.
double checkout_floor(const fs::path& clone, const std::string& commit, const fs::path& target, bool keep = false) {
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, clone.c_str()) != 0) return -1;
  gate::GitRepository repo(raw);
  git_oid oid;
  git_oid_fromstr(&oid, commit.c_str());
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo.get(), &oid) != 0) return -1;
  gate::GitCommit owned(c);
  fs::create_directories(target);
  const std::string dir = target.string();
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  options.checkout_strategy = GIT_CHECKOUT_FORCE;
  options.target_directory = dir.c_str();
  options.disable_filters = 1;
  const auto start = Clock::now();
  const int rc = git_checkout_tree(repo.get(), reinterpret_cast<git_object*>(owned.get()), &options);
  const double elapsed = seconds_since(start);
  if (!keep) fs::remove_all(target);
  return rc == 0 ? elapsed : -1;
}

// A forced checkout of the commit into an empty folder, then `flush` over
// that folder; the time of the flush alone.
template <class Flush>
double flush_after_checkout(const fs::path& clone, const std::string& commit, const fs::path& target, Flush&& flush) {
  if (checkout_floor(clone, commit, target, /*keep=*/true) < 0) return -1;
  const auto start = Clock::now();
  const bool ok = flush(target);
  const double elapsed = seconds_since(start);
  fs::remove_all(target);
  return ok ? elapsed : -1;
}

// Every file and folder of the tree, one fsync each.
bool fsync_tree(const fs::path& root) {
  bool ok = gate::fsync_path(root).has_value();
  for (const auto& entry : fs::recursive_directory_iterator(root)) ok = gate::fsync_path(entry.path()) && ok;
  return ok;
}

bool syncfs_of(const fs::path& path) { return gate::flush_file_system(path).has_value(); }

const char* file_system_name(const fs::path& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return "?";
  switch (st.f_type) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x794c7630: return "overlayfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    default: return "other";
  }
}

double hash_time(git_repository* repo, const std::string& commit) {
  std::vector<double> times;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    if (!gate::snapshot_content_hash(repo, commit)) return -1;
    times.push_back(seconds_since(start));
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  if (argc > 1) runs = std::clamp(std::atoi(argv[1]), 1, 6);  // 7 fetches would start compaction
  gate::configure_libgit2();
  const fs::path dir = fs::temp_directory_path() / ("bench-activation-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path sync_dir = dir / "access-sync";
  const fs::path clone = sync_dir / "repository";
  if (!gate::prepare_sync_dirs(sync_dir)) return 2;

  const gate::test::GeneratedSpec big = event_spec(100000);
  auto remote = gate::test::SnapshotRepo::init(dir / "remote.git", true, gate::test::ObjectStorage::Packed);
  auto t = Clock::now();
  std::string commit = publish(remote, big, "rev-0000");
  std::printf("snapshot: %zu participants, %zu gates, ACL %zu entries, %zu photos of %zu bytes (built in %.1f s)\n",
              big.participants, big.gates, big.configured_acl, big.photos, big.photo_bytes, seconds_since(t));

  gate::SyncConfig config;
  config.repository_url = "file://" + (dir / "remote.git").string();
  config.gate_id = "G01";
  gate::AppState app = gate::make_app_state(config);
  **app.sync_dir->lock() = sync_dir;

  t = Clock::now();
  gate::SyncNowResult first = gate::perform_sync(app, gate::SyncTrigger::Scheduled);
  if (!first.activated) {
    std::printf("first pass failed: %s\n", first.error_message.value_or("?").c_str());
    return 2;
  }
  std::printf("first pass (clone and activation): %.2f s\n", seconds_since(t));

  std::vector<double> pass_runs, validation_runs, checkout_runs, fetch_runs;
  for (int r = 1; r <= runs; ++r) {
    char revision[16];
    std::snprintf(revision, sizeof revision, "rev-%04d", r);
    commit = publish(remote, big, revision);
    fetch_runs.push_back(fetch_floor(sync_dir, config, dir / "fetch-floor"));
    if (fetch_runs.back() < 0) return 2;
    t = Clock::now();
    const gate::SyncNowResult result = gate::perform_sync(app, gate::SyncTrigger::Scheduled);
    const double pass_s = seconds_since(t);
    if (!result.activated) {
      std::printf("pass %d did not activate: %s\n", r, result.error_message.value_or("?").c_str());
      return 2;
    }
    pass_runs.push_back(pass_s);
    validation_runs.push_back(validation_floor(clone, commit));
    checkout_runs.push_back(checkout_floor(clone, commit, dir / "checkout-floor"));
    if (validation_runs.back() < 0 || checkout_runs.back() < 0) return 2;
  }
  const double pass_s = median(pass_runs);
  const double validation_s = median(validation_runs);
  const double checkout_s = median(checkout_runs);
  const double fetch_s = median(fetch_runs);
  const double ratio = pass_s / (validation_s + checkout_s);
  std::printf("floors: validation %.0f ms, forced checkout into an empty folder %.0f ms, fetch alone %.0f ms "
              "(medians of %d)\n",
              validation_s * 1e3, checkout_s * 1e3, fetch_s * 1e3, runs);
  std::printf("activating pass: %.0f ms = %.2f x (validation + checkout) (target <= 1.2) %s\n", pass_s * 1e3, ratio,
              verdict(ratio <= 1.2));
  std::printf("activating pass against all three floors: %.2f x (fetch + validation + checkout)\n",
              pass_s / (fetch_s + validation_s + checkout_s));

  std::vector<double> current_runs;
  for (int r = 0; r < 10; ++r) {
    t = Clock::now();
    const gate::SyncNowResult result = gate::perform_sync(app, gate::SyncTrigger::Scheduled);
    current_runs.push_back(seconds_since(t));
    if (!result.success || result.activated) return 2;
  }
  const double current_ms = median(current_runs) * 1e3;
  std::printf("already-current pass: %.1f ms (median of 10, target <= 50 ms) %s\n", current_ms,
              verdict(current_ms <= 50));

  // The flush both ways, and what libgit2's own fsyncs add to the fetch.
  std::vector<double> syncfs_runs, fsync_tree_runs, fsync_fetch_runs;
  for (int r = 0; r < runs; ++r) {
    syncfs_runs.push_back(flush_after_checkout(clone, commit, dir / "flush-syncfs", syncfs_of));
    fsync_tree_runs.push_back(flush_after_checkout(clone, commit, dir / "flush-fsync", fsync_tree));
    char revision[16];
    std::snprintf(revision, sizeof revision, "rev-f%03d", r);
    publish(remote, big, revision);  // no pass follows: nothing activates it
    const double plain = fetch_floor(sync_dir, config, dir / "fetch-floor");
    git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
    const double synced = fetch_floor(sync_dir, config, dir / "fetch-floor");
    git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 0);
    if (syncfs_runs.back() < 0 || fsync_tree_runs.back() < 0 || plain < 0 || synced < 0) return 2;
    fsync_fetch_runs.push_back(std::max(0.0, synced - plain));
  }
  const double syncfs_s = median(syncfs_runs);
  const double per_file_s = median(fsync_tree_runs) + median(fsync_fetch_runs);
  std::printf("durability flush on %s: one syncfs %.0f ms (%.1f%% of the activating pass); "
              "GIT_OPT_ENABLE_FSYNC_GITDIR + fsync of every checked-out file %.0f ms (fetch +%.0f ms, files %.0f ms) "
              "(target: the syncfs is the cheaper) %s\n",
              file_system_name(dir), syncfs_s * 1e3, 100.0 * syncfs_s / pass_s, per_file_s * 1e3,
              median(fsync_fetch_runs) * 1e3, median(fsync_tree_runs) * 1e3, verdict(syncfs_s <= per_file_s));

  // The content hash at both sizes.
  auto small_repo = gate::test::SnapshotRepo::init(dir / "small.git", true, gate::test::ObjectStorage::Packed);
  const std::string small_commit = publish(small_repo, event_spec(1000), "rev-0001");
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, clone.c_str()) != 0) return 2;
  gate::GitRepository clone_repo(raw);
  const double hash_small = hash_time(small_repo.handle(), small_commit);
  const double hash_big = hash_time(clone_repo.get(), commit);
  std::printf("content hash: 1,000 participants %.1f us, 100,000 participants %.1f us, ratio %.2f "
              "(target: does not grow, <= 2.0) %s\n",
              hash_small * 1e6, hash_big * 1e6, hash_big / hash_small, verdict(hash_big / hash_small <= 2.0));

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
