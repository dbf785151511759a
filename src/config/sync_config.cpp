/*
 * Reads, checks and writes the station's config.json. On loading, a strict SAX reader fills a
 * RawConfig, parse_config puts defaults in place of absent fields, and the result is normalised
 * before it is validated, so validation sees trimmed and clamped values. Saving seals the plain
 * credentials and replaces the whole file; it neither normalises nor validates, which is left to
 * its callers. A credential that cannot be opened travels beside the plain one, so loading and
 * saving again does not lose it.
 */
#include "config/sync_config.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "platform/crypto.hpp"
#include "platform/data_protection.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

#ifndef GATE_DEFAULT_REPOSITORY_URL
#error "GATE_DEFAULT_REPOSITORY_URL must be set by the build"
#endif

namespace gate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTelemetryPath = "/command-center/api/telemetry/gate";
constexpr std::string_view kAttendancePath = "/command-center/api/attendance/gate";

std::string production_base() { return GATE_COMMAND_CENTER_PRODUCTION_URL; }
std::string development_base() { return GATE_COMMAND_CENTER_DEVELOPMENT_URL; }
std::string legacy_base() { return GATE_COMMAND_CENTER_LEGACY_URL; }

// Base and path are joined as they stand; the paths above bring their own leading slash.
std::string endpoint(bool dev, std::string_view path) {
  return (dev ? development_base() : production_base()) + std::string(path);
}

// ---------------------------------------------------------------------------
// Strict reading of config.json.

enum class Field : std::size_t {
  // The order must match kFieldNames, because an enumerator's value indexes that array and the
  // arrays of RawConfig. GateId, for example, is 2, and kFieldNames[2] is gateId. Count stays
  // last, since it gives the arrays their size.
  RepositoryUrl,
  RepositoryMirrors,
  GateId,
  GateCode,
  DeviceId,
  SshPrivateKey,
  SshKeyPassphrase,
  PollIntervalSeconds,
  SupportedSchemaVersions,
  TelemetryEnabled,
  TelemetryEndpoint,
  TelemetryIntervalSeconds,
  AttendanceSyncEnabled,
  AttendanceSyncEndpoint,
  AttendanceSyncIntervalSeconds,
  Count,
};

// One name too many does not compile, but a forgotten one leaves an empty name at the end and
// shifts every name after the gap onto the wrong field.
constexpr std::array<std::string_view, static_cast<std::size_t>(Field::Count)> kFieldNames = {
    "repositoryUrl",           "repositoryMirrors",      "gateId",
    "gateCode",                "deviceId",               "sshPrivateKey",
    "sshKeyPassphrase",        "pollIntervalSeconds",    "supportedSchemaVersions",
    "telemetryEnabled",        "telemetryEndpoint",      "telemetryIntervalSeconds",
    "attendanceSyncEnabled",   "attendanceSyncEndpoint", "attendanceSyncIntervalSeconds",
};

std::string_view field_name(Field f) { return kFieldNames[static_cast<std::size_t>(f)]; }

// The comparison is exact, including case: RepositoryUrl is an unknown field to the reader,
// repositoryUrl a known one.
std::optional<Field> field_by_name(std::string_view name) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// What JSON a field accepts. Null is accepted for OptionalText alone; to leave any other field at
// its default, the file must omit it.
enum class Shape { Text, OptionalText, Unsigned, Boolean, TextList, SchemaList };

// There is no default label, so a compiler that warns about unhandled enumerators points at a
// Field added without a shape. Count does not arrive from field_by_name, whose index stays below
// the array's size.
Shape field_shape(Field f) {
  switch (f) {
    case Field::RepositoryUrl:
    case Field::TelemetryEndpoint:
    case Field::AttendanceSyncEndpoint:
      return Shape::Text;
    case Field::GateId:
    case Field::GateCode:
    case Field::DeviceId:
    case Field::SshPrivateKey:
    case Field::SshKeyPassphrase:
      return Shape::OptionalText;
    case Field::PollIntervalSeconds:
    case Field::TelemetryIntervalSeconds:
    case Field::AttendanceSyncIntervalSeconds:
      return Shape::Unsigned;
    case Field::TelemetryEnabled:
    case Field::AttendanceSyncEnabled:
      return Shape::Boolean;
    case Field::RepositoryMirrors:
      return Shape::TextList;
    case Field::SupportedSchemaVersions:
    case Field::Count:
      break;
  }
  return Shape::SchemaList;
}

