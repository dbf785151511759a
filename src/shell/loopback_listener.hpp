#pragma once
// The loopback server's socket and thread: binds 127.0.0.1, accepts
// connections once serving starts and hands each to a Connection, all on one
// thread running the server's io_context.
//
// Accepting never stalls: when the process is out of file descriptors the
// oldest unauthorised connection is closed to make room (or, with none, the
// next try waits a moment).
#include <cstdint>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/expected.hpp"
#include "shell/loopback_core.hpp"

namespace gate::loopback {

class Listener {
 public:
  // Binds 127.0.0.1:<port> (0: a free one) and listens.
  static Expected<std::unique_ptr<Listener>> bind(std::uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  // Starts the thread and accepting. Once only.
  void serve(Routes routes);
  // See LoopbackServer::stop. Idempotent.
  void stop();

 private:
  Listener();
  void accept();
  void admit(net::ip::tcp::socket socket);

  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::shared_ptr<Core> core_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace gate::loopback
