#pragma once
// Where the station serves its operator, between a successful start-up and
// the exit: the desktop window or the loopback HTTP transport.
//
// Serving is prepared before the start-up, once this start is known to be
// the only station: the loopback transport binds its port there (with
// SO_REUSEADDR, so a relaunched station takes the same port again at once)
// and writes it into the choice, so that the environment a relaunched
// station inherits names the real port. Preparing starts no thread (the
// entry changes the environment right after it).
//
// The function it returns is called on the main thread after the start-up
// with the filled state and serves until an exit is requested (a
// termination signal, a closed window); it then stops serving and returns,
// and the entry writes the clean-exit marker.
//   - loopback: prints "Operator UI: http://127.0.0.1:<port>/?token=<token>"
//     and serves the page, the commands and the events;
//   - window: runs the window's GTK main loop on the calling thread. When
//     the display cannot be opened after all, it says so on standard error
//     and serves over loopback instead (on the port asked for).
#include <functional>
#include <memory>

#include "core/exit_hook.hpp"
#include "state/app_state.hpp"
#include "app/transport_choice.hpp"
#include "platform/expected.hpp"
#include "shell/app_context.hpp"

namespace gate {

using ServeFunction = std::function<void(const AppState& app, const TransportChoice& choice, ExitRequests& exit)>;

// A failure (the port cannot be bound) ends the start before anything else
// is done.
Expected<ServeFunction> prepare_serving(TransportChoice& choice, std::shared_ptr<const AppContext> context);

}  // namespace gate
