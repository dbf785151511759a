#pragma once
// What the decision, the ledger, the sync code and the UI share about
// decisions: the active-snapshot slot, the decision record and its parts,
// and the small enumerations, with their JSON forms.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/expected.hpp"

namespace gate {

struct ActiveSnapshot;     // snapshot/snapshot.hpp: one validated revision with its lookup tables
struct ValidatedSnapshot;  // snapshot/snapshot.hpp: what validation returns
struct GateRecord;         // snapshot/manifest.hpp: one active gate of gates.json

enum class Outcome : std::uint8_t { Permit = 0, Deny = 1, Unavailable = 2 };
enum class DecisionSource : std::uint8_t { Offline = 0, None = 1 };
enum class CredentialType : std::uint8_t { Rfid = 0, Qr = 1, Unknown = 2 };
enum class GateAction : std::uint8_t { CheckIn = 0, CheckOut = 1 };

std::string_view outcome_word(Outcome value);
std::string_view decision_source_word(DecisionSource value);
std::string_view credential_type_word(CredentialType value);
std::string_view credential_type_display(CredentialType value);  // Rfid, Qr, Unknown
std::string_view gate_action_word(GateAction value);
// "none" for an absent action.
std::string_view gate_action_word(const std::optional<GateAction>& value);

// Readers accept exactly the words above; any other word is refused with a
// text naming the expected words.
Expected<Outcome> decode_outcome(std::string_view word);
Expected<CredentialType> decode_credential_type(std::string_view word);
Expected<GateAction> decode_gate_action(std::string_view word);

struct GateContext {
  std::string gate_id;
  std::optional<std::string> gate_name;
  std::optional<std::string> mode;
  std::optional<std::string> gate_type;
  bool show_accommodation = false;
  bool operator==(const GateContext&) const = default;
};

struct Denial {
  std::string code;
  std::string message;
  bool operator==(const Denial&) const = default;
};

struct PriorActivity {
  std::int32_t check_in_count = 0;
  std::int32_t check_out_count = 0;
  std::optional<GateAction> last_action;
  bool is_inside = false;
  bool operator==(const PriorActivity&) const = default;
};

struct ParticipantPreview {
  std::string peserta_id;
  std::string name;
  std::optional<std::string> category;
  std::optional<std::string> position;
  std::optional<std::string> origin;
  std::optional<std::string> accommodation;
  bool photo_available = false;
  bool operator==(const ParticipantPreview&) const = default;
};

struct ScanDecision {
  std::string scan_id;
  Outcome outcome = Outcome::Unavailable;
  DecisionSource source = DecisionSource::None;
  std::optional<GateContext> gate_context;
  CredentialType credential_type = CredentialType::Unknown;
  std::optional<ParticipantPreview> preview;
  std::optional<GateAction> permitted_action;
  std::optional<PriorActivity> prior_activity;
  std::optional<Denial> denial;
  bool simulated = false;
};

// The decision's view of the configured gate: id, name, mode, type,
// showAccommodation.
GateContext gate_context_of(const GateRecord& gate);
Denial denial_of(std::string code, std::string message);

// JSON forms, keys in the order of the records above; absent optional
// records and texts are null, an absent action is "none".
nlohmann::ordered_json to_json(const GateContext& value);
nlohmann::ordered_json to_json(const Denial& value);
nlohmann::ordered_json to_json(const PriorActivity& value);
nlohmann::ordered_json to_json(const ParticipantPreview& value);
nlohmann::ordered_json to_json(const ScanDecision& value);

// The active-snapshot slot of AppState (the caller holds its lock). Install
// replaces the snapshot (readers holding the old one keep it) and resets
// `suspicious`; clear empties the slot and resets `suspicious`.
struct ActiveSnapshotSlot {
  std::shared_ptr<const ActiveSnapshot> snapshot;
  bool suspicious = false;
};

void install_active_snapshot(ActiveSnapshotSlot& slot, ValidatedSnapshot validated);
void clear_active_snapshot(ActiveSnapshotSlot& slot);

}  // namespace gate
