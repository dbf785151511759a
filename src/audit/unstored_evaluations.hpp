#pragma once
// Decisions the station answered whose audit_log row could not be stored (a
// full disk, a failing write). The operator still sees the decision and may
// press "Masuk"; recording it needs the row, so the decision is kept here
// and the recording stores the row first (record_attendance).
//
// In memory only, for the process's life, at most kMaxUnstoredEvaluations
// (the oldest is dropped first): a fault that lasts longer than that many
// scans loses the rows of the oldest ones, whose recordings then answer
// E-UNKNOWN-SCAN as before. Thread-safe.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "snapshot/decision_records.hpp"

namespace gate {

inline constexpr std::size_t kMaxUnstoredEvaluations = 256;

// What the decision's row is written from.
struct EvaluationRow {
  ScanDecision decision;
  std::string credential_ref;
  std::optional<std::string> revision;
  double timestamp = 0;  // when the decision was made
};

class UnstoredEvaluations {
 public:
  void remember(EvaluationRow row);
  std::optional<EvaluationRow> find(std::string_view scan_id) const;
  void forget(std::string_view scan_id);

 private:
  mutable std::mutex mutex_;
  std::deque<EvaluationRow> rows_;
};

}  // namespace gate
