/*
 * Builds bare git repositories with commits in them and serves them from throwaway nginx and sshd
 * processes on the loopback interface, next to two listeners that imitate an unresponsive host.
 * Commits go through a scratch work tree that is pushed into the bare repository, and their ids
 * are returned to the caller. A server's constructor writes keys and configuration into its own
 * directory, starts the daemon and returns once the port answers, or throws with the logs.
 * Repositories must lie under the server's repository directory to be reachable through its URLs.
 * Destructors stop the processes and close the sockets.
 */
#include "support/gitserver/git_servers.hpp"

#include "support/gitserver/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace gate::test {

namespace fs = std::filesystem;

namespace {

// Keeps git runs independent of the machine: the system configuration is skipped, the global one
// is looked up under the given home, and a fixed identity lets commits work without user settings.
// With terminal prompts off, a git that wants credentials fails instead of hanging the test.
std::map<std::string, std::string> git_env(const fs::path& home) {
  return {{"GIT_CONFIG_NOSYSTEM", "1"},
          {"HOME", home.string()},
          {"GIT_AUTHOR_NAME", "Gate Test"},
          {"GIT_AUTHOR_EMAIL", "gate-test@example.invalid"},
          {"GIT_COMMITTER_NAME", "Gate Test"},
          {"GIT_COMMITTER_EMAIL", "gate-test@example.invalid"},
          {"GIT_TERMINAL_PROMPT", "0"}};
}

std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Starts from an empty repository rather than a clone, so the same path serves a missing branch
// and an existing one. On an existing branch the callback sees the files of the last commit: what
// it doesn't touch is carried over into the new one.
std::string commit_with(const fs::path& bare, const std::string& branch, const std::string& message,
                        const std::function<void(const fs::path&)>& write_files) {
  TempDir scratch;
  const auto env = git_env(scratch.path());
  const fs::path work = scratch / "work";
  run_checked({"git", "init", "-q", "-b", branch, work.string()}, env);
  run_checked({"git", "-C", work.string(), "remote", "add", "origin", bare.string()}, env);
  // A missing branch is an expected answer here, so the exit code is examined instead of being
  // treated as a failure.
  const auto has_branch =
      run_command({"git", "--git-dir", bare.string(), "rev-parse", "--verify", "-q", "refs/heads/" + branch}, env);
  if (has_branch.exit_code == 0) {
    run_checked({"git", "-C", work.string(), "fetch", "-q", "origin", branch}, env);
    // Puts the still unborn local branch on the fetched commit and fills the work tree. The new
    // commit thus gets it as parent, and the push below is a fast-forward; without this step git
    // would reject the push.
    run_checked({"git", "-C", work.string(), "reset", "-q", "--hard", "FETCH_HEAD"}, env);
  }
  write_files(work);
  run_checked({"git", "-C", work.string(), "add", "-A"}, env);
  // Allowing empty commits gives the caller a new commit even when the callback wrote content
  // identical to the parent's.
  run_checked({"git", "-C", work.string(), "commit", "-q", "--allow-empty", "-m", message}, env);
  // The full ref name lets the push create the branch when the bare repository doesn't have it
  // yet.
  run_checked({"git", "-C", work.string(), "push", "-q", "origin", "HEAD:refs/heads/" + branch}, env);
  return trim_line(run_checked({"git", "-C", work.string(), "rev-parse", "HEAD"}, env));
}

void write_file(const fs::path& path, const std::string& content) { write_text(path, content); }

// Returns 64 lower-case hex digits, high half of each byte first: 0xA7 becomes "a" and then "7".
std::string sha256_hex_of(const unsigned char* data, std::size_t size) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data, size, digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// SHA-256 of the key blob of an OpenSSH public key line ("type base64 ...").
std::string public_key_sha256(const std::string& pub_line) {
  std::istringstream in(pub_line);
  // The fields are split at whitespace; a trailing key comment is left unread.
  std::string type, b64;
  in >> type >> b64;
  // Base64 turns four characters into three bytes, so a buffer as long as the text has room for
  // the result.
  std::string blob(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) throw std::runtime_error("bad public key");
  // The decoder returns a multiple of three. For "QUI=" it returns 3, and the one "=" brings the
  // size down to the 2 real bytes; hashing the extra zero would give a different fingerprint.
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = b64.rbegin(); it != b64.rend() && *it == '='; ++it) --size;
  return sha256_hex_of(reinterpret_cast<const unsigned char*>(blob.data()), size);
}

