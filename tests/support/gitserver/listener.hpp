#pragma once
// Listening TCP sockets on 127.0.0.1 for the servers the tests run in
// process (silent, dripping and hostile sources).

namespace gate::test {

// A socket listening on a free port of 127.0.0.1 (close-on-exec); throws
// std::runtime_error when that fails.
int loopback_listener(int backlog);

// The port a bound socket listens on.
int port_of(int fd);

}  // namespace gate::test