std::string_view expected_text(Shape shape) {
  switch (shape) {
    case Shape::Text: return "a string";
    case Shape::OptionalText: return "a string or null";
    case Shape::Unsigned: return "an unsigned integer";
    case Shape::Boolean: return "a boolean";
    case Shape::TextList: return "a list of strings";
    case Shape::SchemaList: return "a list of unsigned 32-bit integers";
  }
  return "a value";
}

// One JSON value as the reader met it. Texts are never quoted back in a
// message: they may be credentials.
struct Value {
  // Integers come in two kinds because the JSON library reports those with a minus sign through a
  // different callback from the others.
  enum Kind { Null, Boolean, Unsigned, Negative, Float, String, Object, Array } kind = Null;
  bool boolean = false;
  std::uint64_t number = 0;
  std::string raw;  // number text for Negative and Float
  // Borrowed from the parser's callback argument: usable only during that callback, and moved from
  // when the text is kept.
  std::string* text = nullptr;
};

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Null: return "null";
    case Value::Boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Unsigned: return "integer `" + std::to_string(v.number) + "`";
    case Value::Negative: return "negative integer `" + v.raw + "`";
    case Value::Float: return "floating point `" + v.raw + "`";
    case Value::String: return "a string";
    case Value::Object: return "an object";
    case Value::Array: return "a list";
  }
  return "a value";
}

// Counts the bytes the JSON lexer has consumed, so that the reader can name
// the line and column of what it refuses.
struct TrackingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // p is the current byte and base the first one. Copies made by the parser share the counter
  // behind consumed, so the count follows whichever copy moves; the end iterator leaves it null.
  const char* p = nullptr;
  const char* base = nullptr;
  std::size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  TrackingIterator& operator++() {
    ++p;
    // The count is the distance from the start, so after the third byte has been passed it is 3.
    if (consumed != nullptr) *consumed = static_cast<std::size_t>(p - base);
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  // Compares the position alone, because the end iterator carries no counter and must still equal
  // a first iterator that has reached it.
  bool operator==(const TrackingIterator& other) const { return p == other.p; }
};

// Holds one slot per Field in each array, of which only the one matching the field's shape is
// used. seen separates an absent field from a given one, which the value cannot do: 0 and false
// may well be written in the file.
struct RawConfig {
  std::array<bool, static_cast<std::size_t>(Field::Count)> seen{};
  std::array<std::optional<std::string>, static_cast<std::size_t>(Field::Count)> texts;
  std::array<std::uint64_t, static_cast<std::size_t>(Field::Count)> numbers{};
  std::array<bool, static_cast<std::size_t>(Field::Count)> booleans{};
  std::vector<std::string> mirrors;
  std::vector<std::uint32_t> schema_versions;
};

// A state machine over the parser's callbacks, each of which returns false to stop the parse.
// depth_ is 0 outside the top-level object, 1 inside it and 2 inside a known list; skip_depth_
// counts the open containers of an unknown member. For {"repositoryUrl":"x","foo":{"a":[1]}} the
// URL is stored, foo sets skip_depth_ to 1, the list raises it to 2, and the two closings bring it
// back to 0.
class StrictReader {
 public:
  using json = nlohmann::json;

  StrictReader(std::string_view bytes, const std::size_t& consumed, RawConfig& out)
      : bytes_(bytes), consumed_(consumed), out_(out) {}

  const std::string& error() const { return error_; }

  // SAX interface.
  bool null() { return value(Value{Value::Null}); }
  bool boolean(bool b) {
    Value v{Value::Boolean};
    v.boolean = b;
    return value(v);
  }
  // The parsed number is ignored; number_text takes the digits from the file's bytes, so that a
  // message shows what was written there.
  bool number_integer(json::number_integer_t) {
    Value v{Value::Negative};
    v.raw = number_text();
    return value(v);
  }
  bool number_unsigned(json::number_unsigned_t n) {
    Value v{Value::Unsigned};
    v.number = n;
    return value(v);
  }
  bool number_float(json::number_float_t, const json::string_t& s) {
    Value v{Value::Float};
    // Keeps messages short: a number of 60 characters shows its first 40 and an ellipsis.
    v.raw = s.size() <= 40 ? s : s.substr(0, 40) + "…";
    return value(v);
  }
  bool string(json::string_t& s) {
    Value v{Value::String};
    v.text = &s;
    return value(v);
  }
  // The SAX interface requires this callback, but JSON text has no binary values; they belong to
  // the library's binary formats.
  bool binary(json::binary_t&) { return refuse("unexpected binary value"); }
  bool start_object(std::size_t) { return value(Value{Value::Object}); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return value(Value{Value::Array}); }
  bool end_array() { return close(); }

