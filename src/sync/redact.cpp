/*
 * Reads the text once, gathering characters into a word that flush writes out, masked or
 * unchanged, at each white space and again at the end.
 */
#include "sync/redact.hpp"

#include "platform/text.hpp"

namespace gate {

std::string redact_secret_text(std::string_view text) {
  if (text.find("PRIVATE KEY") != std::string_view::npos) return std::string(kRedactedKeyNotice);
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    if (word.find('@') != std::string::npos && word.find("://") != std::string::npos) {
      out += "<url>";
    } else {
      out += word;
    }
    word.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    bool valid = true;
    const char32_t cp = decode_utf8(text, pos, length, valid);
    // Bytes that do not decode never split a word; they are copied into it as they are.
    if (valid && is_unicode_whitespace(cp)) {
      flush();
    } else {
      word.append(text.substr(pos, length));
    }
    pos += length;
  }
  flush();
  return out;
}

}  // namespace gate
