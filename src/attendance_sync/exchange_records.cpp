#include "attendance_sync/exchange_records.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include "platform/json.hpp"

namespace gate {

// --- writing --------------------------------------------------------------

namespace {
nlohmann::ordered_json time_value(double t) {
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
  if (e.revoked_at) j["revoked_at"] = time_value(*e.revoked_at);
  return j;
}

nlohmann::ordered_json to_json(const AttendancePushRequest& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["gate_id"] = r.gate_id;
  j["device_id"] = r.device_id;
  if (r.cursor) j["cursor"] = *r.cursor;
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& e : r.events) events.push_back(to_json(e));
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
  j["status_code"] = json_or_null(o.status_code);
  j["skipped"] = json_or_null(o.skipped);
  j["error"] = json_or_null(o.error);
  return j;
}

std::string serialize_push_request(const AttendancePushRequest& request) { return dump_compact(to_json(request)); }
std::string serialize_outcome(const AttendanceSyncOutcome& outcome) { return dump_compact(to_json(outcome)); }

// --- reading --------------------------------------------------------------

namespace {

// A JSON value that keeps every member of an object, duplicates included.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  bool number_finite = true;
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return put(Value{}); }
  bool boolean(bool v) {
    Value x;
    x.kind = Value::Kind::Bool;
    x.boolean = v;
    return put(std::move(x));
  }
  bool number_integer(json::number_integer_t v) { return number(static_cast<double>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return number(static_cast<double>(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return number(v); }
  bool string(json::string_t& v) {
    Value x;
    x.kind = Value::Kind::String;
    x.text = std::move(v);
    return put(std::move(x));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool key(json::string_t& k) {
    stack_.back().pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string& what, const nlohmann::detail::exception&) {
    error_ = what;
    return false;
  }

  std::optional<Value>& result() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Value value;
    std::string pending_key;
  };

  bool number(double v) {
    Value x;
    x.kind = Value::Kind::Number;
    x.number = v;
    x.number_finite = std::isfinite(v);
    return put(std::move(x));
  }
  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxReplyDepth) {
      error_ = "nesting too deep";
      return false;
    }
    Frame f;
    f.value.kind = kind;
    stack_.push_back(std::move(f));
    return true;
  }
  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(f.value));
  }
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.kind == Value::Kind::Array) {
      top.value.items.push_back(std::move(v));
    } else {
      top.value.members.emplace_back(std::move(top.pending_key), std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::optional<Value> root_;
  std::string error_;
};

using Unexpected = std::unexpected<std::string>;

// The members of an object with known keys, each at most once; unknown keys
// are passed over.
Expected<std::vector<const Value*>> pick_members(const Value& object, const std::vector<std::string_view>& keys,
                                                 std::string_view record) {
  std::vector<const Value*> found(keys.size(), nullptr);
  for (const auto& [name, value] : object.members) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (name != keys[i]) continue;
      if (found[i] != nullptr) return fail("duplicate field `" + name + "` in " + std::string(record));
      found[i] = &value;
    }
  }
  return found;
}

Expected<std::string> need_string(const Value* v, std::string_view field) {
  if (v == nullptr) return fail("missing field `" + std::string(field) + "`");
  if (v->kind != Value::Kind::String) return fail("field `" + std::string(field) + "` is not a string");
  return v->text;
}

Expected<std::optional<std::string>> optional_string(const Value* v, std::string_view field) {
  if (v == nullptr || v->kind == Value::Kind::Null) return std::optional<std::string>();
  if (v->kind != Value::Kind::String) return fail("field `" + std::string(field) + "` is not a string");
  return std::optional<std::string>(v->text);
}

Expected<double> need_number(const Value* v, std::string_view field) {
  if (v == nullptr) return fail("missing field `" + std::string(field) + "`");
  if (v->kind != Value::Kind::Number) return fail("field `" + std::string(field) + "` is not a number");
  if (!v->number_finite) return fail("field `" + std::string(field) + "` is out of range");
  return v->number;
}

Expected<std::optional<double>> optional_number(const Value* v, std::string_view field) {
  if (v == nullptr || v->kind == Value::Kind::Null) return std::optional<double>();
  auto n = need_number(v, field);
  if (!n) return Unexpected(n.error());
  return std::optional<double>(*n);
}

