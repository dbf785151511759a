#pragma once
// An ACL file (acl/<gateId>.json) as validation reads it: the envelope
// checked against the manifest, the gate id checked against the gate that
// names the file, the credentials members as written (in ascending byte
// order of their names) and, for the configured gate, the members list.
// The rules on the entries themselves are validation's (validation.cpp):
// the configured gate's entries are checked one by one, the other gates'
// only counted and indexed for refusal messages.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/manifest.hpp"
#include "snapshot/snapshot_error.hpp"
#include "snapshot/snapshot_source.hpp"

namespace gate::snapshot_detail {

// A text kept by an ACL file (offset and length in its text buffer).
struct HeldText {
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t offset = 0;
  std::uint32_t length = kNone;
  bool present() const { return length != kNone; }
};

// One member of an ACL file's credentials, as written.
struct RawAclEntry {
  HeldText name;
  HeldText participant_id;  // json_id_text of the value's participantId
  std::uint8_t type = 0;    // 0: neither, 1: "rfid", 2: "qr"
};

// What an ACL file holds after reading.
struct AclFile {
  JsonScalar::Kind members_kind = JsonScalar::Kind::Absent;
  // The credentials members in ascending byte order of their names, a
  // repeated name keeping its later value.
  std::vector<RawAclEntry> entries;
  std::vector<HeldText> members;  // json_id_text of each element (absent: none); when collected
  std::string texts;              // the held texts

  std::string_view text(HeldText t) const {
    return t.present() ? std::string_view(texts.data() + t.offset, t.length) : std::string_view();
  }
};

// Reads the gate's ACL file (the caller notes its path): "<file> tidak
// memuat gateId.", "<file> mendeklarasikan gate <gateId> padahal file milik
// gate <id>." and "<file> tidak memuat objek credentials." (category "acl")
// after the reading and envelope rules.
SnapshotResult<AclFile> read_gate_acl(const SnapshotSource& source, const GateEntry& gate,
                                      const SnapshotManifest& manifest, bool collect_members);

}  // namespace gate::snapshot_detail
