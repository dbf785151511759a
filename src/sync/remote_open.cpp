/*
 * Builds in-memory remotes through one helper that turns off URL rewriting. For the origin, the
 * URL and fetch refspecs are read from a single configuration snapshot and returned together.
 */
#include "sync/remote_open.hpp"

namespace gate {

namespace {

// An anonymous remote of `repo` for `url` without the insteadOf rewrite.
Expected<GitRemote> create_remote(git_repository* repo, const char* url) {
  git_remote_create_options options = GIT_REMOTE_CREATE_OPTIONS_INIT;
  options.repository = repo;
  options.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF;
  git_remote* raw = nullptr;
  if (git_remote_create_with_opts(&raw, url, &options) != 0) return fail(git_last_error_text());
  return GitRemote(raw);
}

}  // namespace

RefspecList::RefspecList(std::vector<std::string> specs) : specs_(std::move(specs)) {
  // The pointers lead into specs_, which must not change after this; even short texts, stored
  // inside the string objects, would move if the vector grew.
  for (auto& spec : specs_) pointers_.push_back(spec.data());
  array_.strings = pointers_.data();
  array_.count = pointers_.size();
}

Expected<OriginRemote> open_origin_remote(git_repository* repo) {
  // A snapshot: one consistent read of the configuration files.
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return fail(git_last_error_text());
  GitConfig config(raw);

  const char* url = nullptr;
  // The URL text belongs to the snapshot, so config must live until create_remote has used it.
  if (git_config_get_string(&url, config.get(), "remote.origin.url") != 0) return fail(git_last_error_text());
  std::vector<std::string> specs;
  const int rc = git_config_get_multivar_foreach(
      config.get(), "remote.origin.fetch", nullptr,
      [](const git_config_entry* entry, void* payload) {
        // The entry is only lent for the call, so its value is copied.
        static_cast<std::vector<std::string>*>(payload)->emplace_back(entry->value);
        return 0;
      },
      &specs);
  // An origin without fetch refspecs is no failure; it yields an empty list.
  if (rc != 0 && rc != GIT_ENOTFOUND) return fail(git_last_error_text());

  auto remote = create_remote(repo, url);
  if (!remote) return fail(remote.error());
  return OriginRemote{std::move(*remote), std::make_unique<RefspecList>(std::move(specs))};
}

Expected<GitRemote> url_remote(git_repository* repo, const std::string& url) {
  return create_remote(repo, url.c_str());
}

}  // namespace gate
