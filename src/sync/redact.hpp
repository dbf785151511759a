#pragma once
// Redaction of texts that may carry secrets (a repository URL with a
// password, a private key) before they are logged, stored or shown.
#include <string>
#include <string_view>

namespace gate {

inline constexpr std::string_view kRedactedKeyNotice = "<pesan disembunyikan: memuat material kunci>";

// A text containing "PRIVATE KEY" becomes kRedactedKeyNotice as a whole.
// Otherwise the text is split at runs of Unicode white space, every word
// containing both "@" and "://" becomes "<url>", and the words are joined
// with single blanks (so line breaks and runs of blanks collapse and the ends
// are trimmed). Never fails.
std::string redact_secret_text(std::string_view text);

}  // namespace gate
