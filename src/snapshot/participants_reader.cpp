/*
 * Streams peserta.json into the store of the given builder, then indexes it and returns the
 * credential and photo totals. Each participant's values are captured as they arrive and judged
 * when its object closes, since keys may come in any order; a valid one becomes a row, and its
 * keys and hashes wait in side lists. read_participants runs the steps in a fixed order: parse,
 * envelope check, the check that participants was an array, build_indexes, and then the kept
 * failure. A rule broken in the middle of the file therefore stays unreported until parsing has
 * finished.
 */
#include "snapshot/participants_reader.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/stream_handler.hpp"

namespace gate::snapshot_detail {

namespace {

// Where the reader is in the document.
enum class ParticipantsCtx : std::uint8_t { Top, Participants, Participant, Credentials, CredArray };

// peserta.json: the participant table and the owner table are built while
// the document streams; the first failure is kept until the document is
// known to be valid JSON with the right envelope.
class ParticipantsHandler final : public StreamHandler<ParticipantsHandler, ParticipantsCtx> {
 public:
  using Ctx = ParticipantsCtx;

  ParticipantsHandler(StoreBuilder& build, const SnapshotSource& source, std::size_t expected)
      : build_(build), source_(source), expected_(expected) {}

  JsonScalar schema_version, revision;
  Kind participants_kind = Kind::Absent;
  std::uint64_t credentials_counted = 0;
  std::uint64_t photos_declared = 0;
  std::vector<std::uint32_t> missing_photos;  // participant numbers

  void on_key(const std::string& name) {
    // An unknown key leaves None behind, so the value that follows it is not stored anywhere.
    field_ = Field::None;
    const std::string_view n = name;
    switch (ctx_.back()) {
      case Ctx::Top:
        if (key_is(n, "participants")) field_ = Field::Participants;
        else if (key_is(n, "revision")) field_ = Field::Revision;
        else if (key_is(n, "schemaVersion")) field_ = Field::SchemaVersion;
        break;
      case Ctx::Participant:
        // By length first: one fixed-size comparison per key on the hot path.
        switch (n.size()) {
          case 2: if (key_is(n, "id")) field_ = Field::Id; break;
          case 4: if (key_is(n, "name")) field_ = Field::Name; break;
          case 5: if (key_is(n, "photo")) field_ = Field::Photo; break;
          case 6: if (key_is(n, "origin")) field_ = Field::Origin; break;
          case 8:
            if (key_is(n, "category")) field_ = Field::Category;
            else if (key_is(n, "position")) field_ = Field::Position;
            else if (key_is(n, "entityId")) field_ = Field::EntityId;
            break;
          case 11: if (key_is(n, "credentials")) field_ = Field::Credentials; break;
          case 13: if (key_is(n, "accommodation")) field_ = Field::Accommodation; break;
          default: break;
        }
        break;
      case Ctx::Credentials:
        if (key_is(n, "rfid")) field_ = Field::Rfid;
        else if (key_is(n, "qr")) field_ = Field::Qr;
        break;
      default: break;
    }
  }

  void begin_document(std::size_t bytes) override {
    // Every stored text appears in the document: one reservation, untouched
    // pages cost nothing.
    document_bytes_ = bytes;
    build_.store->arena.reserve(bytes);
  }

  void on_scalar(Kind k, bool b, std::int64_t i, std::uint64_t u, const std::string* s) {
    switch (ctx_.back()) {
      case Ctx::Top:
        if (field_ == Field::Participants) begin_participants(k);
        else if (JsonScalar* f = top_field()) assign_scalar(*f, k, b, i, u, s);
        break;
      // An element that is a plain value, such as the 7 in [{...}, 7], is treated as a participant
      // with nothing set: the cleared capture has no id, and the failure names it as number 2.
      case Ctx::Participants:
        cur_.reset();
        finish_participant();
        break;
      case Ctx::Participant:
        if (field_ == Field::Credentials) {
          // A repeated credentials member replaces the earlier one whole, so the rfid and qr
          // captured before are dropped even when the new value is null.
          cur_.credentials = k;
          cur_.rfid.reset();
          cur_.qr.reset();
        } else if (JsonScalar* f = participant_field()) {
          assign_scalar(*f, k, b, i, u, s);
        }
        break;
      case Ctx::Credentials:
        if (Cred* c = cred_field()) {
          c->reset();
          c->kind = k;
          if (s != nullptr) c->text.assign(*s);
        }
        break;
      // non_null counts elements of any type but null, while strings alone are kept for the owner
      // index. For ["A", null, 7, "B"] the count is 3 and the kept strings are A and B.
      case Ctx::CredArray: {
        Cred& c = cred_array_ == 0 ? cur_.rfid : cur_.qr;
        if (k != Kind::Null) ++c.non_null;
        if (s != nullptr) c.add_string(*s);
        break;
      }
    }
  }

