#pragma once
// Named events pushed to the operator UI ("access-sync://status",
// "access-sync://progress", "access-sync://disk"). Subsystems emit them here;
// the command bridge installs the sink that forwards them to every connected
// client (the window, the loopback transport's event streams). Tests install
// a sink of their own and see every event.
//
// The sink is process-wide, created on first use and kept until the process
// ends. Emitting never fails: with no sink installed, or after a sink failed
// (its lock is then poisoned), the event is dropped.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gate {

// "access-sync://status" is kStatusEvent (sync/sync_status.hpp) and
// "access-sync://progress" kProgressEvent (sync/progress.hpp).
inline constexpr std::string_view kDiskEvent = "access-sync://disk";

using EventSink = std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;

// Replaces the installed sink (an empty function removes it).
void install_event_sink(EventSink sink);

// Hands one event to the installed sink, under the sink's lock so that
// events reach it one at a time and in the order they were emitted.
void emit_event(std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace gate
