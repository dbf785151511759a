// The credential decision against a real snapshot (validated from a working
// tree written by the snapshot builder) and a real SQLite ledger.
#include "decision/decision.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "audit/recording.hpp"
#include "decision_fixture.hpp"
#include "state/telemetry_state.hpp"

namespace gate::test {
namespace {

using Type = CredentialType;

// Runs tokens through evaluate_credential and participant ids through simulate_scan on the station
// fixture, then compares the returned decision with its side effects: the diagnostics line, the
// telemetry counters and the ledger row. Rows of a table drive one parameterised test over the
// ordinary permits and refusals, and separate tests cover a missing snapshot or ledger, poisoned
// locks, inconsistent participants and simulation. Tests that check the log or the counters take a
// mark or a before value ahead of the call, so that only the effects of that call are compared.
struct Row {
  const char* name;
  std::string token;
  Type type;
  bool qr_gate;
  Outcome outcome;
  const char* code;        // "" for a permit
  std::string message;     // denial message
  const char* preview;     // participant id of the preview, "" for none
  std::string warning;     // the lookup's warn entry, "" for none
  std::string normalized;  // what the reference is computed from
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Row. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The same text serves for an unknown token, a type mismatch and a scanned participant id, so the
// denial alone does not tell these cases apart; the warning column does for the participant id.
const std::string kNotAuthorized = "Kredensial tidak terdaftar pada ACL gate ini.";
const std::string kQrOff = "Gate ini hanya menerima kartu. Minta peserta menempelkan kartunya.";

// Neighbouring rows fix the order of the rules: type, QR switch, other gates, owner, participant
// identity. For example RFID-3 is absent from G1's ACL but listed by G2 and G3; G3 has no name, so
// the message reads "Aula, Gate G3". The normalized column must hold the token after blanks,
// controls and leading byte order marks are removed, because the expected reference is computed
// from it. The literal in embedded_controls is split because the digit 1 would otherwise join the
// hex escape before it.
std::vector<Row> decision_table() {
  return {
      {"empty", "", Type::Unknown, false, Outcome::Deny, "E-EMPTY-TOKEN", "Kode kosong.", "", "", ""},
      {"only_blanks_controls_and_boms", "\xEF\xBB\xBF\xEF\xBB\xBF \t\r\n\x7F\xC2\x85", Type::Rfid, false, Outcome::Deny,
       "E-EMPTY-TOKEN", "Kode kosong.", "", "", ""},
      {"permit_unknown_type", "RFID-1", Type::Unknown, false, Outcome::Permit, "", "", "P1", "", "RFID-1"},
      {"permit_matching_type", "RFID-1", Type::Rfid, false, Outcome::Permit, "", "", "P1", "", "RFID-1"},
      {"rfid_entry_scanned_as_qr", "RFID-1", Type::Qr, false, Outcome::Deny, "E-NOT-AUTHORIZED", kNotAuthorized, "", "",
       "RFID-1"},
      // The type test comes before the QR switch of the gate.
      {"qr_entry_scanned_as_rfid", "QR-1", Type::Rfid, false, Outcome::Deny, "E-NOT-AUTHORIZED", kNotAuthorized, "", "",
       "QR-1"},
      {"qr_entry_at_qr_off_gate", "QR-1", Type::Qr, false, Outcome::Deny, "E-QR-NOT-ACCEPTED", kQrOff, "",
       "Kredensial QR peserta P1 ada di ACL, tetapi cadangan QR mati di gate ini. Ditolak.", "QR-1"},
      {"qr_entry_unknown_type_at_qr_off_gate", "QR-1", Type::Unknown, false, Outcome::Deny, "E-QR-NOT-ACCEPTED", kQrOff,
       "", "Kredensial QR peserta P1 ada di ACL, tetapi cadangan QR mati di gate ini. Ditolak.", "QR-1"},
      {"qr_entry_at_qr_gate", "QR-1", Type::Qr, true, Outcome::Permit, "", "", "P1", "", "QR-1"},
      {"other_gates_with_participant", "RFID-3", Type::Unknown, false, Outcome::Deny, "E-OTHER-GATE",
       "Kartu berlaku di: Aula, Gate G3.", "P3",
       "Kredensial terdaftar pada ACL gate lain (Aula, Gate G3), bukan gate ini. Ditolak.", "RFID-3"},
      {"other_gate_without_participant", "ANON-9", Type::Rfid, false, Outcome::Deny, "E-OTHER-GATE",
       "Kartu berlaku di: Aula.", "", "Kredensial terdaftar pada ACL gate lain (Aula), bukan gate ini. Ditolak.",
       "ANON-9"},
      // Listed by another gate and owned in peserta.json: the other-gate rule wins.
      {"other_gate_before_owner", "OWN-5", Type::Unknown, false, Outcome::Deny, "E-OTHER-GATE",
       "Kartu berlaku di: Aula.", "P4", "Kredensial terdaftar pada ACL gate lain (Aula), bukan gate ini. Ditolak.",
       "OWN-5"},
      {"owner_without_any_acl", "OWN-4", Type::Unknown, false, Outcome::Deny, "E-NO-GATE-ACCESS",
       "Kartu terikat pada peserta terdaftar, tetapi tidak diberi akses gate mana pun.", "P4",
       "Kredensial terikat pada peserta terdaftar P4, tetapi tidak ada ACL gate yang memuatnya. Ditolak: tanpa "
       "akses gate.",
       "OWN-4"},
      {"participant_id", "P10", Type::Unknown, false, Outcome::Deny, "E-NOT-AUTHORIZED", kNotAuthorized, "",
       "Nilai pindaian cocok dengan identitas peserta P10 tetapi tidak ada di ACL gate ini — server belum "
       "menerbitkan nomor seri itu sebagai kredensial. Ditolak.",
       "P10"},
      {"participant_entity_id", "E1", Type::Unknown, false, Outcome::Deny, "E-NOT-AUTHORIZED", kNotAuthorized, "",
       "Nilai pindaian cocok dengan identitas peserta P1 tetapi tidak ada di ACL gate ini — server belum "
       "menerbitkan nomor seri itu sebagai kredensial. Ditolak.",
       "E1"},
      {"unknown_token", "XYZ-404", Type::Unknown, false, Outcome::Deny, "E-NOT-AUTHORIZED", kNotAuthorized, "", "",
       "XYZ-404"},
      {"blanks_around", "  RFID-1\r\n", Type::Unknown, false, Outcome::Permit, "", "", "P1", "", "RFID-1"},
      {"leading_bom", "\xEF\xBB\xBF\xEF\xBB\xBFRFID-1", Type::Unknown, false, Outcome::Permit, "", "", "P1", "",
       "RFID-1"},
      {"embedded_controls",
       "RF\x07ID-\xC2\x9B"
       "1",
       Type::Unknown, false, Outcome::Permit, "", "", "P1", "", "RFID-1"},
      // A U+FEFF after a control character stays: the token is U+FEFF alone.
      {"bom_after_tab", "\t\xEF\xBB\xBF", Type::Unknown, false, Outcome::Deny, "E-NOT-AUTHORIZED", kNotAuthorized, "",
       "", "\xEF\xBB\xBF"},
  };
}

// StationTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DecisionTable : public StationTest, public ::testing::WithParamInterface<Row> {};

// Every row gets a fresh station with its own ledger, and the token is evaluated once. The checks
// then follow the effects outward from the returned value, using the scan id to find the matching
// ledger row.
TEST_P(DecisionTable, DecidesLogsQueuesAndStores) {
  const Row& row = GetParam();
  install(decision_snapshot(row.qr_gate));
  const auto before = read_telemetry_state();
  // Taken after install, so that anything logged while the snapshot is validated or installed does
  // not count towards the one or two entries expected below.
  const auto mark = diagnostics_mark();

  auto decision = evaluate_credential(state_, row.token, row.type);
  ASSERT_TRUE(decision.has_value()) << decision.error();
  const ScanDecision& d = *decision;
  const bool permit = row.outcome == Outcome::Permit;
  // The reference is derived from the normalised token, not the scanned one, so "  RFID-1\r\n" and
  // "RFID-1" must share a fingerprint.
  const std::string ref = row.normalized.empty() ? "sha256:empty" : content_fingerprint(row.normalized);

  EXPECT_EQ(d.outcome, row.outcome);
  // An empty token is refused without consulting the offline data, hence source None, although the
  // gate context is still filled in from the installed snapshot.
  EXPECT_EQ(d.source, std::string(row.code) == "E-EMPTY-TOKEN" ? DecisionSource::None : DecisionSource::Offline);
  ASSERT_TRUE(d.gate_context.has_value());
  EXPECT_EQ(d.gate_context->gate_id, "G1");
  EXPECT_EQ(d.gate_context->gate_name, "Gerbang Utama");
  EXPECT_EQ(d.credential_type, row.type);
  EXPECT_FALSE(d.simulated);
  EXPECT_EQ(d.scan_id.rfind("scan-G1-", 0), 0u) << d.scan_id;
  // The tail has the length of a UUID in text form: 8 characters of prefix plus 36 make 44.
  EXPECT_EQ(d.scan_id.size(), std::string("scan-G1-").size() + 36);
  if (permit) {
    EXPECT_FALSE(d.denial.has_value());
    EXPECT_EQ(d.permitted_action, GateAction::CheckIn);
    // With a ledger present the activity is set but holds only default values. This differs from
    // the unset activity of a permit decided without a ledger.
    EXPECT_EQ(d.prior_activity, PriorActivity{});
  } else {
    ASSERT_TRUE(d.denial.has_value());
    EXPECT_EQ(d.denial->code, row.code);
    EXPECT_EQ(d.denial->message, row.message);
    EXPECT_FALSE(d.permitted_action.has_value());
    EXPECT_FALSE(d.prior_activity.has_value());
  }
  // Dereferencing tests the first character, so "" means that no preview is expected. A refusal
  // can still carry one, as RFID-3 does with P3.
  if (*row.preview) {
    ASSERT_TRUE(d.preview.has_value());
    EXPECT_EQ(d.preview->peserta_id, row.preview);
  } else {
    EXPECT_FALSE(d.preview.has_value());
  }

  // Diagnostics: the lookup's warning (if any), then the scan line.
  const auto entries = diagnostics_since(mark);
  // The exact count also catches a warning that a row does not announce: a row with an empty
  // warning column must log the scan line and nothing else.
  ASSERT_EQ(entries.size(), row.warning.empty() ? 1u : 2u);
  if (!row.warning.empty()) {
    EXPECT_EQ(entries[0]["level"], "warn");
    EXPECT_EQ(entries[0]["stage"], "scan");
    EXPECT_TRUE(entries[0]["source"].is_null());
    EXPECT_EQ(entries[0]["message"], row.warning);
  }
  const auto& line = entries.back();
  EXPECT_EQ(line["level"], permit ? "info" : "warn");
  EXPECT_EQ(line["stage"], "scan");
  // Only the start of the line is compared here; tests further down fix the full wording. rfind
  // with position 0 matches at the start or not at all.
  EXPECT_EQ(line["message"].get<std::string>().rfind(ref + " tipe=", 0), 0u) << line["message"];

  // Telemetry: a refusal queues SCAN_FAIL, a permit resets the run of failures.
  const auto after = read_telemetry_state();
  if (permit) {
    EXPECT_EQ(after.total_fail, before.total_fail);
    EXPECT_EQ(after.consecutive_failures, 0u);
  } else {
    // The counters belong to the whole process and carry over between tests, so the check is on
    // the step of one and not on an absolute value.
    EXPECT_EQ(after.total_fail, before.total_fail + 1);
    EXPECT_EQ(after.consecutive_failures, before.consecutive_failures + 1);
    ASSERT_FALSE(after.errors.empty());
    // The newest entry is at the back, and the fixture drained the queue before the test, so this
    // is the entry of the scan just made.
    EXPECT_EQ(after.errors.back().code, "SCAN_FAIL");
    EXPECT_EQ(after.errors.back().message, "[" + std::string(row.code) + "] " + row.message);
  }

  // The ledger row.
  const auto stored = audit_row(d.scan_id);
  // audit_row gives null when no row has this scan id, so this check has to stop the test before
  // the columns are read.
  ASSERT_FALSE(stored.is_null());
  EXPECT_EQ(stored["credential_ref"], ref);
  EXPECT_EQ(stored["credential_type"], credential_type_word(row.type));
  EXPECT_EQ(stored["gate_id"], "G1");
  EXPECT_EQ(stored["outcome"], outcome_word(row.outcome));
  EXPECT_EQ(stored["revision"], "rev-0001");
  EXPECT_EQ(stored["simulated"], 0);
  EXPECT_EQ(stored["device_id"], "dev-test");
  if (permit) {
    EXPECT_TRUE(stored["denial_code"].is_null());
  } else {
    EXPECT_EQ(stored["denial_code"], row.code);
    EXPECT_EQ(stored["denial_message"], row.message);
  }
  if (*row.preview) {
    // The ledger names a participant exactly when the decision has a preview. A refused QR-1
    // therefore stores null, although its warning names P1.
    EXPECT_EQ(stored["peserta_id"], row.preview);
  } else {
    EXPECT_TRUE(stored["peserta_id"].is_null());
  }
  // The credential itself is never stored.
  if (!row.normalized.empty()) {
    // The search covers all the selected columns, so a row's token must not occur in any of them
    // by chance. A token "G1", for instance, would match gate_id and fail here without any leak.
    EXPECT_EQ(stored.dump().find(row.normalized), std::string::npos);
  }
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, DecisionTable, ::testing::ValuesIn(decision_table()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The table test computes its expected reference with content_fingerprint itself and would follow
// any change to it. The literal here pins the actual format: the prefix, then twelve lowercase hex
// digits, with a fixed word for empty input.
TEST(ContentFingerprint, IsTheFirstTwelveHexDigitsOfTheSha256) {
  EXPECT_EQ(content_fingerprint("RFID-1"), "sha256:7a83ebebc93c");
  EXPECT_EQ(content_fingerprint(""), "sha256:empty");
}

using NoSnapshot = StationTest;

// Nothing is installed, so the slot is empty throughout. The empty-token rule must be applied
// before the snapshot is looked for; otherwise the blank token would come back as unavailable too.
TEST_F(NoSnapshot, EmptyTokenIsRefusedAsEmptyAndAnyOtherAsUnavailable) {
  auto empty = evaluate_credential(state_, " \t", std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->outcome, Outcome::Deny);
  EXPECT_EQ(empty->source, DecisionSource::None);
  EXPECT_EQ(empty->denial, denial_of("E-EMPTY-TOKEN", "Kode kosong."));
  EXPECT_FALSE(empty->gate_context.has_value());
  EXPECT_EQ(empty->credential_type, CredentialType::Unknown);
  // Without a snapshot there is no gate id to put in the scan id, and the word "unset" takes its
  // place.
  EXPECT_EQ(empty->scan_id.rfind("scan-unset-", 0), 0u);

  // Taken after the first evaluation, so that the scan line of the blank token is not counted
  // below.
  const auto mark = diagnostics_mark();
  auto none = evaluate_credential(state_, "RFID-1", CredentialType::Rfid);
  ASSERT_TRUE(none.has_value());
  // A missing snapshot yields a normal decision with its own outcome, not an error. Access stays
  // closed even for a token that the usual snapshot would permit.
  EXPECT_EQ(none->outcome, Outcome::Unavailable);
  EXPECT_EQ(none->source, DecisionSource::None);
  EXPECT_EQ(none->denial, denial_of("E-NO-SNAPSHOT", "Data offline belum tervalidasi; akses ditutup (fail-closed)."));
  EXPECT_FALSE(none->gate_context.has_value());
  EXPECT_FALSE(none->preview.has_value());
  EXPECT_FALSE(none->permitted_action.has_value());
  EXPECT_EQ(none->scan_id.rfind("scan-unset-", 0), 0u);
  const auto entries = diagnostics_since(mark);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["message"],
            "sha256:7a83ebebc93c tipe=Rfid gate=- → unavailable [E-NO-SNAPSHOT] (peserta=None fotoTersedia=None "
            "revisi=None)");
  const auto row = audit_row(none->scan_id);
  // The two missing values are stored differently: the gate id as an empty string, the revision as
  // NULL. Queries on the ledger have to allow for both.
  EXPECT_EQ(row["gate_id"], "");
  EXPECT_TRUE(row["revision"].is_null());
  EXPECT_EQ(row["outcome"], "unavailable");
  EXPECT_EQ(row["source"], "none");
}

using Decision = StationTest;

// The bracketed denial code is left out of a permit while the blanks on both sides of it stay,
// which gives the two blanks before the parenthesis. The whole line is compared, so any change of
// format shows up here.
TEST_F(Decision, ScanLineOfAPermitLeavesTwoBlanksAndShowsDebugForms) {
  install(decision_snapshot());
  const auto mark = diagnostics_mark();
  auto d = evaluate_credential(state_, "RFID-1", std::nullopt);
  ASSERT_TRUE(d.has_value());
  const auto entries = diagnostics_since(mark);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["level"], "info");
  EXPECT_EQ(entries[0]["message"],
            "sha256:7a83ebebc93c tipe=Unknown gate=G1 → permit  (peserta=Some(\"P1\") fotoTersedia=Some(true) "
            "revisi=Some(\"rev-0001\"))");
}

TEST_F(Decision, ScanLineTextEscapesQuotesInDebugForm) {
  ScanDecision d;
  d.outcome = Outcome::Deny;
  d.credential_type = CredentialType::Qr;
  d.gate_context = GateContext{"G\"1", std::nullopt, std::nullopt, std::nullopt, false};
  d.preview = ParticipantPreview{"P\"x\\", "N", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false};
  d.denial = denial_of("E-OTHER-GATE", "m");
  EXPECT_EQ(scan_line_text(d, "sha256:abc", std::string("r\"1"), true),
            "SIMULASI sha256:abc tipe=Qr gate=G\"1 → deny [E-OTHER-GATE] (peserta=Some(\"P\\\"x\\\\\") "
            "fotoTersedia=Some(false) revisi=Some(\"r\\\"1\"))");
}

// Repeated scans are not merged. The scan id is the key by which the ledger row is found and later
// updated, so two equal ids would mix up two visits.
TEST_F(Decision, SameTokenTwiceGivesTwoDecisionsWithTheirOwnScanIds) {
  install(decision_snapshot());
  auto a = evaluate_credential(state_, "RFID-2", std::nullopt);
  auto b = evaluate_credential(state_, "RFID-2", std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->scan_id, b->scan_id);
  EXPECT_EQ(audit_rows(), 2);
}

// Evaluating a token does not by itself count as entering; the recorded action does. The first
// scan's id ties the CheckIn to P1, and the second evaluation reads it back and offers the
// opposite action.
TEST_F(Decision, PermitOfAParticipantInsideOffersCheckOut) {
  install(decision_snapshot());
  auto first = evaluate_credential(state_, "RFID-1", std::nullopt);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(record_scan_action(*store(), first->scan_id, GateAction::CheckIn, true).has_value());

  auto second = evaluate_credential(state_, "RFID-1", std::nullopt);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->permitted_action, GateAction::CheckOut);
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list at its commas into separate macro arguments.
  EXPECT_EQ(second->prior_activity, (PriorActivity{1, 0, GateAction::CheckIn, true}));
}

// Losing the ledger must not close the gate. With no history to read, the action falls back to
// CheckIn and the prior activity stays unset instead of being reported as zero.
TEST_F(Decision, PermitWithoutLedgerOffersCheckInAndStoresNothing) {
  install(decision_snapshot());
  drop_ledger();
  auto d = evaluate_credential(state_, "RFID-1", std::nullopt);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->outcome, Outcome::Permit);
  EXPECT_EQ(d->permitted_action, GateAction::CheckIn);
  EXPECT_FALSE(d->prior_activity.has_value());
  // audit_rows opens its own connection to the database file, so it can still count after the
  // station has let go of its store.
  EXPECT_EQ(audit_rows(), 0);
}

// The store stays in place and only its table is gone, so the write is attempted and fails. That
// is a different path from the previous test, where there is no store to write to.
TEST_F(Decision, FailedLedgerWriteIsLoggedAndTheDecisionStillReturned) {
  install(decision_snapshot());
  {
    // The enclosing block releases the store's lock before the evaluation below, which needs the
    // same store for its audit row.
    auto lock = store()->lock();
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE(lock->get().exec("DROP TABLE audit_log").has_value());
  }
  const auto mark = diagnostics_mark();
  auto d = evaluate_credential(state_, "XYZ", std::nullopt);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->denial->code, "E-NOT-AUTHORIZED");
  const auto entries = diagnostics_since(mark);
  // The order matters: the scan line is logged first and the storage error after it, so a decision
  // still appears in the log when its row is lost.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["level"], "error");
  EXPECT_EQ(entries[1]["stage"], "scan");
  EXPECT_EQ(entries[1]["message"].get<std::string>().rfind("Audit evaluasi gagal disimpan: ", 0), 0u)
      << entries[1]["message"];
}

