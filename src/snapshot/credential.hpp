#pragma once
// Credential normalisation, applied to every credential read from a
// snapshot and to every scanned token: leading U+FEFF dropped, control
// characters (below U+0020, U+007F … U+009F) removed anywhere, then Unicode
// whitespace trimmed, in this order (a U+FEFF after a leading control
// character stays).
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace gate {

std::string normalize_credential(std::string_view text);

namespace snapshot_detail {

// trim_view, without decoding when both ends are printable ASCII (nothing
// to trim then).
inline std::string_view quick_trim(std::string_view text) {
  if (text.empty()) return text;
  const auto first = static_cast<unsigned char>(text.front());
  const auto last = static_cast<unsigned char>(text.back());
  if (first > 0x20 && first < 0x7F && last > 0x20 && last < 0x7F) return text;
  return trim_view(text);
}

// normalize_credential into a view of `text` (nothing to remove) or of
// `scratch`: the readers' form, which allocates nothing for a clean text.
inline std::string_view normalize_into(std::string_view text, std::string& scratch) {
  while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool clean = true;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == 0xC2) {
      clean = false;
      break;
    }
  }
  if (clean) return quick_trim(text);
  scratch.clear();
  scratch.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        ++i;
        continue;
      }
    }
    scratch += text[i];
  }
  return quick_trim(scratch);
}

}  // namespace snapshot_detail

}  // namespace gate
