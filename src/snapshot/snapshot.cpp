/*
 * Validates a snapshot and answers lookups from the result. validate_snapshot reads the manifest,
 * streams the participants, picks the configured gate, indexes its ACL, gathers the credentials of
 * the other gates and finally compares all totals with the manifest, returning at the first
 * failure. The order matters: ACL entries and members are resolved against the participant index,
 * and the totals exist only at the end. Texts live in the arena of one Store, and rows refer to
 * each other by number while it grows; views that are kept are taken afterwards. The four tables
 * then share that Store, which is no longer changed.
 */
#include "snapshot/snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "platform/text.hpp"
#include "snapshot/snapshot_store.hpp"

namespace gate {

using snapshot_detail::Store;
using snapshot_detail::StoredAcl;
using snapshot_detail::StoredOther;
using snapshot_detail::StoredOwner;
using snapshot_detail::StoredParticipant;
using snapshot_detail::text_hash;
using snapshot_detail::TextRef;
using Kind = JsonScalar::Kind;

// Puts a store behind a table. validate_snapshot hands the same pointer to all four tables, so a
// row number found in one part of the store stays meaningful in the others.
struct SnapshotTablesAccess {
  template <class Table>
  static void set(Table& table, std::shared_ptr<const Store> store) {
    table.store_ = std::move(store);
  }
};

namespace {

// Stands behind default-constructed tables, so their methods can dereference store_ without a null
// check: sizes are 0 and lookups find nothing. The function-local static is created once, on first
// use, even with several threads.
const std::shared_ptr<const Store>& empty_store() {
  static const std::shared_ptr<const Store> store = std::make_shared<const Store>();
  return store;
}

// The texts come from the store's arena, so the result must not be used after the store is gone.
// Optional texts that were never set come out empty rather than as empty strings.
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

// Copies every text into its own string, so the preview can outlive the snapshot the participant
// was viewed from.
ParticipantPreview participant_preview(const Participant& p) {
  return ParticipantPreview{std::string(p.id), std::string(p.name), owned(p.category),     owned(p.position),
                            owned(p.origin),   owned(p.accommodation), p.photo_available};
}

// ---------------------------------------------------------------- tables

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

std::optional<Participant> ParticipantTable::find_by_id_or_entity(std::string_view text) const {
  // The id is tried first, so it wins over an entityId with the same text: if "P7" is the id of
  // one participant and the entityId of another, the first one is returned.
  auto i = store_->find_participant(text);
  if (!i) i = store_->find_entity(text);
  if (!i) return std::nullopt;
  return view_of(*store_, store_->participants[*i]);
}

// The vector's at() checks the index and throws std::out_of_range beyond the last row, unlike the
// unchecked row numbers used by the lookups above.
Participant ParticipantTable::at(std::size_t index) const { return view_of(*store_, store_->participants.at(index)); }

std::size_t AclTable::size() const { return store_->acl.size(); }

// The keys of this index went through normalize_into when the snapshot was built. The entry names
// the participant by id, reached through the stored row number.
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

bool AclTable::binds(std::string_view participant_id) const {
  // The binary search relies on acl_participant_ids being in ascending byte order.
  // validate_snapshot fills it from numbers already sorted by id, and any other order would make
  // this miss ids that are present.
  const auto& ids = store_->acl_participant_ids;
  return std::binary_search(ids.begin(), ids.end(), participant_id);
}

std::vector<std::pair<std::string_view, CredentialType>> AclTable::credentials_of(
    std::string_view participant_id) const {
  std::vector<std::pair<std::string_view, CredentialType>> out;
  const auto p = store_->find_participant(participant_id);
  if (!p) return out;
  // This list holds ACL row numbers grouped by participant number, each group ordered by type and
  // then credential. One search finds the start of the group, and the loop runs until the
  // participant changes. With rows of participants 2, 0, 2 the list is 1, 0, 2 or 1, 2, 0, and
  // participant 2 starts at position 1.
  const auto& order = store_->acl_by_participant;
  // The two comparator arguments differ in meaning: the first is an ACL row number from the list,
  // the second the participant number searched for.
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
  // Two steps by number: the owner row gives the participant row, whose id is returned. The
  // credential's presence here says who lists it, not that the gate admits it.
  return store_->text(store_->participants[store_->owners[*i].participant].id);
}

std::size_t OtherGateTable::size() const { return store_->others.size(); }

std::optional<OtherGateCredential> OtherGateTable::find(std::string_view credential) const {
  const auto i = store_->find_other(credential);
  if (!i) return std::nullopt;
  const StoredOther& o = store_->others[*i];
  // The span points into the store's label sets and not into a copy, so it is valid as long as the
  // store is. Credentials with the same labels share one set.
  const auto& labels = store_->label_sets[o.labels];
  return OtherGateCredential{std::span<const std::string>(labels.data(), labels.size()),
                             store_->optional_text(o.participant)};
}

// Takes the validated snapshot apart by moving. The generation time, the schema version and the
// number of declared photos are not carried over.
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

// ---------------------------------------------------------------- normalisation

namespace {

// trim_view, without decoding when both ends are printable ASCII (nothing
// to trim then).
std::string_view quick_trim(std::string_view text) {
  if (text.empty()) return text;
  const auto first = static_cast<unsigned char>(text.front());
  const auto last = static_cast<unsigned char>(text.back());
  // The space, 0x20, fails the test on purpose of trimming, and so does a byte from 0x80 up, which
  // may belong to a Unicode space. "AB" returns at once; "AB " goes to trim_view.
  if (first > 0x20 && first < 0x7F && last > 0x20 && last < 0x7F) return text;
  return trim_view(text);
}

// normalize_credential into a view of `text` (nothing to remove) or of
// `scratch`.
std::string_view normalize_into(std::string_view text, std::string& scratch) {
  while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // A first pass looks for bytes that might have to go, so an ordinary credential is returned
  // without copying. 0xC2 only raises suspicion: it leads U+0080 to U+00BF, of which just the
  // first half are control characters.
  bool clean = true;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == 0xC2) {
      clean = false;
      break;
    }
  }
  if (clean) return quick_trim(text);
  // The returned view lies in scratch from here on, so it holds until the caller's next use of
  // that string. Callers add the text to the arena before they normalise another.
  scratch.clear();
  scratch.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // In UTF-8 the control characters U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F, and both
    // bytes are dropped. 0xC2 0xA9 is a printable character and stays, as does a 0xC2 at the very
    // end.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        ++i;
        continue;
      }
    }
    scratch += text[i];
  }
  // Trimming comes last because removing controls can expose spaces: 0x02, space, "04A1", CR, LF
  // first becomes " 04A1" and then "04A1".
  return quick_trim(scratch);
}

}  // namespace

