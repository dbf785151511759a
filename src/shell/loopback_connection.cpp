#include "shell/loopback_connection.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "shell/loopback_server.hpp"
#include "shell/manifest.hpp"

namespace gate::loopback {

namespace {

// The unparsed bytes a connection may hold: a whole request head and a
// little of what follows it.
constexpr std::size_t kMaxBufferedBytes = kMaxRequestHeadBytes + 16 * 1024;

constexpr const char* kStationPage =
    "<!doctype html>\n<html lang=\"id\"><head><meta charset=\"utf-8\"><title>Gate Velastor</title></head>"
    "<body><h1>Gate Velastor</h1><p>Stasiun gate berjalan.</p></body></html>\n";

constexpr std::string_view kStopping = "Stasiun sedang berhenti.\n";

// What is read and dropped after an answer that ends the connection.
constexpr std::size_t kMaxDrainedBytes = 2 * kMaxIpcBodyBytes;
constexpr std::chrono::seconds kDrainDeadline{2};
constexpr std::size_t kDrainStep = 16 * 1024;

struct Envelope {
  std::string cmd;
  nlohmann::json args;
};

std::optional<Envelope> parse_envelope(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return std::nullopt;
  Envelope out{cmd->get<std::string>(), nlohmann::json::object()};
  const auto args = doc.find("args");
  if (args != doc.end() && !args->is_null()) {
    if (!args->is_object()) return std::nullopt;
    out.args = std::move(*args);
  }
  return out;
}

std::optional<std::string_view> field(const http::request<http::string_body>& req, http::field name) {
  const auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// One server-sent-events message as one chunk of the chunked body.
std::string chunk(std::string_view payload) {
  char size[24];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
  std::string out(size, static_cast<std::size_t>(n));
  out += payload;
  out += "\r\n";
  return out;
}

}  // namespace

Connection::Connection(tcp::socket socket, std::shared_ptr<Core> core)
    : core_(std::move(core)),
      stream_(std::move(socket)),
      buffer_(kMaxBufferedBytes),
      keep_alive_(stream_.get_executor()) {}

Connection::~Connection() {
  if (subscription_) core_->routes().hub->unsubscribe(*subscription_);
}

void Connection::start() { read_head(); }

void Connection::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  // The register holds the connection while it is open.
  const auto self = shared_from_this();
  core_->forget(places);
  if (subscription_) {
    core_->routes().hub->unsubscribe(*subscription_);
    subscription_.reset();
  }
  keep_alive_.cancel();
  beast::error_code ec;
  auto& socket = stream_.socket();
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void Connection::stop() {
  switch (state_) {
    case State::Command:
      return answer_text(503, kStopping, false);
    case State::Events: {
      // The last chunk, so the client sees the stream end rather than break;
      // what does not fit at once is not waited for.
      beast::error_code ec;
      stream_.socket().non_blocking(true, ec);
      static constexpr std::string_view kLast = "0\r\n\r\n";
      if (outbox_.empty() && writing_.empty()) stream_.socket().write_some(net::buffer(kLast), ec);
      return close();
    }
    default:
      return close();
  }
}

void Connection::read_head() {
  state_ = State::Head;
  parser_.emplace();
  parser_->header_limit(kMaxRequestHeadBytes);
  // Refusals come before the body: its bound is checked once the request is
  // let through.
  parser_->body_limit(boost::none);
  stream_.expires_after(kRequestHeadDeadline);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
}

void Connection::on_head(beast::error_code ec) {
  if (state_ == State::Closed) return;
  if (ec == http::error::header_limit) return answer_text(431, "Kepala permintaan terlalu besar.\n", false);
  if (ec) return close();
  if (core_->stopping()) return answer_text(503, kStopping, false);

  const auto& req = parser_->get();
  target_ = parse_target(view(req.target()));
  std::optional<std::string> cookie;
  for (auto [it, end] = req.equal_range(http::field::cookie); it != end; ++it) {
    cookie = (cookie ? *cookie + "; " : std::string()) + std::string(view(it->value()));
  }
  const std::string_view method = view(req.method_string());
  std::optional<std::string_view> token;
  if (target_.token) token = *target_.token;
  const RequestFacts facts{method,
                           target_.path,
                           field(req, http::field::host),
                           field(req, http::field::origin),
                           field(req, http::field::authorization),
                           cookie ? std::optional<std::string_view>(*cookie) : std::nullopt,
                           token};
  const auto& policy = core_->routes().policy;
  switch (check_access(facts, policy)) {
    case Access::Allowed:
      break;
    case Access::SetSession: {
      core_->authorised(places);
      auto res = std::make_shared<http::response<http::empty_body>>(http::status::see_other, req.version());
      res->set(http::field::location, "/");
      res->set(http::field::set_cookie, policy.session_cookie());
      res->set(http::field::cache_control, "no-store");
      res->set("Referrer-Policy", "no-referrer");
      res->content_length(0);
      return write(std::move(res), parser_->is_done() && req.keep_alive());
    }
    case Access::ForeignHost:
      return answer_text(403, "Host tidak diizinkan.\n", false);
    case Access::ForeignOrigin:
      return answer_text(403, "Asal permintaan tidak diizinkan.\n", false);
    case Access::Unauthorized:
      return answer_text(401, "Token tidak ada atau tidak cocok.\n", false);
  }
  core_->authorised(places);
  route();
}

void Connection::route() {
  const auto& req = parser_->get();
  const auto method = req.method();
  if (method == http::verb::post && target_.path == "/ipc") return read_body();
  // Other routes read no body: a request that brings one ends its
  // connection.
  const bool keep_alive = parser_->is_done() && req.keep_alive();
  if (method == http::verb::get && target_.path == "/events") {
    if (!parser_->is_done()) return answer_text(400, "Aliran peristiwa tidak menerima badan.\n", false);
    return open_events();
  }
  if (method == http::verb::get || method == http::verb::head) return answer_asset(keep_alive);
  if (method == http::verb::post) return answer_text(404, "Alamat tidak dikenal.\n", keep_alive);
  answer_text(405, "Metode tidak didukung.\n", keep_alive);
}

void Connection::read_body() {
  state_ = State::Body;
  const auto length = parser_->content_length();
  if (length && *length > kMaxIpcBodyBytes) {
    return answer_text(413, "Badan permintaan lebih dari 1 MiB.\n", false);
  }
  parser_->body_limit(kMaxIpcBodyBytes);
  auto& req = parser_->get();
  stream_.expires_after(kRequestBodyDeadline);
  if (!beast::iequals(view(req[http::field::expect]), "100-continue")) return read_rest();
  // Clients that ask first wait for this before they send the body.
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  net::async_write(stream_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->state_ == State::Closed) return;
    if (ec) return self->close();
    self->read_rest();
  });
}

