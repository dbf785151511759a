/*
 * Turns a snapshot source into lookup tables over one shared store, or returns the first failure
 * met. Participants are read before the configured gate's ACL, because its entries and members are
 * resolved to participant numbers. The ACLs of the other gates follow, and only then can the
 * totals be compared with the manifest. While texts are still being added, records hold references
 * and numbers; lasting views are taken once the arena has stopped growing. The result can then be
 * moved into the active form, which keeps the same store.
 */
#include "snapshot/validation.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>

#include "platform/text.hpp"
#include "snapshot/acl_reader.hpp"
#include "snapshot/credential.hpp"
#include "snapshot/participants_reader.hpp"
#include "snapshot/snapshot_store.hpp"

namespace gate {

using snapshot_detail::normalize_into;
using snapshot_detail::read_gate_acl;
using snapshot_detail::read_participants;
using snapshot_detail::HeldText;
using snapshot_detail::RawAclEntry;
using snapshot_detail::Store;
using snapshot_detail::StoreBuilder;
using snapshot_detail::StoredAcl;
using snapshot_detail::StoredOther;
using snapshot_detail::StoredParticipant;
using snapshot_detail::text_hash;
using snapshot_detail::TextRef;
using Kind = JsonScalar::Kind;

// Moves the tables along with their store pointers. The store itself stays where it is, so the
// views in members remain valid. generated_at, schema_version and photos_declared are not carried
// over. The tables left behind in v have no store and must not be queried.
ActiveSnapshot make_active_snapshot(ValidatedSnapshot v) {
  ActiveSnapshot out;
  out.gate = std::move(v.gate);
  out.revision = std::move(v.revision);
  out.members = std::move(v.members);
  out.acl = std::move(v.acl);
  out.participants = std::move(v.participants);
  out.owners = std::move(v.owners);
  out.other_gates = std::move(v.other_gates);
  out.photos_available = v.photos_available;
  return out;
}

namespace {

// The label sets of other-gate credentials, shared between credentials.
class LabelSets {
 public:
  // Makes the empty set number 0 in a new store, so there is a set to grow from before a label has
  // been seen.
  explicit LabelSets(Store& store) : store_(store) {
    if (store_.label_sets.empty()) store_.label_sets.emplace_back();
  }
  // The set `set` with the label of gates.json entry `gate` added (a label
  // already in the set is not added again).
  std::uint32_t with(std::uint32_t set, std::uint32_t gate, const std::string& label) {
    // Neighbouring entries of one gate often ask for the same step, so the last answer is kept and
    // the map lookup saved.
    if (set == last_set_ && gate == last_gate_) return last_result_;
    // The set number fills the upper 32 bits and the gate number the lower 32, so different pairs
    // cannot share a key.
    const std::uint64_t key = (static_cast<std::uint64_t>(set) << 32) | gate;
    // The entry starts out as the unchanged set, which is already the right answer when the label
    // is in it, as with two gates of the same name.
    auto [it, fresh] = next_.try_emplace(key, set);
    if (fresh) {
      const auto& labels = store_.label_sets[set];
      if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
        // Grows a copy, because other credentials may still use the old set and because push_back
        // may move the vector that labels refers to. With gates A and B, a credential in both goes
        // from set 0 to 1 {A} to 2 {A, B}; one found only in B then goes from 0 to 3 {B}.
        std::vector<std::string> grown = labels;
        grown.push_back(label);
        store_.label_sets.push_back(std::move(grown));
        it->second = static_cast<std::uint32_t>(store_.label_sets.size() - 1);
      }
    }
    last_set_ = set;
    last_gate_ = gate;
    last_result_ = it->second;
    return it->second;
  }

