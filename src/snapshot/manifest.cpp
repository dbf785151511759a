/*
 * Reads meta.json and gates.json into the manifest and the list of active gates, and looks up the
 * configured gate in that list. Meta has to come first, because gates.json is checked against the
 * manifest it yields. Each reader stops at the first error and returns it, so the order of the
 * checks decides which message is reported. Inactive gates are dropped while reading, and the
 * lookup therefore treats them as if they did not exist.
 */
#include "snapshot/manifest.hpp"

#include <unordered_set>

#include "platform/text.hpp"

namespace gate {

namespace {

// The length test comes before the loop, so the function can be asked about positions past the end
// and answers false. is_rfc3339 relies on this for short texts.
bool digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[pos + i] < '0' || s[pos + i] > '9') return false;
  }
  return true;
}

// Needs digits() to have passed for the same range, as it subtracts '0' unchecked. "2024" builds
// up as 2, 20, 202, 2024; callers pass at most four digits, so the int cannot overflow.
int number_at(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  return v;
}

// Missing, non-string and blank values all count as absent, so an optional gate text of the wrong
// type does not refuse the file. " A1 " becomes "A1".
std::optional<std::string> trimmed_text(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view t = trim_view(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// true unless the JSON value is false.
bool true_unless_false(const nlohmann::json* value) {
  // Missing, null and non-boolean values count as true, so even the string "false" leaves the
  // option on.
  return !(value != nullptr && value->is_boolean() && !value->get<bool>());
}

std::string join_all(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return out;
}

}  // namespace

// Checks the fixed positions, then the ranges, then walks the tail of variable length, and accepts
// only if the tail ends the text. The shortest valid form has 20 characters, 19 up to the seconds
// plus Z; that length test stands before the first direct index and covers the fixed positions
// read after it.
bool is_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2)) {
    return false;
  }
  // A lower-case t and a space are accepted as separators besides T.
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) return false;
  const int year = number_at(s, 0, 4);
  const int month = number_at(s, 5, 2);
  const int day = number_at(s, 8, 2);
  const int hour = number_at(s, 11, 2);
  const int minute = number_at(s, 14, 2);
  const int second = number_at(s, 17, 2);
  // Second 60 is let through for leap seconds, at whatever minute it appears. The month must be
  // checked here, before it serves as an index into kDays.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The Gregorian rule: 2024 and 2000 are leap years and 1900 is not, so 2000-02-29 passes and
  // 1900-02-29 is refused.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int max_day = (month == 2 && leap) ? 29 : kDays[month - 1];
  if (day > max_day) return false;
  // Index 19 is the first character after the seconds. In 2024-05-01T10:20:30.5Z the fraction
  // moves pos from 19 to 21, where Z must be the last character.
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A dot needs at least one digit after it; there is no upper limit on their number.
    if (pos == start) return false;
  }
  // Reached by a text that ends after its fraction, such as 2024-05-01T10:20:30.5: a time without
  // a zone is refused.
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  // A numeric offset takes exactly six characters, as in +07:00, and has to end the text. The
  // length is compared first, so the indexing after it stays in range.
  if (pos + 6 != s.size() || !digits(s, pos + 1, 2) || s[pos + 3] != ':' || !digits(s, pos + 4, 2)) return false;
  return number_at(s, pos + 1, 2) <= 23 && number_at(s, pos + 4, 2) <= 59;
}

