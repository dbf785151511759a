#pragma once
// The station's side of single instance: what the running station does when
// a second start reports to it. It brings its window "main" to the front;
// the window's code installs how that is done, and without a window
// (the loopback transport) nothing happens.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"

namespace gate {

inline constexpr std::string_view kMainWindowLabel = "main";

// Gives the window with this label the input focus; a missing window or a
// failed request is ignored by the caller.
using WindowFocuser = std::function<void(std::string_view label)>;

// Installs (or, with an empty function, removes) the process-wide focuser.
void install_window_focuser(WindowFocuser focuser);

// The single-instance callback: the second start's arguments and working
// directory have no effect; the window "main" is asked to take the focus.
void focus_existing_instance(const AppState& app, const std::vector<std::string>& args,
                             const std::filesystem::path& cwd);

}  // namespace gate
