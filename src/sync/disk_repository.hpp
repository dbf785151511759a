#pragma once
// Reading an access-sync repository found on a disk and describing it for
// the operator as a DiskSource: which commit the disk offers, what that
// commit's manifest says, whether it carries the configured gate and
// whether it is the snapshot already active. The disk is only read.
//
// The commit a disk offers is the tip of the branch its HEAD names, else of
// "main", else of "master"; disk seeding seeds the same commit, so what the
// operator is shown is what gets copied.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/sync_config.hpp"
#include "platform/expected.hpp"
#include "snapshot/manifest.hpp"
#include "snapshot/snapshot_error.hpp"
#include "sync/disk_candidates.hpp"
#include "sync/git_handles.hpp"

namespace gate {

struct DiskSource {
  std::string path;
  std::string volume_label;
  bool removable = false;
  bool bare = false;
  std::optional<std::string> commit;
  std::optional<std::string> revision;
  std::optional<std::string> generated_at;
  std::optional<std::uint64_t> gate_count;
  std::optional<std::uint64_t> participant_count;
  std::optional<bool> has_configured_gate;  // none without a configured gate or when unreadable
  bool matches_active = false;
  std::optional<std::string> error;

  bool operator==(const DiskSource&) const = default;
};

// Keys path, volumeLabel, removable, bare, commit, revision, generatedAt,
// gateCount, participantCount, hasConfiguredGate, matchesActive, error;
// absent values as null.
nlohmann::ordered_json to_json(const DiskSource& source);
nlohmann::ordered_json to_json(const std::vector<DiskSource>& sources);

// Opens a folder as a repository with a working tree, else as a bare one;
// the failure is libgit2's text of the bare attempt.
Expected<GitRepository> open_disk_repository(const std::filesystem::path& folder);

// The branch the repository's HEAD names ("refs/heads/<name>"); none for a
// detached or unreadable HEAD.
std::optional<std::string> head_branch(git_repository* repo);

struct DiskRepositoryReading {
  std::string commit;  // 40 lowercase hex digits
  SnapshotManifest manifest;
  std::vector<GateRecord> gates;
};

// Reads in the calling process: the disk reader's child calls it.
// Category "git": "Repository di disk tidak dapat dibuka: <libgit2 text>",
// "Repository di disk tidak memuat commit apa pun."; the readers' failures
// of meta.json and gates.json as they word them.
SnapshotResult<DiskRepositoryReading> read_disk_repository(const std::filesystem::path& folder,
                                                           const std::vector<std::uint32_t>& supported_versions);

// Never fails: a repository that cannot be read keeps its error text
// (without the category) and null facts. The reading runs in a disk reader
// (disk_reader.hpp): bounded in time, special files and includes from
// outside the repository refused.
DiskSource inspect_disk_repository(const DiskCandidate& candidate, const SyncConfig& config,
                                   const std::optional<std::string>& active_commit);

}  // namespace gate