std::string normalize_credential(std::string_view text) {
  std::string scratch;
  return std::string(normalize_into(text, scratch));
}

// ---------------------------------------------------------------- streaming

namespace {

// Every field is overwritten, so a repeated key leaves nothing of its earlier value. For an object
// or array the caller passes zeros and no text; the kind alone then tells a wrong type from an
// absent member. Assigning into the text reuses its buffer.
void assign_scalar(JsonScalar& target, Kind kind, bool b, std::int64_t i, std::uint64_t u, const std::string* s) {
  target.kind = kind;
  target.boolean = b;
  target.integer = i;
  target.unsigned_value = u;
  if (s != nullptr) {
    target.text.assign(*s);
  } else {
    target.text.clear();
  }
}

// Streams events into on_scalar / on_container / on_end of a derived
// handler; containers the handler does not want are skipped by depth. Only
// an object at the document's top is read (as Ctx::Top): any other document
// value is passed over.
template <class Derived, class Ctx>
class StreamHandler : public JsonEvents {
 public:
  bool null() override { return scalar(Kind::Null, false, 0, 0, nullptr); }
  bool boolean(bool v) override { return scalar(Kind::Boolean, v, 0, 0, nullptr); }
  // Non-negative integers become Unsigned whichever callback delivers them, so a reader handles
  // them in one branch. That branch must read unsigned_value: a 7 arriving through number_unsigned
  // leaves integer at 0.
  bool number_integer(std::int64_t v) override {
    return v >= 0 ? scalar(Kind::Unsigned, false, v, static_cast<std::uint64_t>(v), nullptr)
                  : scalar(Kind::Integer, false, v, 0, nullptr);
  }
  bool number_unsigned(std::uint64_t v) override { return scalar(Kind::Unsigned, false, 0, v, nullptr); }
  bool number_float(double, const std::string&) override { return scalar(Kind::Float, false, 0, 0, nullptr); }
  bool string(std::string& v) override { return scalar(Kind::String, false, 0, 0, &v); }
  bool start_object() override { return container(true); }
  bool start_array() override { return container(false); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  // A key outside skipped content always has a context to go with it, since a top object pushes
  // Top and a top array is skipped. Handlers can therefore call ctx_.back() without testing for
  // empty.
  bool key(std::string& name) override {
    if (skip_ == 0) self().on_key(name);
    return true;
  }

 protected:
  // Depth of the skipped container the parser is in (0: none).
  std::size_t skip_ = 0;
  // Called for a container whose start has just been seen, so depth 1 stands for that container
  // itself. For the value {"a":[1]} the depth goes 1, 2 at the array, 1 at its end and 0 at the
  // closing brace, where reading resumes.
  void skip_value() { skip_ = 1; }
  // The containers being read, innermost last (empty: at the document's top).
  std::vector<Ctx> ctx_;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  // A plain value as the whole document has no context and is dropped. Like the other events it
  // answers true, so a handler never stops the parse and broken JSON later in the document is
  // still noticed.
  bool scalar(Kind k, bool b, std::int64_t i, std::uint64_t u, const std::string* s) {
    if (skip_ == 0 && !ctx_.empty()) self().on_scalar(k, b, i, u, s);
    return true;
  }
  // on_container must push a context or call skip_value before it returns. Otherwise the matching
  // end would pop the parent's context and later events would be read in the wrong place.
  bool container(bool object) {
    if (skip_ > 0) {
      ++skip_;
    } else if (!ctx_.empty()) {
      self().on_container(object);
    } else if (object) {
      ctx_.push_back(Ctx::Top);
    } else {
      skip_value();
    }
    return true;
  }
  bool end() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // The context is popped before on_end runs, so the handler already sees the parent as current
    // and gets the finished one as its argument.
    const Ctx done = ctx_.back();
    ctx_.pop_back();
    self().on_end(done);
    return true;
  }
};

struct Build {
  std::shared_ptr<Store> store = std::make_shared<Store>();
  std::optional<SnapshotFailure> failure;
  bool overflow = false;

  // Later failures are ignored, so the first one decides the message. Code that needs a new
  // failure to take precedence assigns the failure member directly, as build_indexes does.
  void fail(std::string category, std::string message) {
    if (!failure) failure = SnapshotFailure{std::move(category), std::move(message)};
  }
  // When the store cannot take the text, the caller gets an empty reference and may carry on; the
  // failure is kept for a check further on. Loops that add texts therefore need a look at failure
  // afterwards, before their results are used.
  TextRef add(std::string_view text) {
    TextRef ref;
    if (!store->add(text, ref)) {
      overflow = true;
      fail("internal", "Snapshot terlalu besar untuk diindeks.");
      ref = TextRef{0, 0};
    }
    return ref;
  }
};

// Blank text counts as missing, the same as a wrong type. The view points into v.text, so it must
// be used before that value is reset or assigned again.
std::optional<std::string_view> trimmed_string(const JsonScalar& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view t = quick_trim(v.text);
  if (t.empty()) return std::nullopt;
  return t;
}

// json_id_text as a view: of the value's text, or of `digits` for integers.
struct IdDigits {
  // Large enough for 64-bit numbers: the longest unsigned value has 20 digits, and the lowest
  // signed one takes a sign and 19. to_chars therefore cannot run out of room, and its error code
  // is not read.
  char text[24];
};
// Numbers and strings meet in one text form, so 42, "42" and " 42 " all name the same id. Floats,
// booleans, null and containers give none. The view lies in value or in digits, and both must stay
// alive and unchanged while it is used.
std::optional<std::string_view> id_view(const JsonScalar& value, IdDigits& digits) {
  switch (value.kind) {
    case Kind::Integer: {
      const auto r = std::to_chars(std::begin(digits.text), std::end(digits.text), value.integer);
      return std::string_view(digits.text, static_cast<std::size_t>(r.ptr - digits.text));
    }
    case Kind::Unsigned: {
      const auto r = std::to_chars(std::begin(digits.text), std::end(digits.text), value.unsigned_value);
      return std::string_view(digits.text, static_cast<std::size_t>(r.ptr - digits.text));
    }
    case Kind::String: return trimmed_string(value);
    default: return std::nullopt;
  }
}

// Compares a key with a literal of the same length known at compile time.
template <std::size_t N>
bool key_is(std::string_view key, const char (&literal)[N]) {
  // N includes the literal's closing zero, hence N - 1. The length test comes first, which keeps
  // memcmp from reading past the end of a shorter key.
  return key.size() == N - 1 && std::memcmp(key.data(), literal, N - 1) == 0;
}

// Where the readers below are in their documents.
enum class ParticipantsCtx : std::uint8_t { Top, Participants, Participant, Credentials, CredArray };
// Top leads to Credentials or Members, and Credentials leads to Entry for a member whose value is
// an object.
enum class AclCtx : std::uint8_t { Top, Credentials, Entry, Members };

// peserta.json: the participant table and the owner table are built while
// the document streams; the first failure is kept until the document is
// known to be valid JSON with the right envelope.
class ParticipantsHandler final : public StreamHandler<ParticipantsHandler, ParticipantsCtx> {
 public:
  using Ctx = ParticipantsCtx;

