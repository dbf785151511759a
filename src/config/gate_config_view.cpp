/*
 * Copies the displayable part of a SyncConfig into a view and writes that view as JSON.
 * Credentials are reduced to one flag on the way, so their text never enters the view.
 */
#include "config/gate_config_view.hpp"

#include "platform/json.hpp"

namespace gate {

bool has_ssh_key(const SyncConfig& config) {
  // A stored key that this user cannot open is still stored: the operator
  // must see it to replace or remove it.
  return config.ssh_private_key.has_value() || config.unopened_ssh_private_key.has_value();
}

GateConfigView make_gate_config_view(const SyncConfig& config) {
  GateConfigView view;
  view.gate_id = config.gate_id;
  view.gate_code = config.gate_code;
  view.device_id = config.device_id;
  view.repository_url = config.repository_url;
  view.repository_mirrors = config.repository_mirrors;
  view.poll_interval_seconds = config.poll_interval_seconds;
  view.supported_schema_versions = config.supported_schema_versions;
  // A gate id alone makes the station provisioned; the gate code and device id play no part.
  view.provisioned = config.gate_id.has_value();
  view.has_ssh_key = has_ssh_key(config);
  return view;
}

nlohmann::ordered_json to_json(const GateConfigView& view) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys sent.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["gate_id"] = json_or_null(view.gate_id);
  out["gate_code"] = json_or_null(view.gate_code);
  out["device_id"] = json_or_null(view.device_id);
  out["repository_url"] = view.repository_url;
  out["repository_mirrors"] = view.repository_mirrors;
  out["poll_interval_seconds"] = view.poll_interval_seconds;
  out["supported_schema_versions"] = view.supported_schema_versions;
  out["provisioned"] = view.provisioned;
  out["has_ssh_key"] = view.has_ssh_key;
  return out;
}

}  // namespace gate
