/*
 * Hides secrets in two ways: by their place in a URL, which user_info() and password_range() find
 * for the URL functions, and by their value in free text. The values come from url_secrets() and
 * go to the two-argument redact_secret_text(), which masks them before the one-argument form hides
 * whole URLs and key material.
 */
#include "diagnostics/redact.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace gate {

namespace {

struct UserInfo {
  std::size_t begin = 0;  // first character after "://"
  std::size_t at = 0;     // the "@" that ends it
};

std::optional<UserInfo> user_info(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const std::size_t begin = scheme_end + 3;
  // The first "/", "?" or "#" ends the search, so an "@" in the path is not taken for the end of
  // the user information.
  const std::size_t path = std::min(url.find_first_of("/?#", begin), url.size());
  const std::size_t at = url.substr(0, path).rfind('@');
  if (at == std::string_view::npos || at < begin) return std::nullopt;
  return UserInfo{begin, at};
}

// [begin, end) of the password inside the URL.
std::optional<std::pair<std::size_t, std::size_t>> password_range(std::string_view url) {
  const auto info = user_info(url);
  if (!info) return std::nullopt;
  const std::size_t colon = url.substr(0, info->at).find(':', info->begin);
  if (colon == std::string_view::npos || colon + 1 >= info->at) return std::nullopt;
  return std::make_pair(colon + 1, info->at);
}

void replace_all(std::string& text, std::string_view value, std::string_view by) {
  if (value.empty()) return;
  // The search resumes after the inserted text; a secret of "*" would otherwise match inside its
  // own "***" without end.
  for (std::size_t pos = text.find(value); pos != std::string::npos; pos = text.find(value, pos + by.size())) {
    text.replace(pos, value.size(), by);
  }
}

}  // namespace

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
    // A byte that is not valid UTF-8 does not separate words; it stays in its word unchanged.
    if (valid && is_unicode_whitespace(cp)) {
      flush();
    } else {
      word.append(text.substr(pos, length));
    }
    pos += length;
  }
  // The last word may have no white space after it to end it.
  flush();
  return out;
}

std::string redact_secret_text(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string_view> ordered(secrets.begin(), secrets.end());
  // A longer secret first, so one that contains another is hidden whole.
  std::sort(ordered.begin(), ordered.end(), [](auto a, auto b) { return a.size() > b.size(); });
  std::string masked(text);
  for (const auto secret : ordered) replace_all(masked, secret, kMaskedPassword);
  return redact_secret_text(masked);
}

std::optional<std::string> url_password(std::string_view url) {
  const auto range = password_range(url);
  if (!range) return std::nullopt;
  return std::string(url.substr(range->first, range->second - range->first));
}

std::string mask_url_password(std::string_view url) {
  const auto range = password_range(url);
  if (!range) return std::string(url);
  std::string out(url.substr(0, range->first));
  out += kMaskedPassword;
  out += url.substr(range->second);
  return out;
}

std::string strip_url_userinfo(std::string_view url) {
  const auto info = user_info(url);
  if (!info) return std::string(url);
  std::string out(url.substr(0, info->begin));
  out += url.substr(info->at + 1);
  return out;
}

std::vector<std::string> url_secrets(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& url : urls) {
    const auto password = url_password(url);
    if (!password) continue;
    out.push_back(*password);
    std::string decoded = percent_decoded(*password);
    // A text may show the password decoded: for p%40ss both p%40ss and p@ss are returned, for one
    // without escapes just the one.
    if (!decoded.empty() && decoded != *password) out.push_back(std::move(decoded));
  }
  return out;
}

}  // namespace gate
