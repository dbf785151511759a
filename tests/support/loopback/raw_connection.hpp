#pragma once
// A plain TCP connection to 127.0.0.1:<port> for tests that play a client
// the HTTP libraries would not be: bytes sent exactly as given (endless
// headers, a drip, a chunked body), the answer read as it comes, and the
// server's close observed.
//
//   RawConnection c(port);
//   c.send("POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:" + ...);
//   auto answer = c.read_until_closed(5s);   // "HTTP/1.1 413 ..."
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace gate::test {

class RawConnection {
 public:
  // Connects (blocking); throws std::runtime_error when it cannot.
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends every byte; false once the server has closed or reset the
  // connection (then it stays false).
  bool send(std::string_view bytes);
  // Everything the server sends until it closes, or until `timeout` passes
  // (then `closed()` stays false).
  std::string read_until_closed(std::chrono::milliseconds timeout);
  // Whatever has arrived within `timeout` once at least `until` is in it
  // (or the connection closed).
  std::string read_until(std::string_view until, std::chrono::milliseconds timeout);
  bool closed() const { return closed_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// A connection to 127.0.0.1:<port> with Nagle's algorithm off, as a file
// descriptor of the caller's; -1 when it cannot be made (errno says why).
int connect_to_loopback(std::uint16_t port);

// Whether the server has closed this connection (without waiting).
bool closed_by_server(int fd);

// "Host: 127.0.0.1:<port>" with the bearer token, as header lines ending in
// CRLF, for requests written by hand.
std::string station_headers(std::uint16_t port, const std::string& token);

// The status code of a raw answer's first line; 0 when there is none.
int raw_status(std::string_view answer);

}  // namespace gate::test
