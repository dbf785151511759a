#include "attendance_sync/received_events.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace gate {

// One event packed: its seven texts in wire order, each as a length (for
// the two optional ones, 0 when absent and length + 1 otherwise) in 7-bit
// groups followed by the bytes; then occurred_at as 8 bytes, one flag byte
// (presence_tracked, revoked_at present) and revoked_at as 8 bytes when
// present.
namespace {

constexpr unsigned char kPresenceTracked = 1;
constexpr unsigned char kRevoked = 2;

void put_length(std::string& out, std::uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

void put_double(std::string& out, double value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

void put_text(std::string& out, const std::string& text) {
  put_length(out, text.size());
  out += text;
}

void put_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    put_length(out, 0);
    return;
  }
  put_length(out, text->size() + 1);
  out += *text;
}

// Reads what the writer above wrote; the bytes are always its own.
class Unpacker {
 public:
  explicit Unpacker(const char* at) : at_(at) {}

  AttendanceEvent event() {
    AttendanceEvent e;
    e.event_id = text();
    e.scan_id = text();
    e.peserta_id = text();
    e.gate_id = text();
    e.device_id = optional_text();
    e.action = text();
    e.revision = optional_text();
    e.occurred_at = number();
    const auto flags = static_cast<unsigned char>(*at_++);
    e.presence_tracked = (flags & kPresenceTracked) != 0;
    if ((flags & kRevoked) != 0) e.revoked_at = number();
    return e;
  }

 private:
  std::uint64_t length() {
    std::uint64_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(*at_++);
      n |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return n;
    }
  }
  std::string text() {
    const auto n = static_cast<std::size_t>(length());
    std::string out(at_, n);
    at_ += n;
    return out;
  }
  std::optional<std::string> optional_text() {
    const auto n = static_cast<std::size_t>(length());
    if (n == 0) return std::nullopt;
    std::string out(at_, n - 1);
    at_ += n - 1;
    return out;
  }
  double number() {
    double value = 0;
    std::memcpy(&value, at_, sizeof value);
    at_ += sizeof value;
    return value;
  }

  const char* at_;
};

}  // namespace

void ReceivedEvents::push_back(const AttendanceEvent& e) {
  scratch_.clear();
  put_text(scratch_, e.event_id);
  put_text(scratch_, e.scan_id);
  put_text(scratch_, e.peserta_id);
  put_text(scratch_, e.gate_id);
  put_optional_text(scratch_, e.device_id);
  put_text(scratch_, e.action);
  put_optional_text(scratch_, e.revision);
  put_double(scratch_, e.occurred_at);
  scratch_.push_back(static_cast<char>((e.presence_tracked ? kPresenceTracked : 0) | (e.revoked_at ? kRevoked : 0)));
  if (e.revoked_at) put_double(scratch_, *e.revoked_at);

  // A block is filled within the capacity it was made with, so the bytes of
  // earlier events never move; an event bigger than a block gets its own.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < scratch_.size()) {
    blocks_.emplace_back().reserve(std::max(kBlockBytes, scratch_.size()));
  }
  std::string& block = blocks_.back();
  starts_.push_back((static_cast<std::uint64_t>(blocks_.size() - 1) << 32) | block.size());
  block += scratch_;
  // A reply is read once: the scratch text need not outlive the biggest event.
  if (scratch_.capacity() > kBlockBytes) std::string().swap(scratch_);
}

AttendanceEvent ReceivedEvents::operator[](std::size_t index) const {
  const std::uint64_t start = starts_.at(index);
  return Unpacker(blocks_[start >> 32].data() + (start & 0xffffffffu)).event();
}

std::vector<AttendanceEvent> ReceivedEvents::slice(std::size_t first, std::size_t count) const {
  std::vector<AttendanceEvent> out;
  if (first < size()) out.reserve(std::min(count, size() - first));
  for (std::size_t i = first; i < size() && i - first < count; ++i) out.push_back((*this)[i]);
  return out;
}

bool ReceivedEvents::operator==(const ReceivedEvents& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if ((*this)[i] != other[i]) return false;
  }
  return true;
}

}  // namespace gate
