#pragma once
// The two commands through which the operator UI reads and changes the gate
// configuration.
//
// get_gate_config answers the view of the configuration in force.
// set_gate_config provisions the gate or changes its repository settings:
// it builds the new configuration from a copy of the current one, normalises
// and validates it, saves config.json, puts it in force and, when the gate
// changed, forgets the snapshot and the active revision of the previous gate
// before the one-shot sync pass for the new gate starts. A failure before the
// save changes nothing. Both run on the bridge's command thread, one call
// after another, like every other writer of the configuration.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "config/gate_config_view.hpp"
#include "platform/expected.hpp"

namespace gate {

// The arguments of set_gate_config; absent (or null on the wire) values are
// none.
struct SetGateConfigArgs {
  std::string gate_id;
  std::optional<std::string> gate_code;
  std::optional<std::string> repository_url;
  std::optional<std::vector<std::string>> repository_mirrors;
  std::optional<std::string> ssh_private_key;
  std::optional<std::string> ssh_key_passphrase;
  std::optional<std::uint64_t> poll_interval_seconds;
  std::optional<bool> defer_sync;
};

// Starts the one-shot sync pass without waiting for it (spawn_sync_once in
// the station; tests count the starts).
using SyncStarter = std::function<void(const AppState&)>;

// Failure: the poisoned-lock text.
Expected<GateConfigView> get_gate_config(const AppState& app);

Expected<GateConfigView> set_gate_config(const AppState& app, const SetGateConfigArgs& args);
Expected<GateConfigView> set_gate_config(const AppState& app, const SetGateConfigArgs& args,
                                         const SyncStarter& start_sync);

}  // namespace gate
