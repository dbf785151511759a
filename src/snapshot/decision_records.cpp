/*
 * Turns the decision enumerations into words and back, builds the JSON forms of the decision
 * records, and fills or empties the active-snapshot slot. Encoding indexes a word table with the
 * enumerator's number; decoding searches the same table and casts the found index back, so the
 * tables and the enumerations must stay in step. The JSON form of a scan decision is assembled
 * from those of its parts, so a changed key in a part changes the decision's output as well.
 */
#include "snapshot/decision_records.hpp"

#include <array>
#include <utility>

#include "platform/json.hpp"
#include "snapshot/snapshot.hpp"

namespace gate {

namespace {

// The order has to match the enumerators' numbers: "deny" stands at index 1 because Outcome::Deny
// is 1. Reordering one side alone still compiles but changes what the words mean.
constexpr std::array<std::string_view, 3> kOutcomeWords{"permit", "deny", "unavailable"};
constexpr std::array<std::string_view, 2> kSourceWords{"offline", "none"};
constexpr std::array<std::string_view, 3> kCredentialWords{"rfid", "qr", "unknown"};
// Indexed like the words above but for output only: decode_credential_type refuses "Rfid".
constexpr std::array<std::string_view, 3> kCredentialDisplay{"Rfid", "Qr", "Unknown"};
constexpr std::array<std::string_view, 2> kActionWords{"check_in", "check_out"};

// The reader's refusal of a word outside the enumeration, naming the words
// it expects.
template <std::size_t N>
std::string unknown_variant(std::string_view word, const std::array<std::string_view, N>& words) {
  auto quoted = [](std::string& out, std::string_view w) {
    out += '`';
    out.append(w);
    out += '`';
  };
  std::string out = "unknown variant ";
  quoted(out, word);
  out += ", expected ";
  // Two words are joined by "or", more become a list after "one of". An unknown gate action is
  // answered with check_in or check_out, an unknown outcome with one of permit, deny, unavailable,
  // each word in backquotes.
  if constexpr (N == 2) {
    quoted(out, words[0]);
    out += " or ";
    quoted(out, words[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) out += ", ";
      quoted(out, words[i]);
    }
  }
  return out;
}

template <class E, std::size_t N>
Expected<E> decode_word(std::string_view word, const std::array<std::string_view, N>& words) {
  // The comparison is exact and case-sensitive, and the index of the match becomes the enumerator:
  // "deny" is found at 1 and gives Outcome::Deny. An empty word matches nothing and is refused.
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return fail(unknown_variant(word, words));
}

}  // namespace

// at() checks the index, so a number outside the enumeration throws std::out_of_range instead of
// reading past the table.
std::string_view outcome_word(Outcome value) { return kOutcomeWords.at(static_cast<std::size_t>(value)); }
std::string_view decision_source_word(DecisionSource value) {
  return kSourceWords.at(static_cast<std::size_t>(value));
}
std::string_view credential_type_word(CredentialType value) {
  return kCredentialWords.at(static_cast<std::size_t>(value));
}
std::string_view credential_type_display(CredentialType value) {
  return kCredentialDisplay.at(static_cast<std::size_t>(value));
}
std::string_view gate_action_word(GateAction value) { return kActionWords.at(static_cast<std::size_t>(value)); }
// decode_gate_action does not accept "none", so a reader has to test for it before decoding.
std::string_view gate_action_word(const std::optional<GateAction>& value) {
  return value ? gate_action_word(*value) : std::string_view("none");
}

Expected<Outcome> decode_outcome(std::string_view word) { return decode_word<Outcome>(word, kOutcomeWords); }
Expected<CredentialType> decode_credential_type(std::string_view word) {
  return decode_word<CredentialType>(word, kCredentialWords);
}
Expected<GateAction> decode_gate_action(std::string_view word) {
  return decode_word<GateAction>(word, kActionWords);
}

GateContext gate_context_of(const GateRecord& gate) {
  // Initialised by position, so the order must follow GateContext's members. Name, mode and type
  // are all optional texts; two of them swapped would still compile.
  return GateContext{gate.id, gate.name, gate.mode, gate.type, gate.show_accommodation};
}

Denial denial_of(std::string code, std::string message) { return Denial{std::move(code), std::move(message)}; }

nlohmann::ordered_json to_json(const GateContext& value) {
  // ordered_json keeps insertion order, so the order of the assignments is the order of the keys
  // in the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["gate_id"] = value.gate_id;
  out["gate_name"] = json_or_null(value.gate_name);
  out["mode"] = json_or_null(value.mode);
  out["gate_type"] = json_or_null(value.gate_type);
  out["show_accommodation"] = value.show_accommodation;
  return out;
}

nlohmann::ordered_json to_json(const Denial& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = value.code;
  out["message"] = value.message;
  return out;
}

nlohmann::ordered_json to_json(const PriorActivity& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["check_in_count"] = value.check_in_count;
  out["check_out_count"] = value.check_out_count;
  // An absent last action is null, unlike permitted_action in a scan decision, which is written as
  // "none".
  if (value.last_action) {
    out["last_action"] = gate_action_word(*value.last_action);
  } else {
    out["last_action"] = nullptr;
  }
  out["is_inside"] = value.is_inside;
  return out;
}

nlohmann::ordered_json to_json(const ParticipantPreview& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["peserta_id"] = value.peserta_id;
  out["name"] = value.name;
  out["category"] = json_or_null(value.category);
  out["position"] = json_or_null(value.position);
  out["origin"] = json_or_null(value.origin);
  out["accommodation"] = json_or_null(value.accommodation);
  out["photo_available"] = value.photo_available;
  return out;
}

nlohmann::ordered_json to_json(const ScanDecision& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["scan_id"] = value.scan_id;
  out["outcome"] = outcome_word(value.outcome);
  out["source"] = decision_source_word(value.source);
  // The explicit null value gives both arms of the conditional the same type. The key is written
  // even when the part is absent.
  out["gate_context"] = value.gate_context ? to_json(*value.gate_context) : nlohmann::ordered_json(nullptr);
  out["credential_type"] = credential_type_word(value.credential_type);
  out["preview"] = value.preview ? to_json(*value.preview) : nlohmann::ordered_json(nullptr);
  out["permitted_action"] = gate_action_word(value.permitted_action);
  out["prior_activity"] = value.prior_activity ? to_json(*value.prior_activity) : nlohmann::ordered_json(nullptr);
  out["denial"] = value.denial ? to_json(*value.denial) : nlohmann::ordered_json(nullptr);
  out["simulated"] = value.simulated;
  return out;
}

void install_active_snapshot(ActiveSnapshotSlot& slot, ValidatedSnapshot validated) {
  // The new snapshot is built in full before the slot is assigned, so an exception while building
  // leaves the old snapshot and the flag as they were.
  slot.snapshot = std::make_shared<const ActiveSnapshot>(make_active_snapshot(std::move(validated)));
  slot.suspicious = false;
}

void clear_active_snapshot(ActiveSnapshotSlot& slot) {
  // Releases only the slot's share: the snapshot lives on until its last holder lets go.
  slot.snapshot.reset();
  slot.suspicious = false;
}

}  // namespace gate
