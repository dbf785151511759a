#pragma once
// A station ready for the reporting passes: a provisioned configuration
// pointing at a command-center stand-in, a real ledger file, the small test
// snapshot active for gate G1, fresh sync state, API tokens in the
// environment, and a loop clock the tests drive.
//
// Header-only: the test programs that include it link the modules it uses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/app_state.hpp"
#include "audit/attendance_events.hpp"
#include "audit/audit_store.hpp"
#include "audit/exchange.hpp"
#include "diagnostics/log.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "snapshot/snapshot.hpp"
#include "support/common/env_guard.hpp"
#include "support/common/temp_dir.hpp"
#include "support/git/snapshot_builder.hpp"
#include "support/http/command_center.hpp"
#include "state/sync_state.hpp"
#include "telemetry/http_client.hpp"

namespace gate::test {


inline constexpr const char* kTelemetryPath = "/command-center/api/telemetry/gate";
inline constexpr const char* kAttendancePath = "/command-center/api/attendance/gate";

class ReportingStation {
 public:
  ReportingStation() {
    env.set("GATE_TELEMETRY_API_TOKEN", "tele-token");
    env.set("TELEMETRY_API_TOKEN", nullptr);
    env.set("GATE_ATTENDANCE_API_TOKEN", "att-token");
    env.set("ATTENDANCE_API_TOKEN", nullptr);
    set_http_ca_file_for_tests(center.ca_file());

    SyncConfig config = default_sync_config();
    config.gate_id = "G1";
    config.device_id = "dev-A";
    config.telemetry_endpoint = center.url(kTelemetryPath);
    config.attendance_sync_endpoint = center.url(kAttendancePath);
    app = make_app_state(config);

    auto db = open_audit_db(dir / "access-gate.db", "dev-A");
    if (!db) throw std::runtime_error(db.error());
    store = *db;
    **app.db->lock() = store;

    {
      auto state = app.sync_state->lock();
      (*state)->last_success_at = unix_now_seconds();
      (*state)->active_commit = "0123456789abcdef0123456789abcdef01234567";
      (*state)->active_revision = "rev-0001";
    }
    install_snapshot();
  }
  ~ReportingStation() { set_http_ca_file_for_tests(std::nullopt); }
  ReportingStation(const ReportingStation&) = delete;
  ReportingStation& operator=(const ReportingStation&) = delete;

  void install_snapshot() {
    const auto root = dir / "tree";
    write_working_tree(render_snapshot(small_snapshot()), root);
    WorkingTreeSource source(root);
    auto validated = validate_snapshot(source, "G1", {1});
    if (!validated) throw std::runtime_error("test snapshot does not validate");
    auto slot = app.snapshot->lock();
    install_active_snapshot(**slot, std::move(*validated));
  }
  void remove_snapshot() {
    auto slot = app.snapshot->lock();
    clear_active_snapshot(**slot);
  }
  void change_config(const std::function<void(SyncConfig&)>& edit) {
    auto guard = app.config->lock();
    edit(**guard);
  }
  void change_sync_state(const std::function<void(SyncState&)>& edit) {
    auto guard = app.sync_state->lock();
    edit(**guard);
  }

  // A pending (local, not simulated) event recorded by this station.
  std::string add_pending_event(const std::string& peserta_id = "P1", GateAction action = GateAction::CheckIn,
                                double occurred_at = 1700000000.0) {
    auto lock = store->lock();
    const std::optional<std::string> device = std::string("dev-A");
    const std::optional<std::string> revision = std::string("rev-0001");
    const std::string scan_id = "scan-" + std::to_string(next_scan_++);
    NewAttendanceEvent e{scan_id, peserta_id, "G1", device, action, occurred_at,
                         revision, false, true};
    auto id = insert_attendance_event(lock->get(), e);
    if (!id) throw std::runtime_error(id.error());
    return *id;
  }

  std::int64_t pending_count() { return *count_pending_events(*store); }
  std::optional<std::string> stored_cursor() { return *read_sync_cursor(*store); }

