/*
 * Runs an HTTPS server on loopback that records each GET or POST and answers from a script. The
 * constructor makes the certificates, registers one handler for all paths, binds a port and starts
 * the listening thread. The handler stores the request and takes the next queued reply, or else
 * the default, under one mutex, then answers outside the lock. One condition variable serves both
 * tests waiting for requests and replies being delayed, so the destructor can cut delays short.
 */
#include "support/http/command_center.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace gate::test {

namespace {

// These deleters also free the OpenSSL objects when check() throws halfway through.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("prime256v1"));
  check(key != nullptr, "key generation");
  return key;
}

// The context names issuer and subject so that values such as "hash" and "keyid:always" can be
// worked out from their keys; the subject's public key must therefore be set first. X509_add_ext
// stores a copy, which is why `ext` is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is its own issuer and `key` signs it, which is how the CA is
// made.
CertPtr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                  bool ca) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 stands for X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts a day in the past, so a clock that runs a little behind still accepts the
  // certificate; it ends seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the key identifier from the issuer, so the CA must already carry its own, added by
    // the "hash" line when it was made.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // A client connecting by address checks the IP entry here, so the address in the common name
    // alone would not do.
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's size, hence the test for more than 0.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void write_pem_cert(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "open cert file");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

void write_pem_key(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "open key file");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The CA key is not written out and is freed on return, so no further certificate can be signed by
// this CA. Serials 1 and 2 differ because an issuer must not use one twice.
TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  KeyPtr ca_key = new_key();
  CertPtr ca = make_cert(ca_key.get(), "Gate Test CA", nullptr, nullptr, 1, true);
  KeyPtr server_key = new_key();
  CertPtr server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  write_pem_cert(out.ca_cert, ca.get());
  write_pem_cert(out.server_cert, server.get());
  write_pem_key(out.server_key, server_key.get());
  return out;
}

// Day and month names come from fixed tables because strftime would follow the locale. The Unix
// epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The handler stores names in lower case, so a name with capitals finds nothing. A missing header
// and an empty one both give an empty string.
std::string RecordedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

CommandCenter::CommandCenter() {
  certs_ = make_test_certificates(dir_.path());
  default_reply_.body = "{}";
  server_ = std::make_unique<httplib::SSLServer>(certs_.server_cert.c_str(), certs_.server_key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("command-center stand-in: TLS set-up failed");
  // One request per connection, so each request has to connect anew.
  server_->set_keep_alive_max_count(1);
  server_->set_payload_max_length(64u * 1024u * 1024u);

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    // The query is cut from the raw target, still percent-encoded: "/a?b=1&c=2" gives "b=1&c=2".
    const auto q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    rec.body = req.body;
    for (const auto& [name, value] : req.headers) rec.headers.emplace(lower(name), value);
    ScriptedReply reply;
    {
      // Recording and choosing the reply under one lock keeps them in step: with all replies
      // queued beforehand, the third recorded request gets the third reply even when requests
      // overlap.
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(rec));
      if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.pop_front();
      } else {
        reply = default_reply_;
      }
    }
    // Waiters are woken before the delay, so a test can see a request whose reply is still held
    // back.
    changed_.notify_all();
    if (reply.delay.count() > 0 && !pause(reply.delay)) return;

    res.status = reply.status;
    if (reply.date) res.set_header("Date", *reply.date);
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.stall_after_headers.count() == 0 && !reply.cut_body_at) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    // The provider runs after this handler has returned and `reply` is gone, so it shares
    // ownership of the body.
    auto body = std::make_shared<std::string>(reply.body);
    const std::size_t send = reply.cut_body_at ? std::min(*reply.cut_body_at, body->size()) : body->size();
    const auto stall = reply.stall_after_headers;
    // The full size is announced even when less is sent. With a 10-byte body cut at 4, the client
    // is told 10, receives 4 and then loses the connection, because the provider returns false.
    res.set_content_provider(body->size(), reply.content_type,
                             [this, body, send, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The headers are already out when the provider is first called, so
                               // this pause falls between them and the body.
                               if (offset == 0 && stall.count() > 0 && !pause(stall)) return false;
                               if (offset < send) sink.write(body->data() + offset, send - offset);
                               // A cut-off body ends the connection early.
                               return send == body->size();
                             });
  };
  server_->Post(".*", handler);
  server_->Get(".*", handler);

  // Binding before the thread starts makes the port known when the constructor returns, and a
  // failed bind throws while there is no thread to join.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("command-center stand-in: no free port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Wait until the accept loop runs.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

CommandCenter::~CommandCenter() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that pause() cannot miss it between testing the flag and going to
    // sleep. Paused handlers are woken before the join, which would otherwise have to wait out
    // their delays.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string CommandCenter::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void CommandCenter::push_reply(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void CommandCenter::set_default_reply(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

std::vector<RecordedRequest> CommandCenter::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t CommandCenter::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Returns true at once when `n` requests have already arrived, and false if the timeout passes
// first.
bool CommandCenter::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// True when the whole delay has passed, false when the destructor cut it short; callers then give
// up on the reply.
bool CommandCenter::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

}  // namespace gate::test