  // Every path through here either pushes a context for the new container or calls skip_value. A
  // path that did neither would let the container's end close its parent instead.
  void on_container(bool object) {
    const Kind kind = object ? Kind::Object : Kind::Array;
    switch (ctx_.back()) {
      case Ctx::Top:
        if (field_ == Field::Participants) {
          begin_participants(kind);
          if (!object) {
            ctx_.push_back(Ctx::Participants);
            return;
          }
        } else if (JsonScalar* f = top_field()) {
          assign_scalar(*f, kind, false, 0, 0, nullptr);
        }
        skip_value();
        return;
      case Ctx::Participants:
        cur_.reset();
        if (object) {
          ctx_.push_back(Ctx::Participant);
        } else {
          finish_participant();
          skip_value();
        }
        return;
      case Ctx::Participant:
        if (field_ == Field::Credentials) {
          cur_.credentials = kind;
          cur_.rfid.reset();
          cur_.qr.reset();
          if (object) {
            ctx_.push_back(Ctx::Credentials);
            return;
          }
        } else if (JsonScalar* f = participant_field()) {
          assign_scalar(*f, kind, false, 0, 0, nullptr);
        }
        skip_value();
        return;
      case Ctx::Credentials:
        if (Cred* c = cred_field()) {
          c->reset();
          c->kind = kind;
          if (!object) {
            cred_array_ = field_ == Field::Rfid ? 0 : 1;
            ctx_.push_back(Ctx::CredArray);
            return;
          }
        }
        skip_value();
        return;
      case Ctx::CredArray:
        ++(cred_array_ == 0 ? cur_.rfid : cur_.qr).non_null;
        skip_value();
        return;
    }
  }

  void on_end(Ctx done) {
    if (done == Ctx::Participant) finish_participant();
  }

 private:
  enum class Field : std::uint8_t {
    None, Participants, Revision, SchemaVersion, Id, Name, Photo, Credentials,
    Accommodation, Category, Position, Origin, EntityId, Rfid, Qr
  };
  // One credential value in buffers that are reused from participant to participant. reset puts
  // used back to 0 but keeps the strings and their capacity, so a reader of strings must stop at
  // used and not at strings.size().
  struct Cred {
    Kind kind = Kind::Absent;
    std::string text;
    std::vector<std::string> strings;
    std::size_t used = 0;
    std::uint64_t non_null = 0;
    void reset() {
      kind = Kind::Absent;
      text.clear();
      used = 0;
      non_null = 0;
    }
    void add_string(const std::string& s) {
      if (used == strings.size()) strings.emplace_back();
      strings[used++].assign(s);
    }
  };
  struct Capture {
    JsonScalar id, name, photo, accommodation, category, position, origin, entity;
    Kind credentials = Kind::Absent;
    Cred rfid, qr;
    void reset() {
      for (JsonScalar* f : {&id, &name, &photo, &accommodation, &category, &position, &origin, &entity}) f->reset();
      credentials = Kind::Absent;
      rfid.reset();
      qr.reset();
    }
  };

