/*
 * Runs single attendance exchanges, and the loop that repeats them, against a scripted HTTP hub
 * and a ledger on disk. A typical test builds a ReportingStation, queues replies on its center,
 * calls sync_attendance_once and compares the outcome with the posted request, the pending count
 * and the stored cursor. Together the tests fix the order inside a pass: post, read the reply
 * whole, mark the sent events, merge the hub's events, then move the cursor. A step that fails
 * stops the later ones, and the next pass sends or merges the same data again. Replies have to be
 * queued before the pass that is to receive them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "attendance_sync/exchange.hpp"
#include "support/http/reporting_fixture.hpp"
#include "support/common/hang_bound.hpp"

namespace gate {
namespace {

using namespace std::chrono_literals;
using test::hub_event;
using test::ReportingStation;
using test::ScriptedReply;

// Returns the reply by value, so a test can still set a delay or another property before queueing
// it.
ScriptedReply json_reply(const nlohmann::json& body, int status = 200) {
  ScriptedReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

TEST(AttendancePass, SkipsInTheirOrderAndSendNothing) {
  struct Case {
    const char* name;
    std::function<void(ReportingStation&)> setup;
    std::string_view skipped;
  };
  // The order shows where conditions overlap: with both ids gone the result is
  // kAttendanceNotProvisioned, and with just the device id gone it is kAttendanceNoDevice. The
  // table compares the whole outcome, not the reason alone.
  const Case cases[] = {
      {"disabled", [](ReportingStation& s) { s.change_config([](SyncConfig& c) { c.attendance_sync_enabled = false; }); },
       kAttendanceDisabled},
      {"no gate and no device",
       [](ReportingStation& s) {
         s.change_config([](SyncConfig& c) {
           c.gate_id.reset();
           c.device_id.reset();
         });
       },
       kAttendanceNotProvisioned},
      {"no device", [](ReportingStation& s) { s.change_config([](SyncConfig& c) { c.device_id.reset(); }); },
       kAttendanceNoDevice},
      {"no token",
       [](ReportingStation& s) {
         // A blank token counts as none. The telemetry token has to go as well, because it is the
         // last fallback and would let the pass continue.
         s.env.set("GATE_ATTENDANCE_API_TOKEN", " ");
         s.env.set("GATE_TELEMETRY_API_TOKEN", nullptr);
       },
       kAttendanceNoToken},
      {"no snapshot", [](ReportingStation& s) { s.remove_snapshot(); }, kAttendanceNoSnapshot},
  };
  for (const auto& c : cases) {
    ReportingStation s;
    c.setup(s);
    const auto outcome = sync_attendance_once(s.app);
    EXPECT_EQ(outcome, attendance_skipped_outcome(c.skipped)) << c.name;
    // The reason to skip is found before the network is used, so the hub sees no request at all.
    EXPECT_EQ(s.center.request_count(), 0u) << c.name;
  }
}

// The chain is GATE_ATTENDANCE_API_TOKEN, then ATTENDANCE_API_TOKEN, then the telemetry token. A
// value of blanks is passed over and blanks around a value are cut off, so " att-2 " gives
// "att-2".
TEST(AttendancePass, TokenChainFallsBackToTheTelemetryToken) {
  ReportingStation s;
  s.env.set("GATE_ATTENDANCE_API_TOKEN", "  ");
  s.env.set("ATTENDANCE_API_TOKEN", " att-2 ");
  EXPECT_EQ(resolve_attendance_token(), "att-2");
  s.env.set("ATTENDANCE_API_TOKEN", nullptr);
  EXPECT_EQ(resolve_attendance_token(), "tele-token");
  s.env.set("GATE_TELEMETRY_API_TOKEN", nullptr);
  EXPECT_EQ(resolve_attendance_token(), std::nullopt);

  // The pass itself goes through the same chain: the token set here appears in the header of its
  // request.
  s.env.set("GATE_ATTENDANCE_API_TOKEN", "att-1");
  (void)sync_attendance_once(s.app);
  ASSERT_EQ(s.center.request_count(), 1u);
  EXPECT_EQ(s.center.requests()[0].header("authorization"), "Bearer att-1");
}

// With nothing to send the pass still has to post, since the reply is how events from other
// devices arrive.
TEST(AttendancePass, EmptyPushStillPostsAndMergesTheReply) {
  ReportingStation s;
  // The first r1 is accepted and its repetition is the one duplicate. The three rejected are r2,
  // which names this station's own dev-A, r3 for P9, and r4 from gate G2 while the station is G1.
  // IngestCounts lists accepted, revoked, duplicate, rejected, hence {1, 0, 1, 3}. Rejected events
  // do not make the pass fail, and received counts all five.
  s.center.push_reply(json_reply({{"cursor", "c1"},
                                  {"events",
                                   {hub_event("r1", "P3"), hub_event("r2", "P1", "dev-A"), hub_event("r3", "P9"),
                                    hub_event("r4", "P2", "dev-B", "G2"), hub_event("r1", "P3")}}}));
  const auto outcome = sync_attendance_once(s.app);
  // googletest evaluates the streamed text only when the check fails, so the error is dereferenced
  // just when there is one.
  EXPECT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.pushed, 0u);
  EXPECT_EQ(outcome.received, 5u);
  EXPECT_EQ(outcome.ingested, (IngestCounts{1, 0, 1, 3}));
  EXPECT_EQ(outcome.pending_after, 0);
  EXPECT_EQ(outcome.status_code, 200);

  const auto requests = s.center.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, test::kAttendancePath);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer att-token");
  // Compared as text, so the order of the keys counts too. No cursor is stored yet, and the key is
  // left out instead of being sent as null.
  EXPECT_EQ(requests[0].body, R"({"gate_id":"G1","device_id":"dev-A","events":[]})");

  // The cursor is stored and sent back by the next pass.
  EXPECT_EQ(s.stored_cursor(), "c1");
  // An empty object is a complete reply: both the cursor and the events may be absent.
  s.center.push_reply(json_reply(nlohmann::json::object()));
  const auto second = sync_attendance_once(s.app);
  EXPECT_EQ(second.received, 0u);
  EXPECT_EQ(test::posted_json(s, 1)["cursor"], "c1");
  // A reply without a cursor leaves the stored one.
  EXPECT_EQ(s.stored_cursor(), "c1");
  // An explicit null is treated like a missing cursor and does not erase the stored one.
  s.center.push_reply(json_reply({{"cursor", nullptr}, {"events", nlohmann::json::array()}}));
  (void)sync_attendance_once(s.app);
  EXPECT_EQ(s.stored_cursor(), "c1");
}

TEST(AttendancePass, SendsTheTwoHundredOldestAndMarksThemPushed) {
  ReportingStation s;
  std::vector<std::string> ids;
  // The times are one second apart, so "oldest" is unambiguous and ids is already in the order the
  // events have to be sent.
  for (int i = 0; i < 250; ++i) ids.push_back(s.add_pending_event("P1", GateAction::CheckIn, 1700000000.0 + i));
  const auto outcome = sync_attendance_once(s.app);
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.pushed, 200u);
  // 250 - 200 = 50. One pass sends one batch and leaves the rest to the next pass instead of
  // looping.
  EXPECT_EQ(outcome.pending_after, 50);
  const auto body = test::posted_json(s, 0);
  ASSERT_EQ(body["events"].size(), 200u);
  EXPECT_EQ(body["events"][0]["event_id"], ids[0]);
  EXPECT_EQ(body["events"][199]["event_id"], ids[199]);
  EXPECT_EQ(body["events"][0]["device_id"], "dev-A");
  EXPECT_EQ(body["events"][0]["revision"], "rev-0001");
  // An event that was not undone has no revoked_at key at all.
  EXPECT_FALSE(body["events"][0].contains("revoked_at"));

  const auto next = sync_attendance_once(s.app);
  EXPECT_EQ(next.pushed, 50u);
  EXPECT_EQ(next.pending_after, 0);
  // The second batch starts at the first unsent event, which shows that the 200 before it were
  // marked as pushed.
  EXPECT_EQ(test::posted_json(s, 1)["events"][0]["event_id"], ids[200]);
}

// Marking has to notice that an event changed after it was read for sending. If it cleared the
// pending flag by id alone, the revocation would not reach the hub.
TEST(AttendancePass, EventUndoneWhileThePushIsOnItsWayStaysPending) {
  ReportingStation s;
  const std::string id = s.add_pending_event();  // scan "scan-1"
  ScriptedReply slow = json_reply(nlohmann::json::object());
  // Holds the reply back long enough for the other thread to undo the scan between the request and
  // the marking.
  slow.delay = 500ms;
  s.center.push_reply(slow);
  std::thread undo([&] {
    // Waiting for the request makes sure the event was already read and sent without its
    // revocation; an earlier undo would simply travel with the first push.
    ASSERT_TRUE(s.center.wait_for_requests(1, test::kHangBound));
    auto lock = s.store->lock();
    ASSERT_TRUE(revoke_scan_events(lock->get(), "scan-1", "P1", "G1").has_value());
  });
  const auto outcome = sync_attendance_once(s.app);
  // Joined before the first ASSERT in this thread: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  undo.join();
  ASSERT_FALSE(outcome.error) << *outcome.error;
  // The push counts as sent because the hub took the earlier form, even though the same event is
  // still pending.
  EXPECT_EQ(outcome.pushed, 1u);
  EXPECT_FALSE(test::posted_json(s, 0)["events"][0].contains("revoked_at"));
  // The revocation was not sent yet, so the event is still pending...
  EXPECT_EQ(outcome.pending_after, 1);
  // ...and travels, revoked, with the next pass.
  const auto next = sync_attendance_once(s.app);
  const auto sent = test::posted_json(s, 1)["events"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["event_id"], id);
  EXPECT_TRUE(sent[0]["revoked_at"].is_number());
  EXPECT_EQ(next.pending_after, 0);
}

TEST(AttendancePass, RefusedOrUnreadableRepliesLeaveEverythingPending) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string error;
    std::optional<std::uint16_t> status;
  };
  ScriptedReply refused;
  refused.status = 401;
  // The refusal carries a readable cursor on purpose: the body of a refused reply must not move
  // the stored cursor.
  refused.body = R"({"cursor":"no"})";
  ScriptedReply empty;
  empty.body = "";
  ScriptedReply cut;
  cut.body = R"({"cursor":"c9","events":[]})";
  // Ten bytes end right after the colon of "cursor", so what arrives is not valid JSON.
  cut.cut_body_at = 10;
  // Whole JSON arrived, then the connection broke: the reply was not read whole.
  ScriptedReply cut_after_value;
  cut_after_value.body = R"({"cursor":"c9","events":[]})" + std::string(100, ' ');
  // The JSON takes 27 bytes and blanks fill the body to 127. Cutting at 40 leaves the whole value
  // and 13 blanks, which parses without complaint, so the break has to be noticed from the
  // transfer and not from the parser.
  cut_after_value.cut_body_at = 40;
  ScriptedReply byte_order_mark;
  // The parser of nlohmann::json skips a leading UTF-8 byte-order mark, so parsing with it alone
  // would accept this reply.
  byte_order_mark.body = "\xEF\xBB\xBF{\"cursor\":\"c9\"}";
  ScriptedReply bad_event;
  // An event without its required fields makes the whole reply unreadable. It is not counted as
  // rejected, and the cursor beside it is not stored.
  bad_event.body = R"({"cursor":"c9","events":[{"event_id":"x"}]})";
  ScriptedReply redirect;
  // A redirect is not followed but reported as a refusal with its own status.
  redirect.status = 308;
  // A refusal keeps its status in the outcome. An unreadable reply has none, although the hub did
  // answer, so callers tell the two apart by status_code.
  const Case cases[] = {
      {"401", refused, "Hub menolak dengan status 401.", 401},
      {"308", redirect, "Hub menolak dengan status 308.", 308},
      {"empty body", empty, "Balasan hub tidak dapat dibaca: error decoding response body", std::nullopt},
      {"cut body", cut, "Balasan hub tidak dapat dibaca: error decoding response body", std::nullopt},
      {"bad event", bad_event, "Balasan hub tidak dapat dibaca: error decoding response body", std::nullopt},
      {"cut after the value", cut_after_value, "Balasan hub tidak dapat dibaca: error decoding response body",
       std::nullopt},
      {"byte-order mark", byte_order_mark, "Balasan hub tidak dapat dibaca: error decoding response body",
       std::nullopt},
  };
  for (const auto& c : cases) {
    ReportingStation s;
    s.add_pending_event();
    s.center.push_reply(c.reply);
    const auto outcome = sync_attendance_once(s.app);
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_EQ(*outcome.error, c.error) << c.name;
    EXPECT_EQ(outcome.status_code, c.status) << c.name;
    EXPECT_EQ(outcome.pushed, 0u);
    EXPECT_EQ(s.pending_count(), 1) << c.name;
    EXPECT_EQ(s.stored_cursor(), std::nullopt) << c.name;
    // The next pass posts the same event again.
    (void)sync_attendance_once(s.app);
    // Index 1 is the second request. Its single event shows that the failed pass did not mark it
    // as pushed.
    EXPECT_EQ(test::posted_json(s, 1)["events"].size(), 1u) << c.name;
  }
}

// The loop copies the error text into the diagnostics, so the query string of the endpoint, which
// may hold a credential, has to stay out of it.
TEST(AttendancePass, NoAnswerGivesTheSendFailureWithoutTheUrl) {
  ReportingStation s;
  s.change_config([](SyncConfig& c) { c.attendance_sync_endpoint = "https://127.0.0.1:1/hub?secret=xyz"; });
  const auto outcome = sync_attendance_once(s.app);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->starts_with("Sinkronisasi kehadiran gagal dikirim: ")) << *outcome.error;
  EXPECT_EQ(outcome.error->find("secret"), std::string::npos);
  // Without an answer there is no status to report, unlike a refusal by the hub.
  EXPECT_FALSE(outcome.status_code);
}

TEST(AttendancePass, MergesEveryEventOfALargeReplyBeforeMovingTheCursor) {
  ReportingStation s;
  nlohmann::json events = nlohmann::json::array();
  // 2500 events are more than one merge batch of 2000, so the pass has to complete a second batch
  // before it stores the cursor.
  for (int i = 0; i < 2500; ++i) events.push_back(hub_event("big-" + std::to_string(i), i % 2 ? "P1" : "P2"));
  s.center.push_reply(json_reply({{"cursor", "after-2500"}, {"events", events}}));
  const auto outcome = sync_attendance_once(s.app);
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.received, 2500u);
  EXPECT_EQ(outcome.ingested, (IngestCounts{2500, 0, 0, 0}));
  EXPECT_EQ(s.stored_cursor(), "after-2500");

  // The hub sends them again: all are duplicates now, none lost.
  s.center.push_reply(json_reply({{"events", events}}));
  const auto again = sync_attendance_once(s.app);
  EXPECT_EQ(again.ingested, (IngestCounts{0, 0, 2500, 0}));
}

// Ledger failures are made with SQLite triggers on the real ledger file.
void exec_sql(ReportingStation& s, const char* sql) {
  // The lock ends with this function, so the pass that follows can take the store itself. An
  // ASSERT that fails here returns from the helper alone; the calling test goes on with the
  // failure recorded.
  auto lock = s.store->lock();
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->get().exec(sql).has_value()) << sql;
}

TEST(AttendancePass, FailedMarkingLeavesTheEventsPendingAndNothingMerged) {
  ReportingStation s;
  const std::string id = s.add_pending_event();
  // The trigger fires on updates of pending_push alone, so adding events still works and marking
  // is the step that breaks.
  exec_sql(s,
           "CREATE TRIGGER no_mark BEFORE UPDATE OF pending_push ON attendance_events "
           "BEGIN SELECT RAISE(ABORT, 'tanda ditolak'); END");
  s.center.push_reply(json_reply({{"cursor", "c1"}, {"events", {hub_event("r1", "P3")}}}));
  const auto outcome = sync_attendance_once(s.app);
  ASSERT_TRUE(outcome.error);
  EXPECT_NE(outcome.error->find("tanda ditolak"), std::string::npos) << *outcome.error;
  // The hub has accepted the event, but the pass reports 0 because it could not note that down.
  // The hub will see the same event_id twice.
  EXPECT_EQ(outcome.pushed, 0u);
  // Marking comes before merging: the reply held one event, yet none of it was taken in.
  EXPECT_EQ(outcome.received, 0u);
  EXPECT_EQ(s.pending_count(), 1);
  EXPECT_EQ(s.stored_cursor(), std::nullopt);

  exec_sql(s, "DROP TRIGGER no_mark");
  // The same reply once more. The event from the hub is new to the ledger and counts as accepted,
  // which confirms that the failed pass did not merge it.
  s.center.push_reply(json_reply({{"cursor", "c1"}, {"events", {hub_event("r1", "P3")}}}));
  const auto next = sync_attendance_once(s.app);
  ASSERT_FALSE(next.error) << *next.error;
  EXPECT_EQ(test::posted_json(s, 1)["events"][0]["event_id"], id);
  EXPECT_EQ(next.ingested.accepted, 1u);
  EXPECT_EQ(s.pending_count(), 0);
}

TEST(AttendancePass, FailedCursorStoreKeepsTheOldCursorAndCountsDuplicatesNextTime) {
  ReportingStation s;
  // Stores a first cursor so that a row exists. The trigger below is for updates and would not
  // fire on a first insert.
  s.center.push_reply(json_reply({{"cursor", "c1"}}));
  ASSERT_FALSE(sync_attendance_once(s.app).error);
  exec_sql(s,
           "CREATE TRIGGER no_cursor BEFORE UPDATE ON attendance_sync_state "
           "BEGIN SELECT RAISE(ABORT, 'cursor ditolak'); END");
  s.center.push_reply(json_reply({{"cursor", "c2"}, {"events", {hub_event("r1", "P3"), hub_event("r2", "P2")}}}));
  const auto failed = sync_attendance_once(s.app);
  ASSERT_TRUE(failed.error);
  EXPECT_NE(failed.error->find("cursor ditolak"), std::string::npos) << *failed.error;
  // The failed outcome reports zeros although both events are already in the ledger; the two
  // duplicates of the next pass show it.
  EXPECT_EQ(failed.ingested, IngestCounts{});
  EXPECT_EQ(s.stored_cursor(), "c1");

  exec_sql(s, "DROP TRIGGER no_cursor");
  s.center.push_reply(json_reply({{"cursor", "c2"}, {"events", {hub_event("r1", "P3"), hub_event("r2", "P2")}}}));
  const auto next = sync_attendance_once(s.app);
  // Index 2 is the third request, after the one that stored c1 and the one that failed. The old
  // cursor goes out again, so the hub can repeat what came after it.
  EXPECT_EQ(test::posted_json(s, 2)["cursor"], "c1");
  EXPECT_EQ(next.ingested, (IngestCounts{0, 0, 2, 0}));
  EXPECT_EQ(s.stored_cursor(), "c2");
}

TEST(AttendancePass, FailedLaterMergeBatchKeepsTheCursorAndEarlierBatches) {
  ReportingStation s;
  nlohmann::json events = nlohmann::json::array();
  // The events are merged in batches of 2000, so b-0 to b-1999 form the first and b-2000 to b-2099
  // the second. The trigger stops at b-2050, when 50 events of the second batch have already been
  // inserted.
  for (int i = 0; i < 2100; ++i) events.push_back(hub_event("b-" + std::to_string(i), "P1"));
  exec_sql(s,
           "CREATE TRIGGER no_late BEFORE INSERT ON attendance_events WHEN NEW.event_id = 'b-2050' "
           "BEGIN SELECT RAISE(ABORT, 'batch ditolak'); END");
  s.center.push_reply(json_reply({{"cursor", "c-big"}, {"events", events}}));
  const auto failed = sync_attendance_once(s.app);
  ASSERT_TRUE(failed.error);
  // The cursor stays unset although a batch went in. Storing it here would tell the hub that the
  // last 100 events had arrived.
  EXPECT_EQ(s.stored_cursor(), std::nullopt);

  exec_sql(s, "DROP TRIGGER no_late");
  s.center.push_reply(json_reply({{"cursor", "c-big"}, {"events", events}}));
  const auto next = sync_attendance_once(s.app);
  ASSERT_FALSE(next.error) << *next.error;
  // The first 2000 went in with the failed pass; the second batch had been
  // rolled back as a whole.
  EXPECT_EQ(next.ingested, (IngestCounts{100, 0, 2000, 0}));
  EXPECT_EQ(s.stored_cursor(), "c-big");
}

// The skew the newest skew line reports, in whole seconds (the log lists
// the newest entry first).
std::optional<long long> logged_skew() {
  const std::string prefix = "Jam perangkat ini meleset ";
  // The first match is the latest skew line. std::stoll reads the number with its sign and stops
  // at the text behind it; without a match the result is nullopt.
  for (const auto& m : test::diagnostic_messages()) {
    const auto at = m.find(prefix);
    if (at != std::string::npos) return std::stoll(m.substr(at + prefix.size()));
  }
  return std::nullopt;
}

// Runs one pass against a reply dated `offset` from now and checks the
// logged skew against the clocks the station could have read: its clock
// read lies between the reply being dated and the pass returning, and the
// Date header carries whole seconds.
void expect_skew_logged_for(test::ReportingStation& s, ScriptedReply reply, std::chrono::seconds offset) {
  using std::chrono::system_clock;
  const auto dated = system_clock::now() + offset;
  reply.date = test::http_date(dated);
  // Rounded down because the Date header drops the fraction; comparing with the unrounded time
  // could shift the bounds by up to a second.
  const double header = std::floor(std::chrono::duration<double>(dated.time_since_epoch()).count());
  const double before = std::chrono::duration<double>(system_clock::now().time_since_epoch()).count();
  s.center.push_reply(reply);
  const auto outcome = sync_attendance_once(s.app);
  const double after = std::chrono::duration<double>(system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(outcome.status_code, reply.status) << outcome.error.value_or("");
  const auto skew = logged_skew();
  ASSERT_TRUE(skew) << "no skew line";
  // Skew is the station's clock minus the header, positive when the station is ahead. Dated 880.7
  // the header says 880; with clock reads of 1000.7 before and 1000.9 after, both differences
  // round to 121, so 120 to 122 is accepted. The extra second on either side allows for another
  // way of rounding, and a slow pass widens the upper bound by itself.
  EXPECT_GE(*skew, std::llround(before - header) - 1);
  EXPECT_LE(*skew, std::llround(after - header) + 1);
}

TEST(AttendancePass, ClockSkewIsLoggedAndThePassGoesOn) {
  ReportingStation s;
  // The station's clock 120 s ahead of the server's: the pass goes on.
  expect_skew_logged_for(s, json_reply({{"cursor", "c"}}), -120s);
  // The stored cursor shows that the pass ran to its end in spite of the skew.
  EXPECT_EQ(s.stored_cursor(), "c");

  // A refused reply is checked too (the station 300 s behind).
  ScriptedReply ahead;
  ahead.status = 500;
  // Expects about -300. The earlier line said about 120, so reading that one by mistake would fail
  // the check.
  expect_skew_logged_for(s, ahead, 300s);
}

// Failures wait 10, 30, 60 and then 120 s, and stay at 120. A skipped pass waits the normal
// interval but keeps the failure count, so the next failure is back at 120; a completed pass
// resets it, and the failure after it waits 10 again.
TEST(AttendanceLoop, WaitTable) {
  AttendanceLoopState state;
  const auto failed = attendance_error_outcome("x");
  const auto skipped = attendance_skipped_outcome("y");
  AttendanceSyncOutcome done;
  done.status_code = 200;
  std::vector<std::int64_t> waits;
  const AttendanceSyncOutcome* const sequence[] = {&failed, &failed, &failed, &failed, &failed, &skipped, &failed, &done, &failed};
  for (const auto* o : sequence) {
    // The state carries the failure count from one call to the next, so the order of the sequence
    // matters. 15 is the configured interval in seconds, used after skipped and completed passes.
    waits.push_back(attendance_next_wait(state, *o, 15).count());
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{10, 30, 60, 120, 120, 15, 120, 15, 10}));
}

TEST(AttendanceLoop, RunsOnTheRuntimeWithItsWaitsAndLines) {
  ReportingStation s;
  // 42 is not one of the back-off values or the first wait, so a wait of 42 s below can come from
  // the configured interval alone.
  s.change_config([](SyncConfig& c) { c.attendance_sync_interval_seconds = 42; });
  ScriptedReply unavailable;
  unavailable.status = 503;
  s.center.push_reply(unavailable);
  s.center.push_reply(unavailable);
  s.center.push_reply(json_reply({{"events", {hub_event("loop-1", "P2")}}}));
  // Then the default reply "{}": done, nothing sent or received.

  test::FakeLoopClock clock(5);
  std::vector<AttendanceSyncOutcome> outcomes;
  std::mutex m;
  {
    // Declared in an inner scope so that the runtime is destroyed before the results are read
    // without the lock, and before the clock, mutex and vector its task refers to.
    Runtime rt(Runtime::Options{1, 2});
    AttendanceLoopEnv env;
    env.clock = &clock;
    // Runs within the loop's task, on another thread than the test, hence the mutex around
    // outcomes.
    env.on_pass = [&](const AttendanceSyncOutcome& o) {
      clock.mark_pass();
      std::lock_guard lock(m);
      outcomes.push_back(o);
    };
    start_attendance_sync_task(s.app, rt, env);
    ASSERT_TRUE(clock.wait_done(60s));
  }
  const auto waits = clock.waits();
  // The loop waits before each pass, so the fifth wait follows the fourth pass: five waits and
  // four outcomes.
  ASSERT_EQ(waits.size(), 5u);
  // The first wait is a fixed start delay and does not depend on the configured interval. The 10 s
  // and 30 s after it answer the two 503 replies.
  EXPECT_EQ(waits[0], 25s);
  EXPECT_EQ(waits[1], 10s);
  EXPECT_EQ(waits[2], 30s);
  EXPECT_EQ(waits[3], 42s);  // done: the interval, count reset
  EXPECT_EQ(waits[4], 42s);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[2].ingested.accepted, 1u);
  // A failed pass is reported with its error in brackets and the assurance that the data will be
  // sent again, which the tests on failed passes above bear out.
  EXPECT_TRUE(test::has_diagnostic_containing("Sinkronisasi kehadiran gagal (Hub menolak dengan status 503.). "
                                              "Tidak ada data yang hilang; percobaan berikutnya membawa semuanya."));
  EXPECT_TRUE(test::has_diagnostic_containing(
      "Kehadiran disinkronkan \u2014 dikirim 0, diterima 1 (baru 1, dibatalkan 0, duplikat 0, ditolak 0), tertunda 0."));
}

TEST(AttendanceCommand, RunsAPassAsATaskAndReturnsItsOutcome) {
  ReportingStation s;
  s.add_pending_event();
  Runtime rt(Runtime::Options{1, 2});
  // Called from outside the runtime; the outcome is there when the call returns, so no further
  // waiting is needed.
  const auto outcome = sync_attendance_now(s.app, rt);
  EXPECT_EQ(outcome.pushed, 1u);
  // The exact text is compared, so renaming or reordering a field fails here. Empty fields are
  // written as null and not left out.
  EXPECT_EQ(serialize_outcome(outcome),
            R"({"pushed":1,"received":0,"ingested":{"accepted":0,"revoked":0,"duplicate":0,"rejected":0},)"
            R"("pending_after":0,"status_code":200,"skipped":null,"error":null})");
}

// Real time: the loop's first pass comes 25 s after the start, and stopping
// the runtime while the loop waits ends it cleanly.
TEST(AttendanceLoopRealTime, FirstPassAfterTwentyFiveSeconds) {
  ReportingStation s;
  const auto elapsed = test::time_to_first_request(s, [&](Runtime& rt) { start_attendance_sync_task(s.app, rt); });
  // An empty result means that no request was seen; the ASSERT keeps the next check from
  // dereferencing it.
  ASSERT_TRUE(elapsed);
  // Not before the first interval; its exact length is the fake clock's
  // test above, a busy machine only adds to it.
  EXPECT_GE(*elapsed, 25s);
  // The runtime was stopped before the wait after the first pass ran out, so no second request
  // followed.
  EXPECT_EQ(s.center.request_count(), 1u);
}

}  // namespace
}  // namespace gate
