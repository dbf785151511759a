/*
 * Connects libgit2's C callbacks to one RemoteCallbacks object, which travels as their payload.
 * For an SSH source the host key is checked against the pinned fingerprint first, and credentials
 * are chosen after that. During the transfer each report may check the free disk space and then
 * goes to the throttle, whose answer decides whether to continue. Failures leave their text in
 * libgit2's error slot and return -1, so the caller finds it in the usual place.
 */
#include "sync/remote_callbacks.hpp"

#include <span>

#include "sync/git_handles.hpp"
#include "sync/ssh_auth.hpp"
#include "sync/transfer_watch.hpp"

namespace gate {

// ssh_ is computed from url_, the member, because the parameter has been moved from by then; url_
// must therefore stay declared before ssh_.
RemoteCallbacks::RemoteCallbacks(std::filesystem::path sync_dir, SyncConfig config, std::string url,
                                 ProgressThrottle* throttle)
    : sync_dir_(std::move(sync_dir)),
      config_(std::move(config)),
      url_(std::move(url)),
      throttle_(throttle),
      ssh_(is_ssh_url(url_)) {
  if (ssh_) {
    user_ = ssh_user_for_url(url_);
    host_ = ssh_host_for_url(url_);
  }
}

void RemoteCallbacks::apply(git_remote_callbacks& callbacks) {
  if (ssh_) {
    callbacks.credentials = &RemoteCallbacks::on_credentials;
    callbacks.certificate_check = &RemoteCallbacks::on_certificate;
  }
  // Without a throttle no transfer callback is set, so such a connection has neither the cancel
  // check nor the disk check.
  if (throttle_ != nullptr) callbacks.transfer_progress = &RemoteCallbacks::on_transfer;
  callbacks.remote_ready = &RemoteCallbacks::on_remote_ready;
  // libgit2 keeps this bare pointer, so the object must stay alive and in place while the
  // callbacks are in use.
  callbacks.payload = this;
}

int RemoteCallbacks::on_credentials(git_credential** out, const char* /*url*/, const char* username_from_url,
                                    unsigned int allowed_types, void* payload) {
  auto* self = static_cast<RemoteCallbacks*>(payload);
  // Keeps a URL without a user name (null) distinct from one whose name is empty.
  std::optional<std::string_view> url_user;
  if (username_from_url != nullptr) url_user = username_from_url;
  const bool has_key = self->config_.ssh_private_key.has_value() && !self->config_.ssh_private_key->empty();
  auto answer = choose_ssh_credential(url_user, allowed_types, self->user_, has_key, self->key_requests_);
  if (!answer) {
    git_error_set_str(GIT_ERROR_SSH, answer.error().c_str());
    return -1;
  }
  if (const auto* name = std::get_if<SshUsernameAnswer>(&*answer)) {
    return git_credential_username_new(out, name->user.c_str());
  }
  // Counts key answers only, not user name answers, so choose_ssh_credential can tell a first
  // request from a repeated one.
  ++self->key_requests_;
  const auto& key = std::get<SshKeyAnswer>(*answer);
  const char* passphrase =
      self->config_.ssh_key_passphrase ? self->config_.ssh_key_passphrase->c_str() : nullptr;
  // The public key is passed as null and only the private one is given. Dereferencing it relies on
  // a key answer being chosen only when has_key is true.
  return git_credential_ssh_key_memory_new(out, key.user.c_str(), nullptr, self->config_.ssh_private_key->c_str(),
                                           passphrase);
}

int RemoteCallbacks::on_certificate(git_cert* cert, int /*valid*/, const char* /*host*/, void* payload) {
  auto* self = static_cast<RemoteCallbacks*>(payload);
  // Passing through leaves the decision on other kinds of certificate to libgit2's own check.
  if (cert == nullptr || cert->cert_type != GIT_CERT_HOSTKEY_LIBSSH2) return GIT_PASSTHROUGH;
  // The host key is checked once per connection, before authentication.
  self->key_requests_ = 0;
  const auto* hostkey = reinterpret_cast<const git_cert_hostkey*>(cert);
  // The type is a bit mask of the hashes present; hash_sha256 may be read only when its bit is
  // set.
  if ((hostkey->type & GIT_CERT_SSH_SHA256) == 0) {
    git_error_set_str(GIT_ERROR_SSH, std::string(kSshNoSha256Text).c_str());
    return -1;
  }
  const std::string fingerprint = format_host_key_fingerprint(std::span<const unsigned char>(hostkey->hash_sha256));
  if (auto st = check_host_fingerprint(self->sync_dir_, self->host_, fingerprint); !st) {
    git_error_set_str(GIT_ERROR_SSH, st.error().c_str());
    return -1;
  }
  return 0;
}

int RemoteCallbacks::on_remote_ready(git_remote* remote, int /*direction*/, void* payload) {
  auto* self = static_cast<RemoteCallbacks*>(payload);
  const char* current = git_remote_url(remote);
  if (current != nullptr && self->url_ == current) return 0;
  // The stored remote can lack the user information, so the full URL is set on this instance alone
  // and the configuration is not changed.
  return git_remote_set_instance_url(remote, self->url_.c_str());
}

int RemoteCallbacks::on_transfer(const git_indexer_progress* stats, void* payload) {
  auto* self = static_cast<RemoteCallbacks*>(payload);
  if (self->throttle_ == nullptr || stats == nullptr) return 0;
  const auto watch = TransferWatch::current();
  if (watch) watch->mark_pack_started();
  // The pack lands on the data directory's file system: stop before it
  // leaves too little room there (looked at once per report interval).
  const auto now = ProgressThrottle::Clock::now();
  // The first report always checks. With reports at 0, 100 and 260 ms, the disk is looked at for
  // the first and the third.
  if (!self->last_disk_check_ || now - *self->last_disk_check_ >= kProgressInterval) {
    self->last_disk_check_ = now;
    if (auto room = ensure_free_disk_space(self->sync_dir_); !room) {
      // The reason is also noted on the current watch, apart from libgit2's error text.
      if (watch) watch->note(room.error());
      git_error_set_str(GIT_ERROR_NET, room.error().c_str());
      return -1;
    }
  }
  const TransferStats t{stats->total_objects, stats->indexed_objects, stats->received_objects,
                        static_cast<std::uint64_t>(stats->received_bytes)};
  // libgit2 continues on 0 and aborts on a negative value, so a raised cancel flag becomes -1.
  return on_transfer_progress(*self->throttle_, t, now) ? 0 : -1;
}

std::unique_ptr<RemoteCallbacks> build_remote_callbacks(const std::filesystem::path& sync_dir,
                                                        const SyncConfig& config, const std::string& url,
                                                        ProgressThrottle* throttle) {
  return std::make_unique<RemoteCallbacks>(sync_dir, config, url, throttle);
}

git_fetch_options build_fetch_options(RemoteCallbacks& callbacks) {
  git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
  callbacks.apply(options.callbacks);
  options.update_fetchhead = 0;
  return options;
}

}  // namespace gate
