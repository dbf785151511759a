#pragma once
// The command-center client shared by the telemetry heartbeat and the
// attendance exchange: the API token chain, an HTTPS client built afresh for
// every pass, the failure text of a request and the clip rule for every text
// kept in an outcome or an error entry.
//
// The client always verifies the server's certificate and host name, follows
// no redirects (a 3xx is an answer like any other status), never turns on
// libcurl's verbose output, and caps a reply body at 32 MiB.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace gate {

inline constexpr std::string_view kNetworkFallbackText = "kesalahan jaringan";
inline constexpr std::string_view kUndecodableBodyText = "error decoding response body";
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{15000};
inline constexpr std::size_t kMaxReplyBodyBytes = 32u * 1024u * 1024u;

// GATE_TELEMETRY_API_TOKEN, then TELEMETRY_API_TOKEN, then the build's
// fallback token; the first that is valid UTF-8 and not empty after trimming
// wins, trimmed. Read anew at every call.
std::optional<std::string> telemetry_api_token();
// The same chain with the fallback given (the build setting in production).
std::optional<std::string> telemetry_api_token(std::string_view fallback);

// The first of the environment variables that is set, valid UTF-8 and not
// empty after trimming, trimmed.
std::optional<std::string> token_from_environment(std::initializer_list<const char*> names);

// A request that got no usable answer. `description` is the client's own
// text and never holds the request URL.
struct HttpFailure {
  std::string description;
};

// "kesalahan jaringan" for an empty description (tested before trimming),
// otherwise the clipped description.
std::string http_error_text(const HttpFailure& failure);

// An answer: its status and Date header, and the body when it was asked for
// without a reader.
struct HttpReply {
  std::uint16_t status = 0;
  std::optional<std::string> date;
  std::string body;
  // Set when the body was asked for but could not be read whole (broken
  // off, timed out, beyond the cap); the status and Date stay valid.
  std::optional<HttpFailure> body_failure;
};

// The body of an answer as it arrives: each call gives the next piece (valid
// until the next call), an empty one once the body has ended, whole or not
// (the reply's body_failure tells which).
using BodyPieces = std::function<std::string_view()>;

struct HttpRequest {
  std::string url;
  std::string bearer_token;
  std::string json_body;
  // The request's total timeout; the client's 15 s when not set.
  std::optional<std::chrono::milliseconds> timeout;
  // Read the body of a 2xx answer. Any other answer is cut off after its
  // headers, and so is every answer when this is false.
  bool read_body = false;
  // With read_body: the 2xx body goes to this reader piece by piece as it
  // arrives, never held whole (HttpReply::body stays empty). A reader that
  // returns before the end ends the transfer there, and the reply then says
  // the body was not read whole.
  std::function<void(const BodyPieces& next_piece)> body_reader;
};

class HttpClient {
 public:
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POST with "Authorization: Bearer <token>" and a JSON body. A failure
  // means no answer arrived (unusable URL, connection, TLS, timeout).
  std::expected<HttpReply, HttpFailure> post_json(const HttpRequest& request);

 private:
  friend Expected<HttpClient> build_http_client();
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A new client with the 15 s total timeout, or "Klien telemetry gagal
// dibuat: " followed by the library's description.
Expected<HttpClient> build_http_client();

// Tests only: trust this CA bundle instead of the system's store for every
// client built from now on (none: back to the system's store).
void set_http_ca_file_for_tests(std::optional<std::filesystem::path> ca_file);

}  // namespace gate
