#pragma once
// Small helpers shared by the ledger's source files.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "audit/sqlite.hpp"
#include "platform/expected.hpp"
#include "snapshot/decision_records.hpp"

namespace gate::ledger {

inline std::string with_prefix(std::string_view prefix, const std::string& error) {
  std::string text(prefix);
  text += error;
  return text;
}

// The error of a column read, or nothing when it succeeded.
template <class T>
const std::string* error_of(const Expected<T>& value) {
  return value ? nullptr : &value.error();
}

// The first error of a row's column reads, in column order.
inline const std::string* first_error(std::initializer_list<const std::string*> errors) {
  for (const std::string* error : errors) {
    if (error != nullptr) return error;
  }
  return nullptr;
}

// Steps a prepared, bound statement to its end and converts each row with
// read_row (an Expected value from the statement on its current row). A
// failing step or row fails the whole read with prefix + the error text.
template <class ReadRow>
auto read_rows(sqlite::Statement& stmt, std::string_view prefix, ReadRow&& read_row)
    -> Expected<std::vector<typename std::invoke_result_t<ReadRow&, const sqlite::Statement&>::value_type>> {
  std::vector<typename std::invoke_result_t<ReadRow&, const sqlite::Statement&>::value_type> rows;
  while (true) {
    auto row = stmt.step();
    if (!row) return fail(with_prefix(prefix, row.error()));
    if (!*row) break;
    auto value = read_row(std::as_const(stmt));
    if (!value) return fail(with_prefix(prefix, value.error()));
    rows.push_back(std::move(*value));
  }
  return rows;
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
