/*
 * Splits a request target at its first "?" and reads the path and the first "token" parameter from
 * the two halves. Splitting comes before decoding, so an encoded "?", "&" or "=" stays part of the
 * text it stands in.
 */
#include "shell/loopback_target.hpp"

#include "platform/text.hpp"

namespace gate::loopback {

namespace {

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]), low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += plus_is_blank && c == '+' ? ' ' : c;
  }
  return out;
}

}  // namespace

Target parse_target(std::string_view target) {
  Target out;
  const auto question = target.find('?');
  // A "+" in the path stays a plus; "/a+b%20c" gives "/a+b c".
  out.path = decode(target.substr(0, question), false);
  if (question == std::string_view::npos) return out;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (decode(pair.substr(0, eq), true) != "token") continue;
    // "?token" and "?token=" both give an empty string, while a query without the name leaves the
    // optional unset.
    out.token = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1), true);
    break;
  }
  return out;
}

}  // namespace gate::loopback
