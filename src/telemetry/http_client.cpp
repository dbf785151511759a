#include "telemetry/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/text.hpp"

#ifndef GATE_TELEMETRY_FALLBACK_TOKEN
#define GATE_TELEMETRY_FALLBACK_TOKEN ""
#endif

namespace gate {

std::string clip_message(std::string_view text) {
  const std::string_view trimmed = trim_view(text);
  if (utf8_length(trimmed) <= kClipLimit) return std::string(trimmed);
  std::string out = utf8_prefix(trimmed, kClipLimit);
  out += "\u2026";
  return out;
}

std::optional<std::string> token_from_environment(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) continue;
    const std::string_view value(raw);
    if (!is_valid_utf8(value)) continue;
    const std::string_view trimmed = trim_view(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> telemetry_api_token(std::string_view fallback) {
  if (auto token = token_from_environment({"GATE_TELEMETRY_API_TOKEN", "TELEMETRY_API_TOKEN"})) return token;
  const std::string_view trimmed = trim_view(fallback);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> telemetry_api_token() { return telemetry_api_token(GATE_TELEMETRY_FALLBACK_TOKEN); }

std::string http_error_text(const HttpFailure& failure) {
  if (failure.description.empty()) return std::string(kNetworkFallbackText);
  return clip_message(failure.description);
}

namespace {

std::mutex& ca_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::filesystem::path>& ca_override() {
  static std::optional<std::filesystem::path> path;
  return path;
}

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Removes every occurrence of `needle` from `text`.
void erase_all(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos)) {
    text.erase(pos, needle.size());
  }
}

// The library's description of a failed transfer without the request URL
// (and without its query, which may carry secrets of its own).
std::string describe_failure(CURLcode code, const char* error_buffer, std::string_view url) {
  std::string text = (error_buffer != nullptr && error_buffer[0] != '\0') ? std::string(error_buffer)
                                                                          : std::string(curl_easy_strerror(code));
  erase_all(text, url);
  if (const auto q = url.find('?'); q != std::string_view::npos) erase_all(text, url.substr(q));
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    // The URL without its scheme, as some messages quote it.
    erase_all(text, url.substr(scheme + 3));
  }
  return text;
}

bool iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string_view strip_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

struct Transfer {
  bool read_body = false;
  std::uint16_t status = 0;
  bool final_headers = false;
  bool cut_after_headers = false;
  bool body_too_large = false;
  std::optional<std::string> date;
  std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new answer (an interim 1xx before the final).
    t->date.reset();
    const auto sp = line.find(' ');
    t->status = 0;
    if (sp != std::string_view::npos) {
      unsigned value = 0;
      std::size_t i = sp + 1;
      std::size_t digits = 0;
      for (; i < line.size() && digits < 3 && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
        value = value * 10 + static_cast<unsigned>(line[i] - '0');
      }
      if (digits == 3) t->status = static_cast<std::uint16_t>(value);
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) {
      t->final_headers = true;
      if (!t->read_body || t->status > 299) {
        // The body of this answer is not wanted: end the transfer here.
        t->cut_after_headers = true;
        return 0;
      }
    }
    return n;
  }
  if (iequals_prefix(line, "date:")) t->date = std::string(strip_ows(line.substr(5)));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > kMaxReplyBodyBytes) {
    t->body_too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

void set_http_ca_file_for_tests(std::optional<std::filesystem::path> ca_file) {
  std::lock_guard lock(ca_mutex());
  ca_override() = std::move(ca_file);
}

struct HttpClient::Impl {
  CURL* handle = nullptr;
  std::optional<std::filesystem::path> ca_file;
  ~Impl() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Expected<HttpClient> build_http_client() {
  ensure_curl_global();
  auto impl = std::make_unique<HttpClient::Impl>();
  impl->handle = curl_easy_init();
  if (impl->handle == nullptr) {
    return fail("Klien telemetry gagal dibuat: libcurl tidak dapat membuat sesi transfer");
  }
  {
    std::lock_guard lock(ca_mutex());
    impl->ca_file = ca_override();
  }
  return HttpClient(std::move(impl));
}

std::expected<HttpReply, HttpFailure> HttpClient::post_json(const HttpRequest& request) {
  CURL* h = impl_->handle;
  curl_easy_reset(h);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Transfer transfer;
  transfer.read_body = request.read_body;

  struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  const std::string auth = "Authorization: Bearer " + request.bearer_token;
  for (const char* header : {"Content-Type: application/json", "Expect:", auth.c_str()}) {
    curl_slist* next = curl_slist_append(headers.get(), header);
    if (next == nullptr) return std::unexpected(HttpFailure{"libcurl kehabisan memori"});
    (void)headers.release();
    headers.reset(next);
  }

  const auto timeout = request.timeout.value_or(kDefaultRequestTimeout);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Through a proxy, the proxy's answer to CONNECT is not the command
  // center's answer: keep it away from the header callback.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (impl_->ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(h);
  // Nothing of the request may stay referenced by the handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (!transfer.final_headers) {
    return std::unexpected(HttpFailure{describe_failure(rc, error_buffer, request.url)});
  }
  HttpReply reply;
  reply.status = transfer.status;
  reply.date = std::move(transfer.date);
  if (transfer.cut_after_headers) return reply;
  if (rc != CURLE_OK || transfer.body_too_large) {
    reply.body_failure = HttpFailure{std::string(kUndecodableBodyText)};
    return reply;
  }
  reply.body = std::move(transfer.body);
  return reply;
}

}  // namespace gate
