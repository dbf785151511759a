#pragma once
// Pushing the status record to the operator UI through the process-wide
// event sink.
#include "app/state/app_state.hpp"
#include "app/state/events.hpp"
#include "sync/sync_status.hpp"

namespace gate {

// emit_sync_status into emit_event: nothing when the status cannot be built.
inline void emit_status_event(const AppState& app) {
  emit_sync_status(app, [](std::string_view name, const nlohmann::ordered_json& payload) { emit_event(name, payload); });
}

}  // namespace gate
