#pragma once
// Validation of one snapshot revision for the configured gate, and the
// immutable snapshot the station decides against.
//
// validate_snapshot reads meta.json, peserta.json, gates.json and every
// active gate's ACL file through a SnapshotSource and either refuses the
// whole revision with the first SnapshotError (fail-closed) or returns a
// ValidatedSnapshot; install_active_snapshot (decision_records.hpp) turns it
// into the shared ActiveSnapshot.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/manifest.hpp"
#include "snapshot/snapshot_error.hpp"
#include "snapshot/snapshot_source.hpp"
#include "snapshot/tables.hpp"

namespace gate {

struct ValidatedSnapshot {
  std::string revision;
  std::string generated_at;  // as written in meta.json
  std::uint32_t schema_version = 0;
  GateRecord gate;                   // the configured gate
  std::vector<std::string_view> members;  // the gate ACL's members, sorted by bytes, each once
  AclTable acl;
  ParticipantTable participants;
  OwnerTable owners;
  OtherGateTable other_gates;
  std::uint64_t photos_available = 0;
  std::uint64_t photos_declared = 0;
};

// What the station decides against; never modified once built.
struct ActiveSnapshot {
  GateRecord gate;
  std::string revision;
  std::vector<std::string_view> members;
  AclTable acl;
  ParticipantTable participants;
  OwnerTable owners;
  OtherGateTable other_gates;
  std::uint64_t photos_available = 0;

  std::size_t participant_count() const { return participants.size(); }
  std::size_t acl_entry_count() const { return acl.size(); }
};

// Moves the tables of a validated snapshot into an active one.
ActiveSnapshot make_active_snapshot(ValidatedSnapshot validated);

// Validates one revision for the configured gate. The caller supplies a
// configured gate id; the first failing rule rejects the whole revision.
SnapshotResult<ValidatedSnapshot> validate_snapshot(const SnapshotSource& source, std::string_view configured_gate,
                                                    const std::vector<std::uint32_t>& supported_versions);

}  // namespace gate