void Connection::read_rest() {
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
}

void Connection::on_body(beast::error_code ec) {
  if (state_ == State::Closed) return;
  if (ec == http::error::body_limit) return answer_text(413, "Badan permintaan lebih dari 1 MiB.\n", false);
  if (ec) return close();
  if (core_->stopping()) return answer_text(503, kStopping, false);
  auto envelope = parse_envelope(parser_->get().body());
  if (!envelope) {
    return answer_text(400, "Badan permintaan harus {\"cmd\": nama, \"args\": {...}}.\n", parser_->get().keep_alive());
  }
  // The body is no longer needed while the command runs.
  parser_->get().body() = std::string();
  state_ = State::Command;
  stream_.expires_never();
  std::weak_ptr<Connection> weak = weak_from_this();
  core_->routes().commands(envelope->cmd, std::move(envelope->args),
                           [weak, poster = core_->poster()](BridgeReply reply) {
                             poster->post([weak, envelope = reply.envelope()]() mutable {
                               if (auto self = weak.lock()) self->answer_reply(std::move(envelope));
                             });
                           });
}

void Connection::answer_reply(std::string envelope) {
  if (state_ != State::Command) return;
  auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, parser_->get().version());
  res->set(http::field::content_type, "application/json");
  res->set(http::field::cache_control, "no-store");
  res->body() = std::move(envelope);
  res->prepare_payload();
  write(std::move(res), parser_->get().keep_alive() && !core_->stopping());
}

void Connection::answer_text(unsigned status, std::string_view text, bool keep_alive) {
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  if (parser_ && parser_->is_header_done()) res->version(parser_->get().version());
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->set(http::field::cache_control, "no-store");
  if (status == 401) res->set(http::field::www_authenticate, "Bearer");
  res->body() = std::string(text);
  res->prepare_payload();
  write(std::move(res), keep_alive);
}

