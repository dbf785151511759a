/*
 * Turns the station's sync status into a heartbeat, posts it and condenses whatever happened into
 * one outcome. A real pass checks its preconditions, builds the heartbeat, delivers it, and
 * acknowledges the carried errors only after a 2xx; the simulation shares the checks and the
 * delivery but acknowledges nothing. The background loop runs its passes one after another on the
 * blocking pool and lets telemetry_next_wait choose each pause from the outcome and the loop's own
 * failure count and last sent label. The commands run a single pass as a blocking task and leave
 * that loop state untouched.
 */
#include "telemetry/telemetry_sender.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "diagnostics/log.hpp"
#include "platform/crypto.hpp"
#include "sync/sync_status.hpp"
#include "telemetry/http_client.hpp"

namespace gate {

// More than one optional key can appear together: a refusal with 503 gives sent=false,
// status_code, error and status, while a skipped pass gives only sent=false and skipped.
nlohmann::ordered_json to_json(const TelemetryOutcome& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["sent"] = o.sent;
  if (o.status_code) j["status_code"] = *o.status_code;
  if (o.skipped) j["skipped"] = *o.skipped;
  if (o.error) j["error"] = *o.error;
  if (o.status) j["status"] = *o.status;
  return j;
}

TelemetryOutcome skipped_telemetry_outcome(std::string_view reason) {
  TelemetryOutcome o;
  o.skipped = std::string(reason);
  return o;
}

namespace {

// The status stays absent for failures that come before a heartbeat has a label; deliver passes
// the label, so its failures carry one.
TelemetryOutcome error_outcome(std::string text, std::optional<std::string> status = std::nullopt) {
  TelemetryOutcome o;
  o.error = std::move(text);
  o.status = std::move(status);
  return o;
}

// What a delivery needs once the checks have passed; gate_id is a plain string here because its
// presence has already been proved.
struct Preconditions {
  SyncConfig config;
  std::string gate_id;
  std::string token;
};

// The checks shared by the pass and the simulation, in their order.
std::expected<Preconditions, TelemetryOutcome> check_preconditions(const AppState& app) {
  auto config = current_config(app);
  if (!config) return std::unexpected(error_outcome(config.error()));
  if (!config->telemetry_enabled) return std::unexpected(skipped_telemetry_outcome(kTelemetryDisabled));
  if (!config->gate_id) return std::unexpected(skipped_telemetry_outcome(kTelemetryNotProvisioned));
  auto token = telemetry_api_token();
  if (!token) return std::unexpected(skipped_telemetry_outcome(kTelemetryNoToken));
  Preconditions p{std::move(*config), {}, std::move(*token)};
  // Copied from p.config, not from config, whose contents were moved out in the step before.
  p.gate_id = *p.config.gate_id;
  return p;
}

// Posts the heartbeat and gives the outcome under `label`: sent on a 2xx;
// otherwise the delivery failure, or `refusal` followed by the status.
TelemetryOutcome deliver(const Preconditions& pre, const Heartbeat& heartbeat, const std::string& label,
                         std::string_view refusal) {
  auto answer = post_telemetry(pre.config.telemetry_endpoint, pre.token, heartbeat);
  if (!answer) return error_outcome(answer.error(), label);
  const std::uint16_t code = *answer;
  // Redirects are not followed, so a 302 counts as a refusal just as a 500 does. The code is
  // stored in the outcome because telemetry_next_wait needs it to tell a rejection from a delivery
  // that got no answer.
  if (code < 200 || code > 299) {
    TelemetryOutcome o = error_outcome(std::string(refusal) + std::to_string(code), label);
    o.status_code = code;
    return o;
  }
  TelemetryOutcome o;
  o.sent = true;
  o.status_code = code;
  o.status = label;
  return o;
}

}  // namespace

// A failure here means that no answer arrived; an HTTP 500 is still a value, and the caller judges
// it.
Expected<std::uint16_t> post_telemetry(const std::string& endpoint, const std::string& token,
                                       const Heartbeat& heartbeat) {
  auto client = build_http_client();
  if (!client) return fail(client.error());
  HttpRequest request;
  request.url = endpoint;
  request.bearer_token = token;
  request.json_body = serialize_heartbeat(heartbeat);
  request.read_body = false;
  auto reply = client->post_json(request);
  if (!reply) return fail("Telemetry gagal dikirim: " + http_error_text(reply.error()));
  return reply->status;
}

TelemetryOutcome send_telemetry_once(const AppState& app, ProcessStats& stats) {
  auto pre = check_preconditions(app);
  if (!pre) return pre.error();
  auto status = build_sync_status(app);
  if (!status) return error_outcome(status.error());

  auto counts = read_telemetry_counts(database_handle(app));
  // A failed count read does not hold the heartbeat back: it goes out with default counts instead.
  const TelemetryCounts used_counts = counts ? *counts : TelemetryCounts{};
  const ProcessSample sample = sample_process_usage(stats);
  const Heartbeat heartbeat =
      build_heartbeat(pre->gate_id, pre->config.device_id, *status, used_counts, sample.cpu_pct, sample.ram_mb);

  // The ids are noted from the heartbeat itself, so the acknowledgement covers exactly what was
  // sent. An error recorded while the request is under way is not in the list.
  std::vector<std::uint64_t> carried;
  carried.reserve(heartbeat.errors.size());
  for (const auto& e : heartbeat.errors) carried.push_back(e.id);
  const std::string label = heartbeat.status;

  TelemetryOutcome o = deliver(*pre, heartbeat, label, "Command center menolak telemetry: HTTP ");
  if (!o.sent) {
    // deliver fills error whenever sent is false, so this dereference has a value on every path
    // that reaches it.
    log_diagnostic(Level::Warn, stage::kConfig, *o.error);
    return o;
  }
  acknowledge_telemetry_errors(carried);
  log_diagnostic(Level::Debug, stage::kConfig,
                 "Telemetry terkirim (HTTP " + std::to_string(*o.status_code) + ") \u2014 status=" + label +
                     " scan=" + std::to_string(heartbeat.stats.scans_total) +
                     " error=" + std::to_string(carried.size()));
  return o;
}

// --- the loop -------------------------------------------------------------

TelemetryWait telemetry_next_wait(TelemetryLoopState& state, const TelemetryOutcome& outcome,
                                  std::uint64_t interval_seconds) {
  // Indexed by the failures before this one: count 0 waits 5 s, 1 waits 10 s, 2 waits 30 s, and 3
  // or more stay at 60 s.
  static constexpr std::array<std::chrono::seconds, 4> kBackoff{std::chrono::seconds(5), std::chrono::seconds(10),
                                                                std::chrono::seconds(30), std::chrono::seconds(60)};
  // Interval seconds far beyond any configured value must not overflow.
  const auto interval = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(interval_seconds, 1'000'000'000ull) * 1000));
  TelemetryWait w;
  // These three answers are paced at the full interval instead of the back-off, and a changed
  // label does not shorten that wait.
  const bool rejected = outcome.status_code &&
                        (*outcome.status_code == 400 || *outcome.status_code == 401 || *outcome.status_code == 413);
  if (outcome.sent) {
    state.last_sent_label = outcome.status;
    state.failure_count = 0;
    w.wait = interval;
    w.early_send = state.last_sent_label.has_value();
  } else if (outcome.skipped) {
    state.failure_count = 0;
    w.wait = interval;
    // A skip keeps the last sent label. Without any label yet, early sending must stay off: a
    // current label never equals an empty optional, so the wait would end after its first slice.
    w.early_send = state.last_sent_label.has_value();
  } else if (rejected) {
    state.failure_count = 0;
    w.wait = interval;
    w.early_send = false;
  } else {
    w.wait = kBackoff[static_cast<std::size_t>(std::min<std::uint64_t>(state.failure_count, 3))];
    // Stops at the maximum, since wrapping to 0 would start the back-off again at 5 s.
    if (state.failure_count != std::numeric_limits<std::uint64_t>::max()) ++state.failure_count;
    w.early_send = state.last_sent_label.has_value();
  }
  return w;
}

// Text that is too short leaves the remaining bytes 0, and a character that is no hex digit counts
// as 0. For example "89130000-0000-0000" gives the bytes 0x89, 0x13 and zeros, read as 0x1389 =
// 5001, which yields 1 ms.
std::uint64_t jitter_from_uuid(std::string_view uuid_text) {
  // The first 8 bytes are the first 16 hex digits (the hyphen after 8).
  std::array<std::uint8_t, 8> bytes{};
  std::size_t filled = 0;
  // The i + 1 bound keeps a lone last digit from reading past the end. UUID groups have even
  // lengths, so a hyphen can only stand where a pair would begin.
  for (std::size_t i = 0; i + 1 < uuid_text.size() && filled < bytes.size();) {
    if (uuid_text[i] == '-') {
      ++i;
      continue;
    }
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return 0;
    };
    bytes[filled++] = static_cast<std::uint8_t>(hex(uuid_text[i]) * 16 + hex(uuid_text[i + 1]));
    i += 2;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return value % kTelemetryJitterBoundMs;
}

std::uint64_t telemetry_jitter_ms() { return jitter_from_uuid(uuid_v4()); }

// The parameters are taken by value because the coroutine outlives the call that starts it;
// references would dangle after the first suspension.
asio::awaitable<void> telemetry_loop(AppState app, asio::thread_pool::executor_type pool, TelemetryLoopEnv env) {
  SteadyLoopClock steady;
  LoopClock& clock = env.clock != nullptr ? *env.clock : steady;
  auto jitter = env.jitter_ms ? env.jitter_ms : std::function<std::uint64_t()>(&telemetry_jitter_ms);

  ProcessStats stats = co_await run_blocking(pool, [] { return create_process_stats(); });
  if (!co_await clock.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kTelemetryFirstWait))) co_return;
  TelemetryLoopState state;

