// Ledger benchmarks.
//
// 1. Recording throughput: record_evaluation against a bare SQLite insert of
//    the same audit_log row through a plain prepared statement, both on files
//    with the ledger's pragmas (WAL, synchronous FULL), interleaved in the
//    same run. Target: ledger / bare <= 1.3.
// 2. Read side on a large ledger (1,000,000 audit rows and 1,000,000 events
//    across 40 gates): attendance_summary of one gate, telemetry_counts and
//    the first audit page, each timed (median of several runs).
//
// Usage: bench_ledger [folder]   (default: a fresh folder under /tmp, removed
// afterwards; a large-ledger.db already in the given folder is reused)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audit/attendance_events.hpp"
#include "audit/audit_store.hpp"
#include "audit/exchange.hpp"
#include "audit/queries.hpp"
#include "audit/recording.hpp"
#include "audit/sqlite.hpp"
#include "bare_ledger_insert.hpp"
#include "bench_support.hpp"

namespace fs = std::filesystem;
using gate::bench::seconds_since;
using Clock = std::chrono::steady_clock;

using gate::bench::die;

namespace {

template <class T>
T must(gate::Expected<T> value, const char* what) {
  if (!value) die(std::string(what) + ": " + value.error());
  return std::move(*value);
}

void must(gate::Status status, const char* what) {
  if (!status) die(std::string(what) + ": " + status.error());
}

gate::ScanDecision make_decision(const std::string& scan_id, int i) {
  gate::ScanDecision d;
  d.scan_id = scan_id;
  d.outcome = gate::Outcome::Permit;
  d.source = gate::DecisionSource::Offline;
  d.gate_context = gate::GateContext{"GATE-01", "Gate 1", std::nullopt, std::nullopt, false};
  d.credential_type = gate::CredentialType::Rfid;
  gate::ParticipantPreview preview;
  preview.peserta_id = std::string("P").append(std::to_string(i % 5000));
  preview.name = std::string("Peserta ").append(std::to_string(i % 5000));
  preview.category = "wilayah";
  preview.origin = "Bandung";
  d.preview = preview;
  return d;
}

// --- 1. recording throughput ------------------------------------------------


void bench_recording(const fs::path& dir) {
  const int blocks = 20;
  const int per_block = 100;
  const int warm_up = 300;
  for (const char* name : {"throughput-ledger.db", "throughput-bare.db", "throughput-bare.db-schema"}) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir / (std::string(name) + suffix));
  }
  auto store = must(gate::open_audit_db(dir / "throughput-ledger.db", "dev-bench"), "open ledger");
  gate::bench::BareInserter bare(dir / "throughput-bare.db");
  std::vector<gate::ScanDecision> decisions;
  for (int i = 0; i < blocks * per_block * 2 + 2 * warm_up; ++i)
    decisions.push_back(make_decision("scan-" + std::to_string(i), i));

  double ledger_seconds = 0;
  double bare_seconds = 0;
  const std::optional<std::string> revision("rev-1");
  int next = 0;
  // Both files first grow their write-ahead logs to steady size.
  for (int i = 0; i < warm_up; ++i) {
    must(gate::record_evaluation(*store, decisions[next++], "sha256:0123456789ab", revision), "record_evaluation");
    bare.insert(decisions[next++], "sha256:0123456789ab", "rev-1");
  }
  for (int block = 0; block < blocks; ++block) {
    // Alternate which side goes first so drift of the disk affects both.
    for (int side = 0; side < 2; ++side) {
      const bool ledger_turn = (side == 0) == (block % 2 == 0);
      const auto start = Clock::now();
      for (int i = 0; i < per_block; ++i) {
        const auto& d = decisions[next++];
        if (ledger_turn) {
          must(gate::record_evaluation(*store, d, "sha256:0123456789ab", revision), "record_evaluation");
        } else {
          bare.insert(d, "sha256:0123456789ab", "rev-1");
        }
      }
      (ledger_turn ? ledger_seconds : bare_seconds) += seconds_since(start);
    }
  }
  const int n = blocks * per_block;
  const double ratio = ledger_seconds / bare_seconds;
  std::printf("recording: record_evaluation %.1f rows/s (%.3f ms/row), bare insert %.1f rows/s (%.3f ms/row)\n",
              n / ledger_seconds, 1000 * ledger_seconds / n, n / bare_seconds, 1000 * bare_seconds / n);
  std::printf("recording: ratio ledger/bare = %.3f (target <= 1.3) %s\n", ratio, ratio <= 1.3 ? "OK" : "OVER TARGET");

  // The whole recording of a permitted scan (decision row, then the check-in
  // transaction with event and fold), for information.
  const auto start = Clock::now();
  const int recordings = 300;
  for (int i = 0; i < recordings; ++i) {
    auto d = make_decision("rec-" + std::to_string(i), i);
    must(gate::record_evaluation(*store, d, "sha256:0123456789ab", revision), "record_evaluation");
    must(gate::record_scan_action(*store, d.scan_id, gate::GateAction::CheckIn, false), "record_scan_action");
  }
  const double rec = seconds_since(start);
  std::printf("recording: decision row + record_scan_action %.1f scans/s (%.3f ms/scan)\n", recordings / rec,
              1000 * rec / recordings);
}

