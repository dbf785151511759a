#pragma once
// Reads back what the code under test wrote to the in-memory diagnostics log.
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/log.hpp"

namespace gate::test {

// Messages of the entries at `level` or above, oldest first.
inline std::vector<std::string> logged_messages(Level min_level = Level::Trace) {
  DiagnosticLogQuery query;
  query.limit = kDiagnosticsCapacity;
  query.min_level = min_level;
  const auto page = get_diagnostic_log(query);
  std::vector<std::string> out;
  for (const auto& entry : page["entries"]) out.insert(out.begin(), entry["message"].get<std::string>());
  return out;
}

// How many entries the log holds now: a mark for find_logged.
inline std::size_t log_mark() { return logged_messages().size(); }

// The first message logged after `mark` that contains `needle`, or "" when
// none does.
inline std::string find_logged(std::string_view needle, std::size_t mark = 0) {
  const auto all = logged_messages();
  for (std::size_t i = mark; i < all.size(); ++i) {
    if (all[i].find(needle) != std::string::npos) return all[i];
  }
  return "";
}

}  // namespace gate::test
