// JSON forms and words of the decision records.
#include <gtest/gtest.h>

#include "snapshot/decision_records.hpp"
#include "snapshot/manifest.hpp"

namespace gate {
namespace {

// The expected text is compared as a dumped string, so a changed key order fails here even when
// the values stay the same. Absent optionals keep their key and are written as null, as with
// position and accommodation in the preview.
TEST(DecisionRecords, PermitJsonKeysInOrder) {
  GateRecord gate;
  gate.id = "G1";
  gate.name = "Gerbang Utama";
  gate.type = "entrance";
  gate.show_accommodation = false;
  ScanDecision d;
  d.scan_id = "scan-G1-x";
  d.outcome = Outcome::Permit;
  d.source = DecisionSource::Offline;
  // The context takes its id, name and type from the gate record. The record's mode is not set
  // above, so it is written as null.
  d.gate_context = gate_context_of(gate);
  d.credential_type = CredentialType::Qr;
  d.preview = ParticipantPreview{"P1", "Ani", "wilayah", std::nullopt, "Bandung", std::nullopt, true};
  d.permitted_action = GateAction::CheckOut;
  d.prior_activity = PriorActivity{2, 1, GateAction::CheckIn, true};
  EXPECT_EQ(to_json(d).dump(),
            R"({"scan_id":"scan-G1-x","outcome":"permit","source":"offline",)"
            R"("gate_context":{"gate_id":"G1","gate_name":"Gerbang Utama","mode":null,"gate_type":"entrance","show_accommodation":false},)"
            R"("credential_type":"qr","preview":{"peserta_id":"P1","name":"Ani","category":"wilayah","position":null,)"
            R"("origin":"Bandung","accommodation":null,"photo_available":true},"permitted_action":"check_out",)"
            R"("prior_activity":{"check_in_count":2,"check_out_count":1,"last_action":"check_in","is_inside":true},)"
            R"("denial":null,"simulated":false})");
}

// Only the id, outcome, denial and simulated flag are set, so the other values pin the defaults:
// source none, credential type unknown, action none, and null for the nested records.
TEST(DecisionRecords, RefusalJson) {
  ScanDecision d;
  d.scan_id = "scan-unset-x";
  d.outcome = Outcome::Unavailable;
  d.denial = denial_of("E-NO-SNAPSHOT", "Data offline belum tervalidasi; akses ditutup (fail-closed).");
  d.simulated = true;
  EXPECT_EQ(to_json(d).dump(),
            R"({"scan_id":"scan-unset-x","outcome":"unavailable","source":"none","gate_context":null,)"
            R"("credential_type":"unknown","preview":null,"permitted_action":"none","prior_activity":null,)"
            R"("denial":{"code":"E-NO-SNAPSHOT","message":"Data offline belum tervalidasi; akses ditutup (fail-closed)."},)"
            R"("simulated":true})");
  // An absent last action is null here, whereas an absent permitted action is the word none.
  EXPECT_EQ(to_json(PriorActivity{}).dump(),
            R"({"check_in_count":0,"check_out_count":0,"last_action":null,"is_inside":false})");
}

TEST(DecisionRecords, WordsAndReaders) {
  EXPECT_EQ(credential_type_display(CredentialType::Rfid), "Rfid");
  EXPECT_EQ(gate_action_word(std::optional<GateAction>{}), "none");
  EXPECT_EQ(decode_gate_action("check_in"), GateAction::CheckIn);
  EXPECT_EQ(decode_credential_type("unknown"), CredentialType::Unknown);
  EXPECT_EQ(decode_outcome("deny"), Outcome::Deny);
  // The word none is written for an absent action but is not read back as one. Reading is exact
  // about case and separator, and the error quotes the word as it came, even when empty.
  for (const char* word : {"none", "CHECK_IN", "check-in", ""}) {
    const auto r = decode_gate_action(word);
    ASSERT_FALSE(r.has_value()) << word;
    EXPECT_EQ(r.error(), "unknown variant `" + std::string(word) + "`, expected `check_in` or `check_out`");
  }
  // Three variants are listed after "one of", while the two gate actions above are joined by "or".
  EXPECT_EQ(decode_credential_type("RFID").error(), "unknown variant `RFID`, expected one of `rfid`, `qr`, `unknown`");
}

}  // namespace
}  // namespace gate
