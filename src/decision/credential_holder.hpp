#pragma once
// Whose credential a scanned token is, without deciding it: the console asks
// this when a second read arrives while a permit is on screen, to tell the
// holder presenting another of their own credentials (the same presentation)
// from the next person in line. It leaves no trace: no scan line, no ledger
// row, no telemetry, no suspicious mark.
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace gate {

struct ActiveSnapshot;
struct AppState;

// The participant id the normalised, non-empty credential belongs to in the
// snapshot, looked up in order: this gate's ACL, the other gates' ACLs (when
// the entry names a participant), the credential owners of peserta.json.
// Nothing for a credential none of them knows.
std::optional<std::string> credential_holder(const ActiveSnapshot& snapshot, std::string_view normalized);

// Command identify_credential: the holder of the token (normalised as a
// decision normalises it) in the active snapshot; null for an empty token,
// an unknown credential or no active snapshot. Failure: the poisoned-lock
// text.
Expected<std::optional<std::string>> identify_credential(const AppState& state, std::string_view value);

}  // namespace gate
