/*
 * Keeps evaluations in arrival order behind one mutex, at most one per scan_id; find hands out a
 * copy, so nothing refers into the list once the lock is gone.
 */
#include "audit/unstored_evaluations.hpp"

#include <algorithm>

namespace gate {

void UnstoredEvaluations::remember(EvaluationRow row) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(rows_, [&](const EvaluationRow& r) { return r.decision.scan_id == row.decision.scan_id; });
  // The duplicate is already gone, so replacing an entry in a full list evicts no other.
  if (rows_.size() >= kMaxUnstoredEvaluations) rows_.pop_front();
  rows_.push_back(std::move(row));
}

std::optional<EvaluationRow> UnstoredEvaluations::find(std::string_view scan_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& r : rows_) {
    if (r.decision.scan_id == scan_id) return r;
  }
  return std::nullopt;
}

void UnstoredEvaluations::forget(std::string_view scan_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(rows_, [&](const EvaluationRow& r) { return r.decision.scan_id == scan_id; });
}

}  // namespace gate