  ParticipantsHandler(Build& build, const SnapshotSource& source, std::size_t expected)
      : build_(build), source_(source), expected_(expected) {}

  JsonScalar schema_version, revision;
  // Also tells whether a participants member has been seen before, so begin_participants must read
  // it before setting the new kind.
  Kind participants_kind = Kind::Absent;
  std::uint64_t credentials_counted = 0;
  std::uint64_t photos_declared = 0;
  std::vector<std::uint32_t> missing_photos;  // participant numbers

  // The key only selects where the next value goes. Names are matched per context, so an "id"
  // beside participants or inside credentials is not mistaken for a participant's id.
  void on_key(const std::string& name) {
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
    // The first store exists before parsing starts, so it can be reserved here; the size is kept
    // for a store that replaces it later.
    build_.store->arena.reserve(bytes);
  }

  void on_scalar(Kind k, bool b, std::int64_t i, std::uint64_t u, const std::string* s) {
    switch (ctx_.back()) {
      case Ctx::Top:
        if (field_ == Field::Participants) begin_participants(k);
        else if (JsonScalar* f = top_field()) assign_scalar(*f, k, b, i, u, s);
        break;
      // A value in place of a participant object still takes a position in the list and is refused
      // for want of an id, instead of being passed over.
      case Ctx::Participants:
        cur_.reset();
        finish_participant();
        break;
      case Ctx::Participant:
        if (field_ == Field::Credentials) {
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
      // The array belongs to whichever of rfid and qr opened it. Numbers and other non-null
      // elements raise the count without becoming owner keys.
      case Ctx::CredArray: {
        Cred& c = cred_array_ == 0 ? cur_.rfid : cur_.qr;
        if (k != Kind::Null) ++c.non_null;
        if (s != nullptr) c.add_string(*s);
        break;
      }
    }
  }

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
          // The cleared capture is finished at once, since nothing inside the skipped array
          // reaches this handler.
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
            // Remembered separately from field_, so the elements can be assigned without asking
            // the last key again.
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
    // The end of the object is the first moment when all members are known, so the rules run here.
    // The ends of credentials, of its arrays and of the list need no work.
    if (done == Ctx::Participant) finish_participant();
  }