void Connection::answer_asset(bool keep_alive) {
  const auto& req = parser_->get();
  const bool head = req.method() == http::verb::head;
  const AssetTable* assets = core_->routes().assets;
  auto res = std::make_shared<http::response<http::span_body<const char>>>(http::status::ok, req.version());
  res->set("Referrer-Policy", "no-referrer");
  std::string_view body;
  if (assets == nullptr) {
    if (target_.path != "/") return answer_text(404, "Alamat tidak dikenal.\n", keep_alive);
    res->set(http::field::content_type, "text/html; charset=utf-8");
    res->set(http::field::cache_control, "no-store");
    body = kStationPage;
  } else {
    const Asset& asset = assets->lookup(target_.path);
    // Hashed file names never change content; the page itself is read anew.
    const bool page = asset.path == kIndexPath;
    res->set(http::field::content_type, asset.media_type);
    res->set(http::field::cache_control, page ? "no-store" : "public, max-age=31536000, immutable");
    res->set("Content-Security-Policy", kContentSecurityPolicy);
    res->set("X-Content-Type-Options", "nosniff");
    res->set(http::field::vary, "Accept-Encoding");
    // The stored brotli bytes as they are, or the plain ones (the table
    // outlives the server).
    body = asset.bytes;
    if (!asset.brotli.empty() && accepts_brotli(view(req[http::field::accept_encoding]))) {
      body = asset.brotli;
      res->set(http::field::content_encoding, "br");
    }
  }
  res->content_length(body.size());
  if (!head) res->body() = {body.data(), body.size()};
  write(std::move(res), keep_alive);
}

template <class Message>
void Connection::write(std::shared_ptr<Message> message, bool keep_alive) {
  state_ = State::Writing;
  message->keep_alive(keep_alive);
  stream_.expires_after(core_->stopping() ? std::chrono::seconds(1) : kWriteDeadline);
  http::async_write(stream_, *message,
                    [self = shared_from_this(), message, keep_alive](beast::error_code ec, std::size_t) {
                      self->after_write(ec, keep_alive);
                    });
}

void Connection::after_write(beast::error_code ec, bool keep_alive) {
  if (state_ == State::Closed) return;
  if (ec || core_->stopping()) return close();
  if (!keep_alive) return drain();
  read_head();
}

void Connection::drain() {
  // Closing with request bytes unread would reset the connection, and the
  // reset can overtake the answer at the client: the sending side closes
  // first, and what the client still sends is read and dropped, within a
  // bound of bytes and time.
  state_ = State::Draining;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kDrainDeadline);
  drain_more(0);
}

void Connection::drain_more(std::size_t drained) {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(kDrainStep), [self = shared_from_this(), drained](beast::error_code ec,
                                                                                          std::size_t n) {
    if (self->state_ != State::Draining) return;
    if (ec || drained + n > kMaxDrainedBytes) return self->close();
    self->drain_more(drained + n);
  });
}

void Connection::open_events() {
  state_ = State::Events;
  stream_.expires_never();
  std::weak_ptr<Connection> weak = weak_from_this();
  subscription_ = core_->routes().hub->subscribe([weak, poster = core_->poster()](const UiEvent& event) {
    poster->post([weak, text = "event: " + event.name + "\ndata: " + event.data + "\n\n"]() mutable {
      if (auto self = weak.lock()) self->queue_event(std::move(text));
    });
  });
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n";
  outbox_.push_back(std::move(head) + chunk(": connected\n\n"));
  write_events();
  watch_peer();
  keep_events_alive();
}

void Connection::queue_event(std::string text) {
  if (state_ != State::Events) return;
  if (outbox_.size() >= kMaxQueuedEvents) return close();
  outbox_.push_back(chunk(text));
  write_events();
}

void Connection::write_events() {
  if (state_ != State::Events || !writing_.empty() || outbox_.empty()) return;
  // Everything queued goes out in one write.
  while (!outbox_.empty()) {
    writing_ += outbox_.front();
    outbox_.pop_front();
  }
  sent_since_tick_ = true;
  // The socket itself: a stream's writes have no deadline (a client that
  // does not read is dropped when its queue is full) and must not share
  // one with the watch on the client's close.
  net::async_write(stream_.socket(), net::buffer(writing_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->state_ != State::Events) return;
    if (ec) return self->close();
    self->writing_.clear();
    self->write_events();
  });
}

void Connection::keep_events_alive() {
  keep_alive_.expires_after(kEventKeepAlive);
  keep_alive_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state_ != State::Events) return;
    if (!self->sent_since_tick_) self->queue_event(": keep-alive\n\n");
    self->sent_since_tick_ = false;
    self->keep_events_alive();
  });
}

void Connection::watch_peer() {
  // A stream's client sends nothing more: any byte or the end of its side
  // ends the stream.
  buffer_.clear();
  stream_.socket().async_read_some(buffer_.prepare(1), [self = shared_from_this()](beast::error_code, std::size_t) {
    if (self->state_ == State::Events) self->close();
  });
}

}  // namespace gate::loopback
