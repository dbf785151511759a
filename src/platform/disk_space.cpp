#include "platform/disk_space.hpp"

#include <sys/statvfs.h>

#include <mutex>

namespace gate {

namespace {

std::mutex& probe_mutex() {
  static std::mutex m;
  return m;
}

DiskSpaceProbe& probe_slot() {
  static DiskSpaceProbe probe;
  return probe;
}

}  // namespace

std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path) {
  {
    std::lock_guard<std::mutex> lock(probe_mutex());
    if (probe_slot()) return probe_slot()(path);
  }
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

void set_disk_space_probe(DiskSpaceProbe probe) {
  std::lock_guard<std::mutex> lock(probe_mutex());
  probe_slot() = std::move(probe);
}

}  // namespace gate
