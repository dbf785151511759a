#pragma once
// One validated snapshot revision for the configured gate and the lookup
// tables the decision, the roster and the sync status read.
//
// validate_snapshot reads meta.json, peserta.json, gates.json and every
// active gate's ACL file through a SnapshotSource and either refuses the
// whole revision with the first SnapshotError (fail-closed) or returns a
// ValidatedSnapshot; install_active_snapshot (decision_records.hpp) turns it
// into the shared, immutable ActiveSnapshot.
//
// The tables are hash tables keyed by exact text. Texts handed out by them
// (std::string_view) point into the snapshot's own storage and stay valid as
// long as the snapshot (or a table copied from it) is held.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "snapshot/decision_records.hpp"
#include "snapshot/manifest.hpp"
#include "snapshot/snapshot_error.hpp"
#include "snapshot/snapshot_source.hpp"

namespace gate {

namespace snapshot_detail {
struct Store;
}

// One participant of peserta.json.
struct Participant {
  std::string_view id;
  std::string_view name;  // trimmed, not empty
  std::optional<std::string_view> category;
  std::optional<std::string_view> position;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> entity_id;      // entityId
  std::optional<std::string_view> accommodation;
  std::optional<std::string_view> photo;          // normalised path under photos/
  bool photo_available = false;
};

// The participant as a decision shows it (without entityId and photo path).
ParticipantPreview participant_preview(const Participant& participant);

// An entry of the configured gate's ACL.
struct AclEntry {
  std::string_view participant_id;  // always a participant of the snapshot
  CredentialType type = CredentialType::Rfid;  // Rfid or Qr
};

// A credential listed by the ACL files of other gates.
struct OtherGateCredential {
  std::span<const std::string> gates;  // gate labels, in gates.json order, each once
  std::optional<std::string_view> participant_id;
};

// participant id → Participant.
class ParticipantTable {
 public:
  ParticipantTable();
  std::size_t size() const;
  std::optional<Participant> find(std::string_view id) const;
  // The participant whose id equals the text, else the first (in file order)
  // whose entityId equals it. A hash lookup each, never a scan.
  std::optional<Participant> find_by_id_or_entity(std::string_view text) const;
  // The index-th participant in peserta.json order (index < size()).
  Participant at(std::size_t index) const;

 private:
  friend struct SnapshotTablesAccess;
  std::shared_ptr<const snapshot_detail::Store> store_;
};

// normalised credential → AclEntry (the configured gate).
class AclTable {
 public:
  AclTable();
  std::size_t size() const;
  std::optional<AclEntry> find(std::string_view credential) const;
  // The index-th entry (credential, entry), in no meaningful order.
  std::pair<std::string_view, AclEntry> at(std::size_t index) const;
  // The participant ids the table maps to, sorted by bytes, each once.
  const std::vector<std::string_view>& participant_ids() const;
  bool binds(std::string_view participant_id) const;
  // The credentials of one participant, rfid before qr, then by the bytes of
  // the credential.
  std::vector<std::pair<std::string_view, CredentialType>> credentials_of(std::string_view participant_id) const;

 private:
  friend struct SnapshotTablesAccess;
  std::shared_ptr<const snapshot_detail::Store> store_;
};

// normalised credential → participant id (peserta.json credentials; the
// first participant in file order that lists a credential owns it).
class OwnerTable {
 public:
  OwnerTable();
  std::size_t size() const;
  std::optional<std::string_view> find(std::string_view credential) const;

 private:
  friend struct SnapshotTablesAccess;
  std::shared_ptr<const snapshot_detail::Store> store_;
};

// normalised credential → OtherGateCredential (ACL files of the other gates).
class OtherGateTable {
 public:
  OtherGateTable();
  std::size_t size() const;
  std::optional<OtherGateCredential> find(std::string_view credential) const;

 private:
  friend struct SnapshotTablesAccess;
  std::shared_ptr<const snapshot_detail::Store> store_;
};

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

// Leading U+FEFF dropped, control characters (below U+0020, U+007F … U+009F)
// removed anywhere, then Unicode whitespace trimmed.
std::string normalize_credential(std::string_view text);

// Validates one revision for the configured gate. The caller supplies a
// configured gate id; the first failing rule rejects the whole revision.
SnapshotResult<ValidatedSnapshot> validate_snapshot(const SnapshotSource& source, std::string_view configured_gate,
                                                    const std::vector<std::uint32_t>& supported_versions);

}  // namespace gate
