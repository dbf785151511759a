#pragma once
// Text helpers shared by every subsystem.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gate {

// True for the code points of Unicode's White_Space property.
bool is_unicode_whitespace(char32_t cp);

// Removes Unicode White_Space from both ends of a UTF-8 text. Bytes that are
// not valid UTF-8 are never white space, so trimming stops at them.
std::string_view trim_view(std::string_view text);
std::string trim(std::string_view text);

// Decodes one UTF-8 code point at text[pos]. On success returns the code
// point and sets `length`; on an invalid or truncated sequence returns
// U+FFFD with `length` 1 and `valid` false.
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& length, bool& valid);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// True when the whole text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Number of Unicode code points (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);

// The first `max_chars` code points of a text.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

// Schema versions as log and message texts show them: "[1, 2]".
std::string versions_text(const std::vector<std::uint32_t>& versions);

// The value of one hexadecimal digit (either case); -1 for any other byte.
int hex_digit_value(char c);

// The text with every `introducer` followed by two hexadecimal digits
// replaced by the byte they name ("%41", "\x41" for "A").
std::string hex_escapes_decoded(std::string_view text, std::string_view introducer);

// hex_escapes_decoded with "%".
std::string percent_decoded(std::string_view text);

// Lowercase hexadecimal of bytes, two digits per byte.
std::string to_hex(std::string_view bytes);

// Compares two texts in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace gate
