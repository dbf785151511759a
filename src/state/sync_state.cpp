#include "state/sync_state.hpp"

#include <concepts>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "platform/text.hpp"
#include "diagnostics/redact.hpp"

namespace gate {

namespace {

using ojson = nlohmann::ordered_json;

// Every member of the file, in file order: the one list the writer and the
// reader walk.
template <class State, class Visit>
void for_each_field(State& s, Visit&& visit) {
  visit("active_revision", s.active_revision);
  visit("active_commit", s.active_commit);
  visit("active_generated_at", s.active_generated_at);
  visit("activated_at", s.activated_at);
  visit("active_gate_id", s.active_gate_id);
  visit("participant_count", s.participant_count);
  visit("acl_entry_count", s.acl_entry_count);
  visit("photos_available", s.photos_available);
  visit("last_attempt_at", s.last_attempt_at);
  visit("last_success_at", s.last_success_at);
  visit("last_duration_seconds", s.last_duration_seconds);
  visit("last_result", s.last_result);
  visit("last_error_category", s.last_error_category);
  visit("last_error_message", s.last_error_message);
  visit("consecutive_failures", s.consecutive_failures);
  visit("last_repository_url", s.last_repository_url);
  visit("suspicious", s.suspicious);
  visit("activeFromDisk", s.active_from_disk);
  visit("lastSeededAt", s.last_seeded_at);
  visit("lastSeededFrom", s.last_seeded_from);
  visit("pinned_commit", s.pinned_commit);
  visit("previous_good_commit", s.previous_good_commit);
  visit("revisionContentBindings", s.revision_content_bindings);
}

template <class T>
ojson field_value(const T& value) {
  return value;
}

template <class T>
ojson field_value(const std::optional<T>& value) {
  return json_or_null(value);
}

Status read_field(const nlohmann::json& v, std::string_view key, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
  } else {
    if (!v.is_string()) return fail(std::string(key) + " bukan teks");
    out = v.get<std::string>();
  }
  return {};
}

Status read_field(const nlohmann::json& v, std::string_view key, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
  } else {
    if (!v.is_number()) return fail(std::string(key) + " bukan angka");
    out = v.get<double>();
  }
  return {};
}

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
Status read_field(const nlohmann::json& v, std::string_view key, T& out) {
  // Non-negative integers are stored as unsigned; negatives, fractions,
  // exponents and values past 2^64-1 come as other number kinds.
  if (!v.is_number_unsigned()) return fail(std::string(key) + " bukan bilangan bulat tak negatif");
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return fail(std::string(key) + " terlalu besar");
  out = static_cast<T>(n);
  return {};
}

Status read_field(const nlohmann::json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return fail(std::string(key) + " bukan boolean");
  out = v.get<bool>();
  return {};
}

Status read_field(const nlohmann::json& v, std::string_view key, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return fail(std::string(key) + " bukan objek");
  for (const auto& [revision, hash] : v.items()) {
    if (!hash.is_string()) return fail(std::string(key) + " memuat nilai bukan teks");
    out[revision] = hash.get<std::string>();
  }
  return {};
}

}  // namespace

std::string encode_sync_state(const SyncState& s) {
  ojson out = ojson::object();
  for_each_field(s, [&](std::string_view key, const auto& value) { out[std::string(key)] = field_value(value); });
  // The file shows a source's password as the status does, never in the clear.
  if (s.last_repository_url) out["last_repository_url"] = mask_url_password(*s.last_repository_url);
  // Invalid UTF-8 (a path from a disk, say) is replaced rather than failing;
  // times in the shortest round-trip digits, fixed, a whole value with ".0".
  return write_json(out, 2);
}

Expected<SyncState> decode_sync_state(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("bukan UTF-8 yang sah");
  // The JSON reader would skip a byte-order mark; the file allows only
  // blanks, tabs and line ends around the object.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("tanda urutan byte di awal berkas");
  std::set<std::string> seen;
  bool duplicate = false;
  // Duplicate names among the top-level members make the file invalid; the
  // parser itself would silently keep the later one.
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event,
                                              nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                                /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("JSON tidak sah: ") + e.what());
  }
  if (!doc.is_object()) return fail("bukan objek JSON");
  if (duplicate) return fail("kunci berulang");

  SyncState s;
  Status status;
  // Absent members keep their defaults; the first wrong one decides the error.
  for_each_field(s, [&](std::string_view key, auto& member) {
    if (!status) return;
    auto it = doc.find(std::string(key));
    if (it != doc.end()) status = read_field(*it, key, member);
  });
  if (!status) return fail(status.error());
  return s;
}

SyncState load_sync_state(const std::filesystem::path& path) {
  auto text = read_file(path, kSyncStateFileLimit);
  if (!text) return SyncState{};
  auto state = decode_sync_state(*text);
  if (!state) return SyncState{};
  return std::move(*state);
}

Status write_sync_state(const SyncState& state, const std::filesystem::path& path) {
  const std::string text = encode_sync_state(state);
  // The temporary file: the target's extension replaced by "tmp-" and a
  // fresh UUID (sync-state.tmp-<uuid>), so concurrent writers never share it.
  std::filesystem::path tmp = path;
  tmp.replace_extension(".tmp-" + uuid_v4());
  if (auto st = write_file_atomic(path, text, tmp); !st) {
    return fail("sync-state.json gagal disimpan: " + st.error());
  }
  return {};
}

}  // namespace gate