 private:
  Store& store_;
  std::unordered_map<std::uint64_t, std::uint32_t> next_;
  // A set number that is not in use, so the first call cannot match the remembered answer.
  std::uint32_t last_set_ = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t last_gate_ = 0;
  std::uint32_t last_result_ = 0;
};

// The configured gate's ACL into the ACL index (every entry checked, in
// name order), and its members as participant numbers (note: the ACL path).
struct ConfiguredAcl {
  std::vector<std::uint32_t> member_numbers;  // in file order, repeats kept
  // Both counters cover stored records only; an identical repeat in the file is not counted.
  std::uint64_t rfid_count = 0;
  std::uint64_t qr_count = 0;
};

// Needs the participants and their index to be in the store already. On failure the store is left
// partly filled, and the caller gives up the whole build.
SnapshotResult<ConfiguredAcl> index_configured_acl(const SnapshotSource& source, const GateEntry& gate,
                                                   const SnapshotManifest& manifest, StoreBuilder& build) {
  Store& store = *build.store;
  ConfiguredAcl out;
  SnapshotNoteScope note(gate.acl_path);
  auto acl_file = read_gate_acl(source, gate, manifest, true);
  if (!acl_file) return std::unexpected(std::move(acl_file.error()));
  const std::string& file = gate.acl_path;
  const std::vector<RawAclEntry>& entries = acl_file->entries;
  const std::size_t n = entries.size();
  // First the keys and their hashes (the normalised credentials go to the
  // arena now: nearly all of them stay), then the rules in name order with
  // the index slots prefetched some entries ahead.
  struct Keys {
    TextRef credential;
    std::uint32_t credential_hash = 0;
    std::uint32_t participant_hash = 0;
  };
  std::vector<Keys> keys(n);
  {
    std::string scratch;
    for (std::size_t i = 0; i < n; ++i) {
      // The view may rest on scratch, which the next entry reuses, so it is added to the arena and
      // hashed within the same turn.
      const std::string_view credential = normalize_into(acl_file->text(entries[i].name), scratch);
      keys[i].credential = build.add(credential);
      keys[i].credential_hash = text_hash(credential);
      // Without a participantId the hash stays 0. That can only reach a prefetch, since the entry
      // is rejected below before its lookup.
      if (entries[i].participant_id.present()) {
        keys[i].participant_hash = text_hash(acl_file->text(entries[i].participant_id));
      }
    }
  }
  // One check covers all the additions above. The loop below adds no text, so the views it takes
  // from the arena stay valid throughout.
  if (build.failure) return std::unexpected(build.failure->raise());
  store.acl.reserve(n);
  store.acl_index.reserve(n);
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < n; ++i) {
    // Entry i asks for the slots of entry i + 16. With 20 entries, the turns 0 to 3 prefetch for
    // 16 to 19, and the first 16 entries go without.
    if (i + kAhead < n) {
      store.participant_index.prefetch(keys[i + kAhead].participant_hash);
      store.acl_index.prefetch(keys[i + kAhead].credential_hash);
    }
    const RawAclEntry& e = entries[i];
    const std::string_view credential = store.text(keys[i].credential);
    // The order of the checks from here on decides which message an entry with several faults
    // produces.
    if (credential.empty()) return snapshot_fail("acl", file + " memuat kredensial kosong setelah normalisasi.");
    if (!e.participant_id.present()) {
      return snapshot_fail("acl", file + " memetakan kredensial ke participantId yang tidak valid.");
    }
    const std::string_view participant_id = acl_file->text(e.participant_id);
    const auto participant = store.participant_index.find(
        participant_id, keys[i].participant_hash,
        [&store](std::uint32_t k) { return store.text(store.participants[k].id); });
    if (!participant) {
      return snapshot_fail("acl", file + " merujuk peserta " + std::string(participant_id) +
                                      " yang tidak ada di peserta.json.");
    }
    if (e.type == 0) return snapshot_fail("acl", file + " memuat entri dengan type selain 'rfid' atau 'qr'.");
    // Type 0 was refused above, 1 means rfid, and any other value is taken as qr.
    const CredentialType type = e.type == 1 ? CredentialType::Rfid : CredentialType::Qr;
    const auto next = static_cast<std::uint32_t>(store.acl.size());
    // The index takes the number before the record exists, so the comparison has to answer for
    // next itself; store.acl[next] would be out of range. The push_back below must follow before
    // the next lookup, or numbers and records would drift apart.
    const std::uint32_t found = store.acl_index.find_or_insert(
        credential, keys[i].credential_hash, next,
        [&](std::uint32_t k) { return k == next ? credential : store.text(store.acl[k].credential); });
    if (found != next) {
      const StoredAcl& a = store.acl[found];
      // The same credential with the same participant and type is a harmless repeat. A difference
      // in either one, say rfid first and qr later, fails the snapshot.
      if (a.participant == *participant && a.type == type) continue;
      return snapshot_fail("acl", file + " memuat kredensial bentrok antara dua entri berbeda.");
    }
    store.acl.push_back(StoredAcl{keys[i].credential, *participant, type});
    ++(type == CredentialType::Rfid ? out.rfid_count : out.qr_count);
  }
  // A missing or null members value is accepted as an empty roster and only logged; another value
  // that is not an array is an error.
  if (acl_file->members_kind == Kind::Absent || acl_file->members_kind == Kind::Null) {
    log_diagnostic(Level::Info, stage::kValidate, std::string_view(file),
                   file + " tidak memuat members; roster gate ini kosong dari sumbernya.");
  } else if (acl_file->members_kind != Kind::Array) {
    return snapshot_fail("acl", file + " memuat members yang bukan array.");
  } else {
    const std::vector<HeldText>& ids = acl_file->members;
    std::vector<std::uint32_t> hashes(ids.size());
    // Hashed in a pass of its own, so that the loop below has the hashes ready for entries 16
    // places ahead.
    for (std::size_t i = 0; i < ids.size(); ++i) hashes[i] = text_hash(acl_file->text(ids[i]));
    out.member_numbers.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i + kAhead < ids.size()) store.participant_index.prefetch(hashes[i + kAhead]);
      if (!ids[i].present()) return snapshot_fail("acl", file + " memuat members dengan id tidak valid.");
      const std::string_view id = acl_file->text(ids[i]);
      const auto participant = store.participant_index.find(
          id, hashes[i], [&store](std::uint32_t k) { return store.text(store.participants[k].id); });
      if (!participant) {
        return snapshot_fail("acl", file + " mencantumkan anggota " + std::string(id) +
                                        " yang tidak ada di peserta.json.");
      }
      // A repeated member is accepted here; the caller removes repeats after sorting.
      out.member_numbers.push_back(*participant);
    }
  }
  if (build.failure) return std::unexpected(build.failure->raise());
  return out;
}

