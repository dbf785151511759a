#pragma once
// Small helpers for the JSON records the station writes.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"

namespace gate {

// The value, or null when it is absent.
template <class T>
nlohmann::ordered_json json_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

// Compact JSON text in the station's number form (json_writer.hpp); invalid
// UTF-8 inside strings is replaced, never thrown.
inline std::string dump_compact(const nlohmann::ordered_json& value) { return write_json(value); }

}  // namespace gate
