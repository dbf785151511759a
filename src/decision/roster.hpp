#pragma once
// Read-only views of the active snapshot for the operator's console: the gate
// roster (everyone who belongs at the configured gate, with whether a
// credential of this gate is bound to them) and a participant's photo as a
// data URL.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/expected.hpp"

namespace gate {

struct ActiveSnapshot;
struct AppState;

struct RosterEntry {
  std::string peserta_id;
  std::string name;
  std::optional<std::string> category;
  std::optional<std::string> position;
  std::optional<std::string> origin;
  std::optional<std::string> accommodation;
  bool photo_available = false;
  bool card_bound = false;  // some entry of this gate's ACL names the participant
  bool operator==(const RosterEntry&) const = default;
};

// Keys in order: peserta_id, name, category, position, origin,
// accommodation, photo_available, card_bound (absent texts as null).
nlohmann::ordered_json to_json(const RosterEntry& entry);
nlohmann::ordered_json roster_to_json(const std::vector<RosterEntry>& roster);

// The roster entry of one id, or nothing when the snapshot has no such
// participant. `bound` is the sorted list of participant ids of this gate's
// ACL.
std::optional<RosterEntry> roster_entry_for(const ActiveSnapshot& snapshot, const std::vector<std::string_view>& bound,
                                            std::string_view participant_id);

// The sorted union (by bytes, each id once) of the ACL's participants and the
// gate's members, each with its participant.
std::vector<RosterEntry> build_gate_roster(const ActiveSnapshot& snapshot);

using GateRoster = std::shared_ptr<const std::vector<RosterEntry>>;
// The roster's JSON text (compact, as roster_to_json writes it).
using GateRosterJson = std::shared_ptr<const std::string>;

// Command get_gate_roster: the roster of the active snapshot, an empty list
// without one. A snapshot never changes, so the roster is built once per
// active snapshot and shared. Failure: the poisoned-lock text.
Expected<GateRoster> get_gate_roster(const AppState& state);

// The same roster as JSON text, ready to hand to the UI: serialised once per
// active snapshot (beside the cached list) and shared; "[]" without a
// snapshot. Failure: the poisoned-lock text.
Expected<GateRosterJson> get_gate_roster_json(const AppState& state);

// "image/png", "image/gif", "image/jpeg", "image/webp" by the file name's
// extension (ASCII case ignored), else "application/octet-stream".
std::string_view photo_media_type(std::string_view photo_path);

// Standard Base64 (RFC 4648 alphabet, padded, no line breaks).
std::string base64_encode(std::string_view bytes);

// Command get_participant_photo: "data:<type>;base64,<bytes>" read from the
// working tree of the active snapshot (from its commit's tree while the
// start-up has not checked the working tree yet), or nothing (no snapshot,
// no such participant, no available photo, unreadable or refused file).
// Failures: the poisoned-lock text, the access-sync directory accessor's
// text.
Expected<std::optional<std::string>> get_participant_photo(const AppState& state, std::string_view peserta_id);

}  // namespace gate