// Goes by the effective user id. The passwd record lives in static storage that later lookups may
// overwrite, so the name is copied into the returned string.
std::string current_user() {
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) throw std::runtime_error("no passwd entry for the current user");
  return pw->pw_name;
}

// A system user `name` with the login shell `shell`, created when missing
// and the tests run as root; false when there is none with that shell.
bool system_user_with_shell(const std::string& name, const std::string& shell) {
  // Looks the account up afresh on each call, because the answer changes once useradd has run. The
  // shell path must match exactly.
  auto usable = [&] {
    const passwd* pw = ::getpwnam(name.c_str());
    return pw != nullptr && std::string(pw->pw_shell) == shell;
  };
  // An existing account with a different shell is left as it is, and the function then returns
  // false.
  if (!usable() && ::geteuid() == 0 && ::getpwnam(name.c_str()) == nullptr) {
    // Parallel test programs may race here; useradd serialises on the
    // password files and a loser finds the user made.
    for (int attempt = 0; attempt < 20 && ::getpwnam(name.c_str()) == nullptr; ++attempt) {
      // The exit code is ignored since the lookup afterwards decides. The password "*" matches no
      // input yet doesn't mark the account as locked; useradd's default "!" would, and sshd
      // without PAM refuses locked accounts even with a valid key.
      run_command({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell", shell,
                   "--password", "*", name});
      if (::getpwnam(name.c_str()) == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return usable();
}

// The account the SSH server logs in: a system user "git" whose login shell
// is git-shell (created when missing and the tests run as root), so a
// session runs no shell start-up files; otherwise the current user, with
// every session forced through git-shell.
struct LoginAccount {
  // Login name, which also becomes the user part of the server's URLs.
  std::string user;
  bool force_git_shell = false;
};

LoginAccount login_account() {
  // The static initialiser runs once per process, so later servers reuse the first answer without
  // looking up or creating the account again.
  static const LoginAccount account = [] {
    if (system_user_with_shell("git", "/usr/bin/git-shell")) return LoginAccount{"git", false};
    return LoginAccount{current_user(), true};
  }();
  return account;
}

// The account for a forced command: a system user "gate-sh" whose login
// shell is /bin/sh, which reads no start-up files for a command (the
// current user's shell may, and slowly); otherwise the current user.
std::string forced_command_user() {
  static const std::string user = system_user_with_shell("gate-sh", "/bin/sh") ? "gate-sh" : current_user();
  return user;
}

}  // namespace

void create_bare_repo(const fs::path& bare, const std::string& branch) {
  TempDir scratch;
  // The branch becomes the repository's HEAD before any commit exists. The scratch home is needed
  // just for this one command.
  run_checked({"git", "init", "-q", "--bare", "-b", branch, bare.string()}, git_env(scratch.path()));
}

std::string commit_to_bare(const fs::path& bare, const std::map<std::string, std::string>& files,
                           const std::string& message, const std::string& branch) {
  return commit_with(bare, branch, message, [&](const fs::path& work) {
    // Names are paths relative to the repository root. Files of the previous commit that aren't in
    // the map stay in the tree.
    for (const auto& [name, content] : files) write_file(work / name, content);
  });
}

std::string commit_random_files(const fs::path& bare, int count, std::size_t size, const std::string& message,
                                const std::string& branch) {
  // Seeded differently on each call, so repeated calls yield new data. Random bytes hardly
  // compress, which keeps the transfer near count times size.
  std::random_device rd;
  std::mt19937_64 rng(rd());
  return commit_with(bare, branch, message, [&](const fs::path& work) {
    for (int i = 0; i < count; ++i) {
      std::string data(size, '\0');
      for (auto& c : data) c = static_cast<char>(rng());
      // The message is part of the file name: count 2 with message "big" gives blobs/big-0.bin and
      // blobs/big-1.bin. Another message adds files beside these, while the same message on the
      // same branch overwrites them.
      write_file(work / "blobs" / (message + "-" + std::to_string(i) + ".bin"), data);
    }
  });
}

// ---------------------------------------------------------------- HTTPS

HttpsGitServer::HttpsGitServer(HttpsServerOptions options) : plain_http_(options.plain_http) {
  const fs::path d = dir_.path();
  std::string auth;
  // Without a user the auth text stays empty and the location block below asks for no credentials.
  if (!options.auth_user.empty()) {
    const std::string hash = trim_line(run_checked({"openssl", "passwd", "-apr1", options.auth_password}));
    write_file(d / "htpasswd", options.auth_user + ":" + hash + "\n");
    auth = "      auth_basic \"git\";\n      auth_basic_user_file " + (d / "htpasswd").string() + ";\n";
  }
  repos_ = d / "repos";
  fs::create_directories(repos_);
  ca_ = d / "ca.crt";
  // A CA and a server certificate for 127.0.0.1. The name is also given as a
  // DNS entry, since some TLS libraries match only DNS names.
  run_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", (d / "ca.key").string(), "-out", ca_.string(), "-days", "2", "-subj", "/CN=Gate Test CA",
               "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  // The server key gets a signing request first, which the CA signs below. These files are made in
  // plain HTTP mode too, but the configuration then doesn't name them.
  run_checked({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               (d / "server.key").string(), "-out", (d / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
  // The extensions go in a separate file because signing a request doesn't copy extensions from it
  // by default.
  write_file(d / "server.ext",
             "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\n");
  run_checked({"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA", ca_.string(), "-CAkey",
               (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "server.crt").string(), "-days", "2",
               "-extfile", (d / "server.ext").string()});

  // A Unix socket path is limited to roughly a hundred bytes, so the server's directory must not
  // be nested deeply.
  const fs::path sock = d / "fcgi.sock";
  fcgi_ = BackgroundProcess({"fcgiwrap", "-c", "4", "-s", "unix:" + sock.string()}, d / "fcgiwrap.log");
  // The socket file appearing is the sign of readiness; the wait lasts up to 500 times 10 ms,
  // about 5 seconds. It comes before nginx starts, so the first request finds its backend.
  for (int i = 0; i < 500 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!fs::exists(sock)) throw std::runtime_error("fcgiwrap did not start: " + read_text(d / "fcgiwrap.log"));

  // nginx's built-in temporary paths may not be writable for an ordinary user, so all five are
  // redirected here.
  for (const char* sub : {"body", "fastcgi", "proxy", "uwsgi", "scgi"}) fs::create_directories(d / "tmp" / sub);
  // Another process can take the free port before nginx binds it, so each attempt picks a new port
  // and rewrites the configuration.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_tcp_port();
    std::ostringstream conf;
    // A single foreground process lets stop() act on the one that serves. The URI becomes
    // PATH_INFO below the project root, so /a.git/info/refs reaches a.git in the repository
    // directory. Export-all serves repositories that lack git's export marker file, and passing on
    // the Git-Protocol header lets clients negotiate a newer protocol version. Unbuffered
    // responses stream as git produces them.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (d / "nginx.pid").string() << ";\n"
         << "error_log " << (d / "nginx-error.log").string() << " info;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n  client_max_body_size 0;\n"
         << "  client_body_temp_path " << (d / "tmp/body").string() << ";\n"
         << "  fastcgi_temp_path " << (d / "tmp/fastcgi").string() << ";\n"
         << "  proxy_temp_path " << (d / "tmp/proxy").string() << ";\n"
         << "  uwsgi_temp_path " << (d / "tmp/uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (d / "tmp/scgi").string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << (plain_http_ ? ";\n" : " ssl;\n")
         << (plain_http_ ? std::string()
                         : "    ssl_certificate " + (d / "server.crt").string() + ";\n    ssl_certificate_key " +
                               (d / "server.key").string() + ";\n")
         << "    location / {\n"
         << auth
         << "      fastcgi_pass unix:" << sock.string() << ";\n"
         << "      fastcgi_buffering off;\n"
         << "      fastcgi_param SCRIPT_FILENAME /usr/lib/git-core/git-http-backend;\n"
         << "      fastcgi_param GIT_PROJECT_ROOT " << repos_.string() << ";\n"
         << "      fastcgi_param GIT_HTTP_EXPORT_ALL \"\";\n"
         << "      fastcgi_param GIT_CONFIG_NOSYSTEM 1;\n"
         << "      fastcgi_param HOME " << d.string() << ";\n"
         << "      fastcgi_param PATH_INFO $uri;\n"
         << "      fastcgi_param QUERY_STRING $query_string;\n"
         << "      fastcgi_param REQUEST_METHOD $request_method;\n"
         << "      fastcgi_param CONTENT_TYPE $content_type;\n"
         << "      fastcgi_param CONTENT_LENGTH $content_length;\n"
         << "      fastcgi_param REMOTE_ADDR $remote_addr;\n"
         << "      fastcgi_param SERVER_PROTOCOL $server_protocol;\n"
         << "      fastcgi_param HTTP_GIT_PROTOCOL $http_git_protocol;\n"
         << "    }\n  }\n}\n";
    write_file(d / "nginx.conf", conf.str());
    nginx_ = BackgroundProcess({"/usr/sbin/nginx", "-p", d.string(), "-e", (d / "nginx-error.log").string(), "-c",
                                (d / "nginx.conf").string()},
                               d / "nginx.log");
    // An answering port isn't enough: it could belong to a different process that won the race
    // while this nginx exited.
    if (wait_for_port(port_, 10000) && nginx_.running()) return;
    nginx_.stop();
  }
  // Joins both logs, since errors raised before nginx opens its error log land in the process
  // output.
  throw std::runtime_error("nginx did not start: " + read_text(d / "nginx-error.log") + read_text(d / "nginx.log"));
}

HttpsGitServer::~HttpsGitServer() {
  // The front end goes first, so it doesn't take requests for a backend that is already gone.
  nginx_.stop();
  fcgi_.stop();
}

std::string HttpsGitServer::url(const std::string& name) const {
  return (plain_http_ ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_) + "/" + name;
}

// ---------------------------------------------------------------- SSH

SshGitServer::SshGitServer(SshServerOptions options) {
  const fs::path d = dir_.path();
  repos_ = d / "repos";
  fs::create_directories(repos_);
  // A caller's forced command needs a plain shell account and replaces the git-shell arrangement,
  // hence the false flag.
  const LoginAccount account =
      options.force_command.empty() ? login_account() : LoginAccount{forced_command_user(), false};
  user_ = account.user;
  // The login user reads the served repositories and authorized_keys.
  ::chmod(d.c_str(), 0755);
  // The empty passphrase keeps key generation, and later use of the keys, free of prompts.
  run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "gate-test-host", "-f", (d / "host_key").string()});
  run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "gate-test-client", "-f",
               (d / "client_key").string()});
  client_key_ = read_text(d / "client_key");
  // This is hex, not the base64 form that ssh-keygen prints.
  host_fingerprint_ = public_key_sha256(read_text(d / "host_key.pub"));
  write_file(d / "authorized_keys", read_text(d / "client_key.pub"));
  ::chmod((d / "authorized_keys").c_str(), 0644);
  // The repositories belong to the test's user; git refuses to serve
  // another user's repository unless its global configuration says so.
  write_file(d / "gitconfig", "[safe]\n\tdirectory = *\n");
  ::chmod((d / "gitconfig").c_str(), 0644);
  // sshd insists on its privilege-separation directory.
  std::error_code ec;
  // A failure is ignored here; if sshd can't do without the directory, it doesn't come up and the
  // constructor throws below.
  fs::create_directories("/run/sshd", ec);

  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_tcp_port();
    std::ostringstream conf;
    // Password-only mode turns key login off, so a client holding the right key is still refused.
    // The root setting follows the mode because the login account falls back to the current user,
    // who may be root. SetEnv carries the git configuration written above into each session.
    conf << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
         << "HostKey " << (d / "host_key").string() << "\n"
         << "PidFile " << (d / "sshd.pid").string() << "\n"
         << "AuthorizedKeysFile " << (d / "authorized_keys").string() << "\n"
         << "StrictModes no\nUsePAM no\nKbdInteractiveAuthentication no\n"
         << "PubkeyAuthentication " << (options.password_only ? "no" : "yes") << "\n"
         << "PasswordAuthentication " << (options.password_only ? "yes" : "no") << "\n"
         << "PermitRootLogin " << (options.password_only ? "yes" : "prohibit-password") << "\n"
         << "AllowTcpForwarding no\nX11Forwarding no\nPrintMotd no\nLogLevel VERBOSE\n"
         << "SetEnv GIT_CONFIG_GLOBAL=" << (d / "gitconfig").string() << " GIT_CONFIG_NOSYSTEM=1\n";
    // At most one ForceCommand is written, the caller's taking precedence. An account whose login
    // shell is git-shell needs none.
    if (!options.force_command.empty()) {
      conf << "ForceCommand " << options.force_command << "\n";
    } else if (account.force_git_shell) {
      // sshd puts the client's requested command into this variable, and git-shell accepts just
      // git's own server commands, such as git-upload-pack with a path.
      conf << "ForceCommand git-shell -c \"$SSH_ORIGINAL_COMMAND\"\n";
    }
    write_file(d / "sshd_config", conf.str());
    // Staying in the foreground keeps sshd under the control of stop(); the -E file is the one
    // log_text() reads.
    sshd_ = BackgroundProcess({"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string(), "-E",
                               (d / "sshd.log").string()},
                              d / "sshd.out");
    if (wait_for_port(port_, 10000) && sshd_.running()) return;
    sshd_.stop();
  }
  throw std::runtime_error("sshd did not start: " + read_text(d / "sshd.log") + read_text(d / "sshd.out"));
}

