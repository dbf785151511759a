#pragma once
// Small helpers shared by the ledger's source files.
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "snapshot/decision_records.hpp"

namespace gate::ledger {

inline std::string with_prefix(std::string_view prefix, const std::string& error) {
  std::string text(prefix);
  text += error;
  return text;
}

inline const char* action_text(GateAction action) {
  return action == GateAction::CheckIn ? "check_in" : "check_out";
}

inline std::optional<GateAction> action_of(std::string_view word) {
  if (word == "check_in") return GateAction::CheckIn;
  if (word == "check_out") return GateAction::CheckOut;
  return std::nullopt;
}

}  // namespace gate::ledger

namespace gate::ledger {

// The words stored in audit_log's outcome, source and credential_type.
inline const char* outcome_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::Permit: return "permit";
    case Outcome::Deny: return "deny";
    case Outcome::Unavailable: break;
  }
  return "unavailable";
}

inline const char* source_text(DecisionSource source) {
  return source == DecisionSource::Offline ? "offline" : "none";
}

inline const char* credential_type_text(CredentialType type) {
  switch (type) {
    case CredentialType::Rfid: return "rfid";
    case CredentialType::Qr: return "qr";
    case CredentialType::Unknown: break;
  }
  return "unknown";
}

}  // namespace gate::ledger
