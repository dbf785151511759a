#include "shell/loopback_server.hpp"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include <httplib.h>

#include "shell/manifest.hpp"

namespace gate {

namespace {

constexpr std::size_t kConnectionThreads = 32;
constexpr std::size_t kKeepAliveRequests = 100000;
constexpr time_t kKeepAliveSeconds = 2;
constexpr auto kEventKeepAlive = std::chrono::seconds(15);
// A client that falls this far behind loses its stream (and reconnects).
constexpr std::size_t kMaxQueuedEvents = 1024;

constexpr const char* kStationPage =
    "<!doctype html>\n<html lang=\"id\"><head><meta charset=\"utf-8\"><title>Gate Velastor</title></head>"
    "<body><h1>Gate Velastor</h1><p>Stasiun gate berjalan.</p></body></html>\n";

// One /ipc call waiting for its reply.
class Waiter {
 public:
  void deliver(BridgeReply reply) {
    {
      std::lock_guard lock(mutex_);
      reply_ = std::move(reply);
    }
    cv_.notify_all();
  }
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    cv_.notify_all();
  }
  // None when the server stopped first.
  std::optional<BridgeReply> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return reply_.has_value() || abandoned_; });
    return std::move(reply_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<BridgeReply> reply_;
  bool abandoned_ = false;
};

// One /events client's queue.
class EventStream {
 public:
  void push(const UiEvent& event) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (queue_.size() >= kMaxQueuedEvents) {
        closed_ = true;
      } else {
        queue_.push_back(event);
      }
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The events queued within `timeout` (empty when none came); none once
  // the stream is closed.
  std::optional<std::deque<UiEvent>> next(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return closed_ || !queue_.empty(); });
    if (closed_) return std::nullopt;
    return std::exchange(queue_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<UiEvent> queue_;
  bool closed_ = false;
};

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

void plain(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(text, "text/plain; charset=utf-8");
}

// A body sent as it is: the HTTP library would otherwise compress any
// textual body for a client that accepts it, at its slowest setting, on the
// request's thread (seconds for a large roster). Loopback needs no
// compression; a provider of known length is never compressed.
void send_as_is(httplib::Response& res, std::shared_ptr<const std::string> owner, std::string_view body,
                const std::string& type) {
  res.set_content_provider(body.size(), type,
                           [owner = std::move(owner), body](std::size_t offset, std::size_t length,
                                                            httplib::DataSink& sink) {
                             return sink.write(body.data() + offset, std::min(length, body.size() - offset));
                           });
}

std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

}  // namespace

struct LoopbackServer::Shared {
  std::mutex mutex;
  bool stopping = false;
  std::set<std::shared_ptr<Waiter>> waiters;
  std::set<std::shared_ptr<EventStream>> streams;

  template <class T>
  bool add(std::set<std::shared_ptr<T>>& set, const std::shared_ptr<T>& item) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    set.insert(item);
    return true;
  }
  template <class T>
  void remove(std::set<std::shared_ptr<T>>& set, const std::shared_ptr<T>& item) {
    std::lock_guard lock(mutex);
    set.erase(item);
  }
};

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()), shared_(std::make_shared<Shared>()) {}

LoopbackServer::~LoopbackServer() { stop(); }

Expected<std::unique_ptr<LoopbackServer>> LoopbackServer::bind(const LoopbackOptions& options) {
  std::unique_ptr<LoopbackServer> self(new LoopbackServer());
  auto& server = *self->server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
  // SO_REUSEADDR only: a port another process listens on must fail here.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_payload_max_length(kMaxIpcBodyBytes);

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail("Tidak ada port bebas di 127.0.0.1.");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    return fail("Port " + std::to_string(port) + " di 127.0.0.1 tidak dapat dipakai.");
  }
  self->policy_.port = static_cast<std::uint16_t>(port);
  self->policy_.token = options.token.value_or(new_loopback_token());
  return self;
}

std::string LoopbackServer::operator_url() const {
  return "http://127.0.0.1:" + std::to_string(policy_.port) + "/?token=" + policy_.token;
}

