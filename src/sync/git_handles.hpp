#pragma once
// Owning handles for libgit2 objects and the library's last error text.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <git2.h>

namespace gate {

template <class T, void (*Free)(T*)>
struct GitDeleter {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

using GitRepository = std::unique_ptr<git_repository, GitDeleter<git_repository, git_repository_free>>;
using GitRemote = std::unique_ptr<git_remote, GitDeleter<git_remote, git_remote_free>>;
using GitObject = std::unique_ptr<git_object, GitDeleter<git_object, git_object_free>>;
using GitCommit = std::unique_ptr<git_commit, GitDeleter<git_commit, git_commit_free>>;
using GitReference = std::unique_ptr<git_reference, GitDeleter<git_reference, git_reference_free>>;
using GitReferenceIterator =
    std::unique_ptr<git_reference_iterator, GitDeleter<git_reference_iterator, git_reference_iterator_free>>;
using GitTree = std::unique_ptr<git_tree, GitDeleter<git_tree, git_tree_free>>;
using GitIndex = std::unique_ptr<git_index, GitDeleter<git_index, git_index_free>>;
using GitOdb = std::unique_ptr<git_odb, GitDeleter<git_odb, git_odb_free>>;
using GitOdbObject = std::unique_ptr<git_odb_object, GitDeleter<git_odb_object, git_odb_object_free>>;
using GitConfig = std::unique_ptr<git_config, GitDeleter<git_config, git_config_free>>;

// A git_buf freed on scope exit.
struct GitBuffer {
  git_buf buf = GIT_BUF_INIT;
  GitBuffer() = default;
  GitBuffer(const GitBuffer&) = delete;
  GitBuffer& operator=(const GitBuffer&) = delete;
  ~GitBuffer() { git_buf_dispose(&buf); }
};

// A configuration that includes itself, or a chain of includes deeper than
// libgit2 follows (10): the repository cannot even be opened.
inline constexpr std::string_view kConfigIncludeDepthText =
    "konfigurasi repository menyertakan berkas konfigurasi lebih dari 10 tingkat (misalnya berkas yang "
    "menyertakan dirinya sendiri)";

// The message of libgit2's last error on this thread ("unknown error" when
// none was set); the one that an operator meets when a repository's own
// configuration is at fault is given in Indonesian. Not redacted: callers
// pass it through redact_secret_text.
inline std::string git_last_error_text() {
  const git_error* e = git_error_last();
  if (e == nullptr || e->message == nullptr) return "unknown error";
  if (std::string_view(e->message) == "maximum config include depth reached") {
    return std::string(kConfigIncludeDepthText);
  }
  return e->message;
}

// 40 lowercase hexadecimal digits.
inline std::string oid_hex(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

// Object ids as keys of hashed containers (an id's first bytes are as good
// as any hash of it).
struct OidHash {
  std::size_t operator()(const git_oid& oid) const {
    std::size_t h = 0;
    std::memcpy(&h, oid.id, sizeof h);
    return h;
  }
};
struct OidEqual {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b) != 0; }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEqual>;

// Initialises libgit2 once for the process and registers the bounded socket
// stream; every operation of the sync code that touches git calls it.
void ensure_libgit2();

}  // namespace gate
