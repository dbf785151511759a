#pragma once
// Free space of the file system that holds a path.
//
// The answer is the space an unprivileged process may still fill (the
// blocks left after the file system's reserve). Tests replace the answer to
// stand in for a nearly full disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace gate {

// Bytes still available at `path`; nothing when the file system cannot be
// asked (a missing path, say).
std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

// Replaces the answer of available_disk_bytes for the whole process; an
// empty function restores the real one.
using DiskSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
void set_disk_space_probe(DiskSpaceProbe probe);

}  // namespace gate
