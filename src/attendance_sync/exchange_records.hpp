#pragma once
// The wire records of the attendance exchange with the command center (the
// hub): the events in both directions, the request body, the hub's reply,
// and the outcome of one exchange pass. All are written as compact JSON with
// snake_case keys in a fixed order.
//
// The reply is read strictly, as it streams in: exactly one JSON value (no
// byte-order mark before it, nothing but whitespace after it); keys in any order;
// unknown keys skipped with their value; a known key twice in one object,
// a missing required value, a null where none is allowed, a value of another
// JSON type, or a number beyond the 64-bit float range fails the whole
// reply. Each record may also come as an array of its values in key order.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "attendance_sync/received_events.hpp"
#include "audit/attendance_events.hpp"
#include "audit/exchange.hpp"
#include "platform/expected.hpp"

namespace gate {

struct AttendancePushRequest {
  std::string gate_id;
  std::string device_id;
  std::optional<std::string> cursor;
  std::vector<AttendanceEvent> events;
};

struct SyncResponse {
  std::optional<std::string> cursor;
  ReceivedEvents events;
  bool operator==(const SyncResponse&) const = default;
};

struct AttendanceSyncOutcome {
  std::uint64_t pushed = 0;
  std::uint64_t received = 0;
  IngestCounts ingested;
  std::int64_t pending_after = 0;
  std::optional<std::uint16_t> status_code;
  std::optional<std::string> skipped;
  std::optional<std::string> error;
  bool operator==(const AttendanceSyncOutcome&) const = default;
};

nlohmann::ordered_json to_json(const AttendanceEvent& event);
nlohmann::ordered_json to_json(const AttendancePushRequest& request);
nlohmann::ordered_json to_json(const IngestCounts& counts);
nlohmann::ordered_json to_json(const AttendanceSyncOutcome& outcome);

// Compact JSON text of a record.
std::string serialize_push_request(const AttendancePushRequest& request);
std::string serialize_outcome(const AttendanceSyncOutcome& outcome);

// The bytes of a reply as they arrive: each call gives the next piece, an
// empty one at the end.
using ReplyPieces = std::function<std::string_view()>;

// Reads a reply body as it streams in, straight into the record: nothing of
// the body is kept but the cursor and the packed events, and the first rule
// it breaks ends the reading. The failure text says what was wrong (for
// tests and logs; the exchange shows the client's decoding text instead).
Expected<SyncResponse> read_sync_response(const ReplyPieces& next_piece);
// The same over a whole body.
Expected<SyncResponse> read_sync_response(std::string_view body);

// Deepest nesting a reply may have.
inline constexpr std::size_t kMaxReplyDepth = 128;

}  // namespace gate
