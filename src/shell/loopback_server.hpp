#pragma once
// The loopback transport: the command bridge and its events over HTTP/1.1 on
// 127.0.0.1, for a browser, the tests and a station without a display.
//
//   POST /ipc     body {"cmd": name, "args": {...}} (at most 1 MiB in any
//                 transfer encoding, else 413); answered 200 with the
//                 bridge's envelope {"ok":true,"value":v} or
//                 {"ok":false,"error":"text"}; a body that is no such
//                 object: 400
//   GET /events   server-sent events: a ": connected" comment once the
//                 client is subscribed, then "event: <name>" and
//                 "data: <json>" per event, a comment every 15 s between
//   GET <path>    the embedded operator UI (assets.hpp): the asset at that
//                 path, the page for any other path, with the
//                 Content-Security-Policy of the page; without an asset
//                 table, GET / is a short page naming the station. The page
//                 and its assets need no token; GET /?token=<token> (the
//                 printed address) is the page too
//
// Who may call is in loopback_access.hpp. Refusals are answered before any
// body is read, the connection is closed after them, and nothing is logged
// of them. A request with more than one Host header is answered 400.
//
// One thread serves every connection, event-driven: a call waiting for the
// bridge, an event stream or a slow client holds no thread. What a client
// without the token can take is bounded:
//   - the request line and headers together: kMaxRequestHeadBytes (else 431
//     and the connection closes);
//   - the time to send them: kRequestHeadDeadline from the connection's
//     start or from the end of the previous answer (this is also the idle
//     time of a kept-alive connection); the body then has
//     kRequestBodyDeadline;
//   - connections waiting for a head without having made an authorised
//     request: kMaxUnauthorisedConnections, past which the oldest is closed
//     once it has had kUnauthorisedGrace to send its head, and at most
//     kMaxConnectionsInGrace even within it (loopback_core.hpp). One whose
//     head has arrived with the token is never closed for room, so a crowd
//     never pushes out the operator's own new connection. When the process
//     runs out of file descriptors, the oldest of them also makes room for
//     the next accept.
//
// Start in two steps when the port must be known before serving (bind, then
// serve), or with serve_loopback (shell/serve_loopback.hpp). Commands go to
// the bridge, or through the shell's commands (facility commands checked
// against the capability) when the server serves those. What it serves must
// outlive the server: stop the server first.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge.hpp"
#include "platform/expected.hpp"
#include "shell/assets.hpp"
#include "shell/loopback_access.hpp"
#include "shell/shell_commands.hpp"

namespace gate {

struct LoopbackOptions {
  std::uint16_t port = 0;            // 0: a free port
  std::optional<std::string> token;  // none: a new one
};

inline constexpr std::size_t kMaxIpcBodyBytes = 1024 * 1024;
inline constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;
inline constexpr std::chrono::seconds kRequestHeadDeadline{5};
inline constexpr std::chrono::seconds kRequestBodyDeadline{10};
inline constexpr std::size_t kMaxUnauthorisedConnections = 64;
inline constexpr std::chrono::milliseconds kUnauthorisedGrace{500};
inline constexpr std::size_t kMaxConnectionsInGrace = 2048;

namespace loopback {
class Listener;
}

class LoopbackServer {
 public:
  // Raises the process's soft limit of open files to the hard one, then
  // binds 127.0.0.1:<port> (SO_REUSEADDR only, so a port another process
  // listens on fails here); nothing is served yet (connections wait).
  // Failure: "Port <n> di 127.0.0.1 tidak dapat dipakai." when it is taken.
  static Expected<std::unique_ptr<LoopbackServer>> bind(const LoopbackOptions& options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Starts answering requests with the bridge, on the server's thread.
  void serve(Bridge& bridge);
  // The same through the shell's commands, serving the page and its assets
  // from `assets`.
  void serve(ShellCommands& commands, const AssetTable& assets);

  std::uint16_t port() const { return policy_.port; }
  const std::string& token() const { return policy_.token; }
  // "http://127.0.0.1:<port>/?token=<token>"
  std::string operator_url() const;

  // Ends every event stream, answers waiting calls with 503, stops
  // listening and joins the server's thread. Idempotent.
  void stop();

 private:
  LoopbackServer() = default;

  AccessPolicy policy_;
  std::unique_ptr<loopback::Listener> listener_;
};

}  // namespace gate
