/*
 * Decodes and writes UTF-8 and builds text operations on top of it. Trimming from the front,
 * validating, repairing, counting and cutting walk forward with decode_utf8, which yields one code
 * point or one bad byte per step; trimming from the end steps back to a lead byte and decodes from
 * there. The hexadecimal helpers work on plain bytes and know nothing of UTF-8. No state is kept
 * between calls, and the view trim_view returns points into the caller's text.
 */
#include "platform/text.hpp"

namespace gate {

bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The caller must pass pos < text.size(), since the first byte is read without a bounds check.
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& length, bool& valid) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  // Set before any test so that each failing return leaves a length of 1. The loops that add
  // length to their index therefore advance past bad bytes and end.
  length = 1;
  valid = false;
  if (b0 < 0x80) {
    valid = true;
    return b0;
  }
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 are left out because as lead bytes they could only spell values below 0x80, which
  // already have a one-byte form. `min` is the smallest value that needs this many bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; cp = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07; min = 0x10000;
  } else {
    return 0xFFFD;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= text.size()) return 0xFFFD;
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates. E0 80 80 yields 0, below
  // the minimum 0x800; ED A0 80 yields 0xD800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  length = need + 1;
  valid = true;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: the upper bits give 0xC0 | 3, the low six bits 0x80 | 0x29.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Start of the code point that ends just before `end`, if it is a valid one.
bool last_code_point(std::string_view text, std::size_t end, std::size_t& start, char32_t& cp) {
  std::size_t s = end;
  // A code point takes at most four bytes, so the lead byte is found within four steps back or the
  // tail is invalid.
  for (int back = 0; back < 4 && s > 0; ++back) {
    --s;
    const auto b = static_cast<unsigned char>(text[s]);
    if ((b & 0xC0) != 0x80) {
      std::size_t len = 0;
      bool valid = false;
      const char32_t c = decode_utf8(text, s, len, valid);
      // The decoded sequence must reach exactly to `end`. With C3 A9 80 the lead decodes to two
      // bytes, leaving a stray third one, so the tail counts as invalid.
      if (!valid || s + len != end) return false;
      start = s;
      cp = c;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trim_view(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    bool valid = false;
    const char32_t cp = decode_utf8(text, begin, len, valid);
    if (!valid || !is_unicode_whitespace(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // For text that is white space throughout, `begin` has already reached the end, so this loop is
  // skipped and the result is empty.
  while (end > begin) {
    std::size_t start = 0;
    char32_t cp = 0;
    if (!last_code_point(text, end, start, cp) || start < begin || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    bool valid = false;
    decode_utf8(text, i, len, valid);
    if (!valid) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    bool valid = false;
    const char32_t cp = decode_utf8(text, i, len, valid);
    if (valid) {
      out.append(text.substr(i, len));
    } else {
      // Here cp is U+FFFD, written as three bytes for one bad byte, so the result can outgrow the
      // reserved size.
      append_utf8(out, cp);
    }
    i += len;
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    std::size_t len = 0;
    bool valid = false;
    decode_utf8(text, i, len, valid);
    i += len;
  }
  return n;
}

// Cuts on code point boundaries, so a valid sequence is not split. An invalid byte uses up one of
// max_chars and is copied unchanged.
std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < max_chars; ++n) {
    std::size_t len = 0;
    bool valid = false;
    decode_utf8(text, i, len, valid);
    i += len;
  }
  return std::string(text.substr(0, i));
}

std::string versions_text(const std::vector<std::uint32_t>& versions) {
  std::string out = "[";
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(versions[i]);
  }
  return out + "]";
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_escapes_decoded(std::string_view text, std::string_view introducer) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t digits = i + introducer.size();
    // Both digits must lie inside the text; a cut-off "%4" at the end is copied as it stands.
    if (text.substr(i).starts_with(introducer) && digits + 1 < text.size()) {
      const int hi = hex_digit_value(text[digits]);
      const int lo = hex_digit_value(text[digits + 1]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Moves to the second digit, and the loop's ++i steps past it. Decoded bytes are not
        // scanned again, so "%2541" gives "%41", not "A".
        i = digits + 1;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string percent_decoded(std::string_view text) { return hex_escapes_decoded(text, "%"); }

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast a byte from 0x80 up could be a negative char, and the shift would give a
    // negative index.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences are gathered instead of returning at the first one, so the time does not show
    // how long the matching prefix is.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace gate
