#pragma once
// The part of the gate configuration the operator UI may see. The SSH key,
// its passphrase and the reporting settings never leave the backend; the
// view only says whether a key is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/sync_config.hpp"

namespace gate {

struct GateConfigView {
  std::optional<std::string> gate_id;
  std::optional<std::string> gate_code;
  std::optional<std::string> device_id;
  std::string repository_url;
  std::vector<std::string> repository_mirrors;
  std::uint64_t poll_interval_seconds = 0;
  std::vector<std::uint32_t> supported_schema_versions;
  bool provisioned = false;
  bool has_ssh_key = false;

  bool operator==(const GateConfigView&) const = default;
};

// True while an SSH private key is stored for the repository, also one that
// cannot be opened by this user (transfers then use no key).
bool has_ssh_key(const SyncConfig& config);

GateConfigView make_gate_config_view(const SyncConfig& config);

// Keys in the order gate_id, gate_code, device_id, repository_url,
// repository_mirrors, poll_interval_seconds, supported_schema_versions,
// provisioned, has_ssh_key; absent texts as null.
nlohmann::ordered_json to_json(const GateConfigView& view);

}  // namespace gate
