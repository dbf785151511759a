#pragma once
// Redaction of texts that may carry secrets (a repository URL with a
// password, a private key) before they are logged, stored or shown, and the
// user information of repository URLs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gate {

inline constexpr std::string_view kRedactedKeyNotice = "<pesan disembunyikan: memuat material kunci>";
inline constexpr std::string_view kMaskedPassword = "***";

// A text containing "PRIVATE KEY" becomes kRedactedKeyNotice as a whole.
// Otherwise the text is split at runs of Unicode white space, every word
// containing both "@" and "://" becomes "<url>", and the words are joined
// with single blanks (so line breaks and runs of blanks collapse and the ends
// are trimmed). Never fails.
std::string redact_secret_text(std::string_view text);

// The same after every occurrence of each secret value has been replaced by
// "***". A password with a blank splits its URL into two words that the word
// rule alone would leave as they are; replaced by value first, the URL stays
// one word and becomes "<url>".
std::string redact_secret_text(std::string_view text, const std::vector<std::string>& secrets);

// URLs of the form scheme://[user[:password]@]host... The user information
// ends at the last "@" before the path, so a password may hold "@" or
// blanks. Texts without "://" (the short SSH form user@host:path) have none.

// The password as written in the URL; nothing when there is none or it is
// empty.
std::optional<std::string> url_password(std::string_view url);
// The URL with its password shown as "***" (the user stays); a URL without
// a password comes back unchanged.
std::string mask_url_password(std::string_view url);
// The URL without its user information; others come back unchanged.
std::string strip_url_userinfo(std::string_view url);
// The passwords of the URLs, each as written and, when it differs,
// percent-decoded: the values redact_secret_text must hide.
std::vector<std::string> url_secrets(const std::vector<std::string>& urls);

}  // namespace gate
