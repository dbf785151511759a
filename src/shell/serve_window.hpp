#pragma once
// Serving the operator in the desktop window: the GTK main loop runs on the
// calling thread (the process's main thread) from the moment the window is
// shown until an exit is requested (a termination signal, or the operator
// closing the window); then the window closes, the command bridge stops,
// and it returns.
//
// While it runs, a second start of the station brings the window to the
// front (install_window_focuser).
#include <memory>

#include "app/exit_hook.hpp"
#include "app/state/app_state.hpp"
#include "platform/expected.hpp"
#include "shell/app_context.hpp"

namespace gate {

// Fails, having shown nothing, when GTK cannot open the display.
Status serve_window(const AppState& app, std::shared_ptr<const AppContext> context, ExitRequests& exit);

}  // namespace gate
