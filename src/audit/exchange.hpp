#pragma once
// What the attendance exchange with the command center (the hub) and the
// telemetry heartbeat need of the ledger: the pending events, their marking
// as pushed, the hub's cursor, the merge of the events the hub sends back,
// and the heartbeat's counters. Each operation holds the ledger lock for its
// whole run; those that write several rows run in one transaction.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit/attendance_events.hpp"
#include "audit/audit_store.hpp"
#include "audit/sqlite.hpp"
#include "platform/expected.hpp"

namespace gate {

struct ActiveSnapshot;

// What one merge did with the received events; every event is counted in
// exactly one of the four.
struct IngestCounts {
  std::uint32_t accepted = 0;
  std::uint32_t revoked = 0;
  std::uint32_t duplicate = 0;
  std::uint32_t rejected = 0;
  bool operator==(const IngestCounts&) const = default;
};

// The heartbeat's counters.
struct TelemetryCounts {
  std::int64_t total = 0;             // non-simulated audit_log rows
  std::int64_t scans_since = 0;       // of those, timestamp >= since
  std::int64_t check_ins_since = 0;   // of those, action 'check_in'
  std::int64_t check_outs_since = 0;  // of those, action 'check_out'
  std::int64_t denied_since = 0;      // of those, outcome 'deny'
  std::int64_t inside_now = 0;        // participant_state rows inside
  std::int64_t pending_events = 0;    // non-simulated events still to push
  bool operator==(const TelemetryCounts&) const = default;
};

// One event as it was sent: marking it pushed succeeds only while its
// revoked_at is still the value that was sent, so an undo made while the
// push was in flight stays pending and travels with the next exchange.
struct PushedEventMark {
  std::string event_id;
  std::optional<double> revoked_at;
};

// Reads the columns event_id, scan_id, peserta_id, gate_id, device_id,
// action, occurred_at, revision, presence_tracked, revoked_at by position.
Expected<AttendanceEvent> attendance_event_from_row(const sqlite::Statement& row);

// Non-simulated events with pending_push 1, oldest first (local_seq), at
// most limit of them; revoked events included.
Expected<std::vector<AttendanceEvent>> pending_attendance_events(AuditStore& store, std::int64_t limit);

// Clears pending_push of the sent events whose revoked_at is unchanged, in
// one transaction. Unknown ids change nothing; an empty list does nothing.
Status mark_events_pushed(AuditStore& store, std::span<const PushedEventMark> sent);
// The same, taking the sent events themselves.
Status mark_events_pushed(AuditStore& store, std::span<const AttendanceEvent> sent);

Expected<std::int64_t> count_pending_events(AuditStore& store);
Expected<std::optional<std::string>> read_sync_cursor(AuditStore& store);
// Upserts the single cursor row with last_success_at = now.
Status store_sync_cursor(AuditStore& store, std::string_view cursor);

// Merges received events in one transaction: each is rejected unless its gate
// equals gate_id, its action is exactly "check_in" or "check_out", its event
// id is not empty, its device id differs from the ledger's (two absent ids
// are equal) and its participant is known; new events are stored as not
// simulated and not pending; a known event only takes a first revocation.
// Every touched pair is folded once.
Expected<IngestCounts> merge_hub_events(AuditStore& store, std::string_view gate_id,
                                        std::span<const AttendanceEvent> events, const ActiveSnapshot& snapshot);
// The same with the participant test given as a function.
Expected<IngestCounts> merge_hub_events(AuditStore& store, std::string_view gate_id,
                                        std::span<const AttendanceEvent> events,
                                        const std::function<bool(std::string_view peserta_id)>& is_participant);

// The heartbeat's counters; `since` is Unix seconds (the start of the day).
Expected<TelemetryCounts> telemetry_counts(AuditStore& store, double since);

}  // namespace gate
