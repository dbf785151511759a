#include "platform/tcp_stats.hpp"

// The kernel's own tcp_info carries the byte counters; the C library's copy
// of the structure stops before them.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace gate {

std::optional<std::uint64_t> tcp_bytes_received(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
  return static_cast<std::uint64_t>(info.tcpi_bytes_received);
}

}  // namespace gate
