#pragma once
// The contract between the station and its window module, the shared object
// "gate-station-window.so" that holds the desktop window (GTK, WebKitGTK
// and everything they load). The station opens it at run time, only when it
// serves a window, so that a station serving over loopback and the watchdog
// never map the window's libraries.
//
// The module exports one C function, kWindowModuleEntry, of type
// WindowModuleEntry. It takes a WindowModuleCall and serves the window on
// the calling thread exactly as serve_window (serve_window.hpp) describes;
// it returns 0 when it served, or another value with `error` set when it
// showed nothing (GTK could not open the display). It refuses, with an
// error, a call whose `abi` differs from its own kWindowModuleAbi.
//
// The module binds to the station's own functions (the bridge, the
// diagnostics log, the shared state) at load time: the executable exports
// the symbols of namespace gate, and nothing else, for it. A module and an
// executable are therefore used only as built together.
#include <memory>
#include <string>

#include "core/exit_hook.hpp"
#include "state/app_state.hpp"
#include "shell/app_context.hpp"

namespace gate {

// Raised whenever WindowModuleCall or the meaning of the entry changes.
inline constexpr int kWindowModuleAbi = 1;

inline constexpr const char* kWindowModuleFile = "gate-station-window.so";
inline constexpr const char* kWindowModuleEntry = "gate_window_module_serve";

struct WindowModuleCall {
  int abi = kWindowModuleAbi;
  const AppState* app = nullptr;
  std::shared_ptr<const AppContext> context;
  ExitRequests* exit = nullptr;
  std::string error;  // set by the module when it returns non-zero
};

extern "C" {
using WindowModuleEntry = int (*)(WindowModuleCall* call);
}

}  // namespace gate
