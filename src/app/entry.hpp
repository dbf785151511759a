#pragma once
// The entry of the gate-station executable.
//
// `gate-station --gate-watchdog <pid> <dir>` is the watchdog (watchdog.hpp)
// and nothing else; `gate-station --gate-disk-reader …` is a disk reader
// (sync/disk_reader.hpp) and `gate-station --gate-compactor …` builds a
// compacted object store (sync/compaction.hpp), each nothing else;
// `gate-station --version` prints the version. Any other command line
// starts the station:
//   1. single instance: a start that finds another station running on the
//      same data directory asks it to focus its window, prints one line and
//      exits 0;
//   2. termination signals are blocked before any thread starts (one thread
//      takes them later and turns them into an exit request), and the
//      transport choice is read from the options and the environment, and
//      its variables are removed from the environment;
//   3. the application context (shell/app_context.hpp) is built on a thread
//      with an 8 MiB stack; a failure prints one line and exits 101;
//   4. serving is prepared and the choice is kept for the watchdog's
//      environment only, so that the watchdog and a station it relaunches
//      get it and no other child of the station does;
//   5. AppState is created with its initial values, and the start-up
//      sequence runs (a failure prints one line and exits 1);
//   6. the station serves until an exit is requested; the exit hook then
//      writes the clean-exit marker and the process exits 0.
namespace gate {

// Returns the process's exit status (the watchdog's, or a refused start's);
// an orderly exit of the station ends the process inside.
int run(int argc, char** argv);

}  // namespace gate