// Orders the ACL records by participant number, by counting (the few
// records of one participant then by type and credential), and returns the
// participants the ACL reaches, by number.
std::vector<std::uint32_t> order_acl_by_participant(Store& store) {
  std::vector<std::uint32_t> acl_numbers;
  const std::size_t n = store.participants.size();
  // end[p + 1] counts p's records; summed up, end[p] is where p's records
  // start; once they are placed, where they end.
  std::vector<std::uint32_t> end(n + 1, 0);
  // Example with three participants and records of participants 2, 0, 2: the counts give end = 0,
  // 1, 0, 2, and the sums below turn it into 0, 1, 1, 3. Participant 0 then starts at 0 and
  // participant 2 at 1.
  for (const StoredAcl& a : store.acl) ++end[a.participant + 1];
  for (std::size_t p = 0; p < n; ++p) {
    // Must come before the addition, after which the value also includes the records of earlier
    // participants. The numbers are collected in ascending order.
    if (end[p + 1] != 0) acl_numbers.push_back(static_cast<std::uint32_t>(p));
    end[p + 1] += end[p];
  }
  std::vector<std::uint32_t>& order = store.acl_by_participant;
  order.resize(store.acl.size());
  // Each placement moves the participant's position on by one. In the example order becomes 1, 0,
  // 2 and end becomes 1, 1, 3, 3.
  for (std::uint32_t i = 0; i < store.acl.size(); ++i) order[end[store.acl[i].participant]++] = i;
  const auto by_type_and_credential = [&store](std::uint32_t a, std::uint32_t b) {
    const StoredAcl& x = store.acl[a];
    const StoredAcl& y = store.acl[b];
    if (x.type != y.type) return x.type < y.type;
    return store.text(x.credential) < store.text(y.credential);
  };
  for (const std::uint32_t p : acl_numbers) {
    // The end of the previous participant is the start of this one, even if the previous one has
    // no records: in the example participant 2 covers end[1] = 1 up to end[2] = 3.
    const std::uint32_t first = p == 0 ? 0 : end[p - 1];
    if (end[p] - first > 1) std::sort(order.begin() + first, order.begin() + end[p], by_type_and_credential);
  }
  return acl_numbers;
}

