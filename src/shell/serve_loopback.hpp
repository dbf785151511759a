#pragma once
// What the station's entry calls to serve the operator UI over loopback:
// the command bridge (with the process-wide event sinks) and the HTTP
// server, started together once the start-up sequence has filled the state,
// and stopped together at exit.
//
//   auto service = serve_loopback(app, {port, token});
//   if (!service) ...stop the start with service.error()...
//   ...serve until asked to exit...
//   (*service)->stop();
#include <cstdio>
#include <memory>

#include "app/bridge/bridge.hpp"
#include "app/state/app_state.hpp"
#include "platform/expected.hpp"
#include "shell/loopback_server.hpp"

namespace gate {

class LoopbackService {
 public:
  LoopbackService(std::unique_ptr<Bridge> bridge, std::unique_ptr<LoopbackServer> server)
      : bridge_(std::move(bridge)), server_(std::move(server)) {}
  ~LoopbackService() { stop(); }
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  Bridge& bridge() { return *bridge_; }
  LoopbackServer& server() { return *server_; }

  // The server first (no new messages, event streams end, waiting calls
  // answered 503), then the bridge (the running command finishes, queued
  // ones are answered, the event sinks removed). Idempotent.
  void stop() {
    server_->stop();
    bridge_->stop();
  }

 private:
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<LoopbackServer> server_;
};

// Binds 127.0.0.1:<port> (a free port for 0) with the given token (a new
// one when none), starts the bridge on `app` and serves; then writes the one
// line "Operator UI: http://127.0.0.1:<port>/?token=<token>" to `out` and
// logs where it listens (without the token). Failure: the server's bind text.
Expected<std::unique_ptr<LoopbackService>> serve_loopback(const AppState& app, const LoopbackOptions& options,
                                                          std::FILE* out = stdout);

}  // namespace gate