void LoopbackServer::install_routes(CommandSink commands, EventHub& hub, const AssetTable* assets) {
  auto& server = *server_;
  const AccessPolicy policy = policy_;
  auto shared = shared_;

  server.set_pre_routing_handler([policy](const httplib::Request& req, httplib::Response& res) {
    const auto host = header(req, "Host");
    const auto origin = header(req, "Origin");
    const auto authorization = header(req, "Authorization");
    std::optional<std::string> cookie;
    for (std::size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
      cookie = (cookie ? *cookie + "; " : std::string()) + req.get_header_value("Cookie", i);
    }
    std::optional<std::string> query_token;
    if (req.has_param("token")) query_token = req.get_param_value("token");

    RequestFacts facts{req.method, req.path, host, origin, authorization, cookie, query_token};
    switch (check_access(facts, policy)) {
      case Access::Allowed:
        return httplib::Server::HandlerResponse::Unhandled;
      case Access::SetSession:
        res.status = 303;
        res.set_header("Location", "/");
        res.set_header("Set-Cookie", policy.session_cookie());
        res.set_header("Cache-Control", "no-store");
        res.set_header("Referrer-Policy", "no-referrer");
        return httplib::Server::HandlerResponse::Handled;
      case Access::ForeignHost:
        plain(res, 403, "Host tidak diizinkan.\n");
        return httplib::Server::HandlerResponse::Handled;
      case Access::ForeignOrigin:
        plain(res, 403, "Asal permintaan tidak diizinkan.\n");
        return httplib::Server::HandlerResponse::Handled;
      case Access::Unauthorized:
        plain(res, 401, "Token tidak ada atau tidak cocok.\n");
        res.set_header("WWW-Authenticate", "Bearer");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Post("/ipc", [shared, commands](const httplib::Request& req, httplib::Response& res) {
    auto envelope = parse_envelope(req.body);
    if (!envelope) return plain(res, 400, "Badan permintaan harus {\"cmd\": nama, \"args\": {...}}.\n");
    auto waiter = std::make_shared<Waiter>();
    if (!shared->add(shared->waiters, waiter)) return plain(res, 503, "Stasiun sedang berhenti.\n");
    commands(envelope->cmd, std::move(envelope->args),
             [waiter](BridgeReply reply) { waiter->deliver(std::move(reply)); });
    auto reply = waiter->wait();
    shared->remove(shared->waiters, waiter);
    if (!reply) return plain(res, 503, "Stasiun sedang berhenti.\n");
    res.set_header("Cache-Control", "no-store");
    auto answer = std::make_shared<const std::string>(reply->envelope());
    send_as_is(res, answer, *answer, "application/json");
  });

  server.Get("/events", [shared, &hub](const httplib::Request&, httplib::Response& res) {
    auto stream = std::make_shared<EventStream>();
    if (!shared->add(shared->streams, stream)) return plain(res, 503, "Stasiun sedang berhenti.\n");
    const auto id = hub.subscribe([stream](const UiEvent& event) { stream->push(event); });
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, greeted = false](std::size_t, httplib::DataSink& sink) mutable {
          std::string out;
          if (!greeted) {
            greeted = true;
            out = ": connected\n\n";
          } else {
            auto events = stream->next(kEventKeepAlive);
            if (!events) return false;
            if (events->empty()) out = ": keep-alive\n\n";
            for (const auto& e : *events) out += "event: " + e.name + "\ndata: " + e.data + "\n\n";
          }
          return sink.write(out.data(), out.size());
        },
        [shared, stream, &hub, id](bool) {
          hub.unsubscribe(id);
          shared->remove(shared->streams, stream);
        });
  });

  // After /events: the first route that matches answers.
  if (assets == nullptr) {
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_content(kStationPage, "text/html; charset=utf-8");
    });
    return;
  }
  server.Get(".*", [assets](const httplib::Request& req, httplib::Response& res) {
    const Asset& asset = assets->lookup(req.path);
    // Hashed file names never change content; the page itself is read anew.
    const bool page = asset.path == kIndexPath;
    res.set_header("Cache-Control", page ? "no-store" : "public, max-age=31536000, immutable");
    res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Vary", "Accept-Encoding");
    // The stored brotli bytes as they are, or the plain ones (the table
    // outlives the server).
    std::string_view body = asset.bytes;
    if (!asset.brotli.empty() && accepts_brotli(req.get_header_value("Accept-Encoding"))) {
      body = asset.brotli;
      res.set_header("Content-Encoding", "br");
    }
    send_as_is(res, nullptr, body, std::string(asset.media_type));
  });
}

void LoopbackServer::serve(Bridge& bridge) {
  if (thread_.joinable()) return;
  install_routes([&bridge](std::string_view command, nlohmann::json args,
                           ReplyFn reply) { bridge.invoke(command, std::move(args), std::move(reply)); },
                 bridge.events(), nullptr);
  start_listening();
}

void LoopbackServer::serve(ShellCommands& commands, const AssetTable& assets) {
  if (thread_.joinable()) return;
  // Every client got past the access checks: it is the station's own page.
  install_routes([&commands](std::string_view command, nlohmann::json args,
                             ReplyFn reply) { commands.invoke(command, std::move(args), {}, std::move(reply)); },
                 commands.events(), &assets);
  start_listening();
}

void LoopbackServer::start_listening() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, done] {
    server_->listen_after_bind();
    done->store(true);
  });
  // stop() closes the socket only once the server runs.
  while (!server_->is_running() && !done->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
  std::set<std::shared_ptr<Waiter>> waiters;
  std::set<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->stopping = true;
    waiters = shared_->waiters;
    streams = shared_->streams;
  }
  for (const auto& s : streams) s->close();
  for (const auto& w : waiters) w->abandon();
  // Bound but never served: the accept loop runs just long enough for
  // stop() to close the socket.
  if (!thread_.joinable()) start_listening();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace gate
