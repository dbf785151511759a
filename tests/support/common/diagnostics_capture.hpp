#pragma once
// Reading back what a test wrote to the process-wide diagnostics log: take a
// mark, run the code, then list the entries logged after the mark.
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"

namespace gate::test {

inline std::uint64_t diagnostics_mark() {
  const auto page = get_diagnostic_log(DiagnosticLogQuery{1, 0, std::nullopt, std::nullopt});
  return page["entries"].empty() ? 0 : page["entries"][0]["seq"].get<std::uint64_t>();
}

// Entries written after the mark, oldest first.
inline std::vector<nlohmann::ordered_json> diagnostics_since(std::uint64_t mark) {
  const auto page = get_diagnostic_log(DiagnosticLogQuery{5000, 0, std::nullopt, std::nullopt});
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : page["entries"]) {
    if (e["seq"].get<std::uint64_t>() > mark) out.insert(out.begin(), e);
  }
  return out;
}

}  // namespace gate::test
