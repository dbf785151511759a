#include "shell/serve_loopback.hpp"

#include <string>

#include "diagnostics/log.hpp"

namespace gate {

Expected<std::unique_ptr<LoopbackService>> serve_loopback(const AppState& app, const LoopbackOptions& options,
                                                          std::FILE* out) {
  auto server = LoopbackServer::bind(options);
  if (!server) return fail(server.error());
  auto bridge = std::make_unique<Bridge>(app);
  (*server)->serve(*bridge);
  auto service = std::make_unique<LoopbackService>(std::move(bridge), std::move(*server));

  const std::string line = "Operator UI: " + service->server().operator_url() + "\n";
  std::fputs(line.c_str(), out);
  std::fflush(out);
  log_diagnostic(Level::Info, stage::kStartup,
                 "Antarmuka operator tersedia di http://127.0.0.1:" + std::to_string(service->server().port()) +
                     "/ (hanya dari komputer ini).");
  return service;
}

}  // namespace gate