// A poisoned snapshot slot is the case where an error is returned in place of a decision. RFID-1
// and P1 would both be permitted otherwise, so the failure can only come from the lock.
TEST_F(Decision, PoisonedSlotFailsWithoutLogQueueOrRow) {
  install(decision_snapshot());
  state_.snapshot->lock().value().poison();
  const auto before = read_telemetry_state();
  const auto mark = diagnostics_mark();
  // Both calls run while the list is being built, before the first check, so the log, telemetry
  // and ledger checks after the loop cover the two together.
  for (const auto& result : {evaluate_credential(state_, "RFID-1", std::nullopt), simulate_scan(state_, "P1")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "poisoned lock: another task failed inside");
  }
  EXPECT_TRUE(diagnostics_since(mark).empty());
  EXPECT_EQ(read_telemetry_state().total_fail, before.total_fail);
  EXPECT_EQ(audit_rows(), 0);
}

// A death test judges its child by how it exits, so the child folds its checks into one flag and
// returns it as exit code 0 or 1. The ledger rows are looked up inside the child as well, to show
// that storing still happens after the telemetry step is skipped.
TEST_F(Decision, PoisonedTelemetryIsSkippedAndTheRestHappens) {
  install(decision_snapshot());
  // The telemetry record is process-wide and stays poisoned: run in a child.
  EXPECT_EXIT(
      {
        telemetry_state().poison_for_test();
        auto refused = evaluate_credential(state_, "XYZ", std::nullopt);
        auto permitted = evaluate_credential(state_, "RFID-1", std::nullopt);
        const bool ok = refused && permitted && refused->denial && permitted->outcome == Outcome::Permit &&
                        !audit_row(refused->scan_id).is_null() && !audit_row(permitted->scan_id).is_null();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The two counters answer different questions, and a permit clears just one of them. Three
// refusals and a permit leave the consecutive count at 0 and the total 3 higher than before.
TEST_F(Decision, RefusalAfterFailuresAndPermitResetOnlyTheConsecutiveCount) {
  install(decision_snapshot());
  const auto before = read_telemetry_state();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(evaluate_credential(state_, "XYZ", std::nullopt));
  // At least three, not exactly three: the count is process-wide, the fixture does not reset it,
  // and earlier tests may have left failures in it.
  ASSERT_GE(read_telemetry_state().consecutive_failures, 3u);
  ASSERT_TRUE(evaluate_credential(state_, "RFID-1", std::nullopt));
  const auto after = read_telemetry_state();
  EXPECT_EQ(after.consecutive_failures, 0u);
  EXPECT_EQ(after.total_fail, before.total_fail + 3);
}

// An ACL entry naming a participant the snapshot lacks: built by pairing the
// ACL of one validated snapshot with the participants of another.
TEST_F(Decision, ParticipantMissingMarksSlotAndSyncStateSuspicious) {
  install(decision_snapshot());
  SnapshotSpec without_p1 = decision_snapshot();
  // The first participant in the fixture's list is P1, so this depends on the order in
  // decision_snapshot.
  without_p1.participants.erase(without_p1.participants.begin());
  // The ACL is rewritten to match, so that this tree is consistent in itself and passes
  // validation. Only its participants are used afterwards.
  without_p1.acls["G1"] = AclSpec{{{"RFID-2", "P2", "rfid"}}, std::vector<std::string>{"P2"}};
  const auto other_tree = dir_.path() / "other-tree";
  write_working_tree(render_snapshot(without_p1), other_tree);
  auto other = validate_snapshot(WorkingTreeSource(other_tree), "G1", {1});
  ASSERT_TRUE(other.has_value()) << other.error().display();
  {
    auto slot = state_.snapshot->lock().value();
    // The active snapshot is shared as const, so a copy is changed and put in its place. The copy
    // still has RFID-1 bound to P1 in the ACL, but P1 is no longer among its participants.
    auto broken = std::make_shared<ActiveSnapshot>(*slot->snapshot);
    broken->participants = other->participants;
    slot->snapshot = broken;
  }

  auto d = evaluate_credential(state_, "RFID-1", std::nullopt);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->outcome, Outcome::Deny);
  EXPECT_EQ(d->source, DecisionSource::Offline);
  EXPECT_EQ(d->denial, denial_of("E-PARTICIPANT-MISSING", "Data peserta tidak konsisten; laporkan ke operator."));
  EXPECT_FALSE(d->preview.has_value());
  // The mark is kept in three places: the snapshot slot, the sync state in memory and the
  // sync-state file, which is read back from disk below.
  EXPECT_TRUE(state_.snapshot->lock().value()->suspicious);
  EXPECT_TRUE(state_.sync_state->lock().value()->suspicious);
  const SyncState saved = load_sync_state(sync_dir() / "sync-state.json");
  EXPECT_TRUE(saved.suspicious);

  // Without an access-sync directory the file is not written; the marks stay.
  *state_.sync_dir->lock().value() = std::nullopt;
  // The file from the first scan has to go, or its presence would hide whether the second scan
  // wrote one.
  std::filesystem::remove(sync_dir() / "sync-state.json");
  auto again = evaluate_credential(state_, "RFID-1", std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->denial->code, "E-PARTICIPANT-MISSING");
  EXPECT_FALSE(std::filesystem::exists(sync_dir() / "sync-state.json"));
  EXPECT_TRUE(state_.sync_state->lock().value()->suspicious);
}

// Counterpart of the previous test: a refusal caused by the token or the gate's rules says nothing
// about the data. The six tokens cover an unknown value, the QR switch, another gate, an owner
// without access, a participant id and an empty scan.
TEST_F(Decision, OtherRefusalsLeaveTheSlotAndSyncStateAlone) {
  install(decision_snapshot());
  for (const char* token : {"XYZ", "QR-1", "RFID-3", "OWN-4", "P10", ""}) {
    ASSERT_TRUE(evaluate_credential(state_, token, std::nullopt));
  }
  EXPECT_FALSE(state_.snapshot->lock().value()->suspicious);
  EXPECT_FALSE(state_.sync_state->lock().value()->suspicious);
  EXPECT_FALSE(std::filesystem::exists(sync_dir() / "sync-state.json"));
}

// Clearing the slot drops only its own reference. The shared pointer copied beforehand keeps the
// snapshot alive, so a lookup already under way can finish on the data it started with.
TEST_F(Decision, DecisionKeepsItsSnapshotWhenTheSlotIsCleared) {
  install(decision_snapshot());
  std::shared_ptr<const ActiveSnapshot> held = state_.snapshot->lock().value()->snapshot;
  clear_active_snapshot(*state_.snapshot->lock().value());
  // lookup_credential takes a slot, so the held snapshot is wrapped in a local one that is
  // separate from the station's cleared slot.
  ActiveSnapshotSlot detached{held, false};
  const auto lookup = lookup_credential(detached, "RFID-1", CredentialType::Unknown);
  EXPECT_EQ(lookup.kind, CredentialLookup::Kind::Permit);
  ASSERT_TRUE(lookup.participant.has_value());
  EXPECT_EQ(lookup.participant->name, "Ani Lestari");
}

using Simulation = StationTest;

// QR is switched on so that both of P1's credentials would be accepted at G1. Getting Rfid
// therefore shows a choice made by the simulation, not a refusal of the QR code.
TEST_F(Simulation, UsesTheRfidCredentialMarksTheLineAndLeavesTelemetryAlone) {
  install(decision_snapshot(true));
  const auto before = read_telemetry_state();
  const auto mark = diagnostics_mark();
  auto d = simulate_scan(state_, "P1");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_TRUE(d->simulated);
  EXPECT_EQ(d->outcome, Outcome::Permit);
  EXPECT_EQ(d->credential_type, CredentialType::Rfid);
  const auto entries = diagnostics_since(mark);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(
      entries[0]["message"].get<std::string>().rfind("SIMULASI " + content_fingerprint("RFID-1") + " tipe=Rfid", 0), 0u)
      << entries[0]["message"];
  const auto after = read_telemetry_state();
  EXPECT_EQ(after.total_fail, before.total_fail);
  EXPECT_EQ(after.consecutive_failures, before.consecutive_failures);
  // A simulation does leave a ledger row, marked with 1, so it can be told apart from a real scan.
  EXPECT_EQ(audit_row(d->scan_id)["simulated"], 1);
}

// One real refusal comes first so that the failure count is above zero. From zero, a permitted
// simulation that wrongly reset the count could not be noticed.
TEST_F(Simulation, RefusedSimulationQueuesNothingAndKeepsTheFailureCount) {
  install(decision_snapshot(false));  // P6 holds only a QR credential: refused at this gate
  ASSERT_TRUE(evaluate_credential(state_, "XYZ", std::nullopt));
  const auto before = read_telemetry_state();
  ASSERT_GE(before.consecutive_failures, 1u);
  auto refused = simulate_scan(state_, "P6");
  ASSERT_TRUE(refused.has_value());
  // P6 has no card, so the simulation falls back to the QR credential, and the gate then refuses
  // it by the same rule as a real scan.
  EXPECT_EQ(refused->credential_type, CredentialType::Qr);
  EXPECT_EQ(refused->denial->code, "E-QR-NOT-ACCEPTED");
  auto permitted = simulate_scan(state_, "P2");
  ASSERT_TRUE(permitted.has_value());
  EXPECT_EQ(permitted->outcome, Outcome::Permit);
  const auto after = read_telemetry_state();
  EXPECT_EQ(after.total_fail, before.total_fail);
  EXPECT_EQ(after.consecutive_failures, before.consecutive_failures);
}

// Where there is nothing to simulate, the result is an error and not a decision, unlike a real
// scan without a snapshot, and no row is stored.
TEST_F(Simulation, FailuresWithoutSnapshotOrCredential) {
  auto none = simulate_scan(state_, "P1");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Belum ada snapshot aktif untuk disimulasikan.");
  install(decision_snapshot());
  // Participant ids are matched exactly: "p1" and " P1" both fail, although a scanned token would
  // have had its blanks removed. P10 exists but holds no credential.
  for (const char* id : {"P10", "p1", " P1", "nobody"}) {
    auto missing = simulate_scan(state_, id);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Peserta " + std::string(id) + " tidak punya kredensial pada ACL gate ini.");
  }
  EXPECT_EQ(audit_rows(), 0);
}

// Fixes the choice so that repeated simulations of one participant use the same credential. Index
// 1 is P2, whose RFID-2 is already in G1's ACL; the other three values are added in an order that
// is neither sorted nor grouped by type.
TEST_F(Simulation, PicksRfidBeforeQrThenTheSmallestValue) {
  SnapshotSpec spec = decision_snapshot(true);
  spec.participants[1].rfid = {"RFID-2b", "RFID-2", "RFID-2a"};
  spec.participants[1].qr = {"A-QR"};
  spec.acls["G1"].entries.push_back({"RFID-2b", "P2", "rfid"});
  spec.acls["G1"].entries.push_back({"A-QR", "P2", "qr"});
  spec.acls["G1"].entries.push_back({"RFID-2a", "P2", "rfid"});
  install(spec);
  const auto snapshot = state_.snapshot->lock().value()->snapshot;
  // A-QR sorts before every RFID value, so the result shows that the type is compared first. Among
  // the cards RFID-2 wins, being a prefix of RFID-2a and RFID-2b and so the smallest.
  EXPECT_EQ(pick_simulation_credential(*snapshot, "P2"),
            (std::pair<std::string, CredentialType>("RFID-2", CredentialType::Rfid)));
  EXPECT_EQ(pick_simulation_credential(*snapshot, "P6"),
            (std::pair<std::string, CredentialType>("QR-6", CredentialType::Qr)));
  // P4 owns two cards, but neither is in G1's ACL: OWN-5 is listed by G2 and OWN-4 nowhere. Owning
  // a credential is not enough to be picked.
  EXPECT_FALSE(pick_simulation_credential(*snapshot, "P4").has_value());
}

}  // namespace
}  // namespace gate::test
