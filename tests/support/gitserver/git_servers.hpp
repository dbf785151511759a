#pragma once
// Real git servers on 127.0.0.1 for transport tests, started and stopped by
// the test that owns them:
// - HTTPS: nginx in front of fcgiwrap and `git http-backend`, with a CA and a
//   server certificate made with openssl for the server's lifetime;
// - SSH: sshd on a free port with a generated ed25519 host key, an
//   authorized_keys file holding a generated ed25519 client key; logins go
//   to a system user "git" whose shell is git-shell (created on first use
//   when the tests run as root), else to the current user with every session
//   forced through git-shell. libssh2 1.10 cannot sign with RSA SHA-2, hence
//   ed25519 keys.
// And two listeners that misbehave on purpose, for the transport's bounds.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/common/temp_dir.hpp"
#include "support/gitserver/process.hpp"

namespace gate::test {

// Repositories served by the test servers, built with the git command.
// Creates a bare repository whose HEAD names `branch` (no commits).
void create_bare_repo(const std::filesystem::path& bare, const std::string& branch = "main");
// Commits the files (path -> content; others stay) on `branch` of the bare
// repository, creating the branch when missing; returns the new commit id.
std::string commit_to_bare(const std::filesystem::path& bare, const std::map<std::string, std::string>& files,
                           const std::string& message, const std::string& branch = "main");
// Adds `count` files of `size` random bytes each in one commit (enough
// objects for a transfer that reports progress); returns the commit id.
std::string commit_random_files(const std::filesystem::path& bare, int count, std::size_t size,
                                const std::string& message, const std::string& branch = "main");

struct HttpsServerOptions {
  // When set, every request needs HTTP basic authentication with these.
  std::string auth_user;
  std::string auth_password;
  // Plain HTTP without TLS: for a station process, whose libgit2 trusts
  // only the system's CA bundle.
  bool plain_http = false;
};

class HttpsGitServer {
 public:
  explicit HttpsGitServer(HttpsServerOptions options = {});  // throws std::runtime_error when a part cannot start
  ~HttpsGitServer();
  HttpsGitServer(const HttpsGitServer&) = delete;
  HttpsGitServer& operator=(const HttpsGitServer&) = delete;

  // Where served repositories live; "<root>/<name>" is served as url(name).
  const std::filesystem::path& repo_root() const { return repos_; }
  std::string url(const std::string& name) const;
  // The CA that signed the server certificate (PEM).
  const std::filesystem::path& ca_file() const { return ca_; }
  int port() const { return port_; }

 private:
  TempDir dir_;
  bool plain_http_ = false;
  std::filesystem::path repos_;
  std::filesystem::path ca_;
  int port_ = 0;
  BackgroundProcess fcgi_;
  BackgroundProcess nginx_;
};

struct SshServerOptions {
  bool password_only = false;  // the server offers password authentication only
  // When set, every session runs this shell command in place of the git
  // command asked for: a source that answers as it likes. The login user is
  // then "gate-sh" (a system user with the shell /bin/sh, made when the
  // tests run as root), else the current user; the command's files must be
  // readable by it.
  std::string force_command;
};

class SshGitServer {
 public:
  explicit SshGitServer(SshServerOptions options = {});  // throws std::runtime_error
  ~SshGitServer();
  SshGitServer(const SshGitServer&) = delete;
  SshGitServer& operator=(const SshGitServer&) = delete;

  const std::filesystem::path& repo_root() const { return repos_; }
  // ssh://<user>@127.0.0.1:<port>/<root>/<name>; an empty user leaves the
  // user part out.
  std::string url(const std::string& name) const;
  std::string url_with_user(const std::string& name, const std::string& user) const;
  // The accepted client key (OpenSSH private key text, no passphrase).
  const std::string& client_private_key() const { return client_key_; }
  // The server's host-key fingerprint as SHA-256 lowercase hex.
  const std::string& host_key_sha256() const { return host_fingerprint_; }
  std::string log_text() const;
  int port() const { return port_; }
  const std::string& login_user() const { return user_; }

 private:
  TempDir dir_;
  std::filesystem::path repos_;
  std::string client_key_;
  std::string host_fingerprint_;
  std::string user_;
  int port_ = 0;
  BackgroundProcess sshd_;
};

// A listener whose accept queue is full: new connections never complete
// their handshake (connect attempts time out).
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

// A listener that accepts every connection (in the kernel's backlog) and
// never sends or reads a byte.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
};

}  // namespace gate::test
