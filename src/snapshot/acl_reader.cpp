/*
 * Streams one gate's ACL file and hands the result back as an AclFile. The handler works from a
 * stack of contexts: on_key records which field the next value belongs to, and on_scalar or
 * on_container consumes that value by the innermost context. Names and ids go into one shared text
 * buffer and are referred to by offset and length, so the entries are of use only together with
 * that buffer. The envelope is checked after the whole document has been parsed, and order_entries
 * must run before the result is returned, because entries are collected in file order.
 */
#include "snapshot/acl_reader.hpp"

#include <algorithm>
#include <utility>

#include "snapshot/stream_handler.hpp"

namespace gate::snapshot_detail {

namespace {

// Where the reader is in the document.
enum class AclCtx : std::uint8_t { Top, Credentials, Entry, Members };

// Streams an ACL file: the envelope, the credentials members in file order
// and (when asked) the members list.
class AclHandler final : public StreamHandler<AclHandler, AclCtx>, public AclFile {
 public:
  using Ctx = AclCtx;

  explicit AclHandler(bool collect_members) : collect_members_(collect_members) {}

  JsonScalar schema_version, revision, gate_id;
  // Stays Absent until a credentials key is met, so a missing member and one of the wrong kind
  // fail the same test in read_gate_acl.
  Kind credentials_kind = Kind::Absent;

  void on_key(const std::string& name) {
    // Reset first, so the value of an unrecognised key is not stored under the field of the key
    // before it.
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
      case Ctx::Credentials:
        // A credential whose value is a scalar still becomes an entry, of type 0. The reset keeps
        // the previous entry's participant id from leaking into it.
        entry_pid_.reset();
        entry_type_ = 0;
        push_entry();
        break;
      case Ctx::Entry:
        if (field_ == Field::ParticipantId) {
          assign_scalar(entry_pid_, k, b, i, u, s);
        } else if (field_ == Field::Type) {
          // A value that is not a string arrives with a null s and gives 0, as does an unknown
          // word. A repeated type member overwrites the earlier one.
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
            // Returns without skip_value, because the members of this object are to be read: with
            // the context pushed, the keys that follow are taken as credential names.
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
        // Reached for containers whose content is not read: an unknown key, credentials that are
        // not an object, members that are not an array, or an envelope field. For the known fields
        // the kind has been recorded above, so later checks can still refuse it.
        skip_value();
        return;
      case Ctx::Credentials:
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
        if (field_ == Field::ParticipantId) assign_scalar(entry_pid_, kind, false, 0, 0, nullptr);
        if (field_ == Field::Type) entry_type_ = 0;
        skip_value();
        return;
      case Ctx::Members:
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
    // An entry written as an object is pushed only when it closes, since participantId and type
    // may come in either order.
    if (done == Ctx::Entry) push_entry();
  }

  // The credentials members in ascending byte order of their names, a
  // repeated name keeping its later value.
  void order_entries() {
    const auto less = [this](const RawAclEntry& a, const RawAclEntry& b) { return text(a.name) < text(b.name); };
    // Strictly ascending names need no work. Equal neighbours fail the strict comparison too, so
    // duplicates take the sorting path that removes them.
    bool sorted = true;
    for (std::size_t i = 1; i < entries.size() && sorted; ++i) sorted = less(entries[i - 1], entries[i]);
    if (sorted) return;
    // Stability keeps equal names in file order, which the loop below needs to find the last one.
    // Names b, a(1), a(2) sort to a(1), a(2), b; a(1) is skipped, a(2) moves to index 0, b to
    // index 1, and the list is cut to two.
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

  // The envelope value that the current key names, or null for other keys, whose scalars are then
  // ignored.
  JsonScalar* top_field() {
    switch (field_) {
      case Field::GateId: return &gate_id;
      case Field::Revision: return &revision;
      case Field::SchemaVersion: return &schema_version;
      default: return nullptr;
    }
  }
  // Appends the value to texts. Offsets stay valid when the buffer reallocates, where views would
  // dangle. The sum is kept below kNone, so a stored length cannot equal the mark of an absent
  // text. With "ab" already held, "xyz" gets offset 2 and length 3.
  HeldText hold(std::string_view value) {
    if (texts.size() + value.size() >= HeldText::kNone) {
      // Beyond 4 GiB of names: cannot come from a file within the limit.
      return HeldText{0, 0};
    }
    HeldText t{static_cast<std::uint32_t>(texts.size()), static_cast<std::uint32_t>(value.size())};
    texts.append(value);
    return t;
  }
  // A repeated credentials key starts over, so the last one counts. Texts of the dropped entries
  // stay in the buffer unreferenced.
  void begin_credentials(Kind kind) {
    credentials_kind = kind;
    entries.clear();
  }
  void begin_members(Kind kind) {
    members_kind = kind;
    members.clear();
  }
  void push_entry() {
    RawAclEntry& e = entries.emplace_back();
    e.name = entry_name_;
    IdDigits digits;
    if (const auto pid = id_view(entry_pid_, digits)) e.participant_id = hold(*pid);
    e.type = entry_type_;
  }
  // An element without a usable id adds an absent text instead of nothing, so an index in members
  // equals the element's position in the array.
  void add_member() {
    IdDigits digits;
    const auto id = id_view(member_value_, digits);
    members.push_back(id ? hold(*id) : HeldText{});
  }

  bool collect_members_;
  Field field_ = Field::None;
  // State of the credential being read: on_key sets the name, the value sets id and type, and
  // push_entry turns the three into one entry.
  HeldText entry_name_;
  JsonScalar entry_pid_;
  JsonScalar member_value_;
  std::uint8_t entry_type_ = 0;
};


}  // namespace

SnapshotResult<AclFile> read_gate_acl(const SnapshotSource& source, const GateEntry& gate,
                                      const SnapshotManifest& manifest, bool collect_members) {
  const std::string& file = gate.acl_path;
  AclHandler handler(collect_members);
  if (auto st = source.parse_json(file, kAclLimit, handler); !st) return std::unexpected(std::move(st.error()));
  if (auto st = check_schema_version(handler.schema_version, handler.revision, file, manifest); !st) {
    return std::unexpected(std::move(st.error()));
  }
  const auto gate_id = json_id_text(handler.gate_id);
  if (!gate_id) return snapshot_fail("acl", file + " tidak memuat gateId.");
  if (*gate_id != gate.record.id) {
    return snapshot_fail("acl", file + " mendeklarasikan gate " + *gate_id + " padahal file milik gate " +
                                    gate.record.id + ".");
  }
  if (handler.credentials_kind != Kind::Object) return snapshot_fail("acl", file + " tidak memuat objek credentials.");
  handler.order_entries();
  // Moves just the AclFile part out of the handler, the text buffer along with the entries that
  // index it.
  return std::move(static_cast<AclFile&>(handler));
}

}  // namespace gate::snapshot_detail
