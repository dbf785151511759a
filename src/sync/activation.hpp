#pragma once
// Activation of one snapshot commit of the clone: validation for the
// configured gate, the anti-replay bindings, the checkout, the activation
// journal and the state fields of the activation.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/snapshot.hpp"
#include "snapshot/snapshot_error.hpp"
#include "sync/sync_state.hpp"

namespace gate {

// Validates `commit` of the clone in `sync_dir` for `gate_id`, checks it
// against the revision-to-content bindings of `state`, checks it out and
// records it in `state` (the caller's working copy) and the journal with
// `trigger` ("scheduled", "manual" or "seed"). On failure the state's fields
// other than the binding table are unchanged. The caller holds sync.lock.
SnapshotResult<ValidatedSnapshot> validate_and_activate(const std::filesystem::path& sync_dir,
                                                        const std::vector<std::uint32_t>& supported_schema_versions,
                                                        SyncState& state, const std::string& commit,
                                                        const std::string& gate_id, std::string_view trigger);

}  // namespace gate