  EnvGuard env;
  TempDir dir;
  CommandCenter center;
  AppState app;
  std::shared_ptr<AuditStore> store;

 private:
  int next_scan_ = 1;
};

// A remote event (another station at the same gate) as the hub sends it.
inline nlohmann::json hub_event(const std::string& event_id, const std::string& peserta_id = "P1",
                                const std::string& device = "dev-B", const std::string& gate = "G1") {
  return nlohmann::json{{"event_id", event_id},     {"scan_id", "remote-" + event_id},
                        {"peserta_id", peserta_id}, {"gate_id", gate},
                        {"device_id", device},      {"action", "check_in"},
                        {"occurred_at", 1700000500.5}, {"presence_tracked", true}};
}

// The diagnostics messages written since the process started, oldest first.
inline std::vector<std::string> diagnostic_messages() {
  DiagnosticLogQuery query;
  query.limit = 5000;
  const auto page = get_diagnostic_log(query);
  std::vector<std::string> out;
  const auto& entries = page.contains("entries") ? page["entries"] : page;
  for (const auto& e : entries) {
    if (e.is_object() && e.contains("message")) out.push_back(e["message"].get<std::string>());
  }
  return out;
}

inline bool has_diagnostic_containing(const std::string& needle) {
  for (const auto& m : diagnostic_messages()) {
    if (m.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The JSON body of the station's request number `index`.
inline nlohmann::json posted_json(const ReportingStation& s, std::size_t index) {
  return nlohmann::json::parse(s.center.requests().at(index).body);
}

// Starts a reporting loop on a runtime of its own (with the real clock) and
// gives how long its first request took to reach the stand-in (none: not
// within 60 s). The runtime is stopped before this returns.
inline std::optional<std::chrono::steady_clock::duration> time_to_first_request(
    ReportingStation& s, const std::function<void(Runtime&)>& start) {
  const auto begin = std::chrono::steady_clock::now();
  Runtime rt(Runtime::Options{1, 2});
  start(rt);
  if (!s.center.wait_for_requests(1, std::chrono::seconds(60))) return std::nullopt;
  return std::chrono::steady_clock::now() - begin;
}

// A loop clock that never really waits: every sleep moves its time forward,
// is recorded, and may run a hook; after `max_sleeps` sleeps the loop ends.
class FakeLoopClock final : public LoopClock {
 public:
  explicit FakeLoopClock(std::size_t max_sleeps) : max_sleeps_(max_sleeps) {}

  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  asio::awaitable<bool> sleep(std::chrono::milliseconds d) override {
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      now_ += d;
      sleeps_.push_back(d);
      index = sleeps_.size();
    }
    if (on_sleep) on_sleep(index);
    if (index >= max_sleeps_) {
      done_.set_value();
      co_return false;
    }
    co_return true;
  }

  // Marks where a pass happened in the list of sleeps.
  void mark_pass() {
    std::lock_guard lock(mutex_);
    pass_marks_.push_back(sleeps_.size());
  }

  // The total sleep between consecutive passes: [before first pass, after
  // pass 1, after pass 2, ...] (the last one possibly cut by max_sleeps).
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    std::size_t start = 0;
    auto sum = [&](std::size_t from, std::size_t to) {
      std::chrono::milliseconds total{0};
      for (std::size_t i = from; i < to; ++i) total += sleeps_[i];
      return total;
    };
    for (std::size_t mark : pass_marks_) {
      out.push_back(sum(start, mark));
      start = mark;
    }
    out.push_back(sum(start, sleeps_.size()));
    return out;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  bool wait_done(std::chrono::seconds timeout) {
    return done_future_.wait_for(timeout) == std::future_status::ready;
  }

  std::function<void(std::size_t sleep_index)> on_sleep;

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<std::size_t> pass_marks_;
  std::size_t max_sleeps_;
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();
};

}  // namespace gate::test
