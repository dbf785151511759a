/*
 * Walks the clone's history from a start commit and describes the commits it meets. The command
 * function reads the configuration and the directory, bounds the limit, and turns the result of
 * list_recent_commits into a JSON array. Failing to get the configuration or the directory is an
 * error to the caller, whereas trouble inside the clone only shortens or empties the list.
 */
#include "sync/history.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "snapshot/manifest.hpp"
#include "snapshot/snapshot_source.hpp"
#include "sync/commands.hpp"
#include "sync/git_handles.hpp"
#include "sync/station_clone.hpp"
#include "sync/transport.hpp"

namespace gate {

namespace {

using GitRevwalk = std::unique_ptr<git_revwalk, GitDeleter<git_revwalk, git_revwalk_free>>;

// Bounds the loop when git_revwalk_next keeps failing without reporting the end of the walk.
constexpr int kMaxWalkErrorsInARow = 16;

std::optional<git_oid> start_commit(git_repository* repo) {
  if (auto tracked = resolve_default_branch(repo, std::nullopt)) return *tracked;
  git_object* raw = nullptr;
  // The suffix peels HEAD to a commit; a repository whose HEAD names no commit yet fails here and
  // has no start.
  if (git_revparse_single(&raw, repo, "HEAD^{commit}") != 0) return std::nullopt;
  GitObject head(raw);
  // Returns a copy of the id, since the object that holds it is freed on return.
  return *git_object_id(head.get());
}

}  // namespace

nlohmann::ordered_json to_json(const SnapshotCommit& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["commit"] = c.commit;
  out["revision"] = json_or_null(c.revision);
  out["subject"] = c.subject;
  out["timestamp"] = c.timestamp;
  return out;
}

std::string commit_id_text(const git_commit* commit) { return oid_hex(*git_commit_id(commit)); }

std::optional<SnapshotCommit> read_snapshot_commit(git_repository* repo, const SyncConfig& config,
                                                   const git_oid& id) {
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &id) != 0) return std::nullopt;
  GitCommit commit(raw);
  SnapshotCommit out;
  out.commit = commit_id_text(commit.get());
  // A tree that cannot be opened or a manifest that is not accepted leaves the revision unset; the
  // commit itself is still listed.
  if (auto source = open_commit_tree(repo, out.commit)) {
    if (auto manifest = parse_meta_envelope(*source, config.supported_schema_versions)) {
      out.revision = manifest->revision;
    }
  }
  const char* summary = git_commit_summary(commit.get());
  // The JSON library throws when it serialises a string that is not valid UTF-8, so such a summary
  // is left out.
  if (summary != nullptr && is_valid_utf8(summary)) out.subject = summary;
  out.timestamp = static_cast<std::int64_t>(git_commit_time(commit.get()));
  return out;
}

std::vector<SnapshotCommit> list_recent_commits(const std::filesystem::path& sync_dir, const SyncConfig& config,
                                                std::uint32_t limit) {
  auto repo = open_station_clone(sync_dir);
  if (!repo) {
    // The second try blocks the calling thread for this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    repo = open_station_clone(sync_dir);
    if (!repo) return {};
  }
  const auto start = start_commit(repo->get());
  if (!start) return {};
  git_revwalk* raw = nullptr;
  if (git_revwalk_new(&raw, repo->get()) != 0) return {};
  GitRevwalk walk(raw);
  (void)git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
  if (git_revwalk_push(walk.get(), &*start) != 0) return {};

  std::vector<SnapshotCommit> out;
  // Counts commits walked, not entries produced: with a limit of 5 and one commit that cannot be
  // looked up, the list has 4 entries and no older commit fills the gap.
  std::uint32_t taken = 0;
  int errors_in_a_row = 0;
  while (taken < limit) {
    git_oid id;
    const int rc = git_revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) {
      // A walk error is skipped and does not count; a walk that only fails
      // any more has ended.
      if (++errors_in_a_row >= kMaxWalkErrorsInARow) break;
      continue;
    }
    // Only consecutive errors end the walk: 15 failures, a success and 15 more failures do not.
    errors_in_a_row = 0;
    ++taken;
    if (auto entry = read_snapshot_commit(repo->get(), config, id)) out.push_back(std::move(*entry));
  }
  return out;
}

std::uint32_t history_limit(std::optional<std::uint64_t> requested) {
  if (!requested) return 5;
  // Clamped as 64 bits before narrowing; cast first, 4294967299 would wrap to 3 and not give 20.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*requested, 1, 20));
}

Expected<nlohmann::ordered_json> recent_snapshot_commits_command(const AppState& app,
                                                                 std::optional<std::uint64_t> limit) {
  auto config = current_config(app);
  if (!config) return fail(config.error());
  auto sync_dir = access_sync_dir(app);
  if (!sync_dir) return fail(sync_dir.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : list_recent_commits(*sync_dir, *config, history_limit(limit))) out.push_back(to_json(c));
  return out;
}

}  // namespace gate