Expected<bool> need_bool(const Value* v, std::string_view field) {
  if (v == nullptr) return fail("missing field `" + std::string(field) + "`");
  if (v->kind != Value::Kind::Bool) return fail("field `" + std::string(field) + "` is not a boolean");
  return v->boolean;
}

const std::vector<std::string_view> kEventKeys{"event_id", "scan_id",     "peserta_id", "gate_id",          "device_id",
                                               "action",   "occurred_at", "revision",   "presence_tracked", "revoked_at"};

Expected<AttendanceEvent> read_event(const Value& v) {
  std::vector<const Value*> f(kEventKeys.size(), nullptr);
  if (v.kind == Value::Kind::Object) {
    auto picked = pick_members(v, kEventKeys, "AttendanceEvent");
    if (!picked) return Unexpected(picked.error());
    f = std::move(*picked);
  } else if (v.kind == Value::Kind::Array) {
    if (v.items.size() != 9 && v.items.size() != 10) {
      return fail("AttendanceEvent array holds " + std::to_string(v.items.size()) + " values");
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) f[i] = &v.items[i];
    // In the array form device_id and revision are present (maybe null);
    // a missing value there fails like a missing field.
    if (f[4] == nullptr || f[7] == nullptr) return fail("AttendanceEvent array is short");
  } else {
    return fail("AttendanceEvent is not an object");
  }

  AttendanceEvent e;
  auto event_id = need_string(f[0], "event_id");
  if (!event_id) return Unexpected(event_id.error());
  auto scan_id = need_string(f[1], "scan_id");
  if (!scan_id) return Unexpected(scan_id.error());
  auto peserta_id = need_string(f[2], "peserta_id");
  if (!peserta_id) return Unexpected(peserta_id.error());
  auto gate_id = need_string(f[3], "gate_id");
  if (!gate_id) return Unexpected(gate_id.error());
  auto device_id = optional_string(f[4], "device_id");
  if (!device_id) return Unexpected(device_id.error());
  auto action = need_string(f[5], "action");
  if (!action) return Unexpected(action.error());
  auto occurred_at = need_number(f[6], "occurred_at");
  if (!occurred_at) return Unexpected(occurred_at.error());
  auto revision = optional_string(f[7], "revision");
  if (!revision) return Unexpected(revision.error());
  auto presence = need_bool(f[8], "presence_tracked");
  if (!presence) return Unexpected(presence.error());
  auto revoked_at = optional_number(f[9], "revoked_at");
  if (!revoked_at) return Unexpected(revoked_at.error());

  e.event_id = std::move(*event_id);
  e.scan_id = std::move(*scan_id);
  e.peserta_id = std::move(*peserta_id);
  e.gate_id = std::move(*gate_id);
  e.device_id = std::move(*device_id);
  e.action = std::move(*action);
  e.occurred_at = *occurred_at;
  e.revision = std::move(*revision);
  e.presence_tracked = *presence;
  e.revoked_at = *revoked_at;
  return e;
}

Expected<SyncResponse> read_response(const Value& v) {
  const Value* cursor = nullptr;
  const Value* events = nullptr;
  if (v.kind == Value::Kind::Object) {
    auto picked = pick_members(v, {"cursor", "events"}, "SyncResponse");
    if (!picked) return Unexpected(picked.error());
    cursor = (*picked)[0];
    events = (*picked)[1];
  } else if (v.kind == Value::Kind::Array) {
    if (v.items.size() > 2) return fail("SyncResponse array holds " + std::to_string(v.items.size()) + " values");
    if (!v.items.empty()) cursor = &v.items[0];
    if (v.items.size() > 1) events = &v.items[1];
  } else {
    return fail("SyncResponse is not an object");
  }

  SyncResponse out;
  auto c = optional_string(cursor, "cursor");
  if (!c) return Unexpected(c.error());
  out.cursor = std::move(*c);
  if (events != nullptr) {
    if (events->kind != Value::Kind::Array) return fail("field `events` is not an array");
    out.events.reserve(events->items.size());
    for (const Value& item : events->items) {
      auto e = read_event(item);
      if (!e) return Unexpected(e.error());
      out.events.push_back(std::move(*e));
    }
  }
  return out;
}

}  // namespace

Expected<SyncResponse> read_sync_response(std::string_view body) {
  // The JSON reader would skip a byte-order mark; it is not whitespace.
  if (body.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the JSON value");
  TreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &builder);
  if (!ok || !builder.result()) {
    return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return read_response(*builder.result());
}

}  // namespace gate
