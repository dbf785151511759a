/*
 * Checks both directions of the attendance exchange: events, push requests and outcomes turned
 * into JSON text, and sync replies turned back into events. The writing tests compare exact text,
 * so key order and number format count as behaviour. The tables of accepted and refused replies
 * run each body whole and then in small pieces, and both ways must agree. The last tests cover the
 * packed store that keeps a reply's events and the warning worked out from a date text and the
 * local time.
 */
#include "attendance_sync/exchange_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "attendance_sync/exchange.hpp"

namespace gate {
namespace {

// Leaves device_id, revision and revoked_at unset, so a test can add them one by one. kEvent below
// is the same event as JSON text.
AttendanceEvent minimal_event() {
  AttendanceEvent e;
  e.event_id = "e1";
  e.scan_id = "s1";
  e.peserta_id = "p1";
  e.gate_id = "G1";
  e.action = "check_in";
  // A quarter has an exact binary form, so the time prints back as written and the text
  // comparisons need no tolerance.
  e.occurred_at = 1700000000.25;
  e.presence_tracked = true;
  return e;
}

TEST(ExchangeWrite, EventKeysInOrderOptionalOnesLeftOut) {
  AttendanceEvent e = minimal_event();
  EXPECT_EQ(to_json(e).dump(),
            R"({"event_id":"e1","scan_id":"s1","peserta_id":"p1","gate_id":"G1","action":"check_in",)"
            R"("occurred_at":1700000000.25,"presence_tracked":true})");
  // The optional keys take fixed places instead of going to the end: device_id before action,
  // revision after occurred_at, and revoked_at last.
  e.device_id = "d1";
  e.revision = "r9";
  e.revoked_at = 1700000100.0;
  e.presence_tracked = false;
  EXPECT_EQ(to_json(e).dump(),
            R"({"event_id":"e1","scan_id":"s1","peserta_id":"p1","gate_id":"G1","device_id":"d1",)"
            R"("action":"check_in","occurred_at":1700000000.25,"revision":"r9","presence_tracked":false,)"
            R"("revoked_at":1700000100.0})");
  // JSON has no way to write infinity, so a time that is not finite becomes null.
  e.occurred_at = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(to_json(e)["occurred_at"].is_null());
}

TEST(ExchangeWrite, PushRequestAndOutcome) {
  AttendancePushRequest r{"G1", "d1", std::nullopt, {}};
  // A missing cursor leaves its key out, but an empty event list is still written as [].
  EXPECT_EQ(serialize_push_request(r), R"({"gate_id":"G1","device_id":"d1","events":[]})");
  r.cursor = "c-7";
  r.events.push_back(minimal_event());
  EXPECT_TRUE(serialize_push_request(r).starts_with(R"({"gate_id":"G1","device_id":"d1","cursor":"c-7","events":[{"event_id":"e1")"));

  // Unlike an event, an outcome writes its unset fields as null, so its keys are the same in each
  // case.
  EXPECT_EQ(serialize_outcome(attendance_skipped_outcome("Gate belum diprovisioning.")),
            R"({"pushed":0,"received":0,"ingested":{"accepted":0,"revoked":0,"duplicate":0,"rejected":0},)"
            R"("pending_after":0,"status_code":null,"skipped":"Gate belum diprovisioning.","error":null})");
  AttendanceSyncOutcome done;
  done.pushed = 3;
  done.received = 2;
  done.ingested = IngestCounts{1, 0, 1, 0};
  done.pending_after = 50;
  done.status_code = 200;
  EXPECT_EQ(serialize_outcome(done),
            R"({"pushed":3,"received":2,"ingested":{"accepted":1,"revoked":0,"duplicate":1,"rejected":0},)"
            R"("pending_after":50,"status_code":200,"skipped":null,"error":null})");
  // Trimming comes before the cut: 310 x remain without the blanks, then 300 of them plus an
  // ellipsis. Cutting first would leave 298 x, as the two leading blanks would use up part of the
  // 300.
  const auto failed = attendance_error_outcome("  " + std::string(310, 'x') + " ");
  EXPECT_EQ(*failed.error, std::string(300, 'x') + "\u2026");
  EXPECT_EQ(failed.pushed, 0u);
  EXPECT_FALSE(failed.status_code);
}

const char* kEvent =
    R"({"event_id":"e1","scan_id":"s1","peserta_id":"p1","gate_id":"G1","action":"check_in",)"
    R"("occurred_at":1700000000.25,"presence_tracked":true})";

// The reply as the client hands it over: in pieces of `size` bytes.
Expected<SyncResponse> read_in_pieces(std::string_view body, std::size_t size) {
  std::size_t at = 0;
  return read_sync_response(ReplyPieces([&]() -> std::string_view {
    // The position grows by what was really handed out, so it stops at the body's end: 5 bytes in
    // pieces of 3 give 3, then 2, then empty pieces from there on. substr accepts a start equal to
    // the length.
    const std::string_view piece = body.substr(std::min(at, body.size()), size);
    at += piece.size();
    return piece;
  }));
}

// Where the pieces break (inside a key, a number, an escape, a multi-byte
// character or the byte-order mark) changes nothing.
constexpr std::size_t kPieceSizes[] = {1, 2, 3, 7};

TEST(ExchangeRead, AcceptedReplies) {
  struct Case {
    std::string body;
    std::optional<std::string> cursor;
    std::size_t events;
  };
  const std::string ev = kEvent;
  // Object keys may come in any order, and unknown ones are skipped even when repeated. The array
  // form goes by position, cursor first and then events, and may stop early. An event given as an
  // array has nine values, or ten with revoked_at at the end.
  const Case cases[] = {
      {"{}", std::nullopt, 0},
      {R"( {"cursor":null,"events":[]} )", std::nullopt, 0},
      {"\n\t{\"cursor\":\"c1\"}\r\n", "c1", 0},
      {R"({"events":[)" + ev + "," + ev + R"(],"cursor":"c2"})", "c2", 2},
      {R"({"extra":{"a":[1,{"b":null}]},"cursor":"c3","extra":5})", "c3", 0},
      {"[]", std::nullopt, 0},
      {R"(["c4"])", "c4", 0},
      {R"([null,[)" + ev + "]]", std::nullopt, 1},
      {R"({"events":[["e1","s1","p1","G1",null,"check_out",5,null,false]]})", std::nullopt, 1},
      {R"({"events":[["e1","s1","p1","G1","d","check_out",5,"r",false,7.5]]})", std::nullopt, 1},
      // 128 levels of nesting are allowed (one more is refused below).
      {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + ",\"cursor\":\"deep\"}", "deep", 0},
  };
  for (const auto& c : cases) {
    auto r = read_sync_response(c.body);
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error();
    EXPECT_EQ(r->cursor, c.cursor) << c.body;
    EXPECT_EQ(r->events.size(), c.events) << c.body;
    for (const std::size_t size : kPieceSizes) {
      auto pieces = read_in_pieces(c.body, size);
      ASSERT_TRUE(pieces.has_value()) << c.body << " in pieces of " << size << ": " << pieces.error();
      // Compares the complete result with that of the whole body, so a field damaged at a piece
      // boundary shows even when the counts agree.
      EXPECT_EQ(*pieces, *r) << c.body << " in pieces of " << size;
    }
  }
}

TEST(ExchangeRead, EventFieldsAsRead) {
  auto r = read_sync_response(
      R"({"events":[{"presence_tracked":false,"occurred_at":1700000000,"action":"CHECK_IN","gate_id":"G1",)"
      R"("peserta_id":" p1 ","scan_id":"","event_id":"e\u00e9","device_id":null,"revision":"r1",)"
      R"("revoked_at":1700000001.5,"other":{"x":[1]}}]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->events.size(), 1u);
  const AttendanceEvent& e = r->events[0];
  EXPECT_EQ(e.event_id, "e\u00e9");
  // Texts are taken as they are: an empty scan_id, blanks around peserta_id and a capitalised
  // action are neither refused nor tidied up.
  EXPECT_EQ(e.scan_id, "");
  EXPECT_EQ(e.peserta_id, " p1 ");
  EXPECT_EQ(e.action, "CHECK_IN");
  EXPECT_EQ(e.occurred_at, 1700000000.0);
  EXPECT_FALSE(e.device_id);
  EXPECT_EQ(e.revision, "r1");
  EXPECT_FALSE(e.presence_tracked);
  EXPECT_EQ(e.revoked_at, 1700000001.5);

  auto arr = read_sync_response(R"([ "c", [["e1","s1","p1","G1","d","check_out",5,"r",true]] ])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->events[0].device_id, "d");
  EXPECT_FALSE(arr->events[0].revoked_at);
}

TEST(ExchangeRead, RefusedReplies) {
  const std::string ev = kEvent;
  // Changes one place in a valid event, so a refusal can be put down to that place. If the
  // searched text is not there, replace throws, and a mistyped case cannot pass unnoticed.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string e = ev;
    e.replace(e.find(from), from.size(), to);
    return R"({"events":[)" + e + "]}";
  };
  // Known keys may not repeat, though unknown ones may. Event arrays of 8 or 11 values fall just
  // outside the accepted 9 and 10, 1e400 is too large for a double, and the last body nests 1 +
  // 128 = 129 levels, one past the limit.
  const std::string cases[] = {
      "",
      "   ",
      "{} {}",
      "{}x",
      "null",
      "\"text\"",
      "5",
      R"({"events":null})",
      R"({"events":{}})",
      R"({"cursor":5})",
      R"({"cursor":"a","cursor":"a"})",
      R"({"events":[],"events":[]})",
      R"(["c",[],1])",
      R"({"events":[["e1","s1","p1","G1",null,"check_out",5,null]]})",
      R"({"events":[["e1","s1","p1","G1",null,"check_out",5,null,false,1,2]]})",
      with(R"("presence_tracked":true)", R"("presence_tracked":null)"),
      with(R"(,"presence_tracked":true)", ""),
      with(R"("presence_tracked":true)", R"("presence_tracked":1)"),
      with(R"("occurred_at":1700000000.25)", R"("occurred_at":"1700000000")"),
      with(R"("occurred_at":1700000000.25)", R"("occurred_at":1e400)"),
      with(R"("event_id":"e1")", R"("event_id":7)"),
      with(R"("event_id":"e1")", R"("event_id":null)"),
      with(R"("action":"check_in")", R"("action":"check_in","action":"check_in")"),
      with(R"("action":"check_in")", R"("action":"check_in","revoked_at":"x")"),
      with(R"("action":"check_in")", R"("action":"check_in","device_id":5)"),
      R"({"events":[)" + ev + R"(,5]})",
      "{\"cursor\":\"\xff\"}",
      "\xEF\xBB\xBF{}",  // a byte-order mark is not whitespace
      std::string(200, '[') + std::string(200, ']'),
      "{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}",
  };
  for (const auto& body : cases) {
    EXPECT_FALSE(read_sync_response(body).has_value()) << body;
    for (const std::size_t size : kPieceSizes) {
      EXPECT_FALSE(read_in_pieces(body, size).has_value()) << body << " in pieces of " << size;
    }
  }
}

// The events of a reply are kept packed: every field comes back exactly,
// across block boundaries and for an event bigger than a block.
TEST(ReceivedEvents, GiveBackEveryEventExactly) {
  std::vector<AttendanceEvent> events;
  AttendanceEvent full = minimal_event();
  // Present but empty, which must not come back as absent.
  full.device_id = "";
  // The length of 5 counts r, the zero byte, v and the two UTF-8 bytes of the accented letter.
  // Without it the string would end at the zero byte.
  full.revision = std::string("r\0v\u00e9", 5);
  // Negative zero compares equal to zero, so the sign is tested on its own further down.
  full.revoked_at = -0.0;
  full.presence_tracked = false;
  full.occurred_at = 1e-300;
  AttendanceEvent empty;
  empty.occurred_at = std::numeric_limits<double>::max();
  AttendanceEvent huge = minimal_event();
  huge.peserta_id = std::string(3u << 20, 'p');  // bigger than a block
  events.push_back(minimal_event());
  events.push_back(full);
  events.push_back(empty);
  events.push_back(huge);
  for (int i = 0; i < 5000; ++i) {
    AttendanceEvent e = minimal_event();
    e.event_id = "event-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 600), 'x');
    // The two conditions give every mix of optional fields: neither at 1, revoked_at alone at 3,
    // device_id alone at 5, both at 15.
    if (i % 3 == 0) e.revoked_at = i + 0.5;
    if (i % 5 == 0) e.device_id = "device-" + std::to_string(i);
    events.push_back(std::move(e));
  }

  ReceivedEvents packed;
  EXPECT_TRUE(packed.empty());
  for (const auto& e : events) packed.push_back(e);
  ASSERT_EQ(packed.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(packed[i], events[i]) << i;
  EXPECT_TRUE(std::signbit(*packed[1].revoked_at));
  // A slice is cut short at the end: 2000 events are asked for, 3 are left. Starting right at the
  // end gives an empty slice, not an error.
  const auto batch = packed.slice(events.size() - 3, 2000);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[2], events.back());
  EXPECT_TRUE(packed.slice(events.size(), 10).empty());

  ReceivedEvents other;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) other.push_back(events[i]);
  EXPECT_FALSE(other == packed);
  other.push_back(events.back());
  EXPECT_TRUE(other == packed);
}

TEST(ClockSkew, DateParsingAndThreshold) {
  EXPECT_EQ(parse_rfc2822("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_rfc2822("6 Nov 1994 08:49:37 +0000"), 784111777);
  EXPECT_EQ(parse_rfc2822("Sun, 06 Nov 1994 10:49:37 +0200"), 784111777);
  // Seconds may be left out and then count as 0. EST is five hours behind UTC, so 03:49 is
  // 08:49:00, 37 seconds before the moment used above.
  EXPECT_EQ(parse_rfc2822("Sun, 06 Nov 1994 03:49 EST"), 784111740);
  EXPECT_FALSE(parse_rfc2822("Sunday, 06-Nov-94 08:49:37 GMT"));
  EXPECT_FALSE(parse_rfc2822("31 Feb 2024 00:00:00 GMT"));
  EXPECT_FALSE(parse_rfc2822("06 Nov 1994 25:00:00 GMT"));
  EXPECT_FALSE(parse_rfc2822("kemarin"));
  // The day name must be that date's day; a zone name must be one of the
  // format's (military letters other than J count as UTC).
  EXPECT_FALSE(parse_rfc2822("Mon, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_FALSE(parse_rfc2822("Sun, 06 Nov 1994 09:49:37 CET"));
  EXPECT_FALSE(parse_rfc2822("06 Nov 1994 08:49:37 J"));
  EXPECT_EQ(parse_rfc2822("06 Nov 1994 08:49:37 a"), 784111777);
  EXPECT_EQ(parse_rfc2822("Sat, 29 Feb 2020 23:59:59 -0000"), 1583020799);

  const std::optional<std::string> date = "Sun, 06 Nov 1994 08:49:37 GMT";
  const double hub = 784111777;
  auto line = clock_skew_message(date, hub + 45.4);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "Jam perangkat ini meleset 45 detik dari server. Urutan kehadiran antar perangkat ditentukan oleh waktu "
            "kejadian, jadi selisih ini dapat membuat dua perangkat berbeda pendapat tentang siapa yang terakhir "
            "keluar.");
  // The difference is rounded, not cut off: -90.6 gives -91, as 45.4 gave 45. The minus sign says
  // that this device is behind the server.
  EXPECT_NE(clock_skew_message(date, hub - 90.6)->find("meleset -91 detik"), std::string::npos);
  // A difference of exactly 30 seconds, either way, gives no message yet.
  EXPECT_FALSE(clock_skew_message(date, hub + 30.0));
  EXPECT_FALSE(clock_skew_message(date, hub - 30.0));
  // Without a readable date there is nothing to compare with, so even 100 seconds gives no
  // message. One control character after a good date is enough to make it unreadable.
  EXPECT_FALSE(clock_skew_message(std::nullopt, hub + 100));
  EXPECT_FALSE(clock_skew_message(std::string("tidak terbaca"), hub + 100));
  EXPECT_FALSE(clock_skew_message(std::string("Sun, 06 Nov 1994 08:49:37 GMT\x01"), hub + 100));
}

}  // namespace
}  // namespace gate
