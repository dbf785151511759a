#pragma once
// The persisted synchronisation record (sync-state.json in the access-sync
// directory) and its reader and writer.
//
// The file is one pretty-printed JSON object with all 23 keys, written whole
// through an atomic replace. Reading is strict: a file that breaks any rule
// (bad JSON, a wrong type, a repeated key, null for a required field, text
// after the object, invalid UTF-8) reads as the default state.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace gate {

struct SyncState {
  std::optional<std::string> active_revision;
  std::optional<std::string> active_commit;
  std::optional<std::string> active_generated_at;
  std::optional<double> activated_at;
  std::optional<std::string> active_gate_id;
  std::uint64_t participant_count = 0;
  std::uint64_t acl_entry_count = 0;
  std::uint64_t photos_available = 0;
  std::optional<double> last_attempt_at;
  std::optional<double> last_success_at;
  std::optional<double> last_duration_seconds;
  std::optional<std::string> last_result;
  std::optional<std::string> last_error_category;
  std::optional<std::string> last_error_message;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_repository_url;
  bool suspicious = false;
  bool active_from_disk = false;                        // "activeFromDisk"
  std::optional<double> last_seeded_at;                 // "lastSeededAt"
  std::optional<std::string> last_seeded_from;          // "lastSeededFrom"
  std::optional<std::string> pinned_commit;
  std::optional<std::string> previous_good_commit;
  std::map<std::string, std::string> revision_content_bindings;  // "revisionContentBindings"

  bool operator==(const SyncState&) const = default;
};

inline constexpr std::string_view kSyncStateFileName = "sync-state.json";
inline constexpr std::size_t kMaxRevisionBindings = 512;

// The file's text: two-space indentation, all 23 keys in order, absent values
// as null, no newline after the closing brace. Times are the shortest digits
// that read back to the same value, in fixed notation, a whole value with
// ".0". A password in last_repository_url is written as "***", as the status
// shows it.
std::string encode_sync_state(const SyncState& state);

// Strict decoding of the file's text; the failure text says what was wrong
// (for tests and diagnostics; load_sync_state drops it).
Expected<SyncState> decode_sync_state(std::string_view text);

// Largest sync-state.json that is read; a bigger one is invalid.
inline constexpr std::size_t kSyncStateFileLimit = 1024u * 1024u;

// Reads the file at `path`; a missing, unreadable or invalid file (also one
// that is not a regular file, or is larger than the bound) gives the
// default state. Never fails, logs nothing.
SyncState load_sync_state(const std::filesystem::path& path);

// Writes the whole state to `path` with the atomic replace (temporary file
// named like sync-state.tmp-<uuid> beside it, fsync, rename). Failure: "sync-state.json gagal disimpan: <system error>".
Status write_sync_state(const SyncState& state, const std::filesystem::path& path);

}  // namespace gate
