#pragma once
// Gate discovery: which gates the newest snapshot of the repository offers,
// for a station whose gate is being set up. It brings the clone up to date
// from a candidate configuration (the saved one with the operator's entries
// put over it, never saved), or, offline, reads what a disk seeding left in
// the clone, and lists the gates of that commit. Nothing is activated, no
// state is written and no status event is emitted.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app_state.hpp"
#include "config/sync_config.hpp"
#include "platform/expected.hpp"
#include "snapshot/manifest.hpp"
#include "snapshot/snapshot_error.hpp"
#include "sync/commands.hpp"

namespace gate {

struct GateDiscovery {
  std::string revision;
  std::string commit;  // 40 lowercase hex digits
  std::vector<GateRecord> gates;
};

// Keys revision, commit, gates (each a GateInfo: id, code, name, gate_type,
// mode, location, date, checkin_start, checkout_start; absent as null).
nlohmann::ordered_json to_json(const GateDiscovery& discovery);
nlohmann::ordered_json gate_info_json(const GateRecord& gate);

inline constexpr std::string_view kLocalCloneLabel = "clone lokal (disk)";
inline constexpr std::string_view kLocalCloneEmptyText =
    "Clone lokal masih kosong — muat snapshot dari disk terlebih dahulu.";
inline constexpr std::string_view kDiscoveryBusyText = "Sinkronisasi sedang berjalan; coba lagi sebentar lagi.";

// The core; the caller holds sync.lock. Without `local_only` it fetches as a
// sync pass does (its failure unchanged); with it, the commit is the seeded
// branch, else the remote's default branch, else HEAD.
SnapshotResult<GateDiscovery> discover_gates_in_repository(const std::filesystem::path& sync_dir,
                                                           const SyncConfig& candidate, bool local_only);

// The candidate configuration: the saved one with the arguments put over
// it, normalised and checked as before a save. Fails with the URL check's
// or the configuration check's message.
Expected<SyncConfig> discovery_candidate(SyncConfig saved, const DiscoverGatesArgs& args);

// The whole command: candidate, sync.lock tried once, the core; failures as
// message texts without their category.
Expected<GateDiscovery> discover_gates(const AppState& app, const DiscoverGatesArgs& args);

}  // namespace gate
