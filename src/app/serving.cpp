#include "app/serving.hpp"

namespace gate {

// No transport is built into the station yet: it runs its background work
// and waits for the exit.
Expected<ServeFunction> prepare_serving(TransportChoice& /*choice*/) {
  return ServeFunction([](const AppState&, const TransportChoice&, ExitRequests& exit) { exit.wait(); });
}

}  // namespace gate
