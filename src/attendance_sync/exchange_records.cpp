/*
 * Builds the JSON of the exchange records, nesting the event and count records inside the request
 * and the outcome. The ordered JSON type keeps keys in insertion order, so the order of the
 * assignments is the order on the wire. Absent optionals are left out of events and requests but
 * written as null in outcomes.
 */
#include "attendance_sync/exchange_records.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include "platform/json.hpp"

namespace gate {

// --- writing --------------------------------------------------------------

namespace {
nlohmann::ordered_json time_value(double t) {
  // JSON has no NaN or infinity, so such a time is written as null and its key stays present.
  if (!std::isfinite(t)) return nullptr;
  return t;
}
}  // namespace

nlohmann::ordered_json to_json(const AttendanceEvent& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["event_id"] = e.event_id;
  j["scan_id"] = e.scan_id;
  j["peserta_id"] = e.peserta_id;
  j["gate_id"] = e.gate_id;
  if (e.device_id) j["device_id"] = *e.device_id;
  j["action"] = e.action;
  j["occurred_at"] = time_value(e.occurred_at);
  if (e.revision) j["revision"] = *e.revision;
  j["presence_tracked"] = e.presence_tracked;
  // The key appears only for a revoked event.
  if (e.revoked_at) j["revoked_at"] = time_value(*e.revoked_at);
  return j;
}

nlohmann::ordered_json to_json(const AttendancePushRequest& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["gate_id"] = r.gate_id;
  j["device_id"] = r.device_id;
  // Before any cursor has been stored the key is missing altogether, not null.
  if (r.cursor) j["cursor"] = *r.cursor;
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& e : r.events) events.push_back(to_json(e));
  // An empty list is still written, as "events":[], so a pass with nothing to send can fetch
  // events.
  j["events"] = std::move(events);
  return j;
}

nlohmann::ordered_json to_json(const IngestCounts& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["accepted"] = c.accepted;
  j["revoked"] = c.revoked;
  j["duplicate"] = c.duplicate;
  j["rejected"] = c.rejected;
  return j;
}

nlohmann::ordered_json to_json(const AttendanceSyncOutcome& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["pushed"] = o.pushed;
  j["received"] = o.received;
  j["ingested"] = to_json(o.ingested);
  j["pending_after"] = o.pending_after;
  // These three keys are present in every outcome. A skipped pass, for example, has a text in
  // `skipped` and null in the other two.
  j["status_code"] = json_or_null(o.status_code);
  j["skipped"] = json_or_null(o.skipped);
  j["error"] = json_or_null(o.error);
  return j;
}

std::string serialize_push_request(const AttendancePushRequest& request) { return dump_compact(to_json(request)); }
std::string serialize_outcome(const AttendanceSyncOutcome& outcome) { return dump_compact(to_json(outcome)); }

}  // namespace gate
