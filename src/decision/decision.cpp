/*
 * Turns a scanned token into a permit or a refusal and records the result. The path runs from the
 * raw token through normalising and a lookup under the snapshot-slot lock to a filled
 * ScanDecision, which is then logged and written to the ledger. Real scans and rehearsals share
 * that path through decide_scan; a rehearsal first picks a credential of the participant and
 * leaves telemetry alone. The decision is complete before anything is recorded, so a failed ledger
 * write cannot alter it.
 */
#include "decision/decision.hpp"

#include <memory>

#include "state/app_state.hpp"
#include "audit/attendance_events.hpp"
#include "audit/audit_store.hpp"
#include "audit/recording.hpp"
#include "diagnostics/log.hpp"
#include "platform/crypto.hpp"
#include "snapshot/snapshot.hpp"
#include "state/sync_state.hpp"
#include "state/telemetry_state.hpp"

namespace gate {

namespace {

using Kind = CredentialLookup::Kind;

void warn_scan(std::string_view message) { log_diagnostic(Level::Warn, stage::kScan, std::nullopt, message); }

std::string join_labels(const std::vector<std::string>& labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ", ";
    out += labels[i];
  }
  return out;
}

// Empty when the snapshot has no such participant. The caller decides what that means: for this
// gate's own ACL entry it refuses the scan, for other gates and owners it only leaves the preview
// out.
std::optional<ParticipantPreview> preview_of(const ActiveSnapshot& snapshot, std::string_view participant_id) {
  if (auto p = snapshot.participants.find(participant_id)) return participant_preview(*p);
  return std::nullopt;
}

// Marks the persisted sync state suspicious: the sync-state lock is held
// while the access-sync directory is read and the file written (the one
// allowed nesting). A poisoned lock, a missing directory or a failed write
// leaves it at that.
void mark_sync_state_suspicious(const AppState& state) {
  auto guard = state.sync_state->lock();
  if (!guard) return;
  SyncState& sync = guard->get();
  sync.suspicious = true;
  auto dir = access_sync_dir(state);
  if (!dir) return;
  (void)write_sync_state(sync, *dir / kSyncStateFileName);
}

// Best effort: without a database handle no row is written, and a failed write is only logged, so
// the caller gets no status to check.
void write_ledger_row(const AppState& state, const DecidedScan& decided) {
  auto db = database_handle(state);
  if (!db) return;
  auto stored = record_evaluation(**db, decided.decision, decided.credential_ref, decided.revision);
  if (!stored) log_diagnostic(Level::Error, stage::kScan, std::nullopt, stored.error());
}

Denial make_denial(std::string_view code, std::string message) {
  return denial_of(std::string(code), std::move(message));
}

// Keeps three cases apart in the scan line: None means there is no preview, Some(false) a preview
// without a photo.
std::string debug_bool(const std::optional<bool>& value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

}  // namespace

// The scan line and the ledger row carry this short reference in place of the token. It is 19
// characters long for a non-empty token: 7 for the prefix and 12 hex digits.
std::string content_fingerprint(std::string_view normalized) {
  if (normalized.empty()) return "sha256:empty";
  return "sha256:" + sha256_hex(normalized).substr(0, 12);
}

// The first index that knows the token settles the result, so the order is part of the rule: a
// token in this gate's ACL is never reported as belonging to another gate, even when it is refused
// here.
CredentialLookup lookup_credential(ActiveSnapshotSlot& slot, std::string_view normalized, CredentialType requested) {
  CredentialLookup out;
  if (!slot.snapshot) {
    out.kind = Kind::NoSnapshot;
    return out;
  }
  const ActiveSnapshot& snapshot = *slot.snapshot;

  if (const auto entry = snapshot.acl.find(normalized)) {
    // Unknown matches an entry of any type. A stated type must equal the entry's: a token
    // requested as Rfid but listed as another type ends here as NotAuthorized, without a look at
    // the later indexes.
    if (requested != CredentialType::Unknown && requested != entry->type) {
      out.kind = Kind::NotAuthorized;
      return out;
    }
    // Rfid entries pass whatever the gate's QR setting is; an entry of another type needs
    // qr_supported.
    if (snapshot.gate.qr_supported || entry->type == CredentialType::Rfid) {
      if (auto participant = preview_of(snapshot, entry->participant_id)) {
        out.kind = Kind::Permit;
        out.participant = std::move(participant);
      } else {
        // The ACL names a participant the snapshot lacks, so the data contradicts itself. This
        // marks the slot in memory; decide_scan marks the persisted sync state once the slot lock
        // is released.
        slot.suspicious = true;
        out.kind = Kind::ParticipantMissing;
        out.missing_participant_id = std::string(entry->participant_id);
      }
      return out;
    }
    warn_scan("Kredensial QR peserta " + std::string(entry->participant_id) +
              " ada di ACL, tetapi cadangan QR mati di gate ini. Ditolak.");
    out.kind = Kind::QrNotAccepted;
    return out;
  }

  if (const auto other = snapshot.other_gates.find(normalized)) {
    out.kind = Kind::OtherGate;
    out.other_gates.assign(other->gates.begin(), other->gates.end());
    warn_scan("Kredensial terdaftar pada ACL gate lain (" + join_labels(out.other_gates) +
              "), bukan gate ini. Ditolak.");
    // The preview stays empty when the entry names no participant or the snapshot does not have
    // that participant; the refusal is the same either way.
    if (other->participant_id) out.participant = preview_of(snapshot, *other->participant_id);
    return out;
  }

  if (const auto owner = snapshot.owners.find(normalized)) {
    warn_scan("Kredensial terikat pada peserta terdaftar " + std::string(*owner) +
              ", tetapi tidak ada ACL gate yang memuatnya. Ditolak: tanpa akses gate.");
    out.kind = Kind::NoGateAccess;
    out.participant = preview_of(snapshot, *owner);
    return out;
  }

  // A match here only explains the refusal in the log. The result is NotAuthorized with or without
  // it, and no participant is handed back.
  if (const auto same = snapshot.participants.find_by_id_or_entity(normalized)) {
    warn_scan("Nilai pindaian cocok dengan identitas peserta " + std::string(same->id) +
              " tetapi tidak ada di ACL gate ini — server belum menerbitkan nomor seri itu sebagai kredensial. "
              "Ditolak.");
  }
  out.kind = Kind::NotAuthorized;
  return out;
}

Expected<DecidedScan> decide_scan(const AppState& state, std::string_view token, CredentialType requested) {
  const std::string normalized = normalize_credential(token);
  DecidedScan out;
  out.credential_ref = content_fingerprint(normalized);

  // Taken under the same lock as the lookup, so the gate context, the revision and the result
  // describe one snapshot. The shared reference keeps it alive after the lock is released, even if
  // the slot is given another.
  std::shared_ptr<const ActiveSnapshot> snapshot;
  CredentialLookup lookup;
  {
    auto slot = state.snapshot->lock();
    if (!slot) return fail(slot.error());
    snapshot = slot->get().snapshot;
    if (!normalized.empty()) lookup = lookup_credential(slot->get(), normalized, requested);
  }

  ScanDecision& d = out.decision;
  if (snapshot) {
    d.gate_context = gate_context_of(snapshot->gate);
    out.revision = snapshot->revision;
  }
  // The id names the gate, or "unset" without a snapshot, and the fresh UUID keeps repeated scans
  // of one token apart.
  d.scan_id = "scan-" + (snapshot ? snapshot->gate.id : std::string("unset")) + "-" + uuid_v4();
  d.credential_type = requested;
  d.simulated = false;

  // No lookup was made for an empty token, so this must return before the switch, where the
  // default kind would read as NotAuthorized. It also comes before the snapshot check: an empty
  // token gets the empty-token denial even when no snapshot is active.
  if (normalized.empty()) {
    d.outcome = Outcome::Deny;
    d.source = DecisionSource::None;
    d.denial = make_denial(denial::kEmptyToken, std::string(denial::kEmptyTokenText));
    return out;
  }

  // The starting point is an offline denial. Only NoSnapshot and Permit change the outcome below,
  // so a case that sets nothing else still refuses.
  d.outcome = Outcome::Deny;
  d.source = DecisionSource::Offline;
  switch (lookup.kind) {
    case Kind::NoSnapshot:
      d.outcome = Outcome::Unavailable;
      d.source = DecisionSource::None;
      d.gate_context.reset();
      d.denial = make_denial(denial::kNoSnapshot, std::string(denial::kNoSnapshotText));
      break;
    case Kind::NotAuthorized:
      d.denial = make_denial(denial::kNotAuthorized, std::string(denial::kNotAuthorizedText));
      break;
    case Kind::NoGateAccess:
      d.denial = make_denial(denial::kNoGateAccess, std::string(denial::kNoGateAccessText));
      d.preview = std::move(lookup.participant);
      break;
    case Kind::OtherGate:
      d.denial = make_denial(denial::kOtherGate,
                             std::string(denial::kOtherGatePrefix) + join_labels(lookup.other_gates) + ".");
      d.preview = std::move(lookup.participant);
      break;
    case Kind::QrNotAccepted:
      d.denial = make_denial(denial::kQrNotAccepted, std::string(denial::kQrNotAcceptedText));
      break;
    case Kind::ParticipantMissing:
      d.denial = make_denial(denial::kParticipantMissing, std::string(denial::kParticipantMissingText));
      break;
    case Kind::Permit: {
      d.outcome = Outcome::Permit;
      d.preview = std::move(lookup.participant);
      d.permitted_action = GateAction::CheckIn;
      // The ledger only chooses the direction, never whether the holder may pass. A participant
      // recorded as inside is offered CheckOut, one recorded as outside CheckIn. If the database
      // or the prior activity cannot be had, CheckIn stays and prior_activity is left unset.
      if (auto db = database_handle(state)) {
        // Both dereferences rely on the Permit kind: lookup_credential sets it only with a
        // participant present and a snapshot in the slot.
        if (auto prior = prior_activity_for(**db, d.preview->peserta_id, snapshot->gate.id)) {
          d.permitted_action = prior->is_inside ? GateAction::CheckOut : GateAction::CheckIn;
          d.prior_activity = *prior;
        }
      }
      break;
    }
  }
  if (lookup.kind == Kind::ParticipantMissing) mark_sync_state_suspicious(state);
  return out;
}

// The value is copied into a string, so the result stays valid after the caller releases the slot
// lock and the snapshot.
std::optional<std::pair<std::string, CredentialType>> pick_simulation_credential(const ActiveSnapshot& snapshot,
                                                                                 std::string_view participant_id) {
  const auto credentials = snapshot.acl.credentials_of(participant_id);
  if (credentials.empty()) return std::nullopt;
  // credentials_of gives rfid before qr, then the values by bytes.
  return std::pair<std::string, CredentialType>(std::string(credentials.front().first), credentials.front().second);
}

std::string scan_line_text(const ScanDecision& decision, std::string_view credential_ref,
                           const std::optional<std::string>& revision, bool simulated) {
  std::string out;
  if (simulated) out += "SIMULASI ";
  out += credential_ref;
  out += " tipe=";
  out += credential_type_display(decision.credential_type);
  out += " gate=";
  out += decision.gate_context ? decision.gate_context->gate_id : std::string("-");
  out += " → ";
  out += outcome_word(decision.outcome);
  out += " ";
  // Without a denial the brackets are left out, which leaves two spaces before "(peserta=".
  if (decision.denial) out += "[" + decision.denial->code + "]";
  out += " (peserta=";
  out += debug_optional(decision.preview ? std::optional<std::string>(decision.preview->peserta_id) : std::nullopt);
  out += " fotoTersedia=";
  out += debug_bool(decision.preview ? std::optional<bool>(decision.preview->photo_available) : std::nullopt);
  out += " revisi=";
  out += debug_optional(revision);
  out += ")";
  return out;
}

void log_scan_line(const ScanDecision& decision, std::string_view credential_ref,
                   const std::optional<std::string>& revision, bool simulated) {
  log_diagnostic(decision.outcome == Outcome::Permit ? Level::Info : Level::Warn, stage::kScan, std::nullopt,
                 scan_line_text(decision, credential_ref, revision, simulated));
}

Expected<ScanDecision> evaluate_credential(const AppState& state, std::string_view value,
                                           std::optional<CredentialType> credential_type) {
  auto decided = decide_scan(state, value, credential_type.value_or(CredentialType::Unknown));
  if (!decided) return fail(decided.error());
  // This refers into decided, which is moved out only in the return, after the log line, the
  // telemetry and the ledger row have read it.
  const ScanDecision& d = decided->decision;
  log_scan_line(d, decided->credential_ref, decided->revision, false);
  // Each operation takes the telemetry lock itself, once; a poisoned record
  // ignores the call.
  if (d.outcome == Outcome::Permit) {
    reset_consecutive_failures();
  } else {
    // Everything but a permit counts as a failure, including Unavailable when no snapshot is
    // active.
    record_scan_failure(d.denial);
  }
  write_ledger_row(state, *decided);
  return std::move(decided->decision);
}

Expected<ScanDecision> simulate_scan(const AppState& state, std::string_view peserta_id) {
  std::optional<std::pair<std::string, CredentialType>> credential;
  {
    // The lock is held only while the credential is picked. decide_scan takes the same lock
    // itself, so it has to be released before that call.
    auto slot = state.snapshot->lock();
    if (!slot) return fail(slot.error());
    const auto& snapshot = slot->get().snapshot;
    if (!snapshot) return fail(std::string(kNoSnapshotToSimulate));
    credential = pick_simulation_credential(*snapshot, peserta_id);
  }
  if (!credential) return fail("Peserta " + std::string(peserta_id) + " tidak punya kredensial pada ACL gate ini.");
  // The credential goes through the full decision with its own type, so a rehearsal can be refused
  // as well: a participant with only a QR credential gets QrNotAccepted at a gate without QR
  // support.
  auto decided = decide_scan(state, credential->first, credential->second);
  if (!decided) return fail(decided.error());
  // Set before the log line and the ledger row, because record_evaluation receives this decision
  // and would otherwise be given a rehearsal marked as a real scan.
  decided->decision.simulated = true;
  log_scan_line(decided->decision, decided->credential_ref, decided->revision, true);
  write_ledger_row(state, *decided);
  return std::move(decided->decision);
}

}  // namespace gate
