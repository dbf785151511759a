#include "shell/loopback_listener.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include "shell/loopback_connection.hpp"

namespace gate::loopback {

namespace {

constexpr std::chrono::milliseconds kAcceptRetry{50};
constexpr std::size_t kAcceptBatch = 256;

}  // namespace

Listener::Listener() : io_(1), acceptor_(io_), retry_(io_) {}

Listener::~Listener() { stop(); }

Expected<std::unique_ptr<Listener>> Listener::bind(std::uint16_t port) {
  std::unique_ptr<Listener> self(new Listener());
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code ec;
  auto& acceptor = self->acceptor_;
  acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR only: a port another process listens on must fail here.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    if (port == 0) return fail("Tidak ada port bebas di 127.0.0.1.");
    return fail("Port " + std::to_string(port) + " di 127.0.0.1 tidak dapat dipakai.");
  }
  self->port_ = acceptor.local_endpoint(ec).port();
  return self;
}

void Listener::serve(Routes routes) {
  if (core_ || stopped_) return;
  core_ = std::make_shared<Core>(std::move(routes), std::make_shared<Poster>(io_.get_executor()));
  beast::error_code ignored;
  acceptor_.non_blocking(true, ignored);  // the batches below must not wait
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

void Listener::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (core_->stopping() || !acceptor_.is_open()) return;
    // A crowd waits in the backlog in front of the operator's connection:
    // take what is there in one go rather than one per turn of the loop.
    for (std::size_t taken = 0; !ec; ++taken) {
      admit(std::move(socket));
      if (taken == kAcceptBatch) break;
      socket = acceptor_.accept(ec);
    }
    if (ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
        ec == net::error::no_buffer_space || ec == net::error::no_memory) {
      // Room for the next one comes from the oldest connection that has
      // shown no right to be here, else from a short wait.
      if (core_->evict_oldest_unauthorised()) return accept();
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([this](beast::error_code wait) {
        if (!wait && !core_->stopping()) accept();
      });
      return;
    }
    accept();
  });
}

void Listener::admit(tcp::socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_shared<Connection>(std::move(socket), core_);
  core_->admit(connection);
  connection->start();
}

void Listener::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (!thread_.joinable()) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return;
  }
  net::post(io_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    core_->stop_all();
  });
  // The thread ends once the last connection has closed or finished its
  // answer (each within its write deadline).
  thread_.join();
}

}  // namespace gate::loopback