 private:
  enum class Field : std::uint8_t {
    None, Participants, Revision, SchemaVersion, Id, Name, Photo, Credentials,
    Accommodation, Category, Position, Origin, EntityId, Rfid, Qr
  };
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
      // A slot left by an earlier participant is overwritten before a new one is made. After a
      // participant with three strings, one with a single string uses slot 0 and leaves used at 1.
      if (used == strings.size()) strings.emplace_back();
      strings[used++].assign(s);
    }
  };
  // The raw values of one participant. They must wait until the object closes, because messages
  // about photo or credentials name the id, which may come last. One object serves the whole list
  // and is cleared at each element.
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
    // Rows, side lists, counters and the kept failure belong together and are dropped together. A
    // list left uncleared would carry numbers that point into the replaced store.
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
      // Room for two credentials a participant; further ones only make the list grow.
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
    Store& s = *build_.store;
    const std::size_t n = s.participants.size();
    s.participant_index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The bound keeps the look-ahead inside the list: with 20 rows, rows 0 to 3 prefetch the
      // slots for 16 to 19 and the rest prefetch nothing.
      if (i + kAhead < n) s.participant_index.prefetch(id_hashes_[i + kAhead]);
      const auto number = static_cast<std::uint32_t>(i);
      const std::string_view id = s.text(s.participants[i].id);
      const std::uint32_t found = s.participant_index.find_or_insert(
          id, id_hashes_[i], number, [&](std::uint32_t k) { return s.text(s.participants[k].id); });
      // Getting back a number other than its own means that an earlier row holds this id.
      if (found != number) {
        build_.failure =
            SnapshotFailure{"participants", "peserta.json memuat id peserta duplikat: " + std::string(id) + "."};
        return;
      }
    }
    // A failure from streaming surfaces here, after the ids before it proved distinct. The lists
    // below may mention the refused participant, which has no row.
    if (build_.failure) return;
    s.entity_index.reserve(entities_.size());
    for (std::size_t i = 0; i < entities_.size(); ++i) {
      if (i + kAhead < entities_.size()) s.entity_index.prefetch(entities_[i + kAhead].hash);
      const Pending& e = entities_[i];
      // Keeps the earlier participant when an entityId repeats, without reporting it.
      s.entity_index.find_or_insert(s.text(s.participants[e.participant].entity_id), e.hash, e.participant,
                                    [&](std::uint32_t k) { return s.text(s.participants[k].entity_id); });
    }
    s.owner_index.reserve(owners_.size());
    s.owners.reserve(owners_.size());
    for (std::size_t i = 0; i < owners_.size(); ++i) {
      if (i + kAhead < owners_.size()) s.owner_index.prefetch(owners_[i + kAhead].hash);
      const Pending& o = owners_[i];
      const std::string_view credential = s.text(o.text);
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
    const std::string_view normalized = normalize_into(credential, scratch_);
    if (normalized.empty()) return;
    // The text is copied to the arena and hashed while the view is still good. Only the position
    // in the list decides later which participant owns a credential listed twice.
    owners_.push_back(Pending{build_.add(normalized), text_hash(normalized), participant});
  }

  void finish_participant() {
    ++position_;
    // Rows end at the first participant refused, while the JSON itself is still parsed to its end.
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
    const auto number = static_cast<std::uint32_t>(s.participants.size());
    std::optional<std::string> photo;
    bool photo_available = false;
    if (cur_.photo.kind == Kind::String) {
      ++photos_declared;
      auto path = repository_path_rule(cur_.photo.text, "photos", "Path foto");
      if (!path) {
        // The rule's own failure is kept with its category and message; none can be overwritten,
        // since the method returned above if one was present.
        build_.failure = std::move(path.error());
        return;
      }
      photo_available = source_.photo_available(*path);
      if (!photo_available) missing_photos.push_back(number);
      photo = std::move(*path);
    } else if (!cur_.photo.is_null_or_absent()) {
      build_.fail("participants", "Peserta '" + std::string(*id) + "' memuat photo yang bukan string.");
      return;
    }
    if (cur_.credentials == Kind::Object) {
      // rfid is examined before qr, so when both have an unknown type the message names rfid. By
      // then a valid rfid may already have been queued for the owner index, which build_indexes
      // leaves unbuilt after a failure.
      const std::pair<const char*, Cred*> creds[] = {{"rfid", &cur_.rfid}, {"qr", &cur_.qr}};
      for (const auto& [key, c] : creds) {
        if (c->kind == Kind::String) {
          if (!quick_trim(c->text).empty()) {
            ++credentials_counted;
            index_owner(c->text, number);
          }
        } else if (c->kind == Kind::Array) {
          // The manifest's total is matched against every non-null element, including blank
          // strings and numbers that index_owner never keeps.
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
    // Writing to the row list starts after all checks, and the order id_hashes_ then participants
    // keeps both at the same length.
    id_hashes_.push_back(text_hash(*id));
    StoredParticipant p;
    p.id = build_.add(*id);
    p.name = build_.add(*name);
    const std::pair<const JsonScalar*, TextRef*> texts[] = {{&cur_.accommodation, &p.accommodation},
                                                            {&cur_.category, &p.category},
                                                            {&cur_.position, &p.position},
                                                            {&cur_.origin, &p.origin}};
    for (const auto& [value, ref] : texts) {
      if (const auto t = trimmed_string(*value)) *ref = build_.add(*t);
    }
    IdDigits entity_digits;
    const auto entity = id_view(cur_.entity, entity_digits);
    // An entityId is optional: one that id_view cannot use leaves the reference unset and gets no
    // index entry.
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

  Build& build_;
  const SnapshotSource& source_;
  std::size_t expected_;
  std::string scratch_;
  Field field_ = Field::None;
  int cred_array_ = 0;
  std::uint64_t position_ = 0;
  std::size_t document_bytes_ = 0;
  Capture cur_;
};

// A text kept by an ACL handler (offset and length in its text buffer).
struct HeldText {
  // Marks a text that is absent, as opposed to present and empty, which has length 0. Offsets are
  // held instead of views because the buffer moves as it grows.
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t offset = 0;
  std::uint32_t length = kNone;
  bool present() const { return length != kNone; }
};

// One member of an ACL file's credentials, as written.
struct RawAclEntry {
  HeldText name;
  HeldText participant_id;  // json_id_text of the value's participantId
  std::uint8_t type = 0;    // 0: neither, 1: "rfid", 2: "qr"
};

// acl/<gateId>.json: the envelope, the credentials members in file order and
// (for the configured gate) the members list.
class AclHandler final : public StreamHandler<AclHandler, AclCtx> {
 public:
  using Ctx = AclCtx;

  // Without collect_members the list's kind is still noted but its elements are ignored; other
  // gates are read this way, as their members are not used.
  explicit AclHandler(bool collect_members) : collect_members_(collect_members) {}

  JsonScalar schema_version, revision, gate_id;
  Kind credentials_kind = Kind::Absent;
  Kind members_kind = Kind::Absent;
  std::vector<RawAclEntry> entries;
  std::vector<HeldText> members;  // json_id_text of each element (absent: none)

  // The view is good until the next hold, which may move the buffer. An absent text reads as
  // empty, so callers that must tell the two apart ask present() first.
  std::string_view text(HeldText t) const {
    return t.present() ? std::string_view(texts_.data() + t.offset, t.length) : std::string_view();
  }

  void on_key(const std::string& name) {
    field_ = Field::None;
    const std::string_view n = name;
    switch (ctx_.back()) {
      case Ctx::Top:
        if (key_is(n, "credentials")) field_ = Field::Credentials;
        else if (key_is(n, "gateId")) field_ = Field::GateId;
        else if (key_is(n, "members")) field_ = Field::Members;
        else if (key_is(n, "revision")) field_ = Field::Revision;
        else if (key_is(n, "schemaVersion")) field_ = Field::SchemaVersion;
        break;
      case Ctx::Credentials:
        // In this object the key is data: it is the credential itself, and it has to be held now
        // because its value arrives in a later event.
        entry_name_ = hold(n);
        break;
      case Ctx::Entry:
        if (key_is(n, "participantId")) field_ = Field::ParticipantId;
        else if (key_is(n, "type")) field_ = Field::Type;
        break;
      default: break;
    }
  }

  void on_scalar(Kind k, bool b, std::int64_t i, std::uint64_t u, const std::string* s) {
    switch (ctx_.back()) {
      case Ctx::Top:
        if (field_ == Field::Credentials) begin_credentials(k);
        else if (field_ == Field::Members) begin_members(k);
        else if (JsonScalar* f = top_field()) assign_scalar(*f, k, b, i, u, s);
        break;
      // A member whose value is not an object is kept as an entry without participant or type. The
      // configured gate then refuses it, and for other gates it still counts.
      case Ctx::Credentials:
        entry_pid_.reset();
        entry_type_ = 0;
        push_entry();
        break;
      case Ctx::Entry:
        if (field_ == Field::ParticipantId) {
          assign_scalar(entry_pid_, k, b, i, u, s);
        } else if (field_ == Field::Type) {
          // The type must match exactly; another string, or a value that is no string, becomes 0
          // and overwrites an earlier valid type under a repeated key.
          entry_type_ = s == nullptr ? 0 : key_is(*s, "rfid") ? 1 : key_is(*s, "qr") ? 2 : 0;
        }
        break;
      case Ctx::Members:
        if (collect_members_) {
          assign_scalar(member_value_, k, b, i, u, s);
          add_member();
        }
        break;
    }
  }

  void on_container(bool object) {
    const Kind kind = object ? Kind::Object : Kind::Array;
    switch (ctx_.back()) {
      case Ctx::Top:
        if (field_ == Field::Credentials) {
          begin_credentials(kind);
          if (object) {
            ctx_.push_back(Ctx::Credentials);
            return;
          }
        } else if (field_ == Field::Members) {
          begin_members(kind);
          if (!object) {
            ctx_.push_back(Ctx::Members);
            return;
          }
        } else if (JsonScalar* f = top_field()) {
          assign_scalar(*f, kind, false, 0, 0, nullptr);
        }
        skip_value();
        return;
      case Ctx::Credentials:
        // Cleared for each entry, so one that lacks participantId or type cannot inherit it from
        // the entry before.
        entry_pid_.reset();
        entry_type_ = 0;
        if (object) {
          ctx_.push_back(Ctx::Entry);
          field_ = Field::None;
          return;
        }
        push_entry();
        skip_value();
        return;
      case Ctx::Entry:
        // A container as participantId is noted by kind, which gives no id later, and its content
        // is skipped.
        if (field_ == Field::ParticipantId) assign_scalar(entry_pid_, kind, false, 0, 0, nullptr);
        if (field_ == Field::Type) entry_type_ = 0;
        skip_value();
        return;
      case Ctx::Members:
        // An element that is a container is recorded as an absent id and not dropped, so that
        // validation can refuse the list.
        if (collect_members_) {
          member_value_.reset();
          member_value_.kind = kind;
          add_member();
        }
        skip_value();
        return;
    }
  }

  void on_end(Ctx done) {
    if (done == Ctx::Entry) push_entry();
  }

  // The credentials members in ascending byte order of their names, a
  // repeated name keeping its later value.
  void order_entries() {
    const auto less = [this](const RawAclEntry& a, const RawAclEntry& b) { return text(a.name) < text(b.name); };
    bool sorted = true;
    // The test is strict, so equal neighbours count as unsorted. Names A, B return at once, while
    // A, B, B go on to the merge below.
    for (std::size_t i = 1; i < entries.size() && sorted; ++i) sorted = less(entries[i - 1], entries[i]);
    if (sorted) return;
    // Stability keeps repeated names in file order, so the last of a run is the later value. B
    // (old), A, B (new) becomes A, B (old), B (new); the old one is skipped and A, B (new) remain.
    std::stable_sort(entries.begin(), entries.end(), less);
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i + 1 < entries.size() && text(entries[i + 1].name) == text(entries[i].name)) continue;  // a later one wins
      if (out != i) entries[out] = entries[i];
      ++out;
    }
    entries.resize(out);
  }

 private:
  enum class Field : std::uint8_t { None, Credentials, GateId, Members, Revision, SchemaVersion, ParticipantId, Type };

  JsonScalar* top_field() {
    switch (field_) {
      case Field::GateId: return &gate_id;
      case Field::Revision: return &revision;
      case Field::SchemaVersion: return &schema_version;
      default: return nullptr;
    }
  }
  // Appends to one buffer shared by names and ids, which avoids an allocation for each entry.
  // Nothing is ever taken out, so texts of a replaced credentials member stay there unused.
  HeldText hold(std::string_view value) {
    if (texts_.size() + value.size() >= HeldText::kNone) {
      // Beyond 4 GiB of names: cannot come from a file within the limit.
      return HeldText{0, 0};
    }
    HeldText t{static_cast<std::uint32_t>(texts_.size()), static_cast<std::uint32_t>(value.size())};
    texts_.append(value);
    return t;
  }
  // A repeated credentials member starts the list again, so the later one counts even if it is not
  // an object, and is then refused for its kind.
  void begin_credentials(Kind kind) {
    credentials_kind = kind;
    entries.clear();
  }
  void begin_members(Kind kind) {
    members_kind = kind;
    members.clear();
  }
  // digits must live until hold has copied the id, since for a numeric participantId the view
  // points into it. An unusable id leaves participant_id absent.
  void push_entry() {
    RawAclEntry& e = entries.emplace_back();
    e.name = entry_name_;
    IdDigits digits;
    if (const auto pid = id_view(entry_pid_, digits)) e.participant_id = hold(*pid);
    e.type = entry_type_;
  }
  void add_member() {
    IdDigits digits;
    const auto id = id_view(member_value_, digits);
    members.push_back(id ? hold(*id) : HeldText{});
  }

  bool collect_members_;
  Field field_ = Field::None;
  std::string texts_;
  HeldText entry_name_;
  JsonScalar entry_pid_;
  JsonScalar member_value_;
  std::uint8_t entry_type_ = 0;
};

// Reads an ACL file and checks its envelope and gate id (note: the ACL path).
SnapshotResult<AclHandler> read_gate_acl(const SnapshotSource& source, const GateEntry& gate,
                                         const SnapshotManifest& manifest, bool collect_members) {
  const std::string& file = gate.acl_path;
  AclHandler handler(collect_members);
  if (auto st = source.parse_json(file, kAclLimit, handler); !st) return std::unexpected(std::move(st.error()));
  if (auto st = check_schema_version(handler.schema_version, handler.revision, file, manifest); !st) {
    return std::unexpected(std::move(st.error()));
  }
  const auto gate_id = json_id_text(handler.gate_id);
  if (!gate_id) return snapshot_fail("acl", file + " tidak memuat gateId.");
  // The file's own gateId is compared with the gate that names the file, so an ACL file stored
  // under another gate's path is refused instead of opening the wrong gate.
  if (*gate_id != gate.record.id) {
    return snapshot_fail("acl", file + " mendeklarasikan gate " + *gate_id + " padahal file milik gate " +
                                    gate.record.id + ".");
  }
  if (handler.credentials_kind != Kind::Object) return snapshot_fail("acl", file + " tidak memuat objek credentials.");
  // Later steps walk the entries in name order, which makes the first failure reported independent
  // of the order in the file.
  handler.order_entries();
  // Moving the handler out is harmless to its entries, because they hold offsets into its buffer
  // and no pointers.
  return handler;
}

std::string versions_text(const std::vector<std::uint32_t>& versions) {
  std::string out = "[";
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(versions[i]);
  }
  return out + "]";
}

