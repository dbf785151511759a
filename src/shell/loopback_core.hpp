#pragma once
// What every connection of one loopback server shares: what it serves (the
// access policy, the command sink, the event hub, the asset table), the way
// back to the server's thread for replies and events made on other threads,
// and the register of open connections that keeps the unauthorised ones
// bounded.
//
// A connection is unauthorised until a request of it carries the token, and
// it is judged by what it has sent: while it waits for a request head it
// stands in a queue, oldest first (a kept-alive one joins again at the back
// after each answer). When more than kMaxUnauthorisedConnections wait, the
// oldest that has had kUnauthorisedGrace to send its head is closed; only
// past kMaxConnectionsInGrace is one closed before its grace is over. A
// connection whose head has arrived whole with the token (read or still in
// the socket) is never closed for room: it leaves the queue instead.
//
// Everything here but the Poster is used on the server's thread only.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bridge/event_hub.hpp"
#include "bridge/reply.hpp"
#include "shell/assets.hpp"
#include "shell/loopback_access.hpp"

namespace gate::loopback {

namespace net = boost::asio;

using CommandSink = std::function<void(std::string_view command, nlohmann::json args, ReplyFn reply)>;

// Hands work made on any thread to the server's thread until it is closed;
// after that the work is dropped. Posting is quick (a publisher calls it
// under its own lock).
class Poster {
 public:
  explicit Poster(net::io_context::executor_type executor) : executor_(executor) {}
  void post(std::function<void()> work);
  void close();

 private:
  std::mutex mutex_;
  bool open_ = true;
  net::io_context::executor_type executor_;
};

class Connection;

struct Routes {
  AccessPolicy policy;
  CommandSink commands;
  EventHub* hub = nullptr;
  const AssetTable* assets = nullptr;  // none: a short page naming the station
};

class Core {
 public:
  Core(Routes routes, std::shared_ptr<Poster> poster) : routes_(std::move(routes)), poster_(std::move(poster)) {}

  const Routes& routes() const { return routes_; }
  const std::shared_ptr<Poster>& poster() const { return poster_; }
  bool stopping() const { return stopping_; }

  // A new connection, unauthorised until it makes an authorised request.
  void admit(const std::shared_ptr<Connection>& connection);
  // An unauthorised connection waits for a request head (again): it joins
  // the back of the queue, and the queue is trimmed to its bounds.
  void awaiting_head(const std::shared_ptr<Connection>& connection);
  // Makes room now (the process is out of descriptors): closes the oldest
  // unauthorised connection, grace or not, passing over those that show the
  // token; false when there is none.
  bool evict_oldest_unauthorised();
  std::size_t unauthorised_count() const { return unauthorised_.size(); }

  struct Waiting {
    std::weak_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };
  // Where a connection stands in the register; kept by the connection.
  struct Places {
    std::optional<std::list<std::shared_ptr<Connection>>::iterator> everyone;
    std::optional<std::list<Waiting>::iterator> unauthorised;
    bool authorised = false;
  };
  // The connection made an authorised request: it no longer waits in the
  // queue, now or later.
  void authorised(Places& places);
  // The connection closed.
  void forget(Places& places);

  // The server stops: no new connections; a waiting call is answered 503,
  // every other connection closed.
  void stop_all();

 private:
  // Closes the oldest waiting connection, or takes it out of the queue when
  // it shows the token.
  enum class Evicted { None, Spared, Closed };
  Evicted evict_or_spare_oldest();

  Routes routes_;
  std::shared_ptr<Poster> poster_;
  bool stopping_ = false;
  // Every open connection, owned here until it closes (a call waiting for
  // its reply has no operation of its own that would keep it).
  std::list<std::shared_ptr<Connection>> everyone_;
  std::list<Waiting> unauthorised_;  // oldest first
};

}  // namespace gate::loopback
