#pragma once
// What the kernel counts for one TCP connection.
#include <cstdint>
#include <optional>

namespace gate {

// Payload bytes received on the connected TCP socket `fd` since it was
// opened; nothing when the kernel does not tell (not a TCP socket, or a
// kernel without the counter).
std::optional<std::uint64_t> tcp_bytes_received(int fd);

}  // namespace gate
