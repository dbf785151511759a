/*
 * Derives the user and host of an SSH source from its URL, keeps the host-key pins in a JSON file
 * and decides how a credential request is answered. Both URL functions start from url_authority,
 * so they agree on where the authority ends. check_host_fingerprint is the one function here that
 * writes; it reads the pins through load_known_hosts while holding the mutex.
 * choose_ssh_credential keeps no state and depends on the caller to count the key requests of a
 * connection.
 */
#include "sync/ssh_auth.hpp"

#include <mutex>

#include <nlohmann/json.hpp>
#include <git2.h>

#include "diagnostics/log.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace gate {

namespace {

// Both members are views into the URL passed in and must not outlive it.
struct Authority {
  std::optional<std::string_view> user;  // none: no "@" in the authority
  std::string_view hostport;
};

Authority url_authority(std::string_view url) {
  std::string_view auth;
  if (url.starts_with("ssh://")) {
    const std::string_view rest = url.substr(6);
    auth = rest.substr(0, rest.find('/'));
  } else {
    // Short form: user@host:path, where the host may be a bracketed literal.
    const std::size_t at = url.find('@');
    std::size_t host_start = at == std::string_view::npos ? 0 : at + 1;
    // The colons inside a bracketed literal must not end the host. In "git@[::1]:srv/repo" the
    // search starts at the "]" and finds the colon after it, giving "git@[::1]"; from the "[" it
    // would stop at "git@[".
    std::size_t search_from = host_start;
    if (host_start < url.size() && url[host_start] == '[') {
      const std::size_t close = url.find(']', host_start);
      if (close != std::string_view::npos) search_from = close;
    }
    auth = url.substr(0, url.find(':', search_from));
  }
  Authority out;
  // With several "@" the user ends at the first and the host starts after the last: "a@b@host"
  // gives user "a" and host "host", and the middle part is dropped.
  const std::size_t first_at = auth.find('@');
  const std::size_t last_at = auth.rfind('@');
  if (first_at != std::string_view::npos) out.user = auth.substr(0, first_at);
  out.hostport = last_at == std::string_view::npos ? auth : auth.substr(last_at + 1);
  return out;
}

// For log lines only: 16 of the 64 digits of a SHA-256 fingerprint. The comparison uses the full
// text.
std::string prefix16(const std::string& text) { return utf8_prefix(text, 16); }

// Temporary files of earlier writes that a crash left behind
// (".known-hosts.json.<id>.tmp"); only a writer holding the mutex calls it.
void remove_stale_temporaries(const std::filesystem::path& sync_dir) {
  const std::string prefix = "." + std::string(kKnownHostsFileName) + ".";
  std::error_code ec;
  // A directory that cannot be opened sets ec and skips the loop. A failed removal does not end
  // the sweep, because increment sets ec anew before it is tested.
  for (std::filesystem::directory_iterator it(sync_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) std::filesystem::remove(it->path(), ec);
  }
}

// A single mutex for every sync directory, created on first use.
std::mutex& known_hosts_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string ssh_user_for_url(std::string_view url) {
  const Authority a = url_authority(url);
  // A "/" shows that the "@" belonged to a path: "/srv/a@b:c" yields "/srv/a" as the user and so
  // gives "git". A user with a password, "bob:pw", gives "git" as well.
  if (!a.user || a.user->empty() || a.user->find(':') != std::string_view::npos ||
      a.user->find('/') != std::string_view::npos) {
    return "git";
  }
  return std::string(*a.user);
}

std::string ssh_host_for_url(std::string_view url) {
  const std::string_view hp = url_authority(url).hostport;
  if (hp.starts_with('[')) {
    const std::size_t close = hp.find(']');
    // Without a closing bracket everything after the "[" is taken.
    return std::string(hp.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // "host:2222" gives "host", so two ports of one machine share a name.
  return std::string(hp.substr(0, hp.find(':')));
}

std::string format_host_key_fingerprint(std::span<const unsigned char> digest) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::map<std::string, std::string> load_known_hosts(const std::filesystem::path& sync_dir) {
  std::map<std::string, std::string> out;
  auto text = read_file(sync_dir / std::string(kKnownHostsFileName));
  if (!text) return out;
  // With exceptions off, a syntax error yields a discarded value, which is not an object and so
  // ends in the empty map below.
  const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;
  for (const auto& [host, value] : doc.items()) {
    // Returns a fresh map and not the entries gathered so far: the file counts as a whole or not
    // at all.
    if (!value.is_string()) return {};
    out[host] = value.get<std::string>();
  }
  return out;
}

Status check_host_fingerprint(const std::filesystem::path& sync_dir, const std::string& host,
                              const std::string& fingerprint) {
  // Probes run beside sync passes. The whole decision (read, compare,
  // record) happens under one mutex and the file is replaced whole, so two
  // connections cannot both pin a host, and no pin is lost to a torn write.
  // The log line says what was decided, once the decision stands.
  std::optional<std::string> pinned;
  // Starts as a success and is assigned only when an unknown host is written; the other two
  // outcomes return before it is read.
  Status recorded;
  {
    std::lock_guard<std::mutex> lock(known_hosts_mutex());
    auto known = load_known_hosts(sync_dir);
    if (auto it = known.find(host); it != known.end()) {
      // The usual case on a repeat connection: no write and no log line.
      if (it->second == fingerprint) return {};
      // Copied out so that the logging can happen after the mutex is released. The stored pin is
      // left as it is, so later connections with the new key are refused too.
      pinned = it->second;
    } else {
      known[host] = fingerprint;
      nlohmann::ordered_json doc = nlohmann::ordered_json::object();
      // All pins are written again, since the file is replaced as a whole; the map's order keeps
      // the hosts sorted.
      for (const auto& [h, f] : known) doc[h] = f;
      remove_stale_temporaries(sync_dir);
      // The replace handler substitutes invalid UTF-8 in a host name; the default handler would
      // throw from dump.
      recorded = write_file_atomic(sync_dir / std::string(kKnownHostsFileName),
                                   doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  if (pinned) {
    log_diagnostic(Level::Error, stage::kGit,
                   "Kunci host SSH " + host + " BERUBAH — tercatat " + prefix16(*pinned) + "…, sekarang " +
                       prefix16(fingerprint) + "…. Koneksi ditolak.");
    return fail(std::string(kSshHostKeyChangedText));
  }
  const std::string first_use =
      "Kunci host SSH " + host + " dipercaya pertama kali (sidik jari " + prefix16(fingerprint) + "…)";
  if (recorded) {
    log_diagnostic(Level::Warn, stage::kGit, first_use + " dan dicatat.");
  } else {
    // The connection goes on; the host counts as new again next time.
    log_diagnostic(Level::Warn, stage::kGit, first_use + " tetapi gagal dicatat: " + recorded.error());
  }
  return {};
}

Expected<SshCredentialAnswer> choose_ssh_credential(std::optional<std::string_view> url_user, unsigned allowed,
                                                    std::string_view fallback_user, bool has_private_key,
                                                    int prior_key_requests) {
  const std::string user = url_user && !url_user->empty() ? std::string(*url_user) : std::string(fallback_user);
  // Tested before the user name, because the mask may offer both and only a key answer can
  // authenticate.
  if ((allowed & GIT_CREDENTIAL_SSH_KEY) != 0 || (allowed & GIT_CREDENTIAL_SSH_MEMORY) != 0) {
    if (!has_private_key) return fail(std::string(kSshNoPrivateKeyText));
    // The first request arrives with 0 and gets the key; one that arrives with 1 means the key was
    // already offered on this connection, and repeating it could go on without end.
    if (prior_key_requests > 0) return fail(std::string(kSshKeyRejectedText));
    return SshCredentialAnswer{SshKeyAnswer{user}};
  }
  // Answered even when no private key is configured; that is reported once the server asks for the
  // key itself.
  if ((allowed & GIT_CREDENTIAL_USERNAME) != 0) return SshCredentialAnswer{SshUsernameAnswer{user}};
  return fail(std::string(kSshNoKeyAuthText));
}

}  // namespace gate