  for (;;) {
    // Capturing by reference works because app and stats live in the coroutine's frame, which
    // stays suspended until the pass has finished.
    TelemetryOutcome outcome = co_await run_blocking(pool, [&] { return send_telemetry_once(app, stats); });
    if (env.on_pass) env.on_pass(outcome);

    // Read again after each pass, so a changed interval applies from the next wait without a
    // restart; an unreadable configuration gives 30 s.
    auto config = current_config(app);
    const std::uint64_t interval =
        config ? config->telemetry_interval_seconds : static_cast<std::uint64_t>(kTelemetryFallbackInterval.count());
    const TelemetryWait wait = telemetry_next_wait(state, outcome, interval);
    // The deadline is fixed before the wait is sliced, so time spent on status checks does not
    // lengthen it. An interval of 30 s with a jitter of 1234 ms ends 31.234 s from now.
    const auto deadline = clock.now() + wait.wait + std::chrono::milliseconds(jitter());

    for (;;) {
      const auto now = clock.now();
      if (now >= deadline) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      const auto slice = std::min<std::chrono::milliseconds>(left, kTelemetrySlice);
      // A false result from the clock is the loop's way out, here and at the first wait.
      if (!co_await clock.sleep(slice)) co_return;
      if (wait.early_send) {
        auto status = build_sync_status(app);
        // A status that cannot be built is ignored and the wait goes on; only a label differing
        // from the last one sent cuts it short.
        if (status && heartbeat_status_label(*status) != state.last_sent_label) break;
      }
    }
  }
}

