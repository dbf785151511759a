#pragma once
// The events of one hub reply, held packed until they are merged.
//
// A reply may be as large as the client's 32 MiB cap, and every event in it
// must be read and checked before any of them is merged. A record per event
// takes several times the bytes of its JSON (a short event in array form is
// some 35 bytes, its record near 300), so the events are kept as one packed
// byte string each, in blocks of 1 MiB that never move, and unpacked a batch
// at a time for the merge.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "audit/attendance_events.hpp"

namespace gate {

class ReceivedEvents {
 public:
  void push_back(const AttendanceEvent& event);

  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }

  // An unpacked copy of one event.
  AttendanceEvent operator[](std::size_t index) const;
  // Unpacked copies of the events [first, first + count), in order; fewer
  // when the list ends sooner.
  std::vector<AttendanceEvent> slice(std::size_t first, std::size_t count) const;

  // The same events in the same order.
  bool operator==(const ReceivedEvents& other) const;

 private:
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

  std::vector<std::string> blocks_;
  std::deque<std::uint64_t> starts_;  // block index << 32 | offset in the block
  std::string scratch_;
};

}  // namespace gate
