/*
 * Assembles the loopback service from a bound server, a new bridge and the shell's commands, and
 * announces its address. The constructor already starts serving, so connections that waited since
 * the bind can be answered before the address line is written.
 */
#include "shell/serve_loopback.hpp"

#include <string>

#include "diagnostics/log.hpp"

namespace gate {

// Members are built in declaration order, not in the order of this list: no_window_ exists before
// commands_ refers to it, and server_ comes last, so it is destroyed first.
LoopbackService::LoopbackService(const AppState& app, std::unique_ptr<LoopbackServer> server,
                                 std::shared_ptr<const AppContext> context)
    : context_(std::move(context)),
      bridge_(std::make_unique<Bridge>(app)),
      commands_(std::make_unique<ShellCommands>(*bridge_, no_window_)),
      server_(std::move(server)) {
  server_->serve(*commands_, context_->assets);
}

std::unique_ptr<LoopbackService> start_loopback(const AppState& app, std::unique_ptr<LoopbackServer> server,
                                                std::shared_ptr<const AppContext> context, std::FILE* out) {
  auto service = std::make_unique<LoopbackService>(app, std::move(server), std::move(context));
  const std::string line = "Operator UI: " + service->server().operator_url() + "\n";
  std::fputs(line.c_str(), out);
  // Standard output into a pipe is usually fully buffered; the flush lets a waiting reader see the
  // address at once.
  std::fflush(out);
  log_diagnostic(Level::Info, stage::kStartup,
                 "Antarmuka operator tersedia di http://127.0.0.1:" + std::to_string(service->server().port()) +
                     "/ (hanya dari komputer ini).");
  return service;
}

Expected<std::unique_ptr<LoopbackService>> serve_loopback(const AppState& app, const LoopbackOptions& options,
                                                          std::FILE* out, std::shared_ptr<const AppContext> context) {
  // The context is settled before the bind, so a failure here leaves the port untouched.
  if (!context) {
    auto built = generate_app_context();
    if (!built) return fail(built.error());
    context = std::move(*built);
  }
  auto server = LoopbackServer::bind(options);
  if (!server) return fail(server.error());
  return start_loopback(app, std::move(*server), std::move(context), out);
}

}  // namespace gate
