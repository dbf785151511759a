#pragma once
// The plain socket stream that libgit2 uses for every network connection
// (HTTP, the socket under TLS, and SSH), with bounded waits.
//
// libgit2 before 1.7 has no connect or server timeout: a source that never
// completes the TCP handshake, or accepts and then stays silent, would hang a
// sync pass for good. This stream connects without blocking within the
// connect timeout and bounds every read and write to the I/O timeout. The SSH
// transport of those versions hands the socket descriptor straight to
// libssh2, so a per-connection monitor also shuts the socket down once no
// byte has moved in either direction for the I/O timeout.
#include <chrono>
#include <optional>
#include <string>

namespace gate {

struct StreamTimeouts {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds io{60000};
};

// The bounds in force for new connections (15 s and 60 s unless changed).
StreamTimeouts stream_timeouts();
// Changes the bounds for connections opened afterwards (tests shorten them).
void set_stream_timeouts(StreamTimeouts timeouts);

// Libraries layered on the stream (TLS, libssh2) replace a timed-out read
// with texts of their own ("Generic error", "Failed getting banner"). The
// stream therefore leaves the text of its last bound hit on the thread that
// opened the connection: clear it before a transfer and take it after a
// failed one.
void clear_stream_timeout_note();
std::optional<std::string> take_stream_timeout_note();

// Registers the stream with libgit2 for plain sockets (GIT_STREAM_STANDARD);
// libgit2's TLS stream is layered on top of it, so HTTPS is bounded too.
// Returns libgit2's result code (0 on success). libgit2 must be initialised.
int register_timeout_stream();

}  // namespace gate