  JsonScalar* top_field() {
    if (field_ == Field::Revision) return &revision;
    if (field_ == Field::SchemaVersion) return &schema_version;
    return nullptr;
  }
  JsonScalar* participant_field() {
    switch (field_) {
      case Field::Id: return &cur_.id;
      case Field::Name: return &cur_.name;
      case Field::Photo: return &cur_.photo;
      case Field::Accommodation: return &cur_.accommodation;
      case Field::Category: return &cur_.category;
      case Field::Position: return &cur_.position;
      case Field::Origin: return &cur_.origin;
      case Field::EntityId: return &cur_.entity;
      default: return nullptr;
    }
  }
  Cred* cred_field() {
    if (field_ == Field::Rfid) return &cur_.rfid;
    if (field_ == Field::Qr) return &cur_.qr;
    return nullptr;
  }

  // A participants member (the later of repeated ones counts): starts the
  // tables afresh.
  void begin_participants(Kind kind) {
    // At a repeated participants member everything gathered from the earlier list goes, its
    // failure included, so an error in a list that no longer counts is not reported. The new store
    // needs its own arena reservation, because begin_document made one for the first store only.
    if (participants_kind != Kind::Absent) {
      build_.store = std::make_shared<Store>();
      build_.failure.reset();
      credentials_counted = 0;
      photos_declared = 0;
      missing_photos.clear();
      id_hashes_.clear();
      entities_.clear();
      owners_.clear();
    }
    if (participants_kind != Kind::Absent) build_.store->arena.reserve(document_bytes_);
    participants_kind = kind;
    position_ = 0;
    if (kind == Kind::Array) {
      build_.store->participants.reserve(expected_);
      id_hashes_.reserve(expected_);
      owners_.reserve(expected_ * 2);
    }
  }

 public:
  // The participant, entityId and owner indexes, filled in file order once
  // the list is read (the slots are prefetched some keys ahead, so the cache
  // misses of the inserts overlap). A repeated participant id is then the
  // first failure: every participant kept precedes a failure found while
  // streaming, and its own checks come before the repetition.
  void build_indexes() {
    // id_hashes_[i] belongs to participants[i]: finish_participant appends to both with no return
    // in between. An early return added there would shift the hashes against the rows.
    Store& s = *build_.store;
    const std::size_t n = s.participants.size();
    s.participant_index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) s.participant_index.prefetch(id_hashes_[i + kAhead]);
      const auto number = static_cast<std::uint32_t>(i);
      const std::string_view id = s.text(s.participants[i].id);
      const std::uint32_t found = s.participant_index.find_or_insert(
          id, id_hashes_[i], number, [&](std::uint32_t k) { return s.text(s.participants[k].id); });
      // find_or_insert gives back the number held under the key. A new id yields its own number;
      // if rows 0 and 5 share an id, row 5 gets 0 back and is reported. The failure is assigned
      // directly so that it replaces one kept from streaming.
      if (found != number) {
        build_.failure =
            SnapshotFailure{"participants", "peserta.json memuat id peserta duplikat: " + std::string(id) + "."};
        return;
      }
    }
    // owners_ may already hold credentials of the participant that failed, whose number has no row
    // in participants. Stopping here keeps such numbers out of the owner table.
    if (build_.failure) return;
    s.entity_index.reserve(entities_.size());
    for (std::size_t i = 0; i < entities_.size(); ++i) {
      if (i + kAhead < entities_.size()) s.entity_index.prefetch(entities_[i + kAhead].hash);
      const Pending& e = entities_[i];
      // A repeated entityId is not a failure. The result is ignored, and the first participant
      // with that entityId stays the one found.
      s.entity_index.find_or_insert(s.text(s.participants[e.participant].entity_id), e.hash, e.participant,
                                    [&](std::uint32_t k) { return s.text(s.participants[k].entity_id); });
    }
    s.owner_index.reserve(owners_.size());
    s.owners.reserve(owners_.size());
    for (std::size_t i = 0; i < owners_.size(); ++i) {
      if (i + kAhead < owners_.size()) s.owner_index.prefetch(owners_[i + kAhead].hash);
      const Pending& o = owners_[i];
      const std::string_view credential = s.text(o.text);
      // An owner's number is its position in owners, so a row must be appended exactly when the
      // index took next. Two participants listing the same credential leave one row, for the
      // earlier participant.
      const auto next = static_cast<std::uint32_t>(s.owners.size());
      // The key is compared against the text being added for a fresh entry.
      const std::uint32_t found = s.owner_index.find_or_insert(
          credential, o.hash, next,
          [&](std::uint32_t k) { return k == next ? credential : s.text(s.owners[k].credential); });
      if (found == next) s.owners.push_back(StoredOwner{o.text, o.participant});  // else an earlier one owns it
    }
  }