// --- 2. read side on a large ledger -----------------------------------------

constexpr int kGates = 40;
constexpr int kAuditRows = 1'000'000;
constexpr int kEvents = 1'000'000;
constexpr int kParticipantsPerGate = 2'500;
constexpr double kStart = 1'750'000'000.0;  // five event days from here
constexpr double kSpan = 5 * 86'400.0;

void populate(const fs::path& path) {
  {
    auto store = must(gate::open_audit_db(path, "dev-bench"), "create ledger");
    (void)store;
  }
  auto db = must(gate::sqlite::Connection::open(path), "populate open");
  must(db.exec("PRAGMA synchronous = OFF"), "pragma");
  must(db.exec("BEGIN"), "begin");
  // Row i: gate i % 40, participant (i / 40) % 2500 of that gate, time
  // spread evenly over five days; by i / 40: every 4th row of a gate a
  // deny, permits recorded as check_in / check_out / none in turn; every
  // 50th row simulated, every 7th exported.
  const std::string audit_sql =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kAuditRows - 1) +
      ") INSERT INTO audit_log (scan_id, credential_ref, credential_type, gate_id, timestamp, source, outcome, "
      "action, revision, peserta_id, name, denial_code, denial_message, synced, simulated, device_id, category, "
      "origin) SELECT 'scan-' || i, 'sha256:' || printf('%012x', i), 'rfid', printf('GATE-%02d', i % " +
      std::to_string(kGates) + "), " + std::to_string(kStart) + " + i * " + std::to_string(kSpan / kAuditRows) +
      ", 'offline', CASE WHEN (i / 40) % 4 = 3 THEN 'deny' ELSE 'permit' END, "
      "CASE WHEN (i / 40) % 4 = 3 THEN 'none' WHEN (i / 40) % 3 = 0 THEN 'check_in' WHEN (i / 40) % 3 = 1 "
      "THEN 'check_out' ELSE 'none' END, 'rev-1', printf('P%02d-%04d', i % " +
      std::to_string(kGates) + ", (i / " + std::to_string(kGates) + ") % " + std::to_string(kParticipantsPerGate) +
      "), 'Peserta ' || i, CASE WHEN (i / 40) % 4 = 3 THEN 'E-NOT-AUTHORIZED' END, "
      "CASE WHEN (i / 40) % 4 = 3 THEN 'Ditolak.' END, i % 7 = 0, i % 50 = 0, 'dev-bench', 'wilayah', 'Bandung' FROM n";
  must(db.exec(audit_sql.c_str()), "populate audit_log");
  const std::string events_sql =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kEvents - 1) +
      ") INSERT INTO attendance_events (event_id, scan_id, peserta_id, gate_id, device_id, action, occurred_at, "
      "revision, simulated, presence_tracked, revoked_at, pending_push) SELECT printf('%08x-0000-4000-8000-%012x', "
      "i, i), 'scan-' || i, printf('P%02d-%04d', i % " +
      std::to_string(kGates) + ", (i / " + std::to_string(kGates) + ") % " + std::to_string(kParticipantsPerGate) +
      "), printf('GATE-%02d', i % " + std::to_string(kGates) + "), CASE WHEN i % 3 = 0 THEN 'dev-bench' ELSE 'dev-' "
      "|| (i % 5) END, CASE WHEN (i / 40) % 2 = 0 THEN 'check_in' ELSE 'check_out' END, " +
      std::to_string(kStart) + " + i * " + std::to_string(kSpan / kEvents) +
      ", 'rev-1', 0, 1, CASE WHEN i % 97 = 0 THEN " + std::to_string(kStart + kSpan) +
      " END, i > " + std::to_string(kEvents - 300) + " FROM n";
  must(db.exec(events_sql.c_str()), "populate attendance_events");
  must(db.exec("COMMIT"), "commit");
  // The presence cache of every pair, folded by the ledger itself.
  auto store = must(gate::open_audit_db(path, "dev-bench"), "reopen");
  {
    auto lock = must(store->lock(), "lock");
    auto& conn = lock.get();
    must(conn.exec("BEGIN"), "begin");
    must(gate::rebuild_participant_states(conn), "rebuild");
    must(conn.exec("COMMIT"), "commit");
    // A station's write-ahead log stays small (automatic checkpoints); leave
    // the bulk load's log behind as well.
    must(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }
}

