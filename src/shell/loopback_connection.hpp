#pragma once
// One HTTP/1.1 connection of the loopback server, on the server's thread:
// gathers a request head whole within the deadline and size bound before
// parsing it (a head already sent is read at once, so a connection is
// judged as soon as it arrives; one still waiting stands in the core's queue
// of unauthorised connections until a request carries the token), checks
// access, then answers a command call (its body read within the body bound, the
// reply waited for without holding the thread), an asset, or turns into an
// event stream. Kept alive between authorised requests; closed after a
// refusal, a malformed or oversize request, or a missed deadline.
//
// An answer that ends the connection (a refusal, an oversize body) is
// followed by a bounded read of what the client still sends, so that the
// close does not reset the connection before the client has read it.
//
// An event stream queues what the hub publishes and writes it in order; a
// client that falls kMaxQueuedEvents behind loses its stream (and
// reconnects). Its client's close is noticed at once.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "shell/loopback_core.hpp"
#include "shell/loopback_target.hpp"

namespace gate::loopback {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

inline constexpr std::chrono::seconds kEventKeepAlive{15};
inline constexpr std::chrono::seconds kWriteDeadline{30};
inline constexpr std::size_t kMaxQueuedEvents = 1024;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Core> core);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads the first request; the core has admitted the connection.
  void start();
  // At once, whatever it is doing. Idempotent.
  void close();
  // Whether the connection waits for a request head that has arrived whole
  // (read, or still in the socket) and carries the token.
  bool shows_token();
  // The server stops: a call waiting for its reply is answered 503 (within
  // a second), an event stream gets its last chunk, anything else closes.
  void stop();

  Core::Places places;

 private:
  enum class State { Head, Body, Command, Writing, Draining, Events, Closed };

  void read_head();
  void take_head();
  // Parses the head, the first `size` bytes of the buffer.
  beast::error_code parse_head(std::size_t size);
  void on_head(beast::error_code ec);
  void route();
  void read_body();
  void read_rest();
  void on_body(beast::error_code ec);
  void answer_reply(std::string envelope);
  void answer_text(unsigned status, std::string_view text, bool keep_alive);
  void answer_asset(bool keep_alive);
  // Writes `message` (kept alive by the caller's pointer), then reads the
  // next request or closes.
  template <class Message>
  void write(std::shared_ptr<Message> message, bool keep_alive);
  void after_write(beast::error_code ec, bool keep_alive);
  void drain();
  void drain_more(std::size_t drained);

  void open_events();
  void queue_event(std::string text);
  void write_events();
  void keep_events_alive();
  void watch_peer();

  std::shared_ptr<Core> core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  State state_ = State::Head;
  std::size_t head_scanned_ = 0;  // bytes of the buffer with no head end in them
  net::steady_timer head_deadline_;
  Target target_;  // of the request being answered

  // The event stream.
  std::optional<std::uint64_t> subscription_;
  std::deque<std::string> outbox_;
  std::string writing_;
  bool sent_since_tick_ = false;
  net::steady_timer keep_alive_;
};

}  // namespace gate::loopback