 private:
  // A credential for the owner index, in file order.
  void index_owner(std::string_view credential, std::uint32_t participant) {
    // The view may point into scratch_, which the next call overwrites, so the text goes to the
    // arena before this method returns. A credential with nothing left after normalisation has no
    // key and is left out.
    const std::string_view normalized = normalize_into(credential, scratch_);
    if (normalized.empty()) return;
    owners_.push_back(Pending{build_.add(normalized), text_hash(normalized), participant});
  }

  void finish_participant() {
    ++position_;
    // The position is counted before this return and starts at 1. Once a failure is kept no more
    // rows are added, which is what lets build_indexes put a repeated id ahead of it.
    if (build_.failure) return;
    Store& s = *build_.store;
    IdDigits id_digits;
    const auto id = id_view(cur_.id, id_digits);
    if (!id) {
      build_.fail("participants", "Peserta ke-" + std::to_string(position_) + " tidak memuat id yang valid.");
      return;
    }
    const auto name = trimmed_string(cur_.name);
    if (!name) {
      build_.fail("participants", "Peserta '" + std::string(*id) + "' tidak memuat name yang valid.");
      return;
    }
    // The number this participant gets if the checks below pass, since its row is appended at the
    // end of the method.
    const auto number = static_cast<std::uint32_t>(s.participants.size());
    std::optional<std::string> photo;
    bool photo_available = false;
    if (cur_.photo.kind == Kind::String) {
      ++photos_declared;
      // A path that breaks the rule is a failure, but a well-formed path to an unreadable photo is
      // not: it clears the availability flag and ends up in the warning.
      auto path = repository_path_rule(cur_.photo.text, "photos", "Path foto");
      if (!path) {
        build_.failure = std::move(path.error());
        return;
      }
      photo_available = source_.photo_available(*path);
      // Recorded before the credential checks, so the number may have no row if one of them fails.
      // read_participants looks these numbers up after it has returned on any failure.
      if (!photo_available) missing_photos.push_back(number);
      photo = std::move(*path);
    } else if (!cur_.photo.is_null_or_absent()) {
      build_.fail("participants", "Peserta '" + std::string(*id) + "' memuat photo yang bukan string.");
      return;
    }
    if (cur_.credentials == Kind::Object) {
      const std::pair<const char*, Cred*> creds[] = {{"rfid", &cur_.rfid}, {"qr", &cur_.qr}};
      for (const auto& [key, c] : creds) {
        // A single string counts when something is left after trimming, but array elements count
        // by non_null: "rfid": "  " adds 0 and "rfid": ["  "] adds 1, though neither reaches the
        // owner index.
        if (c->kind == Kind::String) {
          if (!quick_trim(c->text).empty()) {
            ++credentials_counted;
            index_owner(c->text, number);
          }
        } else if (c->kind == Kind::Array) {
          credentials_counted += c->non_null;
          for (std::size_t k = 0; k < c->used; ++k) index_owner(c->strings[k], number);
        } else if (!(c->kind == Kind::Absent || c->kind == Kind::Null)) {
          build_.fail("participants",
                      "Peserta '" + std::string(*id) + "' memuat credentials." + key + " bertipe tidak dikenal.");
          return;
        }
      }
    } else if (cur_.credentials != Kind::Absent && cur_.credentials != Kind::Null) {
      build_.fail("participants", "Peserta '" + std::string(*id) + "' memuat credentials yang bukan objek.");
      return;
    }
    // No check below can refuse the participant, so the hash, the row and the pending entityId
    // stay in step.
    id_hashes_.push_back(text_hash(*id));
    StoredParticipant p;
    p.id = build_.add(*id);
    p.name = build_.add(*name);
    const std::pair<const JsonScalar*, TextRef*> texts[] = {{&cur_.accommodation, &p.accommodation},
                                                            {&cur_.category, &p.category},
                                                            {&cur_.position, &p.position},
                                                            {&cur_.origin, &p.origin}};
    // An optional text that is blank or not a string leaves its reference unset instead of
    // failing: a category of 7 is dropped, while an entityId of 7 is accepted by id_view as "7".
    for (const auto& [value, ref] : texts) {
      if (const auto t = trimmed_string(*value)) *ref = build_.add(*t);
    }
    IdDigits entity_digits;
    const auto entity = id_view(cur_.entity, entity_digits);
    if (entity) p.entity_id = build_.add(*entity);
    if (photo) p.photo = build_.add(*photo);
    p.photo_available = photo_available;
    s.participants.push_back(p);
    if (entity) entities_.push_back(Pending{p.entity_id, text_hash(*entity), number});
  }