  // Remembers which member the next value belongs to: value() then reads current_ for a known name
  // or unknown_pending_ for an unknown one.
  bool key(json::string_t& name) {
    last_was_number_ = false;
    if (skip_depth_ > 0) return true;
    // Only the members of the top-level object reach here.
    const auto f = field_by_name(name);
    if (!f) {
      // An unknown name is no error, so a file with extra members still loads; its value is passed
      // over.
      current_.reset();
      unknown_pending_ = true;
      return true;
    }
    const auto i = static_cast<std::size_t>(*f);
    // seen is set by the name and not by the value, so a second occurrence is refused even when
    // the first one was null.
    if (out_.seen[i]) return refuse("duplicate field `" + std::string(field_name(*f)) + "`");
    out_.seen[i] = true;
    current_ = f;
    unknown_pending_ = false;
    return true;
  }

  // The library calls this for text that is not valid JSON. A callback that returned false does
  // not lead here, so the message refuse() left in error_ is not overwritten.
  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (const auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string::npos) {
      // The test above covers only the common start of the library's exception names, so an
      // out_of_range text for a number too large loses its tag as well.
      what.erase(0, close + 2);
    }
    // The lexer quotes the token it stopped in; that may be part of a key.
    const std::string quoted = "; last read: '" + last_token + "'";
    if (const auto at = what.find(quoted); at != std::string::npos) what.erase(at, quoted.size());
    error_ = std::move(what);
    return false;
  }

 private:
  std::string position(std::size_t offset) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < bytes_.size(); ++i) {
      if (bytes_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
  }

  // The lexer reads one byte past a number before it knows the number ended.
  std::size_t value_end() const {
    std::size_t end = std::min(consumed_, bytes_.size());
    // In {"a":12} the lexer has consumed 8 bytes when it reports 12, the last being the closing
    // brace, so the end moves back to 7. A number that ends the input has no such extra byte and
    // its last digit is kept. Strings, literals and brackets end with their own last byte and need
    // no correction.
    if (end > 0 && last_was_number_) {
      const char c = bytes_[end - 1];
      const bool numeric = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      if (!numeric) --end;
    }
    return end;
  }

  std::string number_text() {
    // Must be set before value_end(), which uses it to decide whether to drop the extra byte.
    last_was_number_ = true;
    std::size_t end = value_end();
    std::size_t begin = end;
    // Walks back from the number's end over digits and the minus sign, so {"a":-12} yields -12 and
    // the walk stops at the colon.
    while (begin > 0) {
      const char c = bytes_[begin - 1];
      if (!((c >= '0' && c <= '9') || c == '-')) break;
      --begin;
    }
    std::string text(bytes_.substr(begin, end - begin));
    if (text.size() > 40) text = text.substr(0, 40) + "…";
    return text;
  }

  // Returns false in every case, so a callback can record the reason and stop the parse in one
  // return statement. The position named is the end of the value just read.
  bool refuse(std::string detail) {
    error_ = std::move(detail) + " at " + position(value_end());
    return false;
  }

  // The value callbacks for JSON text meet here. The order of the tests matters: skipped contents
  // first, then the root, then list elements, and only then a member of the top-level object.
  bool value(const Value& v) {
    // Set before any test can refuse the value, because the position in the message depends on it.
    last_was_number_ = v.kind == Value::Unsigned || v.kind == Value::Negative || v.kind == Value::Float;
    if (skip_depth_ > 0) {
      // Each container opened inside a skipped one is counted, so that close() can find the
      // bracket that ends the skipping.
      if (v.kind == Value::Object || v.kind == Value::Array) ++skip_depth_;
      return true;
    }
    if (depth_ == 0) {
      if (root_seen_) return refuse("unexpected second value");
      root_seen_ = true;
      if (v.kind != Value::Object) return refuse("invalid type: " + describe(v) + ", expected an object");
      depth_ = 1;
      return true;
    }
    if (in_list_) return list_element(v);
    // A member value of the top-level object.
    if (unknown_pending_) {
      unknown_pending_ = false;
      // A scalar is finished at once; a container starts the skipping, which lasts until its own
      // closing bracket.
      if (v.kind == Value::Object || v.kind == Value::Array) skip_depth_ = 1;
      return true;
    }
    if (!current_) return refuse("unexpected value");
    const Field f = *current_;
    const auto i = static_cast<std::size_t>(f);
    const Shape shape = field_shape(f);
    const auto mismatch = [&] {
      return refuse("invalid type: " + describe(v) + ", expected " + std::string(expected_text(shape)) +
                    " for `" + std::string(field_name(f)) + "`");
    };
    switch (shape) {
      case Shape::Text:
        if (v.kind != Value::String) return mismatch();
        // The parser passes its string by mutable reference, so the text can be moved out without
        // a copy.
        out_.texts[i] = std::move(*v.text);
        break;
      case Shape::OptionalText:
        if (v.kind == Value::Null) {
          // Null leaves the same empty optional as an absent field; only seen still tells them
          // apart.
          out_.texts[i].reset();
        } else if (v.kind == Value::String) {
          out_.texts[i] = std::move(*v.text);
        } else {
          return mismatch();
        }
        break;
      case Shape::Unsigned:
        // Accepts plain non-negative integers alone: -1, 60.0 and a quoted "60" are all refused.
        if (v.kind != Value::Unsigned) return mismatch();
        out_.numbers[i] = v.number;
        break;
      case Shape::Boolean:
        if (v.kind != Value::Boolean) return mismatch();
        out_.booleans[i] = v.boolean;
        break;
      case Shape::TextList:
      case Shape::SchemaList:
        if (v.kind != Value::Array) return mismatch();
        // current_ stays set while the list is open, because list_element needs it to know which
        // list it fills; close() clears it.
        in_list_ = true;
        depth_ = 2;
        return true;
    }
    current_.reset();
    return true;
  }

  // Objects and lists are refused as elements, so a known list never nests and its first closing
  // bracket is its own. That is why in_list_ can be a flag and not a counter.
  bool list_element(const Value& v) {
    const Field f = *current_;
    if (f == Field::RepositoryMirrors) {
      if (v.kind != Value::String) {
        return refuse("invalid type: " + describe(v) + ", expected a string in `repositoryMirrors`");
      }
      out_.mirrors.push_back(std::move(*v.text));
      return true;
    }
    // 4294967295 is the largest version accepted. 4294967296 has the right type but is refused as
    // an invalid value, while -1 or a text is refused as an invalid type.
    if (v.kind == Value::Unsigned && v.number <= std::numeric_limits<std::uint32_t>::max()) {
      out_.schema_versions.push_back(static_cast<std::uint32_t>(v.number));
      return true;
    }
    if (v.kind == Value::Unsigned) {
      return refuse("invalid value: " + describe(v) + ", expected an unsigned 32-bit integer in "
                    "`supportedSchemaVersions`");
    }
    return refuse("invalid type: " + describe(v) + ", expected an unsigned 32-bit integer in "
                  "`supportedSchemaVersions`");
  }

  // Serves objects and lists alike and works out what ended from the state, innermost first: a
  // skipped container, then a known list, then the top-level object.
  bool close() {
    last_was_number_ = false;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (in_list_) {
      in_list_ = false;
      depth_ = 1;
      current_.reset();
      return true;
    }
    // The end of the top-level object.
    depth_ = 0;
    // The one required field. It can be checked only here, because members may come in any order.
    if (!out_.seen[static_cast<std::size_t>(Field::RepositoryUrl)]) return refuse("missing field `repositoryUrl`");
    return true;
  }

  std::string_view bytes_;
  // A reference to the live counter, not a copy, so that a message gives the position at the
  // moment of the refusal.
  const std::size_t& consumed_;
  RawConfig& out_;
  std::string error_;
  int depth_ = 0;
  bool root_seen_ = false;
  bool in_list_ = false;
  bool unknown_pending_ = false;
  bool last_was_number_ = false;
  std::size_t skip_depth_ = 0;
  std::optional<Field> current_;
};

