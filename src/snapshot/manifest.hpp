#pragma once
// meta.json (the manifest of a snapshot revision) and gates.json (the gates
// of the event): their records, parsers and the lookup of the configured gate.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "snapshot/snapshot_source.hpp"

namespace gate {

struct ManifestCounts {
  std::uint64_t participants = 0;
  std::uint64_t gates = 0;
  std::uint64_t photos = 0;
  std::uint64_t credentials = 0;
  std::uint64_t acl_entries = 0;  // over all gates
  bool operator==(const ManifestCounts&) const = default;
};

struct SnapshotManifest {
  std::string revision;      // trimmed
  std::string generated_at;  // as written
  ManifestCounts counts;
  std::uint32_t schema_version = 0;
  bool operator==(const SnapshotManifest&) const = default;
};

// One active gate of gates.json.
struct GateRecord {
  std::string id;
  std::optional<std::string> code;
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> mode;
  std::optional<std::string> location;
  std::optional<std::string> date;
  std::optional<std::string> checkin_start;   // checkinStart
  std::optional<std::string> checkout_start;  // checkoutStart
  bool qr_supported = false;                  // qrSupported
  bool show_roster = true;                    // showRoster
  bool show_accommodation = true;             // showAccommodation
  bool operator==(const GateRecord&) const = default;
};

// A gate while gates.json is parsed: the record and its normalised ACL path.
struct GateEntry {
  GateRecord record;
  std::string acl_path;
};

// True for an RFC 3339 date-time with "Z" or a numeric offset.
bool is_rfc3339(std::string_view text);

// Reads and checks meta.json (note "meta.json").
SnapshotResult<SnapshotManifest> parse_meta_envelope(const SnapshotSource& source,
                                                     const std::vector<std::uint32_t>& supported_versions);

// Reads gates.json against the manifest: the active gates in file order with
// their ACL paths (note "gates.json").
SnapshotResult<std::vector<GateEntry>> parse_gates_file(const SnapshotSource& source,
                                                        const SnapshotManifest& manifest);

// parse_meta_envelope then parse_gates_file; reads no other file.
SnapshotResult<std::pair<SnapshotManifest, std::vector<GateRecord>>> read_gates_and_meta(
    const SnapshotSource& source, const std::vector<std::uint32_t>& supported_versions);

// The gate whose id equals the configured id; else "gate" with the
// "adalah kode gate, bukan ID gate" or "tidak ada pada gates.json" message.
SnapshotResult<GateEntry> find_configured_gate(const std::vector<GateEntry>& gates, std::string_view configured);

}  // namespace gate
