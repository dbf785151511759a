#pragma once
// A command-center stand-in: an HTTPS server on 127.0.0.1 with a certificate
// from a CA made at start, which records every request and answers as
// scripted (status, body, Date header, a delay before answering, a stall
// after the headers, a body cut off before its declared length).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/common/temp_dir.hpp"

namespace httplib {
class SSLServer;
}

namespace gate::test {

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // The Date header; none: no Date header at all.
  std::optional<std::string> date;
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering at all.
  std::chrono::milliseconds delay{0};
  // Sends the headers, then waits this long before the body.
  std::chrono::milliseconds stall_after_headers{0};
  // Declares the whole body's length but sends only this many bytes, then
  // closes the connection.
  std::optional<std::size_t> cut_body_at;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without "?"
  std::string body;
  std::multimap<std::string, std::string> headers;  // names lower-case

  std::string header(const std::string& lower_name) const;
};

// A CA and a server certificate for 127.0.0.1 and localhost, as PEM files.
struct TestCertificates {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir);

// The current time (plus an offset) as an HTTP Date header.
std::string http_date(std::chrono::system_clock::time_point t);

class CommandCenter {
 public:
  CommandCenter();
  ~CommandCenter();
  CommandCenter(const CommandCenter&) = delete;
  CommandCenter& operator=(const CommandCenter&) = delete;

  int port() const { return port_; }
  // https://127.0.0.1:<port><path>
  std::string url(const std::string& path = "/command-center/api/telemetry/gate") const;
  const std::filesystem::path& ca_file() const { return certs_.ca_cert; }

  // Replies are used in the order queued; with none queued the default one
  // (200 with "{}") answers.
  void push_reply(ScriptedReply reply);
  void set_default_reply(ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least n requests arrived (false after the timeout).
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  ScriptedReply next_reply();
  // Sleeps unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d);

  TempDir dir_;
  TestCertificates certs_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<ScriptedReply> queue_;
  ScriptedReply default_reply_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
};

}  // namespace gate::test
