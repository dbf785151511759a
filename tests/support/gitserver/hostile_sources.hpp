#pragma once
// Sources that misbehave on purpose, for the transport's bounds, each a
// listener on 127.0.0.1 served by a thread of its own that the destructor
// stops (closing every connection it accepted):
// - DrippingListener: sends a byte now and then on every connection, never
//   enough to finish a handshake or a reply;
// - EndlessRefServer: a smart-HTTP source whose reference list never ends.
// And the git-protocol lines for a forced SSH command that does the same.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace gate::test {

class DrippingListener {
 public:
  // Sends `bytes` one at a time, one every `interval`, then the last byte
  // again and again; whatever the peer sends is read and dropped.
  DrippingListener(std::string bytes, std::chrono::milliseconds interval);
  ~DrippingListener();
  DrippingListener(const DrippingListener&) = delete;
  DrippingListener& operator=(const DrippingListener&) = delete;
  int port() const { return port_; }
  // Stops serving and closes every connection.
  void stop();

 private:
  void run();
  std::string bytes_;
  std::chrono::milliseconds interval_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// An HTTP source (plain, no TLS) that answers the reference-list request of
// git's smart protocol with a list that never ends, at a few MB/s.
class EndlessRefServer {
 public:
  EndlessRefServer();
  ~EndlessRefServer();
  EndlessRefServer(const EndlessRefServer&) = delete;
  EndlessRefServer& operator=(const EndlessRefServer&) = delete;
  std::string url() const;
  // Bytes of the reference list sent so far, over all connections.
  std::uint64_t bytes_sent() const { return sent_.load(); }
  void stop();

 private:
  void run();
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// The first line of a git reference list (with capabilities) and a further
// line, both as pkt-lines; a forced SSH command prints the first and then
// the second as often as it likes.
std::string ref_list_first_line();
std::string ref_list_line();

}  // namespace gate::test
