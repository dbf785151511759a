#pragma once
// The number of files the process may hold open. A server that keeps many
// connections raises its own soft limit to the hard one once, at start, so a
// crowd of connections meets the server's own bounds long before the
// kernel's.
#include <cstdint>
#include <optional>

namespace gate {

struct OpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;  // RLIM_INFINITY as the largest value
};

// The limits in force; none when the kernel does not tell.
std::optional<OpenFileLimit> open_file_limit();

// Raises the soft limit to the hard one and returns the limits now in force
// (unchanged when the kernel refuses).
std::optional<OpenFileLimit> raise_open_file_limit();

}  // namespace gate
