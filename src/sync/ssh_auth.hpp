#pragma once
// SSH sources: the user name and host derived from the URL, the key
// credential from the configuration, and trust-on-first-use pinning of
// SHA-256 host keys in known-hosts.json.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/expected.hpp"

namespace gate {

inline constexpr std::string_view kKnownHostsFileName = "known-hosts.json";

inline constexpr std::string_view kSshNoKeyAuthText = "Server SSH tidak menerima autentikasi kunci.";
inline constexpr std::string_view kSshNoPrivateKeyText = "Sumber SSH dikonfigurasi tetapi private key belum diisi.";
inline constexpr std::string_view kSshKeyRejectedText = "Server SSH menolak private key yang dikonfigurasi.";
inline constexpr std::string_view kSshNoSha256Text =
    "Server SSH tidak memberi sidik jari kunci host yang dapat diperiksa.";
inline constexpr std::string_view kSshHostKeyChangedText =
    "Kunci host SSH berubah; koneksi ditolak. Hubungi tim server.";

// The user offered to the server when the URL names none usable, and the
// host under which the server's key is pinned. Both come from the URL's
// authority only (after "ssh://", the text before the first "/"; in the short
// form user@host:path, the text before the ":" that ends the host), so an
// "@" in the path cannot change them. The user is the authority's text before
// its first "@", or "git" when there is none or it is empty or holds ":"; the
// host is the text after the authority's last "@", without a port; an IPv6
// literal "[::1]" gives "::1".
std::string ssh_user_for_url(std::string_view url);
std::string ssh_host_for_url(std::string_view url);

// Lowercase hexadecimal, two digits per byte, no separators.
std::string format_host_key_fingerprint(std::span<const unsigned char> digest);

// host -> fingerprint from known-hosts.json; a missing, unreadable or
// malformed file (or a non-text value) counts as an empty map.
std::map<std::string, std::string> load_known_hosts(const std::filesystem::path& sync_dir);

// The host-key decision for a SHA-256 fingerprint: accepts a pinned host with
// the same fingerprint; refuses a pinned host with another one (logging the
// change); records an unknown host (logging it) and accepts. The read, the
// decision and the record (an atomic replace of the file, which also removes
// temporary files a crash left) happen under one process-wide mutex; the log
// line follows the decision. A failed write lets the connection proceed and
// is said in the log line.
Status check_host_fingerprint(const std::filesystem::path& sync_dir, const std::string& host,
                              const std::string& fingerprint);

// What to answer one credential request of an SSH connection.
struct SshKeyAnswer {
  std::string user;
};
struct SshUsernameAnswer {
  std::string user;
};
using SshCredentialAnswer = std::variant<SshKeyAnswer, SshUsernameAnswer>;

// `allowed` is libgit2's mask of credential kinds. A key request is answered
// with the URL's user (when present and not empty) or the fallback user; a
// request for the user name alone (an ssh:// URL without a user) with the
// same user; anything else fails with kSshNoKeyAuthText. A key request
// without a configured key fails with kSshNoPrivateKeyText, and a second key
// request on one connection (the server refused the key) fails with
// kSshKeyRejectedText instead of offering the same key again.
Expected<SshCredentialAnswer> choose_ssh_credential(std::optional<std::string_view> url_user, unsigned allowed,
                                                    std::string_view fallback_user, bool has_private_key,
                                                    int prior_key_requests);

}  // namespace gate
