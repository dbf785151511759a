/*
 * Runs one attendance exchange with the hub and the loop that repeats it. A pass checks its
 * preconditions, posts the pending events with the stored cursor, streams the reply into records,
 * marks the sent events, merges the received ones and only then stores the new cursor. That order
 * lets a failed pass be repeated, because whatever was not finished is still pending or still
 * behind the old cursor. The reply's Date header goes through a strict parser to warn about a
 * wrong local clock. The loop turns each outcome into a wait, and its failure count lives in the
 * loop's own state.
 */
#include "attendance_sync/exchange.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include "diagnostics/log.hpp"
#include "platform/clock.hpp"
#include "state/telemetry_state.hpp"
#include "telemetry/http_client.hpp"

namespace gate {

std::optional<std::string> resolve_attendance_token() {
  if (auto token = token_from_environment({"GATE_ATTENDANCE_API_TOKEN", "ATTENDANCE_API_TOKEN"})) return token;
  return telemetry_api_token();
}

// An unreadable configuration normally fails the pass as well, and the back-off then decides the
// wait. The fallback matters only when the configuration becomes unreadable between the pass and
// this call.
std::uint64_t attendance_sync_interval(const AppState& app) {
  auto config = current_config(app);
  return config ? config->attendance_sync_interval_seconds : kAttendanceFallbackInterval;
}

// All counts keep their zero defaults and `skipped` stays empty, so the loop sees a plain failure.
// The text goes through clip_message, while a skip reason is stored whole.
AttendanceSyncOutcome attendance_error_outcome(std::string_view text) {
  AttendanceSyncOutcome o;
  o.error = clip_message(text);
  return o;
}

AttendanceSyncOutcome attendance_skipped_outcome(std::string_view text) {
  AttendanceSyncOutcome o;
  o.skipped = std::string(text);
  return o;
}

// --- Date header ------------------------------------------------------------

namespace {

// A cursor over the header text that only moves forward. A failed number() may already have
// consumed digits, so callers give up instead of trying another reading. Characters are cast to
// unsigned char because the ctype functions are undefined for negative values.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}
  void skip_space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
  }
  bool eat(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::string_view word() {
    const std::size_t start = i_;
    while (i_ < t_.size() && std::isalpha(static_cast<unsigned char>(t_[i_]))) ++i_;
    return t_.substr(start, i_ - start);
  }
  // Up to max digits; the count read goes to `digits`.
  std::optional<int> number(std::size_t min, std::size_t max, std::size_t* digits = nullptr) {
    const std::size_t start = i_;
    int value = 0;
    // Stopping at max leaves further digits unread for the next step to trip over. No caller asks
    // for more than 4 digits, so the int cannot overflow.
    while (i_ < t_.size() && i_ - start < max && std::isdigit(static_cast<unsigned char>(t_[i_]))) {
      value = value * 10 + (t_[i_] - '0');
      ++i_;
    }
    if (i_ - start < min) return std::nullopt;
    if (digits != nullptr) *digits = i_ - start;
    return value;
  }
  bool at_end() const { return i_ >= t_.size(); }
  // The '\0' at the end of the text is neither a letter nor a sign, so callers can test the result
  // without checking at_end() first.
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day last and makes the month lengths follow one formula. For 1970-01-01, y becomes 1969,
// era 4, yoe 369, doy 306 and doe 135080, so 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down. This keeps
  // yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month must be 1 to 12, since it indexes the table directly. 2000 is a leap year through the
// 400 rule, 1900 is not.
unsigned days_in_month(int year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

}  // namespace

std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Scanner s(text);
  s.skip_space();
  std::optional<std::size_t> weekday;  // 0 = Monday
  if (std::isalpha(static_cast<unsigned char>(s.peek()))) {
    const std::string_view day_name = s.word();
    for (std::size_t i = 0; i < kDays.size(); ++i) {
      if (iequal(kDays[i], day_name)) weekday = i;
    }
    // Only the three-letter names match, in either case, so "Monday" is refused. A day name also
    // needs its comma, but the whole part may be missing.
    if (!weekday) return std::nullopt;
    s.skip_space();
    if (!s.eat(',')) return std::nullopt;
    s.skip_space();
  }
  const auto day = s.number(1, 2);
  if (!day) return std::nullopt;
  s.skip_space();
  const std::string_view month_name = s.word();
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (iequal(kMonths[i], month_name)) month = i + 1;
  }
  if (month == 0) return std::nullopt;
  s.skip_space();
  std::size_t year_digits = 0;
  auto year = s.number(2, 4, &year_digits);
  if (!year) return std::nullopt;
  // Short years are widened: 49 becomes 2049, 50 becomes 1950, and the three-digit 125 becomes
  // 2025. The digit count decides this, not the value, so "0049" stays year 49.
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  if (year_digits == 3) *year += 1900;
  s.skip_space();
  const auto hour = s.number(2, 2);
  if (!hour || !s.eat(':')) return std::nullopt;
  const auto minute = s.number(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  // Seconds are optional. Without a second colon they count as 0.
  if (s.eat(':')) {
    const auto sec = s.number(2, 2);
    if (!sec) return std::nullopt;
    second = *sec;
  }
  s.skip_space();
  int offset_minutes = 0;
  if (s.peek() == '+' || s.peek() == '-') {
    const bool negative = s.peek() == '-';
    s.eat(s.peek());
    std::size_t digits = 0;
    // Exactly four digits are needed: "+7" fails here, and a fifth digit fails the end-of-text
    // check below.
    const auto zone = s.number(4, 4, &digits);
    if (!zone) return std::nullopt;
    const int hours = *zone / 100;
    const int minutes = *zone % 100;
    if (minutes > 59) return std::nullopt;
    // "+0730" reads as 730, giving 7 hours and 30 minutes, or 450 minutes. The offset is
    // subtracted at the end, so 07:30 +0730 is 00:00 UTC.
    offset_minutes = (hours * 60 + minutes) * (negative ? -1 : 1);
  } else {
    const std::string_view zone = s.word();
    struct Named {
      std::string_view name;
      int hours;
    };
    static constexpr std::array<Named, 12> kZones{{{"GMT", 0}, {"UT", 0}, {"UTC", 0}, {"Z", 0}, {"EST", -5},
                                                   {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7},
                                                   {"MDT", -6}, {"PST", -8}, {"PDT", -7}}};
    if (zone.empty()) return std::nullopt;
    bool known = false;
    for (const auto& z : kZones) {
      if (iequal(z.name, zone)) {
        offset_minutes = z.hours * 60;
        known = true;
      }
    }
    // The obsolete military letters (all but J) carry no reliable offset
    // and are taken as UTC; any other name is not a zone of this format.
    if (!known && !(zone.size() == 1 && std::tolower(static_cast<unsigned char>(zone[0])) != 'j')) {
      return std::nullopt;
    }
  }
  s.skip_space();
  if (!s.at_end()) return std::nullopt;
  // This check comes after the scan because February's length needs the widened year. The month is
  // already known to be 1 to 12.
  if (*day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, month, static_cast<unsigned>(*day));
  // A day name must be the day of that date (1970-01-01 was a Thursday).
  if (weekday && static_cast<std::size_t>(((days + 3) % 7 + 7) % 7) != *weekday) return std::nullopt;
  // A leap second counts as 59 + 1, so 23:59:60 gives the same Unix second as 00:00:00 of the next
  // day.
  return days * 86400 + *hour * 3600 + *minute * 60 + std::min(second, 59) + (second == 60 ? 1 : 0) -
         static_cast<std::int64_t>(offset_minutes) * 60;
}

std::optional<std::string> clock_skew_message(const std::optional<std::string>& date_header, double local_now) {
  if (!date_header) return std::nullopt;
  for (const char c : *date_header) {
    const auto u = static_cast<unsigned char>(c);
    // Only tabs and printable ASCII are accepted. Any other byte makes the header count as
    // unreadable, which gives no warning.
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return std::nullopt;
  }
  const auto hub = parse_rfc2822(*date_header);
  if (!hub) return std::nullopt;
  const double skew = local_now - static_cast<double>(*hub);
  // The negated comparison also drops a NaN skew. Exactly 30 s is still tolerated. A positive skew
  // means the local clock is ahead: local 1045.6 against hub 1000 is reported as 46.
  if (!(std::fabs(skew) > kClockSkewTolerance)) return std::nullopt;
  return "Jam perangkat ini meleset " + std::to_string(std::llround(skew)) +
         " detik dari server. Urutan kehadiran antar perangkat ditentukan oleh waktu kejadian, jadi selisih ini "
         "dapat membuat dua perangkat berbeda pendapat tentang siapa yang terakhir keluar.";
}

void check_clock_skew(const std::optional<std::string>& date_header) {
  if (auto line = clock_skew_message(date_header, unix_now_seconds())) {
    log_diagnostic(Level::Warn, stage::kAttendanceSync, *line);
  }
}

// --- the pass ---------------------------------------------------------------

AttendanceSyncOutcome sync_attendance_once(const AppState& app) {
  auto config = current_config(app);
  if (!config) return attendance_error_outcome(config.error());
  // The checks that need only configuration and token come first, so a station not set up yet is
  // skipped before the snapshot or the database is touched.
  if (!config->attendance_sync_enabled) return attendance_skipped_outcome(kAttendanceDisabled);
  if (!config->gate_id) return attendance_skipped_outcome(kAttendanceNotProvisioned);
  if (!config->device_id) return attendance_skipped_outcome(kAttendanceNoDevice);
  const auto token = resolve_attendance_token();
  if (!token) return attendance_skipped_outcome(kAttendanceNoToken);
  const std::string& gate_id = *config->gate_id;

  std::shared_ptr<const ActiveSnapshot> snapshot;
  {
    // The slot is held only while the pointer is copied, not during the network request. The
    // shared pointer keeps this snapshot alive for the merge even if the slot gets another one
    // meanwhile.
    auto slot = app.snapshot->lock();
    if (!slot) return attendance_error_outcome(slot.error());
    snapshot = (*slot)->snapshot;
  }
  if (!snapshot) return attendance_skipped_outcome(kAttendanceNoSnapshot);

  auto handle = database_handle(app);
  if (!handle) return attendance_error_outcome(handle.error());
  AuditStore& store = **handle;

  auto pending = pending_attendance_events(store, kAttendancePushLimit);
  if (!pending) return attendance_error_outcome(pending.error());
  auto cursor = read_sync_cursor(store);
  if (!cursor) return attendance_error_outcome(cursor.error());

  // The record takes its own copy of the events, because `pending` is needed again for marking and
  // counting after the reply.
  AttendancePushRequest request_record{gate_id, *config->device_id, *cursor, *pending};

  auto client = build_http_client();
  if (!client) return attendance_error_outcome(client.error());
  HttpRequest request;
  request.url = config->attendance_sync_endpoint;
  request.bearer_token = *token;
  request.json_body = serialize_push_request(request_record);
  request.timeout = kAttendanceRequestTimeout;
  request.read_body = true;
  // The reply is read into its records as it arrives, never held whole.
  std::optional<Expected<SyncResponse>> response;
  request.body_reader = [&response](const BodyPieces& next_piece) { response = read_sync_response(next_piece); };
  auto reply = client->post_json(request);
  if (!reply) return attendance_error_outcome("Sinkronisasi kehadiran gagal dikirim: " + http_error_text(reply.error()));

  // Done before the status check, so a refusal by the hub can still reveal a wrong clock.
  check_clock_skew(reply->date);

  if (reply->status < 200 || reply->status > 299) {
    AttendanceSyncOutcome o = attendance_error_outcome("Hub menolak dengan status " + std::to_string(reply->status) + ".");
    o.status_code = reply->status;
    return o;
  }
  if (reply->body_failure) {
    return attendance_error_outcome("Balasan hub tidak dapat dibaca: " + http_error_text(*reply->body_failure));
  }
  if (!response || !*response) {
    return attendance_error_outcome("Balasan hub tidak dapat dibaca: " +
                                    http_error_text(HttpFailure{std::string(kUndecodableBodyText)}));
  }

  // Reached only after a 2xx status and a completely read reply. Any earlier failure leaves the
  // events pending, and a later pass sends them again.
  if (auto marked = mark_events_pushed(store, std::span<const AttendanceEvent>(*pending)); !marked) {
    return attendance_error_outcome(marked.error());
  }

  // Every received event is merged, in transactions of at most 2000 events
  // unpacked one batch at a time; the cursor moves on only when all of them
  // are in.
  IngestCounts total;
  const ReceivedEvents& received = (*response)->events;
  // With 4500 events the batches hold 2000, 2000 and 500. If the second fails, the pass ends with
  // the old cursor still stored, so the next request asks from the same point and may bring events
  // already merged.
  for (std::size_t start = 0; start < received.size(); start += kAttendanceMergeBatch) {
    const auto batch = received.slice(start, kAttendanceMergeBatch);
    auto counts = merge_hub_events(store, gate_id, std::span<const AttendanceEvent>(batch), *snapshot);
    if (!counts) return attendance_error_outcome(counts.error());
    total.accepted += counts->accepted;
    total.revoked += counts->revoked;
    total.duplicate += counts->duplicate;
    total.rejected += counts->rejected;
  }

  // A reply without a cursor, or with a null one, leaves the stored cursor as it is.
  if (const auto& cursor = (*response)->cursor) {
    if (auto stored = store_sync_cursor(store, *cursor); !stored) {
      return attendance_error_outcome(stored.error());
    }
  }

  auto still_pending = count_pending_events(store);

  AttendanceSyncOutcome o;
  o.pushed = pending->size();
  o.received = received.size();
  o.ingested = total;
  // The exchange is complete by now, so a failed count does not turn it into an error; 0 is
  // reported instead.
  o.pending_after = still_pending ? *still_pending : 0;
  o.status_code = reply->status;
  return o;
}

// --- the loop ---------------------------------------------------------------

std::chrono::seconds attendance_next_wait(AttendanceLoopState& state, const AttendanceSyncOutcome& outcome,
                                          std::uint64_t interval_seconds) {
  static constexpr std::array<std::chrono::seconds, 4> kBackoff{std::chrono::seconds(10), std::chrono::seconds(30),
                                                                std::chrono::seconds(60), std::chrono::seconds(120)};
  // The cap keeps the signed cast from going negative and leaves room for the loop's conversion to
  // milliseconds.
  const auto interval = std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(interval_seconds, 1'000'000'000ull)));
  if (outcome.error) {
    // Saturates instead of wrapping to 0, which would start the back-off again at 10 s.
    if (state.failure_count != std::numeric_limits<std::uint64_t>::max()) ++state.failure_count;
    log_diagnostic(Level::Warn, stage::kAttendanceSync,
                   "Sinkronisasi kehadiran gagal (" + *outcome.error +
                       "). Tidak ada data yang hilang; percobaan berikutnya membawa semuanya.");
    // The count is at least 1 here. The first failure takes index 0, 10 s; the fourth and all
    // later ones take index 3, 120 s.
    return kBackoff[static_cast<std::size_t>(std::min<std::uint64_t>(state.failure_count - 1, 3))];
  }
  // A skip leaves the failure count alone: two failures, a skip and another failure give a wait of
  // 60 s. Only a completed pass resets it.
  if (outcome.skipped) return interval;
  state.failure_count = 0;
  const IngestCounts& c = outcome.ingested;
  // A pass that moved nothing writes no line, so an idle station does not fill the log.
  if (outcome.pushed != 0 || c.accepted != 0 || c.revoked != 0 || c.duplicate != 0 || c.rejected != 0) {
    log_diagnostic(Level::Debug, stage::kAttendanceSync,
                   "Kehadiran disinkronkan \u2014 dikirim " + std::to_string(outcome.pushed) + ", diterima " +
                       std::to_string(outcome.received) + " (baru " + std::to_string(c.accepted) + ", dibatalkan " +
                       std::to_string(c.revoked) + ", duplikat " + std::to_string(c.duplicate) + ", ditolak " +
                       std::to_string(c.rejected) + "), tertunda " + std::to_string(outcome.pending_after) + ".");
  }
  return interval;
}

// `app` and `env` are taken by value so that they live in the coroutine's frame across its
// suspensions. A sleep that returns false ends the loop.
asio::awaitable<void> attendance_sync_loop(AppState app, asio::thread_pool::executor_type pool,
                                           AttendanceLoopEnv env) {
  SteadyLoopClock steady;
  LoopClock& clock = env.clock != nullptr ? *env.clock : steady;
  if (!co_await clock.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kAttendanceFirstWait))) co_return;
  AttendanceLoopState state;
  for (;;) {
    // The pass blocks on the database and the network, so it runs on the pool while the coroutine
    // is suspended. Capturing `app` by reference works because the frame outlasts the awaited
    // call.
    AttendanceSyncOutcome outcome = co_await run_blocking(pool, [&app] { return sync_attendance_once(app); });
    if (env.on_pass) env.on_pass(outcome);
    const auto wait = attendance_next_wait(state, outcome, attendance_sync_interval(app));
    if (!co_await clock.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(wait))) co_return;
  }
}

void start_attendance_sync_task(const AppState& app, Runtime& rt, AttendanceLoopEnv env) {
  rt.spawn_detached([app, pool = rt.blocking_executor(), env = std::move(env)]() mutable {
    return attendance_sync_loop(std::move(app), pool, std::move(env));
  });
}

void start_attendance_sync_task(const AppState& app) { start_attendance_sync_task(app, runtime()); }

// get() blocks until the pass has ended, so a runtime thread calling this could wait for work that
// needs that same thread. The outcome goes to the caller alone and does not touch the loop's
// failure count or its wait.
AttendanceSyncOutcome sync_attendance_now(const AppState& app, Runtime& rt) {
  return rt.spawn_blocking([app] { return sync_attendance_once(app); }).get();
}

AttendanceSyncOutcome sync_attendance_now(const AppState& app) { return sync_attendance_now(app, runtime()); }

}  // namespace gate
