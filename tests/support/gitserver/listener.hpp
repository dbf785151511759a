#pragma once
// Listening TCP sockets on 127.0.0.1 for the servers the tests run in
// process (silent, dripping and hostile sources).

#include <chrono>

namespace gate::test {

// A socket listening on a free port of 127.0.0.1 (close-on-exec); throws
// std::runtime_error when that fails.
int loopback_listener(int backlog);

// The port a bound socket listens on.
int port_of(int fd);

// The states of a client's TCP connection the tests wait for, as the kernel
// numbers them: the handshake sent and not answered (a full backlog), and
// the connection made.
enum class TcpState { SynSent = 2, Established = 1 };

// The sockets of this machine connected to 127.0.0.1:`port` that are in
// `state` (read from /proc/net/tcp).
int client_connections(int port, TcpState state);

// Waits until more than `already` sockets of this machine connect to
// 127.0.0.1:`port` and are in `state`; false when that does not happen
// within `bound`, which only ends a hung test.
bool wait_for_client_connection(int port, TcpState state, int already, std::chrono::milliseconds bound);

}  // namespace gate::test
