/*
 * Turns the sync state into JSON text and back, and loads and stores it as a file. Writing encodes
 * the whole state first and then hands the text and a temporary path to the atomic file writer.
 * Reading checks the raw text, parses it, then copies known keys one by one into a fresh state, so
 * a rejected file never yields a half-filled one. Encoder and decoder share no key table: a key
 * spelled differently in the two would be taken as absent on load and its value lost without an
 * error.
 */
#include "sync/sync_state.hpp"

#include <array>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace gate {

namespace {

using ojson = nlohmann::ordered_json;


// Null gives an empty optional, the counterpart of what the encoder writes for an unset value. A
// number or boolean is refused, not converted to text.
Expected<std::optional<std::string>> read_text(const nlohmann::json& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return fail(std::string(key) + " bukan teks");
  return std::optional<std::string>(v.get<std::string>());
}

// Integers are accepted as well as fractions, so 5 is read as 5.0. Negative values pass too, as no
// range is checked here.
Expected<std::optional<double>> read_time(const nlohmann::json& v, std::string_view key) {
  if (v.is_null()) return std::optional<double>{};
  if (!v.is_number()) return fail(std::string(key) + " bukan angka");
  return std::optional<double>(v.get<double>());
}

Expected<std::uint64_t> read_count(const nlohmann::json& v, std::string_view key, std::uint64_t max) {
  // Non-negative integers are stored as unsigned; negatives, fractions,
  // exponents and values past 2^64-1 come as other number kinds.
  if (!v.is_number_unsigned()) return fail(std::string(key) + " bukan bilangan bulat tak negatif");
  const auto n = v.get<std::uint64_t>();
  // The limit is inclusive: with the 32-bit maximum, 4294967295 is accepted and 4294967296 is
  // refused.
  if (n > max) return fail(std::string(key) + " terlalu besar");
  return n;
}

// Null is refused here, unlike in texts and times, and so are 0, 1 and "true".
Expected<bool> read_flag(const nlohmann::json& v, std::string_view key) {
  if (!v.is_boolean()) return fail(std::string(key) + " bukan boolean");
  return v.get<bool>();
}

}  // namespace

