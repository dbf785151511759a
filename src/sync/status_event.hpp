#pragma once
// Pushing the status record and the progress reports to the operator UI
// through the process-wide event sink.
#include "state/app_state.hpp"
#include "state/events.hpp"
#include "sync/progress.hpp"
#include "sync/sync_status.hpp"

namespace gate {

// emit_sync_status into emit_event: nothing when the status cannot be built.
inline void emit_status_event(const AppState& app) {
  emit_sync_status(app, [](std::string_view name, const nlohmann::ordered_json& payload) { emit_event(name, payload); });
}

// The process-wide progress sink: emits the report as
// "access-sync://progress" to every connected client. Called from transfer
// threads; touches no AppState lock and never fails visibly.
inline void emit_sync_progress(const SyncProgress& progress) { emit_event(kProgressEvent, to_json(progress)); }

}  // namespace gate
