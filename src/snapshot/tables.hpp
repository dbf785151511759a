#pragma once
// The lookup tables of a validated snapshot: participants by id (and by
// entityId), the configured gate's ACL, the credential owners of
// peserta.json and the credentials the other gates list.
//
// The tables are hash tables keyed by exact text over one shared, immutable
// store. Texts handed out by them (std::string_view) point into that store
// and stay valid as long as a table holding it is held. Only validation
// fills them (validation.hpp); a default-constructed table is empty.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "snapshot/decision_records.hpp"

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

}  // namespace gate
