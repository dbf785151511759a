#pragma once
// The signals that ask the station to end in an orderly way: SIGTERM (a
// logout, `systemctl stop`, `kill`), SIGINT (Ctrl+C in a terminal) and
// SIGHUP (the terminal went away). No work is done inside a signal
// handler: they are blocked in the station's threads, and whichever thread
// takes one (the watching thread, or a thread a library started before the
// block, such as the web engine's) only forwards its number through a pipe
// to the watching thread, which reports it as an ordinary call.
#include <functional>

namespace gate {

// Blocks the three signals in the calling thread, installs the forwarding
// handler for them and ignores SIGPIPE (a write to a closed socket or pipe
// then fails instead of ending the process). Threads started afterwards
// inherit the mask, so call it before the station starts any thread.
void block_termination_signals();

// Starts a thread, kept for the life of the process, that takes the three
// signals and calls `on_signal` with each one's number.
void watch_termination_signals(std::function<void(int)> on_signal);

}  // namespace gate
