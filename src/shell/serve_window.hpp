#pragma once
// Serving the operator in the desktop window: the GTK main loop runs on the
// calling thread (the process's main thread) from the moment the window is
// shown until an exit is requested (a termination signal, or the operator
// closing the window); then the window closes, the command bridge stops,
// and it returns.
//
// While it runs, a second start of the station brings the window to the
// front (install_window_focuser).
//
// The window lives in the window module (window_module.hpp), opened here on
// the first call and kept for the rest of the process. It is looked for
// beside the executable (a build tree) and then in the installed layout's
// library folder (<libdir>/gate-station, reached from the executable's
// folder by the relative path the build records); nowhere else.
#include <filesystem>
#include <memory>
#include <vector>

#include "core/exit_hook.hpp"
#include "state/app_state.hpp"
#include "platform/expected.hpp"
#include "shell/app_context.hpp"

namespace gate {

// The places the window module is looked for, in order, for an executable
// at `executable`.
std::vector<std::filesystem::path> window_module_candidates(const std::filesystem::path& executable);

// Fails, having shown nothing, when the window module cannot be loaded or
// GTK cannot open the display.
Status serve_window(const AppState& app, std::shared_ptr<const AppContext> context, ExitRequests& exit);

}  // namespace gate
