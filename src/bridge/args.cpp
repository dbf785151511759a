/*
 * Turns a command's JSON arguments into typed values. The public readers start with find, which
 * folds a missing key, a null and a non-object into one null pointer; required readers then go to
 * reject_absent, optional ones return nullopt. A value that is present passes a type or word
 * check, and a mismatch is described and thrown through reject. A reader therefore either returns
 * a decoded value or leaves by exception.
 */
#include "bridge/args.hpp"

#include <algorithm>
#include <limits>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace gate {

namespace {

// The readers for these words dereference the decoder's result without testing it, so a word added
// to a list here must be known to its decoder too.
constexpr std::string_view kActionWords[] = {"check_in", "check_out"};
constexpr std::string_view kCredentialWords[] = {"rfid", "qr", "unknown"};
constexpr std::string_view kLevelWords[] = {"trace", "debug", "info", "warn", "error"};

// A text in double quotes; long texts are cut so a rejection never echoes a
// whole oversized argument.
std::string quoted(const std::string& s) {
  // A text of length 64 is shown whole; one of 65 is shown as its first 64 followed by an
  // ellipsis.
  constexpr std::size_t kShown = 64;
  if (utf8_length(s) <= kShown) return dump_compact(nlohmann::ordered_json(s));
  return dump_compact(nlohmann::ordered_json(utf8_prefix(s, kShown) + "…"));
}

// A value as the rejection shows it.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "an array";
    // Objects arrive here; a binary value would as well, but JSON text cannot produce one.
    default:
      return "an object";
  }
}

std::string expected_words(std::span<const std::string_view> words) {
  std::string out = "one of ";
  bool first = true;
  for (auto w : words) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += w;
    out += '"';
  }
  return out;
}

}  // namespace

std::string argument_rejection(std::string_view command, std::string_view key, std::string_view detail) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += detail;
  return out;
}

// The result points into args_ itself, not at a copy, so it holds only while the caller's JSON
// stays alive and unchanged.
const nlohmann::json* ArgReader::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

void ArgReader::reject(std::string_view key, std::string_view detail) const {
  throw ArgRejection(argument_rejection(command_, key, detail));
}

void ArgReader::reject_absent(std::string_view key, std::string_view expected) const {
  // find has merged null and missing, so they are told apart again here: {"key": null} answers
  // "found null", while {} falls to the next line, which is reached only because the first reject
  // did not throw.
  if (args_.is_object() && args_.contains(key)) reject(key, "expected " + std::string(expected) + ", found null");
  reject(key, "command " + std::string(command_) + " missing required key " + std::string(key));
}

std::string ArgReader::read_text(std::string_view key, const nlohmann::json& value) const {
  if (!value.is_string()) reject(key, "expected a string, found " + describe(value));
  return value.get<std::string>();
}

std::string ArgReader::read_word(std::string_view key, const nlohmann::json& value,
                                 std::span<const std::string_view> words) const {
  if (!value.is_string()) reject(key, "expected " + expected_words(words) + ", found " + describe(value));
  const auto& word = value.get_ref<const std::string&>();
  // The whole word must match, case included: "QR" is rejected although "qr" is in the list.
  if (std::find(words.begin(), words.end(), word) == words.end()) {
    reject(key, "unknown word " + quoted(word) + ", expected " + expected_words(words));
  }
  return word;
}

std::string ArgReader::text(std::string_view key) const {
  const auto* value = find(key);
  // reject_absent does not return, so the dereference below never meets a null pointer.
  if (value == nullptr) reject_absent(key, "a string");
  return read_text(key, *value);
}

std::optional<std::string> ArgReader::optional_text(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr) return std::nullopt;
  return read_text(key, *value);
}

std::optional<std::vector<std::string>> ArgReader::optional_texts(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) reject(key, "expected an array of strings, found " + describe(*value));
  std::vector<std::string> out;
  out.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const auto& item = (*value)[i];
    if (!item.is_string()) {
      // One wrong element rejects the whole list, counted from 0: ["a", 5] fails at index 1.
      reject(key, "expected a string at index " + std::to_string(i) + ", found " + describe(item));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::uint64_t> ArgReader::optional_count(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr) return std::nullopt;
  // The reader keeps integers written without fraction or exponent as
  // integers (unsigned up to 2^64-1); everything else is a float.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Parsed text gives 7 as unsigned and is done above; a value built in code from a signed int has
  // the signed type and is accepted here when it is not negative.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  // Besides -1 and 1.0, this catches 18446744073709551616, one past the limit, which the parser
  // can only hold as a float.
  reject(key, "expected a non-negative integer up to " +
                  std::to_string(std::numeric_limits<std::uint64_t>::max()) + ", found " + describe(*value));
}

std::optional<bool> ArgReader::optional_flag(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) reject(key, "expected true or false, found " + describe(*value));
  return value->get<bool>();
}

GateAction ArgReader::gate_action(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr) reject_absent(key, expected_words(kActionWords));
  return *decode_gate_action(read_word(key, *value, kActionWords));
}

std::optional<CredentialType> ArgReader::optional_credential_type(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr) return std::nullopt;
  // The word "unknown" is decoded like the other two, so a caller can tell it from an argument
  // that was left out, which gives nullopt.
  return *decode_credential_type(read_word(key, *value, kCredentialWords));
}

std::optional<Level> ArgReader::optional_level(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr) return std::nullopt;
  return *parse_level(read_word(key, *value, kLevelWords));
}

}  // namespace gate