double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    times.push_back(1000 * seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void bench_queries(const fs::path& dir) {
  const auto path = dir / "large-ledger.db";
  if (fs::exists(path)) {
    std::printf("large ledger: reusing %s\n", path.c_str());
  } else {
    const auto start = Clock::now();
    populate(path);
    std::printf("large ledger: %d audit rows, %d events, %d gates built in %.1f s\n", kAuditRows, kEvents, kGates,
                seconds_since(start));
  }
  auto store = must(gate::open_audit_db(path, "dev-bench"), "open large ledger");
  std::size_t summary_rows = 0;
  const double summary = median_ms(7, [&] {
    summary_rows = must(gate::attendance_summary(*store, "GATE-07"), "attendance_summary").size();
  });
  std::printf("get_attendance_summary (GATE-07, %zu participants): %.2f ms\n", summary_rows, summary);
  gate::TelemetryCounts counts;
  const double telemetry = median_ms(7, [&] {
    counts = must(gate::telemetry_counts(*store, kStart + 4 * 86'400.0), "telemetry_counts");
  });
  std::printf("telemetry_counts (total %lld, since %lld, inside %lld, pending %lld): %.2f ms\n",
              static_cast<long long>(counts.total), static_cast<long long>(counts.scans_since),
              static_cast<long long>(counts.inside_now), static_cast<long long>(counts.pending_events), telemetry);
  const double page = median_ms(7, [&] { must(gate::query_audit_page(*store, 200, 0), "query_audit_page"); });
  std::printf("get_audit_log (limit 200, offset 0): %.2f ms\n", page);
  const double deep = median_ms(7, [&] { must(gate::query_audit_page(*store, 200, 100'000), "query_audit_page"); });
  std::printf("get_audit_log (limit 200, offset 100000): %.2f ms\n", deep);
  const double history = median_ms(7, [&] { must(gate::query_audit_history(*store, "P07-0042"), "history"); });
  std::printf("query_history (one participant): %.2f ms\n", history);
  const double audit = median_ms(7, [&] { must(gate::audit_counts(*store), "audit_counts"); });
  std::printf("get_audit_counts: %.2f ms\n", audit);
  const double pending = median_ms(7, [&] { must(gate::pending_attendance_events(*store, 200), "pending"); });
  std::printf("pending_attendance_events (200): %.2f ms\n", pending);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  bool remove_dir = false;
  if (argc > 1) {
    dir = argv[1];
    fs::create_directories(dir);
  } else {
    char tmpl[] = "/tmp/bench-ledger-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
    dir = tmpl;
    remove_dir = true;
  }
  bench_recording(dir);
  bench_queries(dir);
  if (remove_dir) fs::remove_all(dir);
  return 0;
}
