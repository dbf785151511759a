#pragma once
// What the station's entry calls to serve the operator UI over loopback:
// the server is bound first (before the start-up, so the port is known
// early), then started once the start-up sequence has filled the state,
// together with the command bridge (with the process-wide event sinks) and
// the shell's commands; all stop together at exit.
//
//   auto server = LoopbackServer::bind({port, token});   // before start-up
//   ...start-up...
//   auto service = start_loopback(app, std::move(*server), context);
//   ...serve until asked to exit...
//   service->stop();
#include <cstdio>
#include <memory>

#include "bridge/bridge.hpp"
#include "state/app_state.hpp"
#include "platform/expected.hpp"
#include "shell/app_context.hpp"
#include "shell/loopback_server.hpp"
#include "shell/shell_commands.hpp"

namespace gate {

class LoopbackService {
 public:
  LoopbackService(const AppState& app, std::unique_ptr<LoopbackServer> server,
                  std::shared_ptr<const AppContext> context);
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
  std::shared_ptr<const AppContext> context_;
  std::unique_ptr<Bridge> bridge_;
  NoWindow no_window_;
  std::unique_ptr<ShellCommands> commands_;
  std::unique_ptr<LoopbackServer> server_;
};

// Starts a bound server: the bridge on `app`, the page from `context`;
// then writes the one line "Operator UI: http://127.0.0.1:<port>/?token=
// <token>" to `out` and logs where it listens (without the token).
std::unique_ptr<LoopbackService> start_loopback(const AppState& app, std::unique_ptr<LoopbackServer> server,
                                                std::shared_ptr<const AppContext> context, std::FILE* out = stdout);

// Binds and starts in one step; without a context the embedded one is
// decoded. Failure: the server's bind text.
Expected<std::unique_ptr<LoopbackService>> serve_loopback(const AppState& app, const LoopbackOptions& options,
                                                          std::FILE* out = stdout,
                                                          std::shared_ptr<const AppContext> context = nullptr);

}  // namespace gate
