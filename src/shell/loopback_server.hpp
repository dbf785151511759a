#pragma once
// The loopback transport: the command bridge and its events over HTTP on
// 127.0.0.1, for a browser, the tests and a station without a display.
//
//   POST /ipc     body {"cmd": name, "args": {...}} (at most 1 MiB, else
//                 413); answered 200 with the bridge's envelope
//                 {"ok":true,"value":v} or {"ok":false,"error":"text"};
//                 a body that is no such object: 400
//   GET /events   server-sent events: a ": connected" comment once the
//                 client is subscribed, then "event: <name>" and
//                 "data: <json>" per event, a comment every 15 s between
//   GET <path>    the embedded operator UI (assets.hpp): the asset at that
//                 path, the page for any other path, with the
//                 Content-Security-Policy of the page; without an asset
//                 table, GET / is a short page naming the station.
//                 GET /?token=<token> is the token page
//
// Who may call is in loopback_access.hpp. Refusals are answered before any
// body is read and nothing is logged of them.
//
// Start in two steps when the port must be known before serving (bind, then
// serve), or with serve_loopback (shell/serve_loopback.hpp). Commands go to
// the bridge, or through the shell's commands (facility commands checked
// against the capability) when the server serves those. What it serves must
// outlive the server: stop the server first.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/bridge/bridge.hpp"
#include "platform/expected.hpp"
#include "shell/assets.hpp"
#include "shell/loopback_access.hpp"
#include "shell/shell_commands.hpp"

namespace httplib {
class Server;
}

namespace gate {

struct LoopbackOptions {
  std::uint16_t port = 0;            // 0: a free port
  std::optional<std::string> token;  // none: a new one
};

inline constexpr std::size_t kMaxIpcBodyBytes = 1024 * 1024;

class LoopbackServer {
 public:
  // Binds 127.0.0.1:<port>; nothing is served yet (connections wait).
  // Failure: "Port <n> di 127.0.0.1 tidak dapat dipakai." when it is taken.
  static Expected<std::unique_ptr<LoopbackServer>> bind(const LoopbackOptions& options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Starts answering requests with the bridge, on threads of the server.
  void serve(Bridge& bridge);
  // The same through the shell's commands, serving the page and its assets
  // from `assets`.
  void serve(ShellCommands& commands, const AssetTable& assets);

  std::uint16_t port() const { return policy_.port; }
  const std::string& token() const { return policy_.token; }
  // "http://127.0.0.1:<port>/?token=<token>"
  std::string operator_url() const;

  // Ends every event stream, answers waiting calls with 503, stops
  // listening and joins the server's threads. Idempotent.
  void stop();

 private:
  struct Shared;
  LoopbackServer();
  using CommandSink = std::function<void(std::string_view command, nlohmann::json args, ReplyFn reply)>;
  void install_routes(CommandSink commands, EventHub& events, const AssetTable* assets);
  // Runs the accept loop on thread_ and returns once it runs.
  void start_listening();

  AccessPolicy policy_;
  std::unique_ptr<httplib::Server> server_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace gate
