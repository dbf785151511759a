#pragma once
// The gate configuration (config.json): where the access-sync repository
// lives, which gate this station serves, its device identity and the
// switches, endpoints and intervals of the reporting loops.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace gate {

struct SyncConfig {
  std::string repository_url;                      // repositoryUrl
  std::vector<std::string> repository_mirrors;     // repositoryMirrors
  std::optional<std::string> gate_id;              // gateId (none: not provisioned)
  std::optional<std::string> gate_code;            // gateCode
  std::optional<std::string> device_id;            // deviceId
  std::optional<std::string> ssh_private_key;      // sshPrivateKey (plain text in memory)
  std::optional<std::string> ssh_key_passphrase;   // sshKeyPassphrase (plain text in memory)
  std::uint64_t poll_interval_seconds = 60;        // pollIntervalSeconds
  std::vector<std::uint32_t> supported_schema_versions{1};  // supportedSchemaVersions
  bool telemetry_enabled = true;                   // telemetryEnabled
  std::string telemetry_endpoint;                  // telemetryEndpoint
  std::uint64_t telemetry_interval_seconds = 30;   // telemetryIntervalSeconds
  bool attendance_sync_enabled = true;             // attendanceSyncEnabled
  std::string attendance_sync_endpoint;            // attendanceSyncEndpoint
  std::uint64_t attendance_sync_interval_seconds = 15;  // attendanceSyncIntervalSeconds

  // A protected credential in config.json that this user's key cannot open
  // (the file of another login, say), kept exactly as stored. Transfers see
  // no key while only this is held; every save writes it back unchanged, so
  // the value is never lost, until the operator puts a plain value (a new
  // one, or an empty text that removes it) into the matching field above:
  // normalize_config then drops the stored one.
  std::optional<std::string> unopened_ssh_private_key;
  std::optional<std::string> unopened_ssh_key_passphrase;

  bool operator==(const SyncConfig&) const = default;
};

// Built-in defaults (a station without config.json): the build's repository
// URL, its mirror when the build sets one (else no mirror), the intervals.
SyncConfig default_sync_config();
std::vector<std::uint32_t> default_schema_versions();
std::string default_telemetry_endpoint();
std::string default_attendance_endpoint();
// DEV, trimmed, is "true" in any case or exactly "1"; read at every call.
bool dev_mode_enabled();

// Largest config.json that is read; a bigger one is invalid.
inline constexpr std::size_t kConfigFileLimit = 1024u * 1024u;

// Reads config.json: the defaults when the file is missing, else the parsed,
// normalised and validated configuration, or the failure text. Only a
// regular file is read (a FIFO or a device in its place is unreadable).
Expected<SyncConfig> load_config(const std::filesystem::path& path);
// Writes config.json (credentials protected) with the atomic replace.
Status save_config(const SyncConfig& config, const std::filesystem::path& path);
// The exact bytes save_config writes.
Expected<std::string> serialize_config(const SyncConfig& config);

void normalize_config(SyncConfig& config);
Status validate_config(const SyncConfig& config);
Status validate_repository_url(std::string_view url);
bool is_ssh_url(std::string_view url);
Status validate_gate_id(std::string_view gate_id);
// Replaces a missing or malformed deviceId with a new UUID v4; true when it did.
bool ensure_device_id(SyncConfig& config);

}  // namespace gate
