/*
 * Remembers one disk-space shortage per process and lets a waiting thread wake early once room is
 * back. Noting merges with an earlier shortage until it is cleared. Each access to the shared slot
 * holds the mutex, while disk queries run outside it.
 */
#include "sync/room_wait.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/disk_space.hpp"

namespace gate {

namespace {

struct Shortage {
  std::filesystem::path path;
  std::optional<RoomNeed> need;
  DiskRoom noted;  // the room when it was noted
};

std::mutex& shortage_mutex() {
  static std::mutex m;
  return m;
}

// Callers must hold shortage_mutex() for as long as they use the returned reference.
std::optional<Shortage>& shortage_slot() {
  static std::optional<Shortage> slot;
  return slot;
}

}  // namespace

void note_room_shortage(const std::filesystem::path& path, std::optional<RoomNeed> need) {
  Shortage shortage{path, need, disk_room(path).value_or(DiskRoom{})};
  std::lock_guard lock(shortage_mutex());
  // Two shortages of one pass: the room must do for both.
  if (const auto& earlier = shortage_slot(); earlier && earlier->need && shortage.need) {
    // The larger figure wins: 10 bytes with 500 inodes, then 40 bytes with no inode need, gives 40
    // bytes and 500 inodes. The path is the later one.
    shortage.need->bytes = std::max(shortage.need->bytes, earlier->need->bytes);
    if (earlier->need->inodes) {
      shortage.need->inodes = std::max(shortage.need->inodes.value_or(0), *earlier->need->inodes);
    }
  } else if (earlier && earlier->need) {
    // A known need outlives a later unknown one.
    shortage.need = earlier->need;
  }
  shortage_slot() = std::move(shortage);
}

std::optional<NotedShortage> noted_room_shortage() {
  std::lock_guard lock(shortage_mutex());
  const auto& noted = shortage_slot();
  if (!noted) return std::nullopt;
  return NotedShortage{noted->path, noted->need};
}

void clear_room_shortage() {
  std::lock_guard lock(shortage_mutex());
  shortage_slot().reset();
}

bool room_shortage_noted() {
  std::lock_guard lock(shortage_mutex());
  return shortage_slot().has_value();
}

bool room_returned() {
  std::optional<Shortage> shortage;
  {
    std::lock_guard lock(shortage_mutex());
    shortage = shortage_slot();
  }
  if (!shortage) return false;
  const auto now = disk_room(shortage->path);
  if (!now) return false;
  if (shortage->need) {
    // An inode need counts as met when none was stated or the file system reports no inode figure.
    const bool inodes = !shortage->need->inodes || !now->available_inodes ||
                        *now->available_inodes >= *shortage->need->inodes;
    return now->available_bytes >= shortage->need->bytes && inodes;
  }
  // With the need unknown, growth decides: 5,000,000 bytes free when noted requires 6,048,576 now.
  // Enough growth in either bytes or inodes suffices.
  const bool bytes = now->available_bytes >= shortage->noted.available_bytes + kRoomGrowthBytes;
  const bool inodes = now->available_inodes && shortage->noted.available_inodes &&
                      *now->available_inodes >= *shortage->noted.available_inodes + kRoomGrowthInodes;
  return bytes || inodes;
}

void sleep_watching_room(std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  // A 5000 ms wait checks at about 0, 2000 and 4000 ms, then sleeps the last 1000; the min keeps
  // it from overrunning the end.
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    if (room_returned()) return;
    std::this_thread::sleep_until(std::min(end, now + kRoomCheckInterval));
  }
}

}  // namespace gate
