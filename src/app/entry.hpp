#pragma once

namespace gate {

// The station's entry: runs the watchdog when asked to (--gate-watchdog),
// otherwise starts the station. Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace gate
