#include "telemetry/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/text.hpp"
#include "state/telemetry_state.hpp"

#ifndef GATE_TELEMETRY_FALLBACK_TOKEN
#define GATE_TELEMETRY_FALLBACK_TOKEN ""
#endif

namespace gate {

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
  // Body bytes received and not yet handed to the reader. While it holds
  // any, the transfer is paused, so at most one piece waits in memory.
  std::string pending;
  bool paused = false;
  std::size_t body_bytes = 0;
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
  if (!t->pending.empty()) {
    // The reader has not taken the last piece yet: libcurl keeps this one.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->body_bytes + n > kMaxReplyBodyBytes) {
    t->body_too_large = true;
    return 0;
  }
  t->body_bytes += n;
  t->pending.assign(data, n);
  return n;
}

// One transfer on a multi handle, driven by the caller: it runs only while
// the caller waits for the headers or for the next piece of the body.
class Drive {
 public:
  Drive(CURLM* multi, CURL* easy, Transfer& transfer) : multi_(multi), easy_(easy), t_(transfer) {
    attached_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    if (!attached_) finish(CURLE_FAILED_INIT);
  }
  ~Drive() { detach(); }
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  bool done() const { return done_; }
  CURLcode result() const { return result_; }

  // Runs the transfer until `ready()` holds or the transfer has ended.
  template <class Ready>
  void run_until(Ready ready) {
    while (!done_ && !ready()) {
      if (t_.paused) {
        // Unpausing hands over what libcurl kept back, possibly at once.
        t_.paused = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        continue;
      }
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) return finish(CURLE_RECV_ERROR);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) finish(message->data.result);
      }
      if (done_ || ready() || t_.paused) continue;
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Ends the transfer where it stands.
  void stop() {
    detach();
    if (!done_) finish(CURLE_ABORTED_BY_CALLBACK);
  }

 private:
  void finish(CURLcode result) {
    done_ = true;
    result_ = result;
  }
  void detach() {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
    attached_ = false;
  }

  CURLM* multi_;
  CURL* easy_;
  Transfer& t_;
  bool attached_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

void set_http_ca_file_for_tests(std::optional<std::filesystem::path> ca_file) {
  std::lock_guard lock(ca_mutex());
  ca_override() = std::move(ca_file);
}

struct HttpClient::Impl {
  CURL* handle = nullptr;
  CURLM* multi = nullptr;
  std::optional<std::filesystem::path> ca_file;
  ~Impl() {
    if (handle != nullptr) curl_easy_cleanup(handle);
    if (multi != nullptr) curl_multi_cleanup(multi);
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
  impl->multi = curl_multi_init();
  if (impl->handle == nullptr || impl->multi == nullptr) {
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

  std::string current;  // the piece the reader holds
  HttpReply reply;
  {
    Drive drive(impl_->multi, h, transfer);
    drive.run_until([&] { return transfer.final_headers; });
    if (transfer.final_headers && !transfer.cut_after_headers) {
      // The body of a 2xx answer, as the reader pulls it.
      const BodyPieces next_piece = [&]() -> std::string_view {
        current.clear();
        drive.run_until([&] { return !transfer.pending.empty(); });
        current.swap(transfer.pending);
        return current;
      };
      if (request.body_reader) {
        request.body_reader(next_piece);
      } else {
        for (std::string_view piece = next_piece(); !piece.empty(); piece = next_piece()) reply.body.append(piece);
      }
      // A reader that stopped early ends the transfer here.
      if (!drive.done()) drive.stop();
    }
    if (!transfer.final_headers) {
      drive.stop();
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
      return std::unexpected(HttpFailure{describe_failure(drive.result(), error_buffer, request.url)});
    }
    reply.status = transfer.status;
    reply.date = std::move(transfer.date);
    const bool whole = drive.result() == CURLE_OK && !transfer.body_too_large;
    if (!transfer.cut_after_headers && drive.done() && !whole) {
      reply.body.clear();
      reply.body_failure = HttpFailure{std::string(kUndecodableBodyText)};
    }
  }
  // Nothing of the request may stay referenced by the handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  return reply;
}

}  // namespace gate
