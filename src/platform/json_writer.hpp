#pragma once
// JSON text in the station's number form.
//
// A floating-point number is written as the shortest decimal digits that
// read back to the same 64-bit value, in fixed notation, and a whole value
// keeps ".0": 5.0, 1700000813.90704, 0.00000015, 100000000000000000000.0.
// (The JSON library's own writer may give one digit more than needed and
// switches to an exponent for large and small values.) A value that is not
// finite is written as null. Integers, strings (invalid UTF-8 replaced),
// booleans and null are written as the JSON library writes them; member
// order is the value's own.
#include <string>

#include <nlohmann/json.hpp>

namespace gate {

std::string format_json_double(double value);

// `indent` < 0: compact, no blanks between tokens. Otherwise one member or
// element per line, indented by `indent` blanks per level, a colon and one
// blank after each key; an empty object or array as {} or [].
std::string write_json(const nlohmann::ordered_json& value, int indent = -1);
std::string write_json(const nlohmann::json& value, int indent = -1);

}  // namespace gate
