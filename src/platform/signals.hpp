#pragma once
// The signals that ask the station to end in an orderly way: SIGTERM (a
// logout, `systemctl stop`, `kill`), SIGINT (Ctrl+C in a terminal) and
// SIGHUP (the terminal went away). They are never handled inside a signal
// handler: they stay blocked in every thread, and one thread takes them
// with sigwait and reports them as an ordinary call.
#include <functional>

namespace gate {

// Blocks the three signals in the calling thread and ignores SIGPIPE (a
// write to a closed socket or pipe then fails instead of ending the
// process). Threads started afterwards inherit the mask, so call it before
// any thread starts.
void block_termination_signals();

// Starts a thread, kept for the life of the process, that waits for the
// three signals and calls `on_signal` with each one's number.
void watch_termination_signals(std::function<void(int)> on_signal);

}  // namespace gate