// A credential read from the file: the plain text (a value without the
// protection prefix is taken as it is), or, when a protected value cannot be
// opened, that value as stored.
struct OpenedCredential {
  // At most one of plain and unopened is set; both are empty when the file holds no credential.
  // error goes with unopened.
  std::optional<std::string> plain;
  std::optional<std::string> unopened;
  std::string error;
};

OpenedCredential open_credential(std::optional<std::string> stored) {
  // A key typed into the file by hand therefore works as it is, and serialize_config seals it at
  // the next save.
  if (!stored || !is_protected_text(*stored)) return {std::move(stored), std::nullopt, {}};
  auto plain = unprotect_secret(*stored);
  if (plain) return {std::move(*plain), std::nullopt, {}};
  return {std::nullopt, std::move(stored), plain.error()};
}

// One error line for the credentials that could not be opened (never their
// text); the station still starts, with no key for its transfers.
void report_unopened(const OpenedCredential& key, const OpenedCredential& passphrase) {
  std::string fields;
  std::string reason;
  for (const auto& [credential, field] :
       {std::pair{&key, Field::SshPrivateKey}, std::pair{&passphrase, Field::SshKeyPassphrase}}) {
    if (!credential->unopened) continue;
    if (!fields.empty()) fields += " dan ";
    fields += field_name(field);
    // The line names both fields when neither opens, but gives one reason, the first that is not
    // empty.
    if (reason.empty()) reason = credential->error;
  }
  if (fields.empty()) return;
  log_diagnostic(Level::Error, stage::kConfig,
                 "Kredensial " + fields + " di config.json tidak dapat dibuka (" + reason +
                     "); nilainya disimpan apa adanya dan tidak dipakai sampai administrator menggantinya "
                     "atau menghapusnya.");
}