// The label sets of other-gate credentials, shared between credentials.
class LabelSets {
 public:
  explicit LabelSets(Store& store) : store_(store) {
    // Set 0 has no labels, which gives a credential not yet tied to a gate something to grow from.
    if (store_.label_sets.empty()) store_.label_sets.emplace_back();
  }
  // The set `set` with the label of gates.json entry `gate` added (a label
  // already in the set is not added again).
  std::uint32_t with(std::uint32_t set, std::uint32_t gate, const std::string& label) {
    // Entries of one gate follow each other and often start from the same set, so repeating the
    // last answer saves the map lookup. The initial last_set_ is the highest number, which keeps
    // the first call from matching.
    if (set == last_set_ && gate == last_gate_) return last_result_;
    // Both numbers fit side by side: set 3 with gate 5 gives 3 * 4294967296 + 5 = 12884901893,
    // which no other pair produces.
    const std::uint64_t key = (static_cast<std::uint64_t>(set) << 32) | gate;
    // The entry starts out as the set itself, which is the right answer when the label is already
    // there, as with two gates of the same name. Each pair is worked out once.
    auto [it, fresh] = next_.try_emplace(key, set);
    if (fresh) {
      const auto& labels = store_.label_sets[set];
      if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
        // A new set is made instead of changing the old one, which other credentials may still
        // use. It is also a copy because the push_back can move label_sets and end the life of the
        // reference. A credential at gates A and B goes from set 0 to {A} and on to {A, B}.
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
  std::uint32_t last_set_ = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t last_gate_ = 0;
  std::uint32_t last_result_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- validation

SnapshotResult<ValidatedSnapshot> validate_snapshot(const SnapshotSource& source, std::string_view configured,
                                                    const std::vector<std::uint32_t>& supported_versions) {
  const auto started = std::chrono::steady_clock::now();
  const std::string cfg(configured);
  // Drops a note left by an earlier run, so that a failure here is not tied to a file of that run.
  clear_snapshot_note();
  log_diagnostic(Level::Info, stage::kValidate, std::nullopt,
                 "Mulai validasi snapshot di " + source.label() + " untuk gate '" + cfg +
                     "' (skema didukung: " + versions_text(supported_versions) + ")");

  // The manifest is read first because the later files are checked against its revision and schema
  // version, and its counts size the participant tables.
  auto manifest_result = parse_meta_envelope(source, supported_versions);
  if (!manifest_result) return std::unexpected(std::move(manifest_result.error()));
  const SnapshotManifest manifest = std::move(*manifest_result);

  // Participants.
  Build build;
  std::uint64_t credentials_counted = 0;
  std::uint64_t photos_declared = 0;
  {
    SnapshotNoteScope note("peserta.json");
    // Only a hint for reservations, limited to 4194304 rows so that a wrong count in the manifest
    // cannot ask for arbitrary memory. The true number is compared at the end.
    const std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(manifest.counts.participants, 1u << 22));
    ParticipantsHandler handler(build, source, expected);
    if (auto st = source.parse_json("peserta.json", kParticipantsLimit, handler); !st) {
      return std::unexpected(std::move(st.error()));
    }
    // The envelope is checked before any participant rule, so a file of another revision is
    // reported as such even if its rows are broken too.
    if (auto st = check_schema_version(handler.schema_version, handler.revision, "peserta.json", manifest); !st) {
      return std::unexpected(std::move(st.error()));
    }
    if (handler.participants_kind != Kind::Array) {
      return snapshot_fail("participants", "peserta.json tidak memuat array participants.");
    }
    // Must come before the look at build.failure, since it may put a repeated id in place of the
    // failure found while streaming.
    handler.build_indexes();
    if (build.failure) return std::unexpected(build.failure->raise());
    const Store& s = *build.store;
    if (!handler.missing_photos.empty()) {
      std::vector<std::string_view> ids;
      ids.reserve(handler.missing_photos.size());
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
    // Copied out for the reconciliation, because the handler and its side lists are released at
    // the end of this block.
    credentials_counted = handler.credentials_counted;
    photos_declared = handler.photos_declared;
  }
  // The store may be replaced while participants are parsed, so this reference is taken after
  // that. From here on it is only added to.
  Store& store = *build.store;

  // Gates and the configured gate.
  auto gates = parse_gates_file(source, manifest);
  if (!gates) return std::unexpected(std::move(gates.error()));
  auto configured_gate = find_configured_gate(*gates, cfg);
  if (!configured_gate) return std::unexpected(std::move(configured_gate.error()));
  const GateEntry& gate = *configured_gate;

  // The configured gate's ACL.
  std::vector<std::uint32_t> member_numbers;
  std::uint64_t rfid_count = 0;
  std::uint64_t qr_count = 0;
  {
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
    // One record per entry, at the same position. An entry without a participantId keeps a hash of
    // 0, which reaches the prefetch but no lookup, as the rules refuse the entry before that.
    std::vector<Keys> keys(n);
    {
      std::string scratch;
      for (std::size_t i = 0; i < n; ++i) {
        const std::string_view credential = normalize_into(acl_file->text(entries[i].name), scratch);
        keys[i].credential = build.add(credential);
        keys[i].credential_hash = text_hash(credential);
        if (entries[i].participant_id.present()) {
          keys[i].participant_hash = text_hash(acl_file->text(entries[i].participant_id));
        }
      }
    }
    if (build.failure) return std::unexpected(build.failure->raise());
    store.acl.reserve(n);
    store.acl_index.reserve(n);
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) {
        store.participant_index.prefetch(keys[i + kAhead].participant_hash);
        store.acl_index.prefetch(keys[i + kAhead].credential_hash);
      }
      // The rules run per entry in a fixed order: empty credential, unusable participantId,
      // unknown participant, unknown type, conflict. The first entry in name order that breaks one
      // decides the message.
      const RawAclEntry& e = entries[i];
      const std::string_view credential = store.text(keys[i].credential);
      if (credential.empty()) return snapshot_fail("acl", file + " memuat kredensial kosong setelah normalisasi.");
      if (!e.participant_id.present()) {
        return snapshot_fail("acl", file + " memetakan kredensial ke participantId yang tidak valid.");
      }
      const std::string_view participant_id = acl_file->text(e.participant_id);
      // Every accepted entry thereby names an existing row, which lets the tables follow
      // a.participant later without a check.
      const auto participant = store.participant_index.find(
          participant_id, keys[i].participant_hash,
          [&store](std::uint32_t k) { return store.text(store.participants[k].id); });
      if (!participant) {
        return snapshot_fail("acl", file + " merujuk peserta " + std::string(participant_id) +
                                        " yang tidak ada di peserta.json.");
      }
      if (e.type == 0) return snapshot_fail("acl", file + " memuat entri dengan type selain 'rfid' atau 'qr'.");
      const CredentialType type = e.type == 1 ? CredentialType::Rfid : CredentialType::Qr;
      const auto next = static_cast<std::uint32_t>(store.acl.size());
      // Names that differ in the file can be equal once normalised, for example "04A1" and "04A1"
      // with a line feed. If participant and type agree, the second adds nothing; otherwise the
      // credential would be ambiguous and the snapshot is refused. A fresh key must get its row
      // right after, as the index already holds that number.
      const std::uint32_t found = store.acl_index.find_or_insert(
          credential, keys[i].credential_hash, next,
          [&](std::uint32_t k) { return k == next ? credential : store.text(store.acl[k].credential); });
      if (found != next) {
        const StoredAcl& a = store.acl[found];
        if (a.participant == *participant && a.type == type) continue;
        return snapshot_fail("acl", file + " memuat kredensial bentrok antara dua entri berbeda.");
      }
      store.acl.push_back(StoredAcl{keys[i].credential, *participant, type});
      ++(type == CredentialType::Rfid ? rfid_count : qr_count);
    }
    // A gate without a members list is accepted and logged; any other kind than an array is
    // refused.
    if (acl_file->members_kind == Kind::Absent || acl_file->members_kind == Kind::Null) {
      log_diagnostic(Level::Info, stage::kValidate, std::string_view(file),
                     file + " tidak memuat members; roster gate ini kosong dari sumbernya.");
    } else if (acl_file->members_kind != Kind::Array) {
      return snapshot_fail("acl", file + " memuat members yang bukan array.");
    } else {
      const std::vector<HeldText>& ids = acl_file->members;
      std::vector<std::uint32_t> hashes(ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) hashes[i] = text_hash(acl_file->text(ids[i]));
      member_numbers.reserve(ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i + kAhead < ids.size()) store.participant_index.prefetch(hashes[i + kAhead]);
        // Checked before the lookup, since an absent id reads as empty text and would otherwise be
        // reported as an unknown participant.
        if (!ids[i].present()) return snapshot_fail("acl", file + " memuat members dengan id tidak valid.");
        const std::string_view id = acl_file->text(ids[i]);
        const auto participant = store.participant_index.find(
            id, hashes[i], [&store](std::uint32_t k) { return store.text(store.participants[k].id); });
        if (!participant) {
          return snapshot_fail("acl", file + " mencantumkan anggota " + std::string(id) +
                                          " yang tidak ada di peserta.json.");
        }
        member_numbers.push_back(*participant);
      }
    }
    if (build.failure) return std::unexpected(build.failure->raise());
  }

