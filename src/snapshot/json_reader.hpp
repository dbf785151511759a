#pragma once
// What the two JSON readers of snapshot files share. The document reader
// (read_json) and the streaming reader (parse_json) live in separate
// translation units: each then holds a single instance of the JSON reader,
// which the compiler inlines into its caller; together in one unit they
// compete for the unit's inlining budget and both read markedly slower.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "snapshot/snapshot_error.hpp"

namespace gate::json_reader {

// The reader's error text reduced to the kind of error and its position:
// the lexer's "last read" excerpt (file content) is dropped, and a number
// too large for a double, whose text the reader would quote, is named by its
// line and column in `document` (`position`: bytes read when it failed).
std::string safe_parse_error_text(const nlohmann::detail::exception& ex, std::size_t position,
                                  std::string_view document);

// A document that begins with a UTF-8 byte-order mark is not JSON (the
// reader would skip the mark silently): the error text for it, else nothing.
std::optional<std::string> leading_mark_error(std::string_view document);

// "malformed", "<path> bukan JSON valid: <error>".
inline std::unexpected<SnapshotError> not_json(std::string_view path, const std::optional<std::string>& error) {
  return snapshot_fail("malformed",
                       std::string(path) + " bukan JSON valid: " + error.value_or(std::string("dokumen tidak lengkap")));
}

}  // namespace gate::json_reader
