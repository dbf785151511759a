/*
 * Chooses how the operator UI is served and returns that choice as a function to run once the
 * application state exists. Headless serving binds its loopback port during preparation, while
 * windowed serving binds one only if the window cannot be shown. Either way the returned function
 * blocks until an exit is requested.
 */
#include "app/serving.hpp"

#include <cstdio>

#include "diagnostics/log.hpp"
#include "shell/serve_loopback.hpp"
#include "shell/serve_window.hpp"

namespace gate {

namespace {

// Serves over a bound loopback server until the exit.
void serve_loopback_until_exit(const AppState& app, std::unique_ptr<LoopbackServer> server,
                               std::shared_ptr<const AppContext> context, ExitRequests& exit) {
  // The service must stay alive through the wait and is stopped before control returns to the
  // caller.
  auto service = start_loopback(app, std::move(server), std::move(context));
  exit.wait();
  service->stop();
}

}  // namespace

Expected<ServeFunction> prepare_serving(TransportChoice& choice, std::shared_ptr<const AppContext> context) {
  if (!choice.headless) {
    return ServeFunction([context](const AppState& app, const TransportChoice& chosen, ExitRequests& exit) {
      const auto shown = serve_window(app, context, exit);
      if (shown) return;
      const std::string why = "jendela tidak dapat dibuka (" + shown.error() + "); antarmuka operator dilayani lewat loopback";
      std::fprintf(stderr, "gate-station: %s\n", why.c_str());
      log_diagnostic(Level::Warn, stage::kStartup, "Jendela operator tidak dapat dibuka (" + shown.error() +
                                                       "); antarmuka operator dilayani lewat http://127.0.0.1.");
      auto server = LoopbackServer::bind({chosen.port, chosen.token});
      if (!server) {
        std::fprintf(stderr, "gate-station: %s\n", server.error().c_str());
        // Returning at once would let the caller go on to end the process, so this waits for an
        // exit request even with no interface.
        exit.wait();
        return;
      }
      serve_loopback_until_exit(app, std::move(*server), context, exit);
    });
  }

  // Binding now lets a failure reach the caller before the station starts.
  auto server = LoopbackServer::bind({choice.port, choice.token});
  if (!server) return fail(server.error());
  choice.port = (*server)->port();
  // std::function needs a copyable callable: the server waits in a shared box.
  auto box = std::make_shared<std::unique_ptr<LoopbackServer>>(std::move(*server));
  // Run this only once: the call moves the server out of the box.
  return ServeFunction([box, context](const AppState& app, const TransportChoice&, ExitRequests& exit) {
    serve_loopback_until_exit(app, std::move(*box), context, exit);
  });
}

}  // namespace gate