  // Views are taken once the arena no longer grows; until then numbers.
  auto by_id = [&store](std::uint32_t a, std::uint32_t b) {
    return store.text(store.participants[a].id) < store.text(store.participants[b].id);
  };
  // peserta.json usually lists participants by id: number order is id
  // order then, and the id sorts below compare numbers.
  bool numbers_follow_ids = true;
  // Ids are compared as bytes: P1, P2, P10 do not follow number order because "P10" sorts before
  // "P2", while P01, P02, P10 do. With no participant or one the flag stays true.
  for (std::uint32_t i = 1; i < store.participants.size() && numbers_follow_ids; ++i) {
    numbers_follow_ids = by_id(i - 1, i);
  }
  auto sort_by_id = [&](std::vector<std::uint32_t>& numbers) {
    if (numbers_follow_ids) {
      // A list that is already ascending is left alone after one pass.
      if (!std::is_sorted(numbers.begin(), numbers.end())) std::sort(numbers.begin(), numbers.end());
    } else {
      std::sort(numbers.begin(), numbers.end(), by_id);
    }
  };
  // Ids are distinct, so equal numbers are equal ids and the reverse.
  sort_by_id(member_numbers);
  // unique removes neighbours only, so it depends on the sort above. A member listed twice is thus
  // counted once.
  member_numbers.erase(std::unique(member_numbers.begin(), member_numbers.end()), member_numbers.end());
  // The ACL records by participant number, by counting (the few records of
  // one participant then by type and credential), and the participants the
  // ACL reaches.
  std::vector<std::uint32_t> acl_numbers;
  {
    const std::size_t n = store.participants.size();
    // end[p + 1] counts p's records; summed up, end[p] is where p's records
    // start; once they are placed, where they end.
    std::vector<std::uint32_t> end(n + 1, 0);
    // With rows of participants 2, 0, 2 among three participants, end becomes 0, 1, 0, 2 after
    // counting and 0, 1, 1, 3 after summing.
    for (const StoredAcl& a : store.acl) ++end[a.participant + 1];
    for (std::size_t p = 0; p < n; ++p) {
      // Tested before the sum is added, while the slot still holds the participant's own count.
      // Participants come out in ascending number order.
      if (end[p + 1] != 0) acl_numbers.push_back(static_cast<std::uint32_t>(p));
      end[p + 1] += end[p];
    }
    std::vector<std::uint32_t>& order = store.acl_by_participant;
    order.resize(store.acl.size());
    // Continuing the example, the rows go to positions 1, 0 and 2, so the order is 1, 0, 2 and end
    // turns into 1, 1, 3, 3.
    for (std::uint32_t i = 0; i < store.acl.size(); ++i) order[end[store.acl[i].participant]++] = i;
    const auto by_type_and_credential = [&store](std::uint32_t a, std::uint32_t b) {
      const StoredAcl& x = store.acl[a];
      const StoredAcl& y = store.acl[b];
      if (x.type != y.type) return x.type < y.type;
      return store.text(x.credential) < store.text(y.credential);
    };
    for (const std::uint32_t p : acl_numbers) {
      // A group starts where the previous participant's ends, even if that one has no records. In
      // the example participant 2 spans end[1] = 1 to end[2] = 3, so its two rows are sorted; a
      // single row needs no sort.
      const std::uint32_t first = p == 0 ? 0 : end[p - 1];
      if (end[p] - first > 1) std::sort(order.begin() + first, order.begin() + end[p], by_type_and_credential);
    }
  }
  sort_by_id(acl_numbers);
  {
    std::vector<std::string_view> ids;
    ids.reserve(acl_numbers.size());
    // These views serve the log entry below and are gone before the other gates add texts to the
    // arena.
    for (const auto n : acl_numbers) ids.push_back(store.text(store.participants[n].id));
    log_diagnostic(Level::Debug, stage::kValidate, std::string_view(gate.acl_path),
                   "ACL gate " + cfg + " diindeks — " + std::to_string(store.acl.size()) + " entri (" +
                       std::to_string(rfid_count) + " rfid, " + std::to_string(qr_count) + " qr) menjangkau " +
                       std::to_string(acl_numbers.size()) + " peserta: " + join_limited_list(ids) +
                       " | anggota terdaftar: " + std::to_string(member_numbers.size()));
  }

