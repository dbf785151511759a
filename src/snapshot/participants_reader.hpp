#pragma once
// peserta.json: the participant list streamed into the store being built —
// the participants in file order, the participant and entityId indexes and
// the owner index of the credentials they list — under the participant
// rules (id, name, photo path, credential types, unique ids).
#include <cstdint>

#include "snapshot/manifest.hpp"
#include "snapshot/snapshot_error.hpp"
#include "snapshot/snapshot_source.hpp"
#include "snapshot/snapshot_store.hpp"

namespace gate::snapshot_detail {

struct ParticipantCounts {
  std::uint64_t credentials_counted = 0;  // the credentials the manifest counts
  std::uint64_t photos_declared = 0;      // participants with a photo string
};

// Reads peserta.json (note "peserta.json") against the manifest into
// `build`, then writes the warn entry of unreadable photos and the debug
// entry of the file. The first failure is returned: reading and JSON, the
// envelope, the participants array, then the first participant rule broken
// in file order (a repeated id counting after the rules of the participants
// before it).
SnapshotResult<ParticipantCounts> read_participants(const SnapshotSource& source, const SnapshotManifest& manifest,
                                                    StoreBuilder& build);

}  // namespace gate::snapshot_detail
