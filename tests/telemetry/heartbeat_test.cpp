#include "telemetry/heartbeat.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/common/temp_dir.hpp"

namespace gate {
namespace {

SyncStatus active_status() {
  SyncStatus s;
  s.scanner_state = "active";
  s.configured_gate_id = "G1";
  s.stale = false;
  return s;
}

TEST(HeartbeatLabel, RulesInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(SyncStatus&)> change;
    const char* label;
  };
  const Case cases[] = {
      {"empty scanner", [](SyncStatus& s) { s.scanner_state = "empty"; }, "error"},
      {"no gate", [](SyncStatus& s) { s.configured_gate_id.reset(); }, "error"},
      {"empty scanner beats everything",
       [](SyncStatus& s) {
         s.scanner_state = "empty";
         s.consecutive_failures = 3;
         s.last_error_category = "git";
       },
       "error"},
      {"git failures and stale",
       [](SyncStatus& s) {
         s.consecutive_failures = 2;
         s.last_error_category = "git";
         s.stale = true;
       },
       "offline"},
      {"io failure", [](SyncStatus& s) {
         s.consecutive_failures = 1;
         s.last_error_category = "io";
       }, "degraded"},
      {"Git in other case", [](SyncStatus& s) {
         s.consecutive_failures = 1;
         s.last_error_category = "Git";
       }, "degraded"},
      {"pinned", [](SyncStatus& s) { s.pinned_commit = "abc"; }, "degraded"},
      {"suspicious", [](SyncStatus& s) { s.suspicious = true; }, "degraded"},
      {"stale", [](SyncStatus& s) { s.stale = true; }, "degraded"},
      {"healthy", [](SyncStatus&) {}, "online"},
      {"git category without failures", [](SyncStatus& s) { s.last_error_category = "git"; }, "online"},
  };
  for (const auto& c : cases) {
    SyncStatus s = active_status();
    c.change(s);
    EXPECT_EQ(heartbeat_status_label(s), c.label) << c.name;
  }
}

TEST(HeartbeatPayload, KeyOrderAndOmittedKeys) {
  SyncStatus s = active_status();
  s.active_commit = "0123456789abcdef0123456789abcdef01234567";
  s.active_revision = "rev-7";
  s.snapshot_age_seconds = 12.9;
  s.last_success_at = 1000.4;
  s.participant_count = 5;
  s.acl_entry_count = 4;
  TelemetryCounts counts{10, 6, 3, 2, 1, 7, 8};
  TelemetrySnapshot telemetry;
  telemetry.total_fail = 4;
  telemetry.consecutive_failures = 2;
  telemetry.uptime_sec = 99;
  telemetry.errors.push_back(TelemetryErrorEntry{"2026-01-02T03:04:05Z", "error", "SCAN_FAIL", "[E-X] y", 7});

  const Heartbeat h = build_heartbeat("G1", std::string("dev-1"), s, counts, 37.5, 150, telemetry, 1010.9);
  EXPECT_EQ(serialize_heartbeat(h),
            R"({"gate_id":"G1","device_id":"dev-1","app_version":"0.2.0","status":"online","stats":{)"
            R"("scans_total":10,"scans_today":6,"check_ins_today":3,"check_outs_today":2,"denied_today":1,)"
            R"("inside_now":7,"attendance_pending":8,"total_fail":4,"consecutive_failures":2,"uptime_sec":99,)"
            R"("cpu_pct":37.5,"ram_mb":150,"last_synced_commit_hash":"01234567","scanner_state":"active",)"
            R"("stale":false,"suspicious":false,"sync_pinned":false,"active_from_disk":false,)"
            R"("active_revision":"rev-7","snapshot_age_sec":12,"last_sync_success_age_sec":9,)"
            R"("participant_count":5,"acl_entry_count":4},)"
            R"("errors":[{"ts":"2026-01-02T03:04:05Z","level":"error","code":"SCAN_FAIL","message":"[E-X] y"}]})");

  SyncStatus bare;  // empty scanner, nothing optional
  bare.configured_gate_id = "G1";
  bare.last_error_category = "git";
  Heartbeat plain = build_heartbeat("G1", std::nullopt, bare, TelemetryCounts{}, 0, 0, TelemetrySnapshot{}, 5);
  plain.stats.simulated = false;
  const auto j = to_json(plain);
  EXPECT_FALSE(j.contains("device_id"));
  EXPECT_FALSE(j.contains("errors"));
  EXPECT_EQ(j["status"], "error");
  for (const char* key : {"last_synced_commit_hash", "active_revision", "snapshot_age_sec",
                          "last_sync_success_age_sec", "simulated"}) {
    EXPECT_FALSE(j["stats"].contains(key)) << key;
  }
  EXPECT_EQ(j["stats"]["last_error_category"], "git");

  plain.stats.simulated = true;
  EXPECT_EQ(to_json(plain)["stats"]["simulated"], true);
}

TEST(HeartbeatPayload, AgesAndCommitHash) {
  struct Case {
    std::optional<double> age;
    std::optional<double> last_success;
    double now;
    std::optional<std::uint64_t> age_sec;
    std::optional<std::uint64_t> success_age;
  };
  const Case cases[] = {
      {-5.0, std::nullopt, 100, 0, std::nullopt},
      {12.9, 100.5, 100.9, 12, 0},   // last success 0.5 s ahead of the whole second
      {std::nullopt, 50.0, 100.7, std::nullopt, 50},
      {1e30, 1.0, 1.0, std::numeric_limits<std::uint64_t>::max(), 0},
  };
  for (const auto& c : cases) {
    SyncStatus s = active_status();
    s.snapshot_age_seconds = c.age;
    s.last_success_at = c.last_success;
    const auto h = build_heartbeat("G", std::nullopt, s, {}, 0, 0, {}, c.now);
    EXPECT_EQ(h.stats.snapshot_age_sec, c.age_sec);
    EXPECT_EQ(h.stats.last_sync_success_age_sec, c.success_age);
  }
  SyncStatus s = active_status();
  s.active_commit = "abcde";
  EXPECT_EQ(build_heartbeat("G", std::nullopt, s, {}, 0, 0, {}, 0).stats.last_synced_commit_hash, "abcde");
}

TEST(ProcessSample, CpuShareClampAndRoundingAndMemory) {
  EXPECT_EQ(cpu_share(250, 2), 100.0);
  EXPECT_EQ(cpu_share(37.46, 1), 37.5);
  EXPECT_EQ(cpu_share(0.04, 1), 0.0);
  EXPECT_EQ(cpu_share(-3, 4), 0.0);
  EXPECT_EQ(cpu_share(50, 0), 50.0);
  EXPECT_EQ(resident_mib(1048575), 0u);
  EXPECT_EQ(resident_mib(157286400), 150u);
}

TEST(ProcessSample, PhysicalCoresFromTopology) {
  test::TempDir dir;
  // Two packages, two cores each, two threads per core, plus a non-cpu entry.
  int n = 0;
  for (int package = 0; package < 2; ++package) {
    for (int core = 0; core < 2; ++core) {
      for (int thread = 0; thread < 2; ++thread) {
        const auto topo = dir.path() / ("cpu" + std::to_string(n++)) / "topology";
        test::write_text(topo / "physical_package_id", std::to_string(package) + "\n");
        test::write_text(topo / "core_id", std::to_string(core) + "\n");
      }
    }
  }
  test::write_text(dir.path() / "cpufreq" / "topology" / "core_id", "9\n");
  EXPECT_EQ(physical_core_count(dir.path().string()), 4.0);
  EXPECT_EQ(physical_core_count((dir.path() / "missing").string()), 1.0);

  ProcessStats stats = create_process_stats();
  EXPECT_GE(stats.cores, 1.0);
  volatile double sink = 0;
  for (int i = 0; i < 2000000; ++i) sink = sink + i * 0.5;
  const ProcessSample sample = sample_process_usage(stats);
  EXPECT_GT(sample.ram_mb, 0u);
  EXPECT_GE(sample.cpu_pct, 0.0);
  EXPECT_LE(sample.cpu_pct, 100.0);
}

class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzGuard() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::int64_t utc(int y, int m, int d, int hh, int mm) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  return static_cast<std::int64_t>(timegm(&tm));
}

