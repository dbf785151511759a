/*
 * Answers lookups on a finished snapshot: a method finds a record in the shared store, then builds
 * a small result value from it. Records refer to participants by number and to texts by reference,
 * so both are resolved on the way out. The table results are views into the store, while the
 * preview owns its strings. Nothing here changes the store, so several tables can share one.
 */
#include "snapshot/tables.hpp"

#include <algorithm>

#include "snapshot/snapshot_store.hpp"

namespace gate {

using snapshot_detail::Store;
using snapshot_detail::StoredAcl;
using snapshot_detail::StoredOther;
using snapshot_detail::StoredParticipant;

namespace {

// Gives default-constructed tables a real, empty store, so their methods can dereference store_
// without a null check.
const std::shared_ptr<const Store>& empty_store() {
  static const std::shared_ptr<const Store> store = std::make_shared<const Store>();
  return store;
}

// The result borrows from s and is valid only while some table still holds that store.
Participant view_of(const Store& s, const StoredParticipant& p) {
  Participant out;
  out.id = s.text(p.id);
  out.name = s.text(p.name);
  out.category = s.optional_text(p.category);
  out.position = s.optional_text(p.position);
  out.origin = s.optional_text(p.origin);
  out.entity_id = s.optional_text(p.entity_id);
  out.accommodation = s.optional_text(p.accommodation);
  out.photo = s.optional_text(p.photo);
  out.photo_available = p.photo_available;
  return out;
}

std::optional<std::string> owned(const std::optional<std::string_view>& v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

// Copies the texts, so a preview may outlive the snapshot. The initialisers are positional and
// several share a type: a reordered field would still compile.
ParticipantPreview participant_preview(const Participant& p) {
  return ParticipantPreview{std::string(p.id), std::string(p.name), owned(p.category),     owned(p.position),
                            owned(p.origin),   owned(p.accommodation), p.photo_available};
}

ParticipantTable::ParticipantTable() : store_(empty_store()) {}
AclTable::AclTable() : store_(empty_store()) {}
OwnerTable::OwnerTable() : store_(empty_store()) {}
OtherGateTable::OtherGateTable() : store_(empty_store()) {}

std::size_t ParticipantTable::size() const { return store_->participants.size(); }

std::optional<Participant> ParticipantTable::find(std::string_view id) const {
  const auto i = store_->find_participant(id);
  if (!i) return std::nullopt;
  return view_of(*store_, store_->participants[*i]);
}

// An id match wins: if "7" is one participant's id and another's entityId, the first of the two is
// returned.
std::optional<Participant> ParticipantTable::find_by_id_or_entity(std::string_view text) const {
  auto i = store_->find_participant(text);
  if (!i) i = store_->find_entity(text);
  if (!i) return std::nullopt;
  return view_of(*store_, store_->participants[*i]);
}

// An index past the end throws std::out_of_range rather than reading beyond the records.
Participant ParticipantTable::at(std::size_t index) const { return view_of(*store_, store_->participants.at(index)); }

std::size_t AclTable::size() const { return store_->acl.size(); }

// The participant number needs no check here, because validation stores only numbers it has found
// in the participant index.
std::optional<AclEntry> AclTable::find(std::string_view credential) const {
  const auto i = store_->find_acl(credential);
  if (!i) return std::nullopt;
  const StoredAcl& a = store_->acl[*i];
  return AclEntry{store_->text(store_->participants[a.participant].id), a.type};
}

std::pair<std::string_view, AclEntry> AclTable::at(std::size_t index) const {
  const StoredAcl& a = store_->acl.at(index);
  return {store_->text(a.credential), AclEntry{store_->text(store_->participants[a.participant].id), a.type}};
}

const std::vector<std::string_view>& AclTable::participant_ids() const { return store_->acl_participant_ids; }

// The binary search depends on validation having filled the ids in byte order.
bool AclTable::binds(std::string_view participant_id) const {
  const auto& ids = store_->acl_participant_ids;
  return std::binary_search(ids.begin(), ids.end(), participant_id);
}

std::vector<std::pair<std::string_view, CredentialType>> AclTable::credentials_of(
    std::string_view participant_id) const {
  std::vector<std::pair<std::string_view, CredentialType>> out;
  const auto p = store_->find_participant(participant_id);
  if (!p) return out;
  const auto& order = store_->acl_by_participant;
  // Compares record numbers by their participant with a participant number. If the ordered records
  // belong to participants 0, 0, 2, 2, 5, a search for 2 lands on position 2 and the loop stops at
  // position 4.
  auto it = std::lower_bound(order.begin(), order.end(), *p,
                             [this](std::uint32_t a, std::uint32_t v) { return store_->acl[a].participant < v; });
  for (; it != order.end() && store_->acl[*it].participant == *p; ++it) {
    out.emplace_back(store_->text(store_->acl[*it].credential), store_->acl[*it].type);
  }
  return out;
}

std::size_t OwnerTable::size() const { return store_->owners.size(); }

std::optional<std::string_view> OwnerTable::find(std::string_view credential) const {
  const auto i = store_->find_owner(credential);
  if (!i) return std::nullopt;
  return store_->text(store_->participants[store_->owners[*i].participant].id);
}

std::size_t OtherGateTable::size() const { return store_->others.size(); }

// The participant id is the text from the other gate's ACL, which validation does not look up in
// peserta.json.
std::optional<OtherGateCredential> OtherGateTable::find(std::string_view credential) const {
  const auto i = store_->find_other(credential);
  if (!i) return std::nullopt;
  const StoredOther& o = store_->others[*i];
  const auto& labels = store_->label_sets[o.labels];
  return OtherGateCredential{std::span<const std::string>(labels.data(), labels.size()),
                             store_->optional_text(o.participant)};
}

}  // namespace gate