SnapshotResult<SnapshotManifest> parse_meta_envelope(const SnapshotSource& source,
                                                     const std::vector<std::uint32_t>& supported_versions) {
  SnapshotNoteScope note("meta.json");
  auto doc = source.read_json("meta.json", kMetaLimit);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const nlohmann::json& meta = *doc;

  SnapshotManifest manifest;
  // The version is settled before the other members are looked at, so a snapshot of an unsupported
  // schema is reported as such and not by some member that differs in it.
  const auto version = schema_version_of(json_scalar_of(json_member(meta, "schemaVersion")));
  if (!version) return snapshot_fail("schema", "meta.json tidak memuat schemaVersion yang valid.");
  // With an empty list of supported versions the flag stays false and every snapshot is refused.
  bool supported = false;
  for (const auto v : supported_versions) supported = supported || v == *version;
  if (!supported) {
    return snapshot_fail("schema", "Versi skema " + std::to_string(*version) + " tidak didukung klien ini.");
  }
  manifest.schema_version = *version;

  auto revision = check_revision(meta, "meta.json");
  if (!revision) return std::unexpected(std::move(revision.error()));
  manifest.revision = std::move(*revision);

  const nlohmann::json* generated = json_member(meta, "generatedAt");
  if (generated == nullptr || !generated->is_string()) {
    return snapshot_fail("manifest", "meta.json tidak memuat generatedAt.");
  }
  if (!is_rfc3339(generated->get_ref<const std::string&>())) {
    return snapshot_fail("manifest", "generatedAt bukan timestamp RFC 3339 yang valid.");
  }
  // Kept as written, without conversion to another zone or form.
  manifest.generated_at = generated->get<std::string>();

  const nlohmann::json* counts = json_member(meta, "counts");
  if (counts == nullptr) return snapshot_fail("counts", "meta.json tidak memuat counts.");
  static const nlohmann::json kEmpty = nlohmann::json::object();
  // Counts that are present but not an object are read as an empty object, which leaves the
  // verdict to read_manifest_count on the first name.
  const nlohmann::json& c = counts->is_object() ? *counts : kEmpty;
  // Runs parallel to names: the same index must mean the same count in both, and the loop bound is
  // their common length. A new count needs all three changed. The order also decides which faulty
  // count is reported.
  std::uint64_t* targets[] = {&manifest.counts.participants, &manifest.counts.gates, &manifest.counts.photos,
                              &manifest.counts.credentials, &manifest.counts.acl_entries};
  const char* names[] = {"participants", "gates", "photos", "credentials", "aclEntries"};
  for (std::size_t i = 0; i < 5; ++i) {
    auto value = read_manifest_count(c, names[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    *targets[i] = *value;
  }

  log_validation_entry(Level::Debug, "Envelope valid — schemaVersion=" + std::to_string(manifest.schema_version) +
                                         " revision=" + manifest.revision + " generatedAt=" + manifest.generated_at);
  const auto& k = manifest.counts;
  log_validation_entry(Level::Debug, "counts dideklarasikan: participants=" + std::to_string(k.participants) +
                                         " gates=" + std::to_string(k.gates) + " photos=" + std::to_string(k.photos) +
                                         " credentials=" + std::to_string(k.credentials) +
                                         " aclEntries=" + std::to_string(k.acl_entries) +
                                         " (aclEntries = total seluruh gate)");
  return manifest;
}

// Builds one entry per active gate, in file order. A single faulty active gate refuses the whole
// file, while an inactive one needs no more than a valid id that is not repeated.
SnapshotResult<std::vector<GateEntry>> parse_gates_file(const SnapshotSource& source,
                                                        const SnapshotManifest& manifest) {
  SnapshotNoteScope note("gates.json");
  auto doc = source.read_json("gates.json", kGatesLimit);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const nlohmann::json& file = *doc;
  if (auto st = check_schema_version(file, "gates.json", manifest); !st) return std::unexpected(std::move(st.error()));
  const nlohmann::json* gates = json_member(file, "gates");
  if (gates == nullptr || !gates->is_array()) return snapshot_fail("gate", "gates.json tidak memuat array gates.");

  std::vector<GateEntry> out;
  std::unordered_set<std::string> seen;
  // Counts from 1 and includes inactive gates, so the number in the message is the gate's place in
  // the array.
  std::size_t position = 0;
  for (const nlohmann::json& gate : *gates) {
    ++position;
    auto id = json_id_text(json_member(gate, "id"));
    if (!id) return snapshot_fail("gate", "Gate ke-" + std::to_string(position) + " tidak memuat id yang valid.");
    // Stands before the active test, so an id shared by an active and an inactive gate is refused
    // too.
    if (!seen.insert(*id).second) return snapshot_fail("gate", "gates.json memuat id gate duplikat: " + *id + ".");
    const nlohmann::json* active = json_member(gate, "active");
    // Only a boolean false switches a gate off; a missing value, null or the string "false" leaves
    // it active. Members after this point are not examined for an inactive gate.
    if (active != nullptr && active->is_boolean() && !active->get<bool>()) continue;

    const nlohmann::json* acl_file = json_member(gate, "aclFile");
    if (acl_file == nullptr || !acl_file->is_string()) {
      return snapshot_fail("gate", "Gate " + *id + " tidak memuat aclFile.");
    }
    GateEntry entry;
    GateRecord& r = entry.record;
    r.id = *id;
    const nlohmann::json* qr = json_member(gate, "qrSupported");
    // Defaults to false, unlike the two show options below, and a value of another type is refused
    // instead of being replaced by the default.
    if (qr == nullptr || qr->is_null()) {
      r.qr_supported = false;
    } else if (qr->is_boolean()) {
      r.qr_supported = qr->get<bool>();
    } else {
      return snapshot_fail("gate", "Gate " + *id + " memuat qrSupported yang bukan boolean.");
    }
    r.code = trimmed_text(json_member(gate, "code"));
    r.name = trimmed_text(json_member(gate, "name"));
    r.type = trimmed_text(json_member(gate, "type"));
    r.mode = trimmed_text(json_member(gate, "mode"));
    const std::string& acl_text = acl_file->get_ref<const std::string&>();
    // Comes before the path checks, so a gate refused for its path has its values logged first.
    log_validation_entry(Level::Trace, "Gate ditemukan: id=" + r.id + " code=" + debug_optional(r.code) +
                                           " name=" + debug_optional(r.name) + " type=" + debug_optional(r.type) +
                                           " mode=" + debug_optional(r.mode) +
                                           " qrSupported=" + (r.qr_supported ? "true" : "false") +
                                           " aclFile=" + acl_text);
    auto path = check_repository_path(acl_text, "acl", "Path ACL");
    if (!path) return std::unexpected(std::move(path.error()));
    // The id fixes the path: gate 7 must name acl/7.json. As ids are unique within the file, no
    // two gates can share an ACL file.
    const std::string expected = "acl/" + r.id + ".json";
    if (*path != expected) {
      return snapshot_fail("path", "Path ACL gate " + r.id + " harus tepat '" + expected + "'.");
    }
    entry.acl_path = std::move(*path);
    r.location = trimmed_text(json_member(gate, "location"));
    r.date = trimmed_text(json_member(gate, "date"));
    r.checkin_start = trimmed_text(json_member(gate, "checkinStart"));
    r.checkout_start = trimmed_text(json_member(gate, "checkoutStart"));
    r.show_accommodation = true_unless_false(json_member(gate, "showAccommodation"));
    r.show_roster = true_unless_false(json_member(gate, "showRoster"));
    out.push_back(std::move(entry));
  }
  // Taken from the kept entries, so the logged count can be smaller than the length of the array.
  std::vector<std::string> ids;
  ids.reserve(out.size());
  for (const auto& g : out) ids.push_back(g.record.id);
  log_validation_entry(Level::Debug,
                       "gates.json terbaca — " + std::to_string(out.size()) + " gate: " + join_limited_list(ids));
  return out;
}

// Runs both readers in the order they need and moves the records out of the entries. The ACL paths
// are dropped with the entries, so a caller that needs them has to use parse_gates_file.
SnapshotResult<std::pair<SnapshotManifest, std::vector<GateRecord>>> read_gates_and_meta(
    const SnapshotSource& source, const std::vector<std::uint32_t>& supported_versions) {
  auto manifest = parse_meta_envelope(source, supported_versions);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto gates = parse_gates_file(source, *manifest);
  if (!gates) return std::unexpected(std::move(gates.error()));
  std::vector<GateRecord> records;
  records.reserve(gates->size());
  for (auto& g : *gates) records.push_back(std::move(g.record));
  return std::make_pair(std::move(*manifest), std::move(records));
}

// Searches all ids first and looks at codes only when no id matches, so a gate whose id equals the
// configured text wins over an earlier gate that has it as its code. The comparison is exact,
// without trimming.
SnapshotResult<GateEntry> find_configured_gate(const std::vector<GateEntry>& gates, std::string_view configured) {
  set_snapshot_note("gates.json");
  for (const auto& g : gates) {
    if (g.record.id == configured) {
      clear_snapshot_note();
      const GateRecord& r = g.record;
      log_diagnostic(Level::Info, stage::kValidate, std::string_view("gates.json"),
                     "Gate terkonfigurasi '" + std::string(configured) + "' cocok: nama=" + debug_optional(r.name) +
                         " type=" + debug_optional(r.type) + " mode=" + debug_optional(r.mode) +
                         " aclFile=" + g.acl_path);
      // Returns a copy, so the result does not depend on how long the list lives.
      return g;
    }
  }
  std::optional<SnapshotError> error;
  // A matching code is still an error; it serves only to name the right id. Configured "A1" with a
  // gate of id 12 and code A1 gives a message that points to 12. Codes are not checked for
  // duplicates, so the first gate in file order is named.
  for (const auto& g : gates) {
    if (g.record.code && *g.record.code == configured) {
      std::string message = "'";
      message.append(configured);
      message += "' adalah kode gate, bukan ID gate. Gate itu ber-ID '";
      message += g.record.id;
      message += "' (";
      message += g.record.name.value_or("tanpa nama");
      message += "). Lakukan provisioning ulang agar ID tersimpan dengan benar.";
      error.emplace("gate", std::move(message));
      break;
    }
  }
  if (!error) {
    std::vector<std::string> ids;
    for (const auto& g : gates) ids.push_back(g.record.id);
    // An empty list would join to an empty text, so it gets words of its own.
    error.emplace("gate", "Gate '" + std::string(configured) + "' tidak ada pada gates.json. Gate tersedia: " +
                              (ids.empty() ? std::string("(tidak ada)") : join_all(ids)) + ".");
  }
  // The success path clears the note as well, so neither way out leaves it set. The error was
  // built while it still stood.
  clear_snapshot_note();
  return std::unexpected(std::move(*error));
}

}  // namespace gate
