#pragma once
// Revision history: the most recent commits of the station's clone with the
// snapshot revision each one names, newest first, for the status header.
// Commits fetched but never activated are listed too.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <git2.h>
#include <nlohmann/json.hpp>

#include "config/sync_config.hpp"

namespace gate {

struct SnapshotCommit {
  std::string commit;                  // 40 lowercase hex digits
  std::optional<std::string> revision;  // none without a readable, accepted meta.json
  std::string subject;                 // the summary line; empty when none or not UTF-8
  std::int64_t timestamp = 0;          // committer time, Unix seconds

  bool operator==(const SnapshotCommit&) const = default;
};

// Keys commit, revision, subject, timestamp.
nlohmann::ordered_json to_json(const SnapshotCommit& commit);

// The commit's id as 40 lowercase hexadecimal digits.
std::string commit_id_text(const git_commit* commit);

// None when the commit cannot be looked up.
std::optional<SnapshotCommit> read_snapshot_commit(git_repository* repo, const SyncConfig& config,
                                                   const git_oid& id);

// At most `limit` (at least 1) commits walked from the remote's default
// branch, else HEAD, in topological and time order. Never fails: a clone
// that cannot be opened (tried twice, 150 ms apart), has no start commit or
// cannot be walked gives an empty list.
std::vector<SnapshotCommit> list_recent_commits(const std::filesystem::path& sync_dir, const SyncConfig& config,
                                                std::uint32_t limit);

// The command's limit: 5 when none, 0 taken as 1, at most 20.
std::uint32_t history_limit(std::optional<std::uint64_t> requested);

}  // namespace gate
