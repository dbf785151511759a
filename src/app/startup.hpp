#pragma once
// The start-up sequence: the one place where the subsystems are joined at
// start. In order it sets the git transport options, prepares the data
// directory and its access-sync directory, opens the diagnostics log, loads
// the configuration (assigning and saving a device identity when it has
// none), the sync state and the ledger, fills AppState, loads the active
// snapshot, installs the progress sink, starts the background workers,
// registers start at login and starts the watchdog.
//
// A snapshot validated from the recorded active commit is served as soon as
// it is installed; the check that the working tree is that commit (and its
// repair) runs on the poll loop's thread before the first pass, while the
// photos wait for it (sync/startup_tree_check.hpp).
//
// It runs once, before any command is served. A failure to resolve or
// create the data directory, to prepare the access-sync directory, to load
// config.json, to save a newly assigned device identity, to open the ledger
// or to take a poisoned AppState lock stops it with that failure's text
// (nothing done so far is undone, and no watchdog is started); every other
// failure is logged or ignored and the start goes on.
#include "state/app_state.hpp"
#include "platform/autostart.hpp"
#include "platform/expected.hpp"
#include "sync/progress.hpp"

namespace gate {

Status setup_app(const AppState& app, LoginAutostart& autostart);

}  // namespace gate
