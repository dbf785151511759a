#pragma once
// Work that stopped for lack of room on the data directory's file system (a
// transfer refused for the free-space reserve, a checkout refused or cut
// short for space, a repair of the working tree that could not run), so
// that the poll loop runs the next pass as soon as room returns rather than
// after its interval, which may be long, and longer still after failures.
//
// One shortage is noted for the process at a time; a pass clears it when it
// starts and notes it again when it meets the shortage again (two in one
// pass: the room must do for both). The room has returned when the file
// system has what the noted work needs, or, when that is unknown (a write
// that failed), when it has at least kRoomGrowthBytes or kRoomGrowthInodes
// more free than when it was noted.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace gate {

inline constexpr std::uint64_t kRoomGrowthBytes = 1024 * 1024;
inline constexpr std::uint64_t kRoomGrowthInodes = 64;
inline constexpr std::chrono::milliseconds kRoomCheckInterval{2000};

// What the work needs free on the file system.
struct RoomNeed {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> inodes;
};

void note_room_shortage(const std::filesystem::path& path, std::optional<RoomNeed> need);
void clear_room_shortage();
bool room_shortage_noted();

// The shortage noted in this process, if any: where, and what the work needs
// (a child process that met it hands it on to the station).
struct NotedShortage {
  std::filesystem::path path;
  std::optional<RoomNeed> need;
};
std::optional<NotedShortage> noted_room_shortage();
// Whether a shortage is noted and the room for it has returned.
bool room_returned();

// Sleeps for `wait`; while a shortage is noted, looks every
// kRoomCheckInterval whether its room has returned and ends the sleep then.
void sleep_watching_room(std::chrono::milliseconds wait);

}  // namespace gate
