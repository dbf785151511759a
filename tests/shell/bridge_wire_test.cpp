// The command bridge as the operator UI meets it, over the loopback
// transport: every command answers with good arguments, and the bridge's
// own edge cases (unknown names, arguments it cannot decode, defaults of
// absent and null arguments) as one table. A rejected message runs no body
// and leaves no trace in the ledger or the diagnostics log.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "audit/queries.hpp"
#include "platform/crypto.hpp"
#include "support/common/diagnostics_capture.hpp"
#include "sync/progress.hpp"
#include "wire_station.hpp"

namespace gate::test {
namespace {

using nlohmann::json;

// What the ten access-sync commands answer until their bodies land: the
// body's own answer, never a rejection of the bridge.
void expect_body_answer(const IpcResult& r) {
  // A rejection also travels with status 200, so this line checks the transport alone and the
  // lines below tell a rejection by its text. ASSERT_EQ returns from this helper, not from the
  // calling test, which goes on with its next step.
  ASSERT_EQ(r.status, 200) << r.body;
  // A success is accepted whatever value it carries. Just the errors need sorting, into those of
  // the body and those of the bridge.
  if (r.ok()) return;
  EXPECT_FALSE(r.error().starts_with("invalid args")) << r.error();
  // This prefix covers a name the bridge does not know ("Command force_pull not found") as well as
  // one the capability refuses ("Command ... not allowed by ACL").
  EXPECT_FALSE(r.error().starts_with("Command ")) << r.error();
  // Both parts have to match. A body may word its own error with "Perintah " at the start, and
  // such an answer is still accepted here.
  EXPECT_FALSE(r.error().starts_with("Perintah ") && r.error().find("gagal dijalankan") != std::string::npos)
      << r.error();
}

// The steps run in table order against one station and build on each other's rows, so moving,
// adding or dropping a step can change the counts that later steps expect.
TEST(BridgeOverTheWire, EveryCommandAnswersWithGoodArguments) {
  WireStation w;
  // The environment holds the digest, not the password. The verify_admin_password step sends the
  // same word with spaces and a line break around it and expects true, so the surrounding
  // whitespace must not count.
  w.env().set("GATE_ADMIN_PASSWORD_SHA256", sha256_hex("rahasia-gerbang").c_str());
  // Set before the first step, so that a step which asks the center without a reply scripted for
  // it gets a 200 with an empty event list.
  w.s.center.set_default_reply(ScriptedReply{200, R"({"cursor":"c-1","events":[]})"});
  auto& c = *w.client;
  // Written by the check of evaluate_credential and read by the arguments of record_attendance and
  // undo_attendance. The lambdas hold it by reference, so it has to outlive the table.
  std::string scan_id;

  struct Step {
    const char* cmd;
    // A function rather than a finished json value, because scan_id is still empty while the table
    // is built. The arguments are made when their step is reached.
    std::function<json()> args;
    std::function<void(const IpcResult&)> check;  // none: any answer of the body
  };
  auto none = [] { return json::object(); };
  // The row counts follow from the order. The evaluated card leaves one decision for P1 and
  // simulate_scan one for P2, which gives the audit log 2 entries, the history of P1 one entry and
  // the total 2. The two identify_credential calls, the recording and its undo add none. The purge
  // then answers 1, the simulated scan.
  const std::vector<Step> steps = {
      {"get_gate_config", none, [](const auto& r) { EXPECT_EQ(r.value()["gate_id"], "G1"); }},
      {"get_sync_status", none,
       [](const auto& r) {
         EXPECT_EQ(r.value()["configured_gate_id"], "G1");
         EXPECT_EQ(r.value()["scanner_state"], "active");
       }},
      {"evaluate_credential", [] { return json{{"value", "RFID-0001"}, {"credentialType", "rfid"}}; },
       [&](const auto& r) {
         EXPECT_EQ(r.value()["outcome"], "permit");
         // The parameter is auto, so the type of value() depends on a template argument and the
         // call to get needs the word template before it.
         scan_id = r.value()["scan_id"].template get<std::string>();
       }},
      {"identify_credential", [] { return json{{"value", " RFID-0002\n"}}; },
       [](const auto& r) { EXPECT_EQ(r.value(), "P2"); }},
      {"identify_credential", [] { return json{{"value", "NOBODY-1"}}; },
       [](const auto& r) { EXPECT_TRUE(r.value().is_null()); }},
      {"record_attendance", [&] { return json{{"scanId", scan_id}, {"action", "check_in"}}; },
       [](const auto& r) { EXPECT_EQ(r.value()["action"], "check_in"); }},
      {"export_attendance", none, [](const auto& r) { EXPECT_GE(r.value()["scans_rows"].template get<int>(), 1); }},
      {"undo_attendance", [&] { return json{{"scanId", scan_id}}; },
       [](const auto& r) { EXPECT_EQ(r.value()["prior_activity"]["is_inside"], false); }},
      {"simulate_scan", [] { return json{{"pesertaId", "P2"}}; },
       [](const auto& r) { EXPECT_TRUE(r.value()["simulated"].template get<bool>()); }},
      {"get_audit_log", none, [](const auto& r) { EXPECT_EQ(r.value().size(), 2u); }},
      {"query_history", [] { return json{{"pesertaId", "P1"}}; },
       [](const auto& r) { EXPECT_EQ(r.value().size(), 1u); }},
      {"get_audit_counts", none, [](const auto& r) { EXPECT_EQ(r.value()["total"], 2); }},
      {"get_attendance_summary", none, [](const auto& r) { EXPECT_EQ(r.value().size(), 2u); }},
      {"get_attendance_summary", [] { return json{{"pesertaId", "P2"}}; },
       [](const auto& r) {
         // The size is asserted before the element is read, since indexing a const json array past
         // its end is undefined. The assertion leaves this lambda alone; the loop goes on with the
         // next step.
         ASSERT_EQ(r.value().size(), 1u);
         EXPECT_EQ(r.value()[0]["pesertaId"], "P2");
       }},
      {"purge_simulated_scans", none, [](const auto& r) { EXPECT_EQ(r.value(), 1); }},
      {"get_gate_roster", none,
       [](const auto& r) {
         ASSERT_EQ(r.value().size(), 2u);
         EXPECT_EQ(r.value()[0]["peserta_id"], "P1");
       }},
      {"get_participant_photo", [] { return json{{"pesertaId", "P1"}}; },
       [](const auto& r) { EXPECT_TRUE(r.value().template get<std::string>().starts_with("data:image/jpeg;base64,")); }},
      {"get_data_dir_path", none,
       [&](const auto& r) { EXPECT_EQ(r.value(), w.sync_dir().string()); }},
      {"get_diagnostic_log", [] { return json{{"limit", 3}, {"minLevel", "info"}}; },
       [](const auto& r) { EXPECT_LE(r.value()["entries"].size(), 3u); }},
      {"verify_admin_password", [] { return json{{"password", "  rahasia-gerbang \n"}}; },
       [](const auto& r) { EXPECT_EQ(r.value(), true); }},
      {"set_gate_config", [] { return json{{"gateId", "G1"}, {"gateCode", "GU"}, {"deferSync", true}}; },
       [](const auto& r) {
         // The gate keeps its id and gets a new code, so the steps after this one still work on
         // G1.
         EXPECT_EQ(r.value()["gate_code"], "GU");
         EXPECT_TRUE(r.value()["provisioned"].template get<bool>());
       }},
      {"cancel_sync", none,
       [](const auto& r) {
         EXPECT_TRUE(r.value().is_null());
         // The command answers null, which shows nothing of its effect. The station runs inside
         // the test process, so the cancel request can be looked up directly.
         EXPECT_TRUE(take_sync_cancel());
       }},
      {"send_telemetry_now", none, [](const auto& r) { EXPECT_EQ(r.value()["sent"], true) << r.body; }},
      {"simulate_telemetry", [] { return json{{"status", "degraded"}}; },
       [](const auto& r) { EXPECT_EQ(r.value()["sent"], true) << r.body; }},
      {"sync_attendance_now", none, [](const auto& r) { EXPECT_EQ(r.value()["error"], nullptr) << r.body; }},
      // Access sync; reset_device last, since it forgets the gate.
      {"probe_repository_sources", none, nullptr},
      {"recent_snapshot_commits", [] { return json{{"limit", 2}}; }, nullptr},
      {"discover_gates", [] { return json{{"localOnly", false}}; }, nullptr},
      {"detect_disk_sources", none, nullptr},
      {"inspect_disk_path", [&] { return json{{"path", (w.s.dir / "origin.git").string()}}; }, nullptr},
      {"seed_from_disk", [&] { return json{{"path", (w.s.dir / "origin.git").string()}, {"activate", false}}; },
       nullptr},
      {"sync_now", none, nullptr},
      {"reset_sync_bindings", none, nullptr},
      {"rollback_snapshot", none, nullptr},
      {"reset_device", none, nullptr},
  };
  // Every command of the table, some with more than one set of arguments.
  std::set<std::string_view> commands;
  // The set drops repeats: the table has 35 steps, but identify_credential and
  // get_attendance_summary stand in it twice, which leaves 33 names. The views point at string
  // literals, so they stay valid.
  for (const auto& step : steps) commands.insert(step.cmd);
  // A new command needs a step above and a higher number here. The assertion comes before the
  // loop, so a wrong count stops the test before a command is sent.
  ASSERT_EQ(commands.size(), 33u);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.cmd);
    const auto r = c.invoke(step.cmd, step.args());
    // A step given nullptr holds an empty function, which tests as false; calling it would throw.
    // Such a step goes to expect_body_answer, which also allows the body to fail.
    if (!step.check) {
      expect_body_answer(r);
      continue;
    }
    // These assertions end the whole test, unlike those inside the checks. Later steps use what
    // earlier ones left behind, and a check may read value() only from a success.
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(r.ok()) << r.error();
    step.check(r);
  }
}

