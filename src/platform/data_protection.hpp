#pragma once
// Per-user protection of secrets kept in files (the SSH key and passphrase in
// config.json).
//
// A secret is sealed with AES-256-GCM under a 32-byte key that belongs to the
// user running the station. The key lives in a 0600 file outside the data
// directory ($XDG_CONFIG_HOME/id.velastor.gate-desktop/credential.key, or
// ~/.config/... when XDG_CONFIG_HOME is unset or not absolute) and is created
// on the first protect. A copied data directory therefore cannot be opened by
// another account or machine.
//
// The sealed form is a text: kProtectedPrefix followed by the base64 of
// nonce (12 bytes) | ciphertext | tag (16 bytes). A text without the prefix
// is a plain value (files written before protection existed).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace gate {

inline constexpr std::string_view kProtectedPrefix = "protected:v1:";

// Where the key file is: the override when one is set, else the per-user
// configuration folder. Fails when neither XDG_CONFIG_HOME nor HOME is usable.
Expected<std::filesystem::path> protection_key_path();

// Points protection at another key file (tests); nullopt restores the default.
void override_protection_key_path(std::optional<std::filesystem::path> path);

// True when the text carries the protected prefix.
bool is_protected_text(std::string_view stored);

// Seals a secret, creating the key file when it does not exist yet.
Expected<std::string> protect_secret(std::string_view plain);
Expected<std::string> protect_secret(std::string_view plain, const std::filesystem::path& key_file);

// Opens a sealed text. Fails (without echoing the text) when the key file is
// missing or unreadable, the text is damaged, or it was sealed under another
// key. A text without the prefix is not accepted here: callers check
// is_protected_text first.
Expected<std::string> unprotect_secret(std::string_view stored);
Expected<std::string> unprotect_secret(std::string_view stored, const std::filesystem::path& key_file);

}  // namespace gate
