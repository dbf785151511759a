#include "shell/loopback_connection.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "shell/loopback_server.hpp"
#include "shell/manifest.hpp"

namespace gate::loopback {

namespace {

// The unparsed bytes a connection may hold: a request head must fit whole,
// so this is the head bound itself.
constexpr std::size_t kMaxBufferedBytes = kMaxRequestHeadBytes;
// The most read at once while a head arrives (a browser's head fits).
constexpr std::size_t kHeadReadStep = 2048;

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

std::optional<std::string_view> field(const http::request_header<>& req, http::field name) {
  const auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// The access a request head earns, its target read into `target`; a head
// with more than one Host names no host.
Access judge(const http::request_header<>& req, Target& target, const AccessPolicy& policy) {
  target = parse_target(view(req.target()));
  std::optional<std::string_view> host;
  if (req.count(http::field::host) == 1) host = field(req, http::field::host);
  std::optional<std::string_view> token;
  if (target.token) token = *target.token;
  const RequestFacts facts{view(req.method_string()),        target.path, host, field(req, http::field::origin),
                           field(req, http::field::authorization), token};
  return check_access(facts, policy);
}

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
      head_deadline_(stream_.get_executor()),
      keep_alive_(stream_.get_executor()) {
  // The head is read without waiting (take_head), the rest through Asio.
  beast::error_code ignored;
  stream_.socket().non_blocking(true, ignored);
}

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
  head_deadline_.cancel();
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
  head_scanned_ = 0;
  stream_.expires_never();
  head_deadline_.expires_after(kRequestHeadDeadline);
  head_deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->state_ == State::Head) self->close();
  });
  core_->awaiting_head(shared_from_this());
  take_head();
}

void Connection::take_head() {
  // The head is gathered whole in the buffer before it is parsed, so that
  // its bound covers the request line too. The socket is read only here,
  // never ahead of this: every byte the client has sent is either in the
  // buffer or still in the socket, where shows_token() finds it.
  beast::error_code ec;
  while (state_ == State::Head) {
    const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const auto end = held.find("\r\n\r\n", head_scanned_ > 3 ? head_scanned_ - 3 : 0);
    if (end != std::string_view::npos) return on_head(parse_head(end + 4));
    if (held.size() >= kMaxRequestHeadBytes) return on_head(http::error::header_limit);
    head_scanned_ = held.size();
    const std::size_t n =
        stream_.socket().read_some(buffer_.prepare(std::min(kHeadReadStep, kMaxRequestHeadBytes - held.size())), ec);
    if (ec) break;
    buffer_.commit(n);
  }
  if (state_ != State::Head) return;
  if (ec != net::error::would_block && ec != net::error::try_again) return close();
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code wait) {
    if (self->state_ != State::Head) return;
    if (wait) return self->close();
    self->take_head();
  });
}

beast::error_code Connection::parse_head(std::size_t size) {
  head_deadline_.cancel();
  beast::error_code ec;
  const std::size_t used = parser_->put(net::buffer(buffer_.data().data(), size), ec);
  buffer_.consume(used);
  if (!ec && !parser_->is_header_done()) ec = http::error::bad_field;
  return ec;
}

bool Connection::shows_token() {
  if (state_ != State::Head) return false;
  // What has been read of the head, then what still waits in the socket,
  // up to the head bound.
  std::string head = beast::buffers_to_string(buffer_.data());
  if (head.size() < kMaxRequestHeadBytes) {
    const std::size_t had = head.size();
    head.resize(kMaxRequestHeadBytes);
    const ssize_t n = ::recv(stream_.socket().native_handle(), head.data() + had, head.size() - had,
                             MSG_PEEK | MSG_DONTWAIT);
    head.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  }
  const auto end = head.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxRequestHeadBytes);
  beast::error_code ec;
  parser.put(net::buffer(head.data(), end + 4), ec);
  if (ec || !parser.is_header_done()) return false;
  Target target;
  return judge(parser.get(), target, core_->routes().policy) == Access::Authorised;
}

void Connection::on_head(beast::error_code ec) {
  if (state_ == State::Closed) return;
  if (ec == http::error::header_limit) return answer_text(431, "Kepala permintaan terlalu besar.\n", false);
  if (ec) return close();
  if (core_->stopping()) return answer_text(503, kStopping, false);

  const auto& req = parser_->get();
  if (req.count(http::field::host) > 1) return answer_text(400, "Permintaan memuat lebih dari satu Host.\n", false);
  switch (judge(req, target_, core_->routes().policy)) {
    case Access::Authorised:
      core_->authorised(places);
      break;
    case Access::Public:
      break;
    case Access::ForeignHost:
      return answer_text(403, "Host tidak diizinkan.\n", false);
    case Access::ForeignOrigin:
      return answer_text(403, "Asal permintaan tidak diizinkan.\n", false);
    case Access::Unauthorized:
      return answer_text(401, "Token tidak ada atau tidak cocok.\n", false);
  }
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
    // An earlier version kept the token in a cookie, which the browser sent
    // to every port of this host: the page removes it.
    if (page) res->set(http::field::set_cookie, core_->routes().policy.expired_session_cookie());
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