Expected<SyncConfig> parse_config(std::string_view bytes) {
  // A byte-order mark is not JSON (the JSON reader would skip it silently).
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return fail("config.json tidak valid: expected value, found a byte-order mark at line 1 column 1");
  }
  RawConfig raw;
  std::size_t consumed = 0;
  StrictReader reader(bytes, consumed, raw);
  // Both iterators share the same base, but only the first gets the counter, because the end
  // iterator never moves.
  TrackingIterator first{bytes.data(), bytes.data(), &consumed};
  TrackingIterator last{bytes.data() + bytes.size(), bytes.data(), nullptr};
  bool ok = false;
  try {
    // The two flags make the parser refuse text after the top-level value and treat comments as
    // errors.
    ok = nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return fail(std::string("config.json tidak valid: ") + e.what());
  }
  if (!ok) return fail("config.json tidak valid: " + reader.error());

  const auto idx = [](Field f) { return static_cast<std::size_t>(f); };
  const auto seen = [&](Field f) { return raw.seen[idx(f)]; };
  SyncConfig c;
  // The optional is filled here: close() refuses a file without this field, and its shape refuses
  // null.
  c.repository_url = std::move(*raw.texts[idx(Field::RepositoryUrl)]);
  c.repository_mirrors = std::move(raw.mirrors);
  c.gate_id = std::move(raw.texts[idx(Field::GateId)]);
  c.gate_code = std::move(raw.texts[idx(Field::GateCode)]);
  c.device_id = std::move(raw.texts[idx(Field::DeviceId)]);
  auto key = open_credential(std::move(raw.texts[idx(Field::SshPrivateKey)]));
  auto passphrase = open_credential(std::move(raw.texts[idx(Field::SshKeyPassphrase)]));
  // Must come before the moves below, which empty the values it reads.
  report_unopened(key, passphrase);
  c.ssh_private_key = std::move(key.plain);
  c.unopened_ssh_private_key = std::move(key.unopened);
  c.ssh_key_passphrase = std::move(passphrase.plain);
  c.unopened_ssh_key_passphrase = std::move(passphrase.unopened);
  // Defaults replace absent fields only. A 0 in the file is taken as it is here, and
  // normalize_config raises it to 10.
  c.poll_interval_seconds = seen(Field::PollIntervalSeconds) ? raw.numbers[idx(Field::PollIntervalSeconds)] : 60;
  // An empty list written in the file stays empty at this point; normalize_config replaces it with
  // the default.
  c.supported_schema_versions =
      seen(Field::SupportedSchemaVersions) ? std::move(raw.schema_versions) : default_schema_versions();
  c.telemetry_enabled = seen(Field::TelemetryEnabled) ? raw.booleans[idx(Field::TelemetryEnabled)] : true;
  c.telemetry_endpoint = seen(Field::TelemetryEndpoint) ? std::move(*raw.texts[idx(Field::TelemetryEndpoint)])
                                                        : default_telemetry_endpoint();
  c.telemetry_interval_seconds =
      seen(Field::TelemetryIntervalSeconds) ? raw.numbers[idx(Field::TelemetryIntervalSeconds)] : 30;
  c.attendance_sync_enabled =
      seen(Field::AttendanceSyncEnabled) ? raw.booleans[idx(Field::AttendanceSyncEnabled)] : true;
  c.attendance_sync_endpoint = seen(Field::AttendanceSyncEndpoint)
                                   ? std::move(*raw.texts[idx(Field::AttendanceSyncEndpoint)])
                                   : default_attendance_endpoint();
  c.attendance_sync_interval_seconds =
      seen(Field::AttendanceSyncIntervalSeconds) ? raw.numbers[idx(Field::AttendanceSyncIntervalSeconds)] : 15;
  return c;
}