// The ACL files of the other active gates: their credentials for the
// refusal messages, without per-entry rules. Returns their entries counted.
SnapshotResult<std::uint64_t> index_other_gates(const SnapshotSource& source, const std::vector<GateEntry>& gates,
                                                const std::string& cfg, const SnapshotManifest& manifest,
                                                StoreBuilder& build) {
  Store& store = *build.store;
  std::uint64_t acl_total = 0;
  LabelSets label_sets(store);
  std::string scratch;
  for (std::uint32_t gate_number = 0; gate_number < gates.size(); ++gate_number) {
    const GateEntry& other = gates[gate_number];
    // The configured gate is already indexed; the caller adds its entries to the total.
    if (other.record.id == cfg) continue;
    SnapshotNoteScope note(other.acl_path);
    auto acl_file = read_gate_acl(source, other, manifest, false);
    if (!acl_file) return std::unexpected(std::move(acl_file.error()));
    // A gate without a name is labelled by its id, so id 3 gives "Gate 3".
    const std::string label = other.record.name ? *other.record.name : "Gate " + other.record.id;
    for (const RawAclEntry& e : acl_file->entries) {
      const std::string_view credential = normalize_into(acl_file->text(e.name), scratch);
      // Left out of the index without an error, yet still part of the entry count below.
      if (credential.empty()) continue;
      const auto next = static_cast<std::uint32_t>(store.others.size());
      // Works as in the configured ACL: the comparison answers for the number whose record is not
      // there yet. The text enters the arena only when the credential is new.
      const std::uint32_t number = store.other_index.find_or_insert(
          credential, text_hash(credential), next,
          [&](std::uint32_t i) { return i == next ? credential : store.text(store.others[i].credential); });
      if (number == next) {
        StoredOther o;
        o.credential = build.add(credential);
        store.others.push_back(o);
      }
      // Taken after the push_back, which may have moved the records.
      StoredOther& o = store.others[number];
      // The first participantId given for a credential stays, in gates.json order; later gates
      // only add their labels.
      if (!o.participant.present() && e.participant_id.present()) {
        o.participant = build.add(acl_file->text(e.participant_id));
      }
      o.labels = label_sets.with(o.labels, gate_number, label);
    }
    log_validation_entry(Level::Debug, "ACL gate lain dihitung untuk rekonsiliasi manifest: " +
                                           std::to_string(acl_file->entries.size()) + " entri (tidak diindeks)");
    // Counts the entries as read, so a credential listed by three gates adds three here but has a
    // single record.
    acl_total += acl_file->entries.size();
    if (build.failure) return std::unexpected(build.failure->raise());
  }
  return acl_total;
}

}  // namespace

