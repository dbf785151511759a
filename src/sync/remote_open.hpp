#pragma once
// The remotes the sync code fetches through, built in memory without
// libgit2's url.<base>.insteadOf rewrite.
//
// libgit2 1.5 applies that rewrite by walking every configuration entry
// through a regular expression and keeps about 20 KiB of match state per
// entry it walks (it never frees it). git_remote_lookup and
// git_remote_create_anonymous both do it, so a station that opens its remote
// on every pass for days would grow by a few hundred KiB per pass without
// bound. The station fetches exactly the URLs its own configuration names,
// so the rewrite is skipped.
//
//   auto origin = open_origin_remote(repo);   // remote.origin.url, its fetch refspecs
//   git_remote_fetch(origin->remote.get(), origin->refspecs.get(), &options, nullptr);
//   auto remote = url_remote(repo, url);      // in place of git_remote_create_anonymous
#include <memory>
#include <string>
#include <vector>

#include <git2.h>

#include "platform/expected.hpp"
#include "sync/git_handles.hpp"

namespace gate {

// Refspec texts held for a git_strarray that points into them.
class RefspecList {
 public:
  explicit RefspecList(std::vector<std::string> specs);
  RefspecList(const RefspecList&) = delete;
  RefspecList& operator=(const RefspecList&) = delete;
  const git_strarray* get() const { return &array_; }
  std::size_t size() const { return specs_.size(); }

 private:
  std::vector<std::string> specs_;
  std::vector<char*> pointers_;
  git_strarray array_{};
};

struct OriginRemote {
  GitRemote remote;                      // remote.origin.url, anonymous
  std::unique_ptr<RefspecList> refspecs;  // remote.origin.fetch, in configuration order
};

// The clone's remote "origin" as its configuration describes it. Failure:
// no remote.origin.url (libgit2's message), an unreadable configuration or
// a URL libgit2 refuses.
Expected<OriginRemote> open_origin_remote(git_repository* repo);

// An anonymous remote of the repository for this URL; failure: libgit2's
// message.
Expected<GitRemote> url_remote(git_repository* repo, const std::string& url);

}  // namespace gate