// An endpoint after normalisation: trimmed; empty becomes the default of the
// current mode; the earlier production host's endpoint becomes today's
// production endpoint (also in development mode).
std::string normalized_endpoint(std::string_view value, std::string_view path) {
  std::string t = trim(value);
  if (t.empty()) return endpoint(dev_mode_enabled(), path);
  // Only the exact earlier host and path together are replaced; the same host with a different
  // path is kept.
  if (t == legacy_base() + std::string(path)) return endpoint(false, path);
  return t;
}

// A value of blanks alone becomes absent, so a gate id of two spaces leaves the station
// unprovisioned.
void trim_optional(std::optional<std::string>& value) {
  if (!value) return;
  std::string t = trim(*value);
  if (t.empty()) {
    value.reset();
  } else {
    *value = std::move(t);
  }
}

// Does not depend on the locale, as std::isalnum does. The bytes of a non-ASCII UTF-8 character
// all fail the test.
bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// ---------------------------------------------------------------------------
// Defaults.

bool dev_mode_enabled() {
  // Development mode is on for 1 or for true in any letter case, with blanks around it ignored: "
  // TRUE " counts, while yes and 01 do not. An unset variable or invalid UTF-8 means off.
  const char* raw = std::getenv("DEV");
  if (raw == nullptr) return false;
  const std::string_view value(raw);
  if (!is_valid_utf8(value)) return false;
  const std::string_view t = trim_view(value);
  if (t == "1") return true;
  if (t.size() != 4) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

std::vector<std::uint32_t> default_schema_versions() { return {1}; }

// The mode is read at the moment of the call. Once saved, the endpoint is an ordinary value in
// config.json, and a later change of DEV does not move it.
std::string default_telemetry_endpoint() { return endpoint(dev_mode_enabled(), kTelemetryPath); }

std::string default_attendance_endpoint() { return endpoint(dev_mode_enabled(), kAttendancePath); }

SyncConfig default_sync_config() {
  SyncConfig c;
  c.repository_url = GATE_DEFAULT_REPOSITORY_URL;
  // A build without a mirror of its own lists none: a placeholder address
  // would survive provisioning and make every pass whose primary fails wait
  // on a host that cannot be reached.
  if (constexpr std::string_view mirror = GATE_DEFAULT_MIRROR_URL; !mirror.empty()) {
    c.repository_mirrors = {std::string(mirror)};
  }
  // The intervals and flags set here are repeated in parse_config for absent fields; change both
  // places together, or a new station and one with a sparse file will differ.
  c.poll_interval_seconds = 60;
  c.supported_schema_versions = default_schema_versions();
  c.telemetry_enabled = true;
  c.telemetry_endpoint = default_telemetry_endpoint();
  c.telemetry_interval_seconds = 30;
  c.attendance_sync_enabled = true;
  c.attendance_sync_endpoint = default_attendance_endpoint();
  c.attendance_sync_interval_seconds = 15;
  return c;
}

// ---------------------------------------------------------------------------
// Reading and writing.

Expected<SyncConfig> load_config(const fs::path& path) {
  auto bytes = read_file(path, kConfigFileLimit);
  if (!bytes) {
    // Only a missing file leads to the defaults. A file that exists but cannot be read or parsed
    // is an error, so a damaged configuration is not silently replaced.
    if (bytes.error().missing) return default_sync_config();
    if (bytes.error().too_large) return fail("config.json tidak valid: " + bytes.error().message);
    return fail("config.json tidak dapat dibaca: " + bytes.error().message);
  }
  auto config = parse_config(*bytes);
  if (!config) return config;
  normalize_config(*config);
  if (auto st = validate_config(*config); !st) return fail(st.error());
  return config;
}

Expected<std::string> serialize_config(const SyncConfig& config) {
  try {
    // The names written below must match kFieldNames, or the next load would pass the values over
    // as unknown members.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["repositoryUrl"] = config.repository_url;
    // Empty mirrors and absent ids are left out; the reader turns a missing member back into the
    // same empty value.
    if (!config.repository_mirrors.empty()) j["repositoryMirrors"] = config.repository_mirrors;
    if (config.gate_id) j["gateId"] = *config.gate_id;
    if (config.gate_code) j["gateCode"] = *config.gate_code;
    if (config.device_id) j["deviceId"] = *config.device_id;
    // A plain credential is sealed afresh; one that could not be opened
    // goes back as it was read.
    const auto put_credential = [&j](const char* name, const std::optional<std::string>& plain,
                                     const std::optional<std::string>& unopened) -> Status {
      // The plain value wins when both are set. If sealing fails the whole save fails, so the
      // credential is not written unsealed instead.
      if (plain) {
        auto sealed = protect_secret(*plain);
        if (!sealed) return fail("config.json gagal diserialisasi: " + sealed.error());
        j[name] = std::move(*sealed);
      } else if (unopened) {
        j[name] = *unopened;
      }
      return {};
    };
    if (auto st = put_credential("sshPrivateKey", config.ssh_private_key, config.unopened_ssh_private_key); !st) {
      return fail(st.error());
    }
    if (auto st = put_credential("sshKeyPassphrase", config.ssh_key_passphrase, config.unopened_ssh_key_passphrase);
        !st) {
      return fail(st.error());
    }
    j["pollIntervalSeconds"] = config.poll_interval_seconds;
    j["supportedSchemaVersions"] = config.supported_schema_versions;
    j["telemetryEnabled"] = config.telemetry_enabled;
    j["telemetryEndpoint"] = config.telemetry_endpoint;
    j["telemetryIntervalSeconds"] = config.telemetry_interval_seconds;
    j["attendanceSyncEnabled"] = config.attendance_sync_enabled;
    j["attendanceSyncEndpoint"] = config.attendance_sync_endpoint;
    j["attendanceSyncIntervalSeconds"] = config.attendance_sync_interval_seconds;
    // Dumping throws on text that is not valid UTF-8, which the handler below turns into an
    // ordinary failure.
    return j.dump(2);
  } catch (const std::exception& e) {
    return fail(std::string("config.json gagal diserialisasi: ") + e.what());
  }
}

Status save_config(const SyncConfig& config, const fs::path& path) {
  // A bare file name has no parent, and then there is no directory to create.
  if (path.has_parent_path()) {
    if (auto st = create_private_dir(path.parent_path()); !st) {
      return fail("Direktori konfigurasi gagal dibuat: " + st.error());
    }
  }
  // The text is complete before the file is touched, so a failure here leaves the stored
  // configuration as it was.
  auto text = serialize_config(config);
  if (!text) return fail(text.error());
  // A whole-file replace: a crash mid-write leaves the previous file intact.
  if (auto st = write_file_atomic(path, *text); !st) return fail("config.json gagal disimpan: " + st.error());
  return {};
}

// ---------------------------------------------------------------------------
// Normalisation and validation.

void normalize_config(SyncConfig& c) {
  // Trimmed before the loop, because the mirrors are compared with it.
  c.repository_url = trim(c.repository_url);

  std::vector<std::string> mirrors;
  for (const auto& m : c.repository_mirrors) {
    std::string t = trim(m);
    // Drops blanks, the primary itself and repeats, keeping the order of first appearance: with
    // primary A, the mirrors " B ", A, B and an empty text become just B.
    if (t.empty() || t == c.repository_url) continue;
    if (std::find(mirrors.begin(), mirrors.end(), t) != mirrors.end()) continue;
    mirrors.push_back(std::move(t));
  }
  c.repository_mirrors = std::move(mirrors);

  // A plain value, even an empty one (which removes the credential below),
  // replaces a stored value that could not be opened.
  if (c.ssh_private_key) c.unopened_ssh_private_key.reset();
  if (c.ssh_key_passphrase) c.unopened_ssh_key_passphrase.reset();
  if (c.ssh_private_key) {
    std::string t = trim(*c.ssh_private_key);
    if (t.empty()) {
      c.ssh_private_key.reset();
    } else {
      // Key files end with a newline, which the trimming has just removed. Adding exactly one back
      // also means that normalising twice changes nothing.
      t.push_back('\n');
      c.ssh_private_key = std::move(t);
    }
  }
  // The passphrase is not trimmed, since blanks may belong to it; only a wholly empty one is
  // removed.
  if (c.ssh_key_passphrase && c.ssh_key_passphrase->empty()) c.ssh_key_passphrase.reset();

  trim_optional(c.gate_id);
  trim_optional(c.gate_code);
  trim_optional(c.device_id);

  // Out-of-range intervals are moved to the nearest limit and not refused: 0 becomes 10 and 7200
  // becomes 3600.
  c.poll_interval_seconds = std::clamp<std::uint64_t>(c.poll_interval_seconds, 10, 3600);
  if (c.supported_schema_versions.empty()) c.supported_schema_versions = default_schema_versions();
  c.telemetry_endpoint = normalized_endpoint(c.telemetry_endpoint, kTelemetryPath);
  // The lower limit equals the default, so a telemetry interval of 5 becomes 30.
  c.telemetry_interval_seconds = std::clamp<std::uint64_t>(c.telemetry_interval_seconds, 30, 3600);
  c.attendance_sync_endpoint = normalized_endpoint(c.attendance_sync_endpoint, kAttendancePath);
  c.attendance_sync_interval_seconds = std::clamp<std::uint64_t>(c.attendance_sync_interval_seconds, 5, 900);
}

bool is_ssh_url(std::string_view url) {
  if (url.starts_with("ssh://")) return true;
  // Any other scheme ends here; what follows handles only the short form user@host:path.
  if (url.find("://") != std::string_view::npos) return false;
  const auto at = url.find('@');
  const auto colon = url.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos) return false;
  // The user, the host's colon and a path must all be there. In git@host:repo the at sign is at 3
  // and the colon at 8 of 13 characters, so it passes; @host:repo has no user and git@host: no
  // path, so both fail.
  return at != 0 && at < colon && colon + 1 < url.size();
}