std::string encode_sync_state(const SyncState& s) {
  // Starts as an object, so a state without bindings is written as {} and not as null, which the
  // decoder would refuse.
  ojson bindings = ojson::object();
  for (const auto& [revision, hash] : s.revision_content_bindings) bindings[revision] = hash;
  // The ordered JSON type keeps insertion order, so these assignments fix the order of keys in the
  // file. The decoder looks keys up by name and does not depend on it.
  ojson out = ojson::object();
  out["active_revision"] = json_or_null(s.active_revision);
  out["active_commit"] = json_or_null(s.active_commit);
  out["active_generated_at"] = json_or_null(s.active_generated_at);
  out["activated_at"] = json_or_null(s.activated_at);
  out["active_gate_id"] = json_or_null(s.active_gate_id);
  out["participant_count"] = s.participant_count;
  out["acl_entry_count"] = s.acl_entry_count;
  out["photos_available"] = s.photos_available;
  out["last_attempt_at"] = json_or_null(s.last_attempt_at);
  out["last_success_at"] = json_or_null(s.last_success_at);
  out["last_duration_seconds"] = json_or_null(s.last_duration_seconds);
  out["last_result"] = json_or_null(s.last_result);
  out["last_error_category"] = json_or_null(s.last_error_category);
  out["last_error_message"] = json_or_null(s.last_error_message);
  out["consecutive_failures"] = s.consecutive_failures;
  out["last_repository_url"] = json_or_null(s.last_repository_url);
  out["suspicious"] = s.suspicious;
  out["activeFromDisk"] = s.active_from_disk;
  out["lastSeededAt"] = json_or_null(s.last_seeded_at);
  out["lastSeededFrom"] = json_or_null(s.last_seeded_from);
  out["pinned_commit"] = json_or_null(s.pinned_commit);
  out["previous_good_commit"] = json_or_null(s.previous_good_commit);
  out["revisionContentBindings"] = std::move(bindings);
  // Invalid UTF-8 (a path from a disk, say) is replaced rather than failing.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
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
    // The parser reports names of the outermost object at depth 1. Names inside
    // revisionContentBindings come at depth 2 and are not checked, so the later of two equal
    // revisions wins there.
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    // True keeps the element. A duplicate is only noted here and turned into a failure after the
    // parse, so malformed JSON is reported ahead of it.
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                                /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    // Empty text and extra characters after the object also end here, since the parser throws on
    // both.
    return fail(std::string("JSON tidak sah: ") + e.what());
  }
  if (!doc.is_object()) return fail("bukan objek JSON");
  if (duplicate) return fail("kunci berulang");

  SyncState s;
  // Returns a pointer into doc, or null for an absent key. Absent keys leave the default of
  // SyncState in place and unknown keys are ignored, so a file with fewer or more keys still
  // loads.
  auto field = [&](std::string_view key) -> const nlohmann::json* {
    auto it = doc.find(std::string(key));
    return it == doc.end() ? nullptr : &*it;
  };
  // Holds the first field error; empty means none so far. Each helper below returns at once when
  // it is set, so the calls can stand in a plain list and the message names the first bad field in
  // call order.
  std::string error;
  auto text_field = [&](std::string_view key, std::optional<std::string>& out) {
    if (!error.empty()) return;
    if (const auto* v = field(key)) {
      auto r = read_text(*v, key);
      if (!r) error = r.error(); else out = std::move(*r);
    }
  };
  auto time_field = [&](std::string_view key, std::optional<double>& out) {
    if (!error.empty()) return;
    if (const auto* v = field(key)) {
      auto r = read_time(*v, key);
      if (!r) error = r.error(); else out = *r;
    }
  };
  auto count_field = [&](std::string_view key, auto& out, std::uint64_t max) {
    if (!error.empty()) return;
    if (const auto* v = field(key)) {
      auto r = read_count(*v, key, max);
      // The cast comes after the check against max, so the caller must pass a max that fits the
      // target: consecutive_failures gets the 32-bit limit for this reason.
      if (!r) error = r.error(); else out = static_cast<std::remove_reference_t<decltype(out)>>(*r);
    }
  };
  auto flag_field = [&](std::string_view key, bool& out) {
    if (!error.empty()) return;
    if (const auto* v = field(key)) {
      auto r = read_flag(*v, key);
      if (!r) error = r.error(); else out = *r;
    }
  };

  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  text_field("active_revision", s.active_revision);
  text_field("active_commit", s.active_commit);
  text_field("active_generated_at", s.active_generated_at);
  time_field("activated_at", s.activated_at);
  text_field("active_gate_id", s.active_gate_id);
  count_field("participant_count", s.participant_count, kMax64);
  count_field("acl_entry_count", s.acl_entry_count, kMax64);
  count_field("photos_available", s.photos_available, kMax64);
  time_field("last_attempt_at", s.last_attempt_at);
  time_field("last_success_at", s.last_success_at);
  time_field("last_duration_seconds", s.last_duration_seconds);
  text_field("last_result", s.last_result);
  text_field("last_error_category", s.last_error_category);
  text_field("last_error_message", s.last_error_message);
  count_field("consecutive_failures", s.consecutive_failures, std::numeric_limits<std::uint32_t>::max());
  text_field("last_repository_url", s.last_repository_url);
  flag_field("suspicious", s.suspicious);
  flag_field("activeFromDisk", s.active_from_disk);
  time_field("lastSeededAt", s.last_seeded_at);
  text_field("lastSeededFrom", s.last_seeded_from);
  text_field("pinned_commit", s.pinned_commit);
  text_field("previous_good_commit", s.previous_good_commit);
  // Must come before the bindings, whose failures return directly: an earlier field's error is
  // thus reported first.
  if (!error.empty()) return fail(error);
  if (const auto* v = field("revisionContentBindings")) {
    if (!v->is_object()) return fail("revisionContentBindings bukan objek");
    for (const auto& [revision, hash] : v->items()) {
      if (!hash.is_string()) return fail("revisionContentBindings memuat nilai bukan teks");
      s.revision_content_bindings[revision] = hash.get<std::string>();
    }
  }
  return s;
}

// An unreadable file and a rejected one both give a default state, and the caller cannot tell them
// apart or learn the cause. One bad field therefore drops the entire record, including the pinned
// commit and the revision bindings.
SyncState load_sync_state(const std::filesystem::path& path) {
  auto text = read_file(path);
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
  // The error is passed on with a prefix, and the state in memory is untouched either way.
  if (auto st = write_file_atomic(path, text, tmp); !st) {
    return fail("sync-state.json gagal disimpan: " + st.error());
  }
  return {};
}

}  // namespace gate