SshGitServer::~SshGitServer() { sshd_.stop(); }

std::string SshGitServer::url(const std::string& name) const { return url_with_user(name, user_); }

std::string SshGitServer::url_with_user(const std::string& name, const std::string& user) const {
  // The repository path is absolute and starts with a slash, so it follows the port directly. An
  // empty user drops the "@" as well and leaves the choice of login name to the client.
  return "ssh://" + (user.empty() ? std::string() : user + "@") + "127.0.0.1:" + std::to_string(port_) +
         (repos_ / name).string();
}

std::string SshGitServer::log_text() const { return read_text(dir_.path() / "sshd.log"); }

// ---------------------------------------------------------------- listeners

FullBacklogListener::FullBacklogListener() {
  // Nothing accepts on this socket, so completed connections stay in the queue and use it up.
  listen_fd_ = loopback_listener(0);
  port_ = port_of(listen_fd_);
  // Fill the accept queue until a handshake no longer completes.
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so connect returns at once and the poll below can time the handshake.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The sockets stay open for the object's lifetime, because they are what keeps the queue full.
    fillers_.push_back(fd);
    pollfd pfd{fd, POLLOUT, 0};
    // A completed handshake makes the socket writable and poll returns 1; zero means 300 ms passed
    // without an outcome. Later clients then hang in connect as this one does.
    if (::poll(&pfd, 1, 300) == 0) return;  // this one hangs: the queue is full
  }
  throw std::runtime_error("the listen backlog never filled");
}

FullBacklogListener::~FullBacklogListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

SilentListener::SilentListener() {
  // With room in the queue the kernel completes the handshake itself, so clients connect and then
  // wait for a reply that doesn't come. This exercises read timeouts, where the full backlog
  // exercises connect timeouts.
  listen_fd_ = loopback_listener(64);
  port_ = port_of(listen_fd_);
}

SilentListener::~SilentListener() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace gate::test
