#pragma once
// The plain socket stream that libgit2 uses for every network connection
// (HTTP, the socket under TLS, and SSH), with bounded waits.
//
// libgit2 before 1.7 has no connect or server timeout, and calls the
// transfer callbacks only while pack data arrives: a source that never
// completes the TCP handshake, stays silent, or sends a byte now and then
// would hold a transfer for as long as it likes. This stream
// - connects without blocking within the connect bound;
// - ends a connection that received fewer than 1 KiB over the I/O bound
//   (a low-speed bound), and bounds every single wait for a read or a write
//   to the I/O bound as well;
// - wakes at least every 250 ms and, for a cancellable transfer, stops when
//   the sync cancel flag is raised, in every phase: connect, TLS or SSH
//   handshake, reference list and pack;
// - counts the bytes of the reference list against the transfer's bound,
//   and ends the transfer when pack data has not started within its time
//   bound.
// The watched transfer is the TransferWatch installed on the thread that
// opens the connection; the text of the bound that ended a connection is
// left there, since the layers above (TLS, libssh2) replace a failed read
// with texts of their own ("Generic error", "Failed getting banner").
//
// The SSH transport of those libgit2 versions hands the socket descriptor
// straight to libssh2, so a per-connection monitor thread applies the same
// rules to it from the kernel's byte counter and shuts the socket down when
// one of them ends the connection.
#include <chrono>
#include <cstdint>

namespace gate {

struct StreamTimeouts {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds io{60000};
};

// A connection must receive at least this many bytes per I/O bound.
inline constexpr std::uint64_t kLowSpeedBytes = 1024;
// The longest a stream waits before it looks at the cancel flag again.
inline constexpr std::chrono::milliseconds kStreamWakeInterval{250};

// The bounds in force for new connections (15 s and 60 s unless changed).
StreamTimeouts stream_timeouts();
// Changes the bounds for connections opened afterwards (tests shorten them).
void set_stream_timeouts(StreamTimeouts timeouts);

// Registers the stream with libgit2 for plain sockets (GIT_STREAM_STANDARD);
// libgit2's TLS stream is layered on top of it, so HTTPS is bounded too.
// Returns libgit2's result code (0 on success). libgit2 must be initialised.
int register_timeout_stream();

}  // namespace gate