  // Other gates: credentials for the refusal messages and the ACL total.
  std::uint64_t acl_total = store.acl.size();
  // Holds a reference to the store, which must not be replaced while label sets are built.
  LabelSets label_sets(store);
  std::string scratch;
  for (std::uint32_t gate_number = 0; gate_number < gates->size(); ++gate_number) {
    const GateEntry& other = (*gates)[gate_number];
    // The configured gate is already indexed and counted. What follows only explains refusals, so
    // these entries never enter the gate's own ACL.
    if (other.record.id == cfg) continue;
    SnapshotNoteScope note(other.acl_path);
    auto acl_file = read_gate_acl(source, other, manifest, false);
    if (!acl_file) return std::unexpected(std::move(acl_file.error()));
    const std::string label = other.record.name ? *other.record.name : "Gate " + other.record.id;
    for (const RawAclEntry& e : acl_file->entries) {
      const std::string_view credential = normalize_into(acl_file->text(e.name), scratch);
      // A name with nothing left after normalisation cannot be looked up, but it is still part of
      // the entry count below.
      if (credential.empty()) continue;
      const auto next = static_cast<std::uint32_t>(store.others.size());
      const std::uint32_t number = store.other_index.find_or_insert(
          credential, text_hash(credential), next,
          [&](std::uint32_t i) { return i == next ? credential : store.text(store.others[i].credential); });
      // A credential met for the first time gets its row here, and one known from an earlier gate
      // or entry keeps its row and gathers labels.
      if (number == next) {
        StoredOther o;
        o.credential = build.add(credential);
        store.others.push_back(o);
      }
      // Looked up again after the push_back, which may have moved the rows.
      StoredOther& o = store.others[number];
      // The first usable participantId stays, in the order of gates.json and then by name. It is
      // kept as text and not resolved against peserta.json, so it may name a participant that is
      // not there.
      if (!o.participant.present() && e.participant_id.present()) {
        o.participant = build.add(acl_file->text(e.participant_id));
      }
      o.labels = label_sets.with(o.labels, gate_number, label);
    }
    log_validation_entry(Level::Debug, "ACL gate lain dihitung untuk rekonsiliasi manifest: " +
                                           std::to_string(acl_file->entries.size()) + " entri (tidak diindeks)");
    // Counts members of the file after equal names were merged, including those skipped above. The
    // configured gate contributed its indexed rows instead.
    acl_total += acl_file->entries.size();
    // One check per file is enough: a text that could not be added left an empty reference, and no
    // result is returned after that.
    if (build.failure) return std::unexpected(build.failure->raise());
  }