TEST(LocalDayStart, OrdinaryRepeatedAndMissingMidnight) {
  {
    TzGuard tz("WIB-7");
    // 2026-03-10 10:00 local = 03:00 UTC; midnight local = previous day 17:00 UTC.
    EXPECT_EQ(local_day_start_at(utc(2026, 3, 10, 3, 0)), static_cast<double>(utc(2026, 3, 9, 17, 0)));
  }
  {
    // Summer time ends on the first Sunday of March at 01:00 summer time:
    // the clock goes back to 00:00, so midnight occurs twice.
    TzGuard tz("XST3XDT,M10.1.0/0,M3.1.0/1");
    // 2026-03-01 is a Sunday. 12:00 local standard time = 15:00 UTC.
    // Earlier midnight: 00:00 summer time (UTC-2) = 02:00 UTC.
    EXPECT_EQ(local_day_start_at(utc(2026, 3, 1, 15, 0)), static_cast<double>(utc(2026, 3, 1, 2, 0)));
  }
  {
    // Summer time starts on the first Sunday of October at 00:00: midnight
    // does not exist that day.
    TzGuard tz("XST3XDT,M10.1.0/0,M3.1.0/1");
    const std::int64_t now = utc(2026, 10, 4, 15, 0);  // 2026-10-04 is a Sunday
    EXPECT_EQ(local_day_start_at(now), static_cast<double>(now - 86400));
  }
}

}  // namespace
}  // namespace gate
