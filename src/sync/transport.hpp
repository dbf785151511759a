#pragma once
// Moving the access-sync repository over the network: the clone or fetch from
// the primary source and the mirrors, the default-branch choice, the
// reachability probe of one source, reference deletion by glob and the
// process-wide libgit2 setup.
//
// Every failure here is a SnapshotError of the category "git". Every libgit2
// text passes redact_secret_text, with the passwords of the configured
// sources hidden by value, before it is logged or returned.
//
// Every transfer is bounded (socket_stream.hpp, transfer_watch.hpp): a
// low-speed bound, the size of a source's reference list, the free space on
// the data directory's file system; clones and fetches stop on the
// operator's cancel in every phase. The clone keeps its sources without
// user information (clone_privacy.hpp).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <git2.h>
#include <nlohmann/json.hpp>

#include "config/sync_config.hpp"
#include "platform/expected.hpp"
#include "snapshot/snapshot_error.hpp"
#include "sync/guard_refs.hpp"

namespace gate {

inline constexpr std::string_view kCloneDirName = "repository";
inline constexpr std::string_view kCloneCancelledText = "Unduhan awal dibatalkan oleh operator.";
inline constexpr std::string_view kFetchCancelledText = "Sinkronisasi dibatalkan oleh operator.";
inline constexpr std::string_view kRemoteEmptyText =
    "Repository remote tidak memuat branch apa pun — kemungkinan besar masih kosong dan belum ada snapshot yang "
    "diterbitkan.";
inline constexpr std::string_view kDefaultBranchUnknownText = "Branch default remote tidak dapat ditentukan setelah fetch.";

struct FetchedRevision {
  std::string commit;  // 40 lowercase hex digits
  std::string url;     // the source that answered
  bool from_mirror = false;

  bool operator==(const FetchedRevision&) const = default;
};

struct SourceProbe {
  std::string url;  // redacted
  std::uint64_t position = 0;
  bool is_mirror = false;
  std::string transport;  // "ssh" or "https"
  bool reachable = false;
  double elapsed_seconds = 0;
  std::optional<std::string> commit;
  std::optional<std::string> error;
};

nlohmann::ordered_json to_json(const SourceProbe& probe);

// Sets the process-wide libgit2 options: the connect (15 s) and server (60 s)
// timeouts, repository-owner validation off, and trees of up to 64 MiB kept
// in each repository handle's object cache once read. libgit2 before 1.7
// has no timeout options; there the bounded socket stream stands in for
// them. Failures are ignored.
void configure_libgit2();

// The primary URL followed by the mirrors, in order.
std::vector<std::string> source_list(const SyncConfig& config);

// The clone's remote stores a source without its user information. This
// gives back the configured source (password included) whose stored form is
// `stored_url`, or `stored_url` itself when none matches; show it through
// mask_url_password.
std::string configured_source_for(const SyncConfig& config, std::string_view stored_url);

// Brings `repository` in the access-sync directory up to date: clones it when
// it has no ".git" entry, else opens it; then fetches from each source in
// turn until one answers. A clone that cannot be read, or whose own data
// fails the fetch, is cloned afresh (clone_open.hpp); `kept`: the commits
// the caller still needs from it (their root trees must read).
SnapshotResult<FetchedRevision> fetch_from_sources(const std::filesystem::path& sync_dir, const SyncConfig& config,
                                                   std::span<const GuardedCommit> kept = {});

// The object the remote's default branch resolves to after a fetch: the
// advertised branch, then origin's HEAD, main and master.
SnapshotResult<git_oid> resolve_default_branch(git_repository* repo, const std::optional<std::string>& advertised);

// Connects to one source and lists its references; never fails.
SourceProbe probe_source(const std::filesystem::path& sync_dir, const SyncConfig& config, const std::string& url,
                         std::uint64_t position);

// Deletes the references matching a glob; returns how many were deleted.
std::size_t delete_refs_matching(git_repository* repo, const std::string& glob);

}  // namespace gate