SnapshotResult<ValidatedSnapshot> validate_snapshot(const SnapshotSource& source, std::string_view configured,
                                                    const std::vector<std::uint32_t>& supported_versions) {
  const auto started = std::chrono::steady_clock::now();
  const std::string cfg(configured);
  clear_snapshot_note();
  log_diagnostic(Level::Info, stage::kValidate, std::nullopt,
                 "Mulai validasi snapshot di " + source.label() + " untuk gate '" + cfg +
                     "' (skema didukung: " + versions_text(supported_versions) + ")");

  auto manifest_result = parse_meta_envelope(source, supported_versions);
  if (!manifest_result) return std::unexpected(std::move(manifest_result.error()));
  const SnapshotManifest manifest = std::move(*manifest_result);

  // Participants.
  StoreBuilder build;
  // Has to come before the ACLs: an empty participant index would make their entries and members
  // fail as unknown.
  auto participant_counts = read_participants(source, manifest, build);
  if (!participant_counts) return std::unexpected(std::move(participant_counts.error()));
  const std::uint64_t credentials_counted = participant_counts->credentials_counted;
  const std::uint64_t photos_declared = participant_counts->photos_declared;
  Store& store = *build.store;

  // Gates and the configured gate.
  auto gates = parse_gates_file(source, manifest);
  if (!gates) return std::unexpected(std::move(gates.error()));
  auto configured_gate = find_configured_gate(*gates, cfg);
  if (!configured_gate) return std::unexpected(std::move(configured_gate.error()));
  const GateEntry& gate = *configured_gate;

  // The configured gate's ACL.
  auto configured_acl = index_configured_acl(source, gate, manifest, build);
  if (!configured_acl) return std::unexpected(std::move(configured_acl.error()));
  std::vector<std::uint32_t>& member_numbers = configured_acl->member_numbers;

  // Views are taken once the arena no longer grows; until then numbers.
  auto by_id = [&store](std::uint32_t a, std::uint32_t b) {
    return store.text(store.participants[a].id) < store.text(store.participants[b].id);
  };
  // peserta.json usually lists participants by id: number order is id
  // order then, and the id sorts below compare numbers.
  bool numbers_follow_ids = true;
  // Stops at the first pair out of order. Ids 001, 002, 010 keep the shortcut; 1, 2, 10 lose it,
  // because "10" sorts before "2" by bytes, and the sorts then compare texts.
  for (std::uint32_t i = 1; i < store.participants.size() && numbers_follow_ids; ++i) {
    numbers_follow_ids = by_id(i - 1, i);
  }
  auto sort_by_id = [&](std::vector<std::uint32_t>& numbers) {
    if (numbers_follow_ids) {
      // An ordered list costs just one pass.
      if (!std::is_sorted(numbers.begin(), numbers.end())) std::sort(numbers.begin(), numbers.end());
    } else {
      std::sort(numbers.begin(), numbers.end(), by_id);
    }
  };
  // Ids are distinct, so equal numbers are equal ids and the reverse.
  sort_by_id(member_numbers);
  // unique drops only neighbouring repeats, so the sort has to come first: 4, 2, 4 becomes 2, 4, 4
  // and then 2, 4.
  member_numbers.erase(std::unique(member_numbers.begin(), member_numbers.end()), member_numbers.end());
  std::vector<std::uint32_t> acl_numbers = order_acl_by_participant(store);
  sort_by_id(acl_numbers);
  {
    // These views serve the log line only. The block ends their life before the other gates add
    // more text to the arena.
    std::vector<std::string_view> ids;
    ids.reserve(acl_numbers.size());
    for (const auto n : acl_numbers) ids.push_back(store.text(store.participants[n].id));
    log_diagnostic(Level::Debug, stage::kValidate, std::string_view(gate.acl_path),
                   "ACL gate " + cfg + " diindeks — " + std::to_string(store.acl.size()) + " entri (" +
                       std::to_string(configured_acl->rfid_count) + " rfid, " +
                       std::to_string(configured_acl->qr_count) + " qr) menjangkau " +
                       std::to_string(acl_numbers.size()) + " peserta: " + join_limited_list(ids) +
                       " | anggota terdaftar: " + std::to_string(member_numbers.size()));
  }

  // Other gates: credentials for the refusal messages and the ACL total.
  auto other_entries = index_other_gates(source, *gates, cfg, manifest, build);
  if (!other_entries) return std::unexpected(std::move(other_entries.error()));
  // Can only be formed now, as the manifest declares a single ACL total across the gates.
  const std::uint64_t acl_total = store.acl.size() + *other_entries;

  // Manifest reconciliation.
  {
    SnapshotNoteScope note("meta.json");
    // Checked from top to bottom, so the first row that differs is the one reported. Each pair
    // holds the declared value, then the actual one.
    const std::pair<const char*, std::pair<std::uint64_t, std::uint64_t>> rows[] = {
        {"peserta", {manifest.counts.participants, store.participants.size()}},
        {"gate", {manifest.counts.gates, gates->size()}},
        {"foto terdeklarasi", {manifest.counts.photos, photos_declared}},
        {"kredensial", {manifest.counts.credentials, credentials_counted}},
        {"entri ACL", {manifest.counts.acl_entries, acl_total}},
    };
    for (const auto& [name, values] : rows) {
      const auto [declared, actual] = values;
      log_validation_entry(Level::Trace, std::string("Rekonsiliasi ") + name + ": manifest=" +
                                             std::to_string(declared) + " aktual=" + std::to_string(actual));
      if (declared != actual) {
        return snapshot_fail("counts", std::string("Jumlah ") + name + " tidak sesuai manifest: " +
                                           std::to_string(actual) + " != " + std::to_string(declared) + ".");
      }
    }
    log_validation_entry(Level::Debug, "Semua counts cocok dengan manifest.");
  }

  std::uint64_t photos_available = 0;
  // Counts the participants whose photo is available. It is reported beside the declared number
  // and is not compared with it.
  for (const StoredParticipant& p : store.participants) photos_available += p.photo_available ? 1 : 0;

  // The arena is final: views.
  store.acl_participant_ids.reserve(acl_numbers.size());
  // Keeps the id order of acl_numbers, which the binary search in AclTable::binds relies on.
  for (const auto n : acl_numbers) store.acl_participant_ids.push_back(store.text(store.participants[n].id));

  ValidatedSnapshot out;
  out.revision = manifest.revision;
  out.generated_at = manifest.generated_at;
  out.schema_version = manifest.schema_version;
  out.gate = gate.record;
  out.members.reserve(member_numbers.size());
  for (const auto n : member_numbers) out.members.push_back(store.text(store.participants[n].id));
  out.photos_available = photos_available;
  out.photos_declared = photos_declared;
  // From here the store is shared as const. Only the pointer moves, not the store, so the views
  // taken above stay valid; the four tables keep it alive together.
  std::shared_ptr<const Store> shared = std::move(build.store);
  SnapshotTablesAccess::set(out.acl, shared);
  SnapshotTablesAccess::set(out.participants, shared);
  SnapshotTablesAccess::set(out.owners, shared);
  SnapshotTablesAccess::set(out.other_gates, shared);

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log_diagnostic(Level::Info, stage::kValidate, std::nullopt,
                 "Snapshot valid dalam " + std::to_string(ms.count()) + " ms — revisi=" + out.revision +
                     " gate=" + cfg + " peserta=" + std::to_string(out.participants.size()) +
                     " entriAclGate=" + std::to_string(out.acl.size()) +
                     " anggotaGate=" + std::to_string(out.members.size()) + " fotoTersedia=" +
                     std::to_string(photos_available) + "/" + std::to_string(photos_declared));
  return out;
}

}  // namespace gate