  static constexpr std::size_t kAhead = 16;
  // A key waiting for its index: its text in the arena, its hash and the
  // participant number.
  struct Pending {
    TextRef text;
    std::uint32_t hash;
    std::uint32_t participant;
  };
  std::vector<std::uint32_t> id_hashes_;  // by participant number
  std::vector<Pending> entities_;
  std::vector<Pending> owners_;

  StoreBuilder& build_;
  const SnapshotSource& source_;
  std::size_t expected_;
  std::string scratch_;
  Field field_ = Field::None;
  int cred_array_ = 0;
  std::uint64_t position_ = 0;
  std::size_t document_bytes_ = 0;
  Capture cur_;
};


}  // namespace

SnapshotResult<ParticipantCounts> read_participants(const SnapshotSource& source, const SnapshotManifest& manifest,
                                                    StoreBuilder& build) {
  SnapshotNoteScope note("peserta.json");
  // The manifest's count only sizes the reservations, and the cap of 4194304 bounds what a wrong
  // count can ask for. A longer list still loads, by growing the vectors.
  const std::size_t expected =
      static_cast<std::size_t>(std::min<std::uint64_t>(manifest.counts.participants, 1u << 22));
  ParticipantsHandler handler(build, source, expected);
  if (auto st = source.parse_json("peserta.json", kParticipantsLimit, handler); !st) {
    return std::unexpected(std::move(st.error()));
  }
  if (auto st = check_schema_version(handler.schema_version, handler.revision, "peserta.json", manifest); !st) {
    return std::unexpected(std::move(st.error()));
  }
  if (handler.participants_kind != Kind::Array) {
    return snapshot_fail("participants", "peserta.json tidak memuat array participants.");
  }
  // Runs even when a failure is already kept, because an id repeated among the rows before that
  // failure takes precedence over it.
  handler.build_indexes();
  if (build.failure) return std::unexpected(build.failure->raise());
  // Taken after parsing, because a repeated participants member swaps build.store for a new
  // object.
  const Store& s = *build.store;
  if (!handler.missing_photos.empty()) {
    std::vector<std::string_view> ids;
    ids.reserve(handler.missing_photos.size());
    // These views point into the arena and are used for the log entry before anything more is
    // added to it.
    for (const auto n : handler.missing_photos) ids.push_back(s.text(s.participants[n].id));
    log_validation_entry(Level::Warn, std::to_string(ids.size()) +
                                          " peserta mendeklarasikan foto yang tidak terbaca, akan memakai "
                                          "placeholder: id=" +
                                          join_limited_list(ids));
  }
  log_validation_entry(Level::Debug, "peserta.json terbaca — " + std::to_string(s.participants.size()) +
                                         " peserta, " + std::to_string(handler.photos_declared) +
                                         " foto dideklarasikan, " + std::to_string(handler.credentials_counted) +
                                         " kredensial dihitung (nilainya disimpan hanya untuk pesan penolakan, "
                                         "bukan otorisasi)");
  return ParticipantCounts{handler.credentials_counted, handler.photos_declared};
}

}  // namespace gate::snapshot_detail