TEST(BridgeOverTheWire, EdgeCases) {
  WireStation w;
  {
    // 250 older decisions, so a default page size shows.
    auto db = w.s.store->lock();
    // The lock belongs to the enclosing block and is released at its end, before the first command
    // needs the store.
    ASSERT_TRUE(db);
    // The recursion starts at 1 and adds a row while i is below 250, so it yields 1 to 250, each
    // with its own scan id and timestamp. That is 50 more than the default page of 200, which
    // tells a default page from a full listing.
    ASSERT_TRUE(db->get().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
        "INSERT INTO audit_log (scan_id, credential_ref, credential_type, gate_id, timestamp, source, outcome, action) "
        "SELECT 'seed-' || i, 'sha256:000000000000', 'rfid', 'G1', 1600000000 + i, 'offline', 'deny', 'none' FROM n"));
  }
  const std::string action_key = "invalid args `action` for command `record_attendance`: ";
  const std::string limit_key = "invalid args `limit` for command `get_audit_log`: ";

  struct Case {
    const char* name;
    std::string cmd;
    json args;
    // An empty text marks a call that must be accepted. It selects the branch in the loop below,
    // so a rejection case has to give a text.
    std::string error;                                // exact text, or a prefix when `prefix`
    bool prefix = false;
    // Required whenever error is empty, because the loop calls it without testing it and an empty
    // function throws.
    std::function<void(const IpcResult&)> check = {};  // for accepted calls
  };
  // Captures n by value, since the returned check runs long after this call has ended.
  auto entries = [](std::size_t n) {
    return [n](const IpcResult& r) { EXPECT_EQ(r.value().size(), n); };
  };
  // The page cases count exactly the 250 seeded rows (offset 245 leaves 5), so they stand before
  // the accepted evaluate_credential cases, which may add rows. Some limits are parsed from text
  // to control their JSON form: 1e2 is a floating number although its value is whole, and
  // 18446744073709551616 no longer fits 64 bits and becomes floating too, while one less still
  // fits.
  const std::vector<Case> cases = {
      {"a name outside the table", "force_pull", json::object(), "Command force_pull not found"},
      {"names are case-sensitive", "Get_Gate_Config", json::object(), "Command Get_Gate_Config not found"},
      {"required action missing", "record_attendance", {{"scanId", "scan-x"}},
       action_key + "command record_attendance missing required key action"},
      {"action none", "record_attendance", {{"scanId", "scan-x"}, {"action", "none"}}, action_key, true},
      {"action in upper case", "record_attendance", {{"scanId", "scan-x"}, {"action", "CHECK_IN"}}, action_key, true},
      {"action null", "record_attendance", {{"scanId", "scan-x"}, {"action", nullptr}}, action_key, true},
      {"required text as a number", "query_history", {{"pesertaId", 5}},
       "invalid args `pesertaId` for command `query_history`: ", true},
      {"limit with a fraction", "get_audit_log", {{"limit", 5.5}}, limit_key, true},
      {"limit with an exponent", "get_audit_log", json::parse(R"({"limit": 1e2})"), limit_key, true},
      {"negative limit", "get_audit_log", {{"limit", -1}}, limit_key, true},
      {"limit as a string", "get_audit_log", {{"limit", "5"}}, limit_key, true},
      {"limit past 2^64-1", "get_audit_log", json::parse(R"({"limit": 18446744073709551616})"), limit_key, true},
      {"limit 2^64-1", "get_audit_log", json::parse(R"({"limit": 18446744073709551615})"), "", false, entries(250)},
      {"limit absent is 200", "get_audit_log", json::object(), "", false, entries(200)},
      {"limit null is 200", "get_audit_log", {{"limit", nullptr}, {"offset", nullptr}}, "", false, entries(200)},
      {"limit and offset", "get_audit_log", {{"limit", 7}, {"offset", 245}}, "", false, entries(5)},
      {"level outside the five", "get_diagnostic_log", {{"minLevel", "warning"}},
       "invalid args `minLevel` for command `get_diagnostic_log`: ", true},
      {"level null passes all", "get_diagnostic_log", {{"minLevel", nullptr}, {"limit", 1}}, "", false,
       [](const IpcResult& r) { EXPECT_EQ(r.value()["entries"].size(), 1u); }},
      {"credential type in upper case", "evaluate_credential", {{"value", "QR-0001"}, {"credentialType", "QR"}},
       "invalid args `credentialType` for command `evaluate_credential`: ", true},
      {"no credential type decides as unknown", "evaluate_credential", {{"value", "QR-0001"}}, "", false,
       [](const IpcResult& r) {
         EXPECT_EQ(r.value()["outcome"], "permit");
         // Leaving the type out lets the code match whatever its type, and the answer says
         // unknown. The next case sends the same code as rfid and is denied.
         EXPECT_EQ(r.value()["credential_type"], "unknown");
       }},
      {"a stated type is used", "evaluate_credential", {{"value", "QR-0001"}, {"credentialType", "rfid"}}, "", false,
       [](const IpcResult& r) { EXPECT_EQ(r.value()["outcome"], "deny"); }},
      {"gate id null", "set_gate_config", {{"gateId", nullptr}, {"gateCode", "X"}},
       "invalid args `gateId` for command `set_gate_config`: ", true},
      {"a mirror that is not a text", "set_gate_config", {{"gateId", "G9"}, {"repositoryMirrors", {"git@a:b", 5}}},
       "invalid args `repositoryMirrors` for command `set_gate_config`: ", true},
      {"a flag as a word", "set_gate_config", {{"gateId", "G9"}, {"deferSync", "true"}},
       "invalid args `deferSync` for command `set_gate_config`: ", true},
      {"a negative interval", "set_gate_config", {{"gateId", "G9"}, {"pollIntervalSeconds", -10}},
       "invalid args `pollIntervalSeconds` for command `set_gate_config`: ", true},
      {"a Blocking command's argument", "seed_from_disk", {{"path", "/tmp"}, {"activate", 1}},
       "invalid args `activate` for command `seed_from_disk`: ", true},
      {"a Task command's argument", "simulate_telemetry", json::object(),
       "invalid args `status` for command `simulate_telemetry`: command simulate_telemetry missing required key status"},
      {"extra keys are ignored", "get_gate_config", {{"gateId", "G9"}, {"bogus", {1, 2}}}, "", false,
       [](const IpcResult& r) { EXPECT_EQ(r.value()["gate_id"], "G1"); }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because an accepted case may have changed the total. The
    // comparison has to see this one call alone.
    const auto counts_before = *audit_counts(*w.s.store);
    const auto mark = diagnostics_mark();
    const auto r = w.client->invoke(c.cmd, c.args);
    ASSERT_EQ(r.status, 200) << r.body;
    // An accepted call may log and write, so it skips the no-trace checks at the end of the loop.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      c.check(r);
      continue;
    }
    ASSERT_FALSE(r.ok());
    if (c.prefix) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      // The prefix ends just before the detail, so an error equal to it would name the argument
      // without giving a reason.
      EXPECT_GT(r.error().size(), c.error.size()) << "no detail";
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // No body ran: nothing logged, nothing written.
    EXPECT_TRUE(diagnostics_since(mark).empty()) << diagnostics_since(mark).front().dump();
    EXPECT_EQ(audit_counts(*w.s.store)->total, counts_before.total);
  }
  // The rejected set_gate_config cases mostly name G9. With one argument unusable the others must
  // not be applied either, so no configuration file may appear and the running gate stays G1.
  EXPECT_FALSE(std::filesystem::exists(w.sync_dir() / "config.json"));
  EXPECT_EQ(current_config(w.s.app)->gate_id, "G1");
}

TEST(BridgeOverTheWire, MalformedEnvelopesAreRefusedBeforeTheBridge) {
  WireStation w;
  // A valid token, so that a 400 below comes from the envelope and not from a refused
  // authorisation.
  const std::string bearer = "Bearer " + w.server->token();
  // In order: no body, no JSON, JSON that is no object, no command, a command that is no text, and
  // arguments that are no object.
  for (const std::string body : {"", "not json", "[]", R"({"args": {}})", R"({"cmd": 5})",
                                 R"({"cmd": "get_gate_config", "args": [1]})"}) {
    SCOPED_TRACE(body);
    const auto r = w.client->raw({"POST", "/ipc", body, {{"Authorization", bearer}}});
    // Unlike a bad argument, which is answered with 200 and an error in the body, a bad envelope
    // fails at the HTTP level.
    EXPECT_EQ(r.status, 400);
  }
  // No args at all is an empty object.
  const auto r = w.client->raw({"POST", "/ipc", R"({"cmd": "get_gate_config"})", {{"Authorization", bearer}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["value"]["gate_id"], "G1");
}

}  // namespace
}  // namespace gate::test