Status validate_repository_url(std::string_view url) {
  if (url.empty()) return fail("URL repository tidak boleh kosong.");
  if (url.starts_with("https://")) return {};
  if (is_ssh_url(url)) return {};
  const char* insecure = std::getenv("VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY");
  if (insecure != nullptr && std::string_view(insecure) == "1" &&
      (url.starts_with("http://") || url.starts_with("file://"))) {
    return {};
  }
  return fail("URL repository harus menggunakan HTTPS atau SSH.");
}

Status validate_gate_id(std::string_view gate_id) {
  // The size is in bytes, which equals characters for any id that passes, because the loop below
  // admits ASCII alone.
  if (gate_id.empty() || gate_id.size() > 64) return fail("ID gate harus 1–64 karakter.");
  for (const char ch : gate_id) {
    const auto c = static_cast<unsigned char>(ch);
    if (!ascii_alnum(c) && c != '-' && c != '_' && c != '.') {
      return fail("ID gate hanya boleh berisi huruf, angka, '-', '_', dan '.'.");
    }
  }
  // This also rules out the names . and .., which the character test lets through. The id is known
  // not to be empty here, as front() requires.
  if (gate_id.front() == '.') return fail("ID gate tidak boleh diawali titik.");
  return {};
}

Status validate_config(const SyncConfig& c) {
  if (auto st = validate_repository_url(c.repository_url); !st) return st;
  for (std::size_t i = 0; i < c.repository_mirrors.size(); ++i) {
    if (auto st = validate_repository_url(c.repository_mirrors[i]); !st) {
      // Mirrors are numbered from 1 for the operator, so index 1 is reported as Mirror ke-2.
      return fail("Mirror ke-" + std::to_string(i + 1) + ": " + st.error());
    }
  }
  // A missing gate id is valid: that is a station not yet provisioned.
  if (c.gate_id) {
    if (auto st = validate_gate_id(*c.gate_id); !st) return st;
  }
  // The endpoint is checked only while its feature is on, so a disabled one may hold any text.
  if (c.telemetry_enabled && !c.telemetry_endpoint.starts_with("https://")) {
    return fail("URL telemetry harus menggunakan HTTPS.");
  }
  if (c.attendance_sync_enabled && !c.attendance_sync_endpoint.starts_with("https://")) {
    return fail("URL sinkronisasi kehadiran harus menggunakan HTTPS.");
  }
  return {};
}

// Returns true when it has changed the config, which tells the caller that there is something to
// save. An id of 1 to 64 ASCII letters, digits and hyphens is kept; GATE_01 would be replaced
// because of its underscore.
bool ensure_device_id(SyncConfig& c) {
  if (c.device_id && !c.device_id->empty() && c.device_id->size() <= 64) {
    bool ok = true;
    for (const char ch : *c.device_id) {
      const auto b = static_cast<unsigned char>(ch);
      if (!ascii_alnum(b) && b != '-') {
        ok = false;
        break;
      }
    }
    if (ok) return false;
  }
  // A UUID has 36 characters, hex digits and hyphens, so it passes the test above and a second
  // call changes nothing.
  c.device_id = uuid_v4();
  return true;
}

}  // namespace gate
