#pragma once
// Where the station serves its operator, between a successful start-up and
// the exit: the desktop window or the loopback HTTP transport.
//
// Serving is prepared before the start-up, once this start is known to be
// the only station: a transport that listens takes its port there and
// writes it into the choice, so that the environment a relaunched station
// inherits names the real port. Preparing starts no thread (the entry
// changes the environment right after it); a relaunched station takes the
// same port again at once, so a listening socket is bound with
// SO_REUSEADDR. The function it returns is called after the
// start-up with the filled state and serves until an exit is requested
// (a termination signal, a closed window); it then stops serving and
// returns, and the entry writes the clean-exit marker.
#include <functional>

#include "app/exit_hook.hpp"
#include "app/state/app_state.hpp"
#include "app/transport_choice.hpp"
#include "platform/expected.hpp"

namespace gate {

using ServeFunction = std::function<void(const AppState& app, const TransportChoice& choice, ExitRequests& exit)>;

// A failure ends the start before anything else is done.
Expected<ServeFunction> prepare_serving(TransportChoice& choice);

}  // namespace gate