  // Manifest reconciliation.
  {
    SnapshotNoteScope note("meta.json");
    const std::pair<const char*, std::pair<std::uint64_t, std::uint64_t>> rows[] = {
        {"peserta", {manifest.counts.participants, store.participants.size()}},
        {"gate", {manifest.counts.gates, gates->size()}},
        {"foto terdeklarasi", {manifest.counts.photos, photos_declared}},
        {"kredensial", {manifest.counts.credentials, credentials_counted}},
        {"entri ACL", {manifest.counts.acl_entries, acl_total}},
    };
    // The rows are compared in this order and the first difference ends validation. With 12 photos
    // declared in the manifest and 11 found, the message ends in "11 != 12".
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
  for (const StoredParticipant& p : store.participants) photos_available += p.photo_available ? 1 : 0;

  // The arena is final: views.
  store.acl_participant_ids.reserve(acl_numbers.size());
  // Follows the id order of acl_numbers, which AclTable::binds needs for its search. Adding to the
  // arena after this point could leave these views dangling.
  for (const auto n : acl_numbers) store.acl_participant_ids.push_back(store.text(store.participants[n].id));

  ValidatedSnapshot out;
  out.revision = manifest.revision;
  out.generated_at = manifest.generated_at;
  out.schema_version = manifest.schema_version;
  out.gate = gate.record;
  out.members.reserve(member_numbers.size());
  // In ascending id order and without repetition, as sorted above.
  for (const auto n : member_numbers) out.members.push_back(store.text(store.participants[n].id));
  out.photos_available = photos_available;
  out.photos_declared = photos_declared;
  // Moves the store into shared, read-only ownership. build.store is empty afterwards, but the
  // object stays where it is, so the store reference and the views into its arena remain good. It
  // is freed with the last table that holds it.
  std::shared_ptr<const Store> shared = std::move(build.store);
  SnapshotTablesAccess::set(out.acl, shared);
  SnapshotTablesAccess::set(out.participants, shared);
  SnapshotTablesAccess::set(out.owners, shared);
  SnapshotTablesAccess::set(out.other_gates, shared);

  // steady_clock never runs backwards, so a change of the system time cannot distort the duration.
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