void start_telemetry_task(const AppState& app, Runtime& rt, TelemetryLoopEnv env) {
  // The lambda is mutable so that its copies can be moved into the coroutine, which then owns
  // them. It is good for one call, as a second would pass on moved-from values.
  rt.spawn_detached([app, pool = rt.blocking_executor(), env = std::move(env)]() mutable {
    return telemetry_loop(std::move(app), pool, std::move(env));
  });
}

void start_telemetry_task(const AppState& app) { start_telemetry_task(app, runtime()); }

// --- the commands ---------------------------------------------------------

TelemetryOutcome send_telemetry_now(const AppState& app, Runtime& rt) {
  return rt
      .spawn_blocking([app] {
        // The loop may be sampling through its handle on another pool thread at this moment, so
        // the command does not share it.
        ProcessStats stats = create_process_stats();
        return send_telemetry_once(app, stats);
      })
      .get();
}

TelemetryOutcome send_telemetry_now(const AppState& app) { return send_telemetry_now(app, runtime()); }

// Does not check the word itself; simulate_telemetry does that before it starts this pass.
TelemetryOutcome simulate_telemetry_once(const AppState& app, std::string_view word) {
  const std::string status_word(word);
  auto pre = check_preconditions(app);
  if (!pre) return pre.error();
  auto status = build_sync_status(app);
  if (!status) return error_outcome(status.error());
  ProcessStats stats = create_process_stats();
  const ProcessSample sample = sample_process_usage(stats);
  Heartbeat heartbeat =
      build_heartbeat(pre->gate_id, pre->config.device_id, *status, TelemetryCounts{}, sample.cpu_pct, sample.ram_mb);
  heartbeat.status = status_word;
  heartbeat.stats.simulated = true;
  TelemetryErrorEntry entry;
  entry.ts = now_rfc3339();
  entry.code = "SIMULATION";
  entry.message = "Simulasi kondisi '" + status_word + "' dipicu dari panel diagnostik.";
  // Replaces the entries build_heartbeat put in. Real errors are therefore neither sent nor
  // acknowledged by a simulation, and remain for a real pass.
  heartbeat.errors = {std::move(entry)};

  TelemetryOutcome o = deliver(*pre, heartbeat, status_word, "Command center menolak simulasi: HTTP ");
  if (o.sent) {
    log_diagnostic(Level::Warn, stage::kConfig,
                   "Simulasi telemetry '" + status_word + "' terkirim (HTTP " + std::to_string(*o.status_code) + ").");
  }
  return o;
}

Status check_simulated_status(std::string_view status) {
  static constexpr std::array<std::string_view, 4> kWords{"online", "degraded", "offline", "error"};
  // The match is exact and case-sensitive: "error" passes, "Error" does not.
  if (std::find(kWords.begin(), kWords.end(), status) == kWords.end()) {
    return fail("Status '" + std::string(status) + "' bukan salah satu dari: online, degraded, offline, error.");
  }
  return {};
}

// Only an unknown word makes the Expected fail, and then no task is started; a skipped or failed
// delivery comes back as a normal outcome.
Expected<TelemetryOutcome> simulate_telemetry(const AppState& app, std::string_view status, Runtime& rt) {
  if (auto st = check_simulated_status(status); !st) return fail(st.error());
  return rt.spawn_blocking([app, word = std::string(status)] { return simulate_telemetry_once(app, word); }).get();
}

Expected<TelemetryOutcome> simulate_telemetry(const AppState& app, std::string_view status) {
  return simulate_telemetry(app, status, runtime());
}

}  // namespace gate
