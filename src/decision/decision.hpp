#pragma once
// The credential decision: whether the holder of a scanned token may pass the
// configured gate, decided offline against the active snapshot.
//
// A decision never fails because of the token: every refusal is a ScanDecision
// with a denial code and an Indonesian message the operator sees unchanged.
// The only failures are a poisoned snapshot-slot lock (and, for simulate_scan,
// no snapshot or no credential to simulate with).
//
// Locks: the slot lock is held from the snapshot check through the lookup
// (its warnings are logged under it); the telemetry record, the ledger and the
// sync state are each touched afterwards, alone. The one nesting is the
// suspicious mark: the sync-state lock is held while the access-sync directory
// is read and sync-state.json is written.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.hpp"
#include "snapshot/decision_records.hpp"

namespace gate {

struct AppState;

// Denial codes and their messages.
namespace denial {
inline constexpr std::string_view kEmptyToken = "E-EMPTY-TOKEN";
inline constexpr std::string_view kNoSnapshot = "E-NO-SNAPSHOT";
inline constexpr std::string_view kNotAuthorized = "E-NOT-AUTHORIZED";
inline constexpr std::string_view kNoGateAccess = "E-NO-GATE-ACCESS";
inline constexpr std::string_view kOtherGate = "E-OTHER-GATE";
inline constexpr std::string_view kQrNotAccepted = "E-QR-NOT-ACCEPTED";
inline constexpr std::string_view kParticipantMissing = "E-PARTICIPANT-MISSING";

inline constexpr std::string_view kEmptyTokenText = "Kode kosong.";
inline constexpr std::string_view kNoSnapshotText = "Data offline belum tervalidasi; akses ditutup (fail-closed).";
inline constexpr std::string_view kNotAuthorizedText = "Kredensial tidak terdaftar pada ACL gate ini.";
inline constexpr std::string_view kNoGateAccessText =
    "Kartu terikat pada peserta terdaftar, tetapi tidak diberi akses gate mana pun.";
inline constexpr std::string_view kOtherGatePrefix = "Kartu berlaku di: ";
inline constexpr std::string_view kQrNotAcceptedText =
    "Gate ini hanya menerima kartu. Minta peserta menempelkan kartunya.";
inline constexpr std::string_view kParticipantMissingText = "Data peserta tidak konsisten; laporkan ke operator.";
}  // namespace denial

inline constexpr std::string_view kNoSnapshotToSimulate = "Belum ada snapshot aktif untuk disimulasikan.";

// What lookup_credential found for a non-empty normalised token.
struct CredentialLookup {
  enum class Kind { Permit, NoSnapshot, NotAuthorized, NoGateAccess, OtherGate, QrNotAccepted, ParticipantMissing };
  Kind kind = Kind::NotAuthorized;
  // Permit: the participant; NoGateAccess: the owner, OtherGate: the entry's
  // participant, each when the snapshot has it.
  std::optional<ParticipantPreview> participant;
  std::vector<std::string> other_gates;  // OtherGate: the other gates' labels
  std::string missing_participant_id;    // ParticipantMissing: the id the ACL entry names
};

// The decision with the two values its log line and ledger row need.
struct DecidedScan {
  ScanDecision decision;
  std::string credential_ref;           // content_fingerprint of the normalised token
  std::optional<std::string> revision;  // the active snapshot's revision
};

// "sha256:" + the first 12 lower-case hex digits of the SHA-256 of the text's
// bytes; "sha256:empty" for the empty text.
std::string content_fingerprint(std::string_view normalized);

// Looks a normalised, non-empty token up in the slot's snapshot, in order:
// this gate's ACL, other gates' ACLs, credential owners of peserta.json, a
// participant id or entityId. Writes the warn entries of the refusals that
// explain themselves; marks the slot suspicious for ParticipantMissing. The
// caller holds the slot lock.
CredentialLookup lookup_credential(ActiveSnapshotSlot& slot, std::string_view normalized, CredentialType requested);

// Normalises the token, looks it up under the slot lock and builds the
// decision (simulated false). A permit reads the participant's presence at
// this gate from the ledger; a ParticipantMissing marks sync-state.json
// suspicious. Fails only on a poisoned slot lock.
Expected<DecidedScan> decide_scan(const AppState& state, std::string_view token, CredentialType requested);

// The credential a rehearsal of the participant uses: among this gate's ACL
// entries of the participant, rfid before qr, then the smallest value.
std::optional<std::pair<std::string, CredentialType>> pick_simulation_credential(const ActiveSnapshot& snapshot,
                                                                               std::string_view participant_id);

// The scan line's message (see log_scan_line).
std::string scan_line_text(const ScanDecision& decision, std::string_view credential_ref,
                           const std::optional<std::string>& revision, bool simulated);
// One diagnostics entry, stage "scan", level info for a permit, else warn.
void log_scan_line(const ScanDecision& decision, std::string_view credential_ref,
                   const std::optional<std::string>& revision, bool simulated);

// Command evaluate_credential: decide_scan, the scan line, the telemetry
// step (SCAN_FAIL queued for a refusal, consecutive failures reset for a
// permit), then the ledger row; a failed ledger write is logged and the
// decision is still returned.
Expected<ScanDecision> evaluate_credential(const AppState& state, std::string_view value,
                                           std::optional<CredentialType> credential_type);

// Command simulate_scan: decides the participant's simulation credential
// (simulated true), logs it and writes its ledger row; no telemetry.
// Failures: "Belum ada snapshot aktif untuk disimulasikan.",
// "Peserta <id> tidak punya kredensial pada ACL gate ini.".
Expected<ScanDecision> simulate_scan(const AppState& state, std::string_view peserta_id);

}  // namespace gate
