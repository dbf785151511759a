// Ledger benchmarks on a ledger as a station holds it late in a long event:
// 100,000 participants scanned at the station's gate G01 over the last five
// days (1,000,000 decisions: 2 % at G02, where the station stood before,
// 0.1 % without a snapshot; every 4th a refusal, the permits recorded as
// check-in, check-out or not at all in turn; every 50th simulated; all but
// the last day exported), 500,000 attendance events (every 97th revoked, the
// last 1,000 not yet sent) and the presence folded from them.
//
// 1. A scan as the operator makes it: the Release `gate-station --headless`
//    on that ledger and the benchmarks' 100,000-participant event, driven
//    over its loopback transport: evaluate_credential of a permitted card,
//    then record_attendance of the action the decision permits; both
//    answers arrive only once their rows are durable.
//    Floor: the two durable commits a scan needs and nothing else: two plain
//    inserts of a decision row into an unindexed table, each its own
//    commit, on a file with the ledger's settings (WAL, synchronous FULL) on
//    the same file system (bare_ledger_insert.hpp).
//    Scans and floor alternate in blocks (which one goes first alternates
//    too); the figure is the median over block pairs of (scan / two
//    inserts). Target: <= 2. Printed beside it: what the station writes to
//    disk per scan (its /proc io: write-ahead log, checkpoints and its log
//    lines), what the floor writes per pair, and the spreads. The figure is
//    not judged when the floor's spread exceeds its margin to the target.
// 2. The ledger's queries on the same ledger after the scans (in process,
//    the station ended): each timed, median of several runs.
//
// Usage: bench_ledger [blocks [scans-per-block]]   (default 30 blocks of 40)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/attendance_events.hpp"
#include "audit/audit_store.hpp"
#include "audit/exchange.hpp"
#include "audit/export.hpp"
#include "audit/queries.hpp"
#include "audit/recording.hpp"
#include "audit/sqlite.hpp"
#include "bare_ledger_insert.hpp"
#include "bench_station.hpp"
#include "bench_support.hpp"
#include "floor_verdict.hpp"
#include "platform/crypto.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using gate::bench::seconds_since;

namespace {

// A broken set-up ends the run with status 2 (a missed target never does).
[[noreturn]] void die(const std::string& what) { gate::bench::die(what, 2); }

template <class T>
T must(gate::Expected<T> value, const char* what) {
  if (!value) die(std::string(what) + ": " + value.error());
  return std::move(*value);
}

void must(gate::Status status, const char* what) {
  if (!status) die(std::string(what) + ": " + status.error());
}

constexpr int kParticipants = 100'000;
constexpr int kDecisions = 1'000'000;
constexpr double kDay = 86'400.0;

std::string card(int participant) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "04A1%06dF6", participant);
  return buf;
}

// --- the ledger --------------------------------------------------------------

// Writes the ledger described above at `path` with the ledger's own schema,
// its last decision `end` Unix seconds.
void populate(const fs::path& path, double end) {
  must(gate::open_audit_db(path, "dev-bench"), "create ledger");
  auto db = must(gate::sqlite::Connection::open(path), "populate open");
  must(db.exec("PRAGMA synchronous = OFF"), "pragma");
  must(db.exec("PRAGMA cache_size = -524288"), "pragma");
  must(db.exec("BEGIN"), "begin");
  const double start = end - 5 * kDay;
  const std::string uuid =
      "lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-8' || "
      "substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))";
  // Decision i: participant 1 + (i * 7919) % 100000 (each about ten times,
  // spread over the days), at G02 when i % 50 = 7, without snapshot (no
  // gate, no participant) when i % 1000 = 999.
  const std::string audit_sql =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kDecisions - 1) +
      ") INSERT INTO audit_log (scan_id, credential_ref, credential_type, gate_id, timestamp, source, outcome, "
      "action, revision, peserta_id, name, denial_code, denial_message, synced, simulated, device_id, category, "
      "origin) SELECT " + uuid + ", 'sha256:' || printf('%012x', i * 2654435761 % 281474976710597), 'rfid', "
      "CASE WHEN i % 1000 = 999 THEN '' WHEN i % 50 = 7 THEN 'G02' ELSE 'G01' END, " + std::to_string(start) +
      " + i * " + std::to_string(5 * kDay / kDecisions) +
      ", CASE WHEN i % 1000 = 999 THEN 'none' ELSE 'offline' END, "
      "CASE WHEN i % 1000 = 999 THEN 'unavailable' WHEN i % 4 = 3 THEN 'deny' ELSE 'permit' END, "
      "CASE WHEN i % 4 = 3 OR i % 1000 = 999 THEN 'none' WHEN i % 3 = 0 THEN 'check_in' "
      "WHEN i % 3 = 1 THEN 'check_out' ELSE 'none' END, 'rev-1', "
      "CASE WHEN i % 1000 <> 999 THEN printf('P%06d', 1 + (i * 7919) % " + std::to_string(kParticipants) + ") END, "
      "CASE WHEN i % 1000 <> 999 THEN 'Peserta Nomor ' || (1 + (i * 7919) % " + std::to_string(kParticipants) +
      ") || ' Contoh' END, CASE WHEN i % 4 = 3 THEN 'E-NOT-AUTHORIZED' END, "
      "CASE WHEN i % 4 = 3 THEN 'Kartu tidak terdaftar untuk gate ini.' END, "
      "i < " + std::to_string(kDecisions * 4 / 5) + " AND i % 50 <> 0 AND i % 50 <> 7 AND i % 1000 <> 999, "
      "i % 50 = 0, 'dev-bench', CASE WHEN i % 3 = 0 THEN 'panitia' ELSE 'wilayah' END, "
      "'Kabupaten Contoh ' || (i % 500) FROM n";
  must(db.exec(audit_sql.c_str()), "populate audit_log");
  const std::string events_sql =
      "INSERT INTO attendance_events (event_id, scan_id, peserta_id, gate_id, device_id, action, occurred_at, "
      "revision, simulated, presence_tracked, revoked_at, pending_push) SELECT " + uuid +
      ", scan_id, peserta_id, gate_id, device_id, action, timestamp + 2, revision, simulated, 1, "
      "CASE WHEN audit_id % 97 = 0 THEN timestamp + 60 END, 0 FROM audit_log "
      "WHERE action <> 'none' ORDER BY audit_id";
  must(db.exec(events_sql.c_str()), "populate attendance_events");
  must(db.exec("UPDATE attendance_events SET pending_push = 1 WHERE simulated = 0 AND local_seq > "
               "(SELECT MAX(local_seq) - 1000 FROM attendance_events)"),
       "pending events");
  must(db.exec("COMMIT"), "commit");
  // The presence cache of every pair, folded by the ledger itself.
  auto store = must(gate::open_audit_db(path, "dev-bench"), "reopen");
  auto lock = must(store->lock(), "lock");
  auto& conn = lock.get();
  must(conn.exec("PRAGMA cache_size = -524288"), "pragma");
  must(conn.exec("BEGIN"), "begin");
  must(gate::rebuild_participant_states(conn), "rebuild");
  must(conn.exec("COMMIT"), "commit");
  // A station's write-ahead log stays small (automatic checkpoints); leave
  // the bulk load's log behind as well.
  must(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

// --- the station ---------------------------------------------------------------

// Bytes the process has caused to be written to storage so far.
std::uint64_t written_bytes(int pid) {
  std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/io");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("write_bytes:")) return std::strtoull(line.c_str() + 12, nullptr, 10);
  }
  die("no write_bytes in /proc io");
}

// CPU seconds (user + system) the process has used so far.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');
  if (end == std::string::npos) die("unreadable /proc stat");
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches (voluntary and not) of all the process's threads so far.
std::uint64_t context_switches(int pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return total;
}

// One scan over the transport; returns its scan id.
std::string scan(gate::test::LoopbackClient& client, int participant) {
  auto decided = client.invoke("evaluate_credential", {{"value", card(participant)}, {"credentialType", "rfid"}});
  if (!decided.ok()) die("evaluate_credential: " + decided.body);
  const auto& d = decided.value();
  if (d.value("outcome", "") != "permit") die("evaluate_credential did not permit: " + decided.body);
  const std::string scan_id = d.at("scan_id").get<std::string>();
  auto recorded = client.invoke("record_attendance", {{"scanId", scan_id}, {"action", d.at("permitted_action")}});
  if (!recorded.ok()) die("record_attendance: " + recorded.body);
  return scan_id;
}

gate::ScanDecision floor_decision(int participant) {
  gate::ScanDecision d;
  d.scan_id = gate::uuid_v4();
  d.outcome = gate::Outcome::Permit;
  d.source = gate::DecisionSource::Offline;
  d.gate_context = gate::GateContext{"G01", "Gerbang 1", std::nullopt, std::nullopt, false};
  d.credential_type = gate::CredentialType::Rfid;
  gate::ParticipantPreview preview;
  char id[16];
  std::snprintf(id, sizeof id, "P%06d", participant);
  preview.peserta_id = id;
  preview.name = "Peserta Nomor " + std::to_string(participant) + " Contoh";
  preview.category = "wilayah";
  preview.origin = "Kabupaten Contoh " + std::to_string(participant % 500);
  d.preview = preview;
  return d;
}

struct ScanRun {
  std::vector<std::string> scan_ids;
};

void bench_queries(const fs::path& path, const ScanRun& run);

// Runs part 1, then `after` on the station's ledger once the station ended.
void bench_scans(int blocks, int per_block, const std::function<void(const fs::path&, const ScanRun&)>& after) {
  gate::test::StationHome home;
  gate::test::ProcessSweeper sweeper;  // whatever the station leaves behind ends with the run

  auto t = Clock::now();
  const gate::test::GeneratedSpec event = gate::bench::benchmark_event();
  gate::test::SnapshotSpec spec = gate::test::generated_snapshot(event);
  spec.revision = "rev-ledger-1";
  (void)gate::bench::provision_station(home, spec, "dev-bench");
  std::printf("event: %zu participants, repository written in %.1f s\n", event.participants, seconds_since(t));

  t = Clock::now();
  fs::create_directories(home.data_dir());
  populate(home.data_dir() / "access-gate.db", gate::ledger_now() - 60);
  std::printf("ledger: %d decisions of %d participants over five days written in %.1f s (%.0f MiB)\n", kDecisions,
              kParticipants, seconds_since(t), fs::file_size(home.data_dir() / "access-gate.db") / 1048576.0);

  gate::test::Station station = gate::test::Station::start(home, {"--headless"});
  const auto address = gate::bench::operator_address(station);
  gate::test::LoopbackClient client(address.port, address.token);
  if (!gate::bench::revision_active_within(client, spec.revision, std::chrono::seconds(300)))
    die("the start-up pass did not activate " + spec.revision);
  const int pid = station.pid();

  gate::bench::BareInserter floor(home.output_dir() / "floor.db");
  std::vector<int> participants(kParticipants);
  for (int i = 0; i < kParticipants; ++i) participants[i] = i + 1;
  std::shuffle(participants.begin(), participants.end(), std::mt19937(33));
  std::size_t next = 0;
  ScanRun run;
  auto scan_block = [&](int count) {
    for (int i = 0; i < count; ++i) run.scan_ids.push_back(scan(client, participants[next++ % participants.size()]));
  };
  std::vector<gate::ScanDecision> floor_rows;
  for (int i = 0; i < 2 * blocks * per_block; ++i) floor_rows.push_back(floor_decision(1 + i % kParticipants));
  std::size_t next_floor = 0;
  auto floor_block = [&](int count) {
    for (int i = 0; i < 2 * count; ++i) floor.insert(floor_rows[next_floor++], "sha256:0123456789ab", "rev-ledger-1");
  };

  // Both files first grow their write-ahead logs to steady size (a scan
  // writes over ten pages, so 100 scans fill the station's log once).
  scan_block(100);
  floor.warm_up(floor_rows.front(), "sha256:0123456789ab", "rev-ledger-1");
  // Two round trips of a command that touches no disk: the transport's
  // share of a scan, for information.
  auto transport_block = [&](int count) {
    for (int i = 0; i < 2 * count; ++i) {
      if (!client.invoke("get_gate_config").ok()) die("get_gate_config failed");
    }
  };
  std::vector<double> scan_ms, floor_ms, transport_ms, ratios;
  std::uint64_t station_bytes = 0, floor_bytes = 0, station_switches = 0, transport_switches = 0;
  double station_cpu = 0, floor_cpu = 0, transport_cpu = 0;
  for (int block = 0; block < blocks; ++block) {
    double ms[3] = {0, 0, 0};  // per scan, per two inserts, per two round trips
    for (int turn = 0; turn < 3; ++turn) {
      // Each of the three goes first, second and last in turn.
      const int side = (turn + block) % 3;
      const int who = side == 1 ? 0 : pid;
      const std::uint64_t written = written_bytes(who);
      const double cpu = cpu_seconds(who);
      const std::uint64_t switches = side == 1 ? 0 : context_switches(pid);
      const auto start = Clock::now();
      side == 0 ? scan_block(per_block) : side == 1 ? floor_block(per_block) : transport_block(per_block);
      ms[side] = 1e3 * seconds_since(start) / per_block;
      if (side != 1) (side == 0 ? station_switches : transport_switches) += context_switches(pid) - switches;
      if (side == 2) {
        transport_cpu += cpu_seconds(who) - cpu;
        continue;
      }
      (side == 0 ? station_bytes : floor_bytes) += written_bytes(who) - written;
      (side == 0 ? station_cpu : floor_cpu) += cpu_seconds(who) - cpu;
    }
    scan_ms.push_back(ms[0]);
    floor_ms.push_back(ms[1]);
    transport_ms.push_back(ms[2]);
    ratios.push_back(ms[0] / ms[1]);
  }
  const int scans = blocks * per_block;
  const auto s = gate::bench::quartiles(scan_ms);
  const auto f = gate::bench::quartiles(floor_ms);
  const auto r = gate::bench::quartiles(ratios);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("\n1. a scan through the transport (evaluate_credential + record_attendance), %d blocks of %d, "
              "interleaved with the floor (load %.1f)\n",
              blocks, per_block, load[0]);
  std::printf("   scan: median %.3f ms (%.0f scans/s), quartiles %.3f-%.3f ms (spread %.0f %%); the station writes "
              "%.1f KiB = %.1f pages of 4 KiB and uses %.3f ms of CPU and %.1f thread switches per scan\n",
              s.median, 1e3 / s.median, s.p25, s.p75, 100 * s.relative_spread(), station_bytes / 1024.0 / scans,
              station_bytes / 4096.0 / scans, 1e3 * station_cpu / scans,
              static_cast<double>(station_switches) / scans);
  std::printf("   floor, two plain inserts into an unindexed table: median %.3f ms, quartiles %.3f-%.3f ms "
              "(spread %.0f %%); %.1f pages and %.3f ms of CPU per pair\n",
              f.median, f.p25, f.p75, 100 * f.relative_spread(), floor_bytes / 4096.0 / scans,
              1e3 * floor_cpu / scans);
  const auto tr = gate::bench::quartiles(transport_ms);
  std::printf("   two round trips of get_gate_config (touches no disk; for information): median %.3f ms, quartiles "
              "%.3f-%.3f ms; the station uses %.3f ms of CPU and %.1f thread switches for them\n",
              tr.median, tr.p25, tr.p75, 1e3 * transport_cpu / scans, static_cast<double>(transport_switches) / scans);
  std::printf("   scan / two inserts: median of %d block pairs %.2f (quartiles %.2f-%.2f; target <= 2.0) %s\n", blocks,
              r.median, r.p25, r.p75, gate::bench::verdict_at_most(r.median, 2.0, f.relative_spread()).c_str());

  gate::bench::stop_station(station, home);
  after(home.data_dir() / "access-gate.db", run);
}

// --- 2. the queries -------------------------------------------------------------

double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    times.push_back(1000 * seconds_since(start));
  }
  return gate::bench::quartiles(times).median;
}

// The ledger's share of a scan: the same writes in process (the decision's
// presence read and row, then the recording), against the same floor.
void bench_ledger_share(gate::AuditStore& store, const fs::path& floor_path, int blocks, int per_block) {
  gate::bench::BareInserter floor(floor_path);
  const std::optional<std::string> revision("rev-ledger-1");
  int participant = 50'000;
  auto write_scan = [&] {
    gate::ScanDecision d = floor_decision(1 + participant++ % kParticipants);
    const auto prior = must(gate::prior_activity_for(store, d.preview->peserta_id, "G01"), "prior activity");
    must(gate::record_evaluation(store, d, "sha256:0123456789ab", revision), "record_evaluation");
    const auto action = prior.is_inside ? gate::GateAction::CheckOut : gate::GateAction::CheckIn;
    must(gate::record_scan_action(store, d.scan_id, action, true), "record_scan_action");
  };
  auto insert_pair = [&] {
    for (int i = 0; i < 2; ++i) floor.insert(floor_decision(1 + i), "sha256:0123456789ab", "rev-ledger-1");
  };
  for (int i = 0; i < 100; ++i) write_scan();
  floor.warm_up(floor_decision(1), "sha256:0123456789ab", "rev-ledger-1");
  std::vector<double> ratios;
  for (int block = 0; block < blocks; ++block) {
    double ms[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
      const bool scans_turn = (side == 0) == (block % 2 == 0);
      const auto start = Clock::now();
      for (int i = 0; i < per_block; ++i) scans_turn ? write_scan() : insert_pair();
      ms[scans_turn ? 0 : 1] = 1e3 * seconds_since(start) / per_block;
    }
    ratios.push_back(ms[0] / ms[1]);
  }
  const auto r = gate::bench::quartiles(ratios);
  std::printf("   the ledger's share, the same writes in process (no transport, no decision): median of %d block "
              "pairs %.2f x two inserts (quartiles %.2f-%.2f; for information)\n",
              blocks, r.median, r.p25, r.p75);
}

void bench_queries(const fs::path& path, const ScanRun& run) {
  auto store = must(gate::open_audit_db(path, "dev-bench"), "open ledger");
  bench_ledger_share(*store, path.parent_path() / "floor-share.db", 20, 40);
  std::printf("\n2. the ledger's queries after the scans (median of runs, ms)\n");
  std::size_t rows = 0;
  double ms = median_ms(5, [&] { rows = must(gate::attendance_summary(*store, "G01"), "attendance_summary").size(); });
  std::printf("   get_attendance_summary, whole gate (%zu participants): %.1f\n", rows, ms);
  ms = median_ms(21, [&] { must(gate::attendance_summary(*store, "G01", "P004242"), "attendance_summary"); });
  std::printf("   get_attendance_summary, one participant: %.3f\n", ms);
  ms = median_ms(21, [&] { must(gate::query_audit_history(*store, "P004242"), "history"); });
  std::printf("   query_history: %.3f\n", ms);
  ms = median_ms(21, [&] { must(gate::query_audit_page(*store, 200, 0), "query_audit_page"); });
  std::printf("   get_audit_log (200, offset 0): %.3f\n", ms);
  ms = median_ms(7, [&] { must(gate::query_audit_page(*store, 200, 100'000), "query_audit_page"); });
  std::printf("   get_audit_log (200, offset 100000): %.1f\n", ms);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  const double day_start = static_cast<double>(std::mktime(&local));
  gate::TelemetryCounts counts;
  ms = median_ms(7, [&] { counts = must(gate::telemetry_counts(*store, day_start), "telemetry_counts"); });
  std::printf("   telemetry_counts (total %lld, today %lld, inside %lld, pending %lld): %.1f\n",
              static_cast<long long>(counts.total), static_cast<long long>(counts.scans_since),
              static_cast<long long>(counts.inside_now), static_cast<long long>(counts.pending_events), ms);
  ms = median_ms(7, [&] { must(gate::audit_counts(*store), "audit_counts"); });
  std::printf("   get_audit_counts: %.1f\n", ms);
  ms = median_ms(7, [&] { must(gate::reset_guard_counts(*store), "reset_guard_counts"); });
  std::printf("   reset guard counts: %.1f\n", ms);
  ms = median_ms(21, [&] { must(gate::pending_attendance_events(*store, 200), "pending"); });
  std::printf("   pending_attendance_events (200): %.3f\n", ms);
  ms = median_ms(21, [&] { must(gate::count_pending_events(*store), "count pending"); });
  std::printf("   count_pending_events: %.3f\n", ms);
  ms = median_ms(3, [&] { rows = must(gate::read_export_rows(*store, "G01"), "export").scans.size(); });
  std::printf("   export rows (%zu scan rows, with the recap): %.0f\n", rows, ms);
  // The undo of recorded scans, each its own durable commit.
  std::size_t undone = 0;
  ms = median_ms(15, [&] { must(gate::revert_scan_action(*store, run.scan_ids.at(undone++)), "undo"); });
  std::printf("   undo of a recorded scan (durable): %.2f\n", ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::max(4, std::atoi(argv[1])) : 30;
  const int per_block = argc > 2 ? std::max(5, std::atoi(argv[2])) : 40;
  gate::test::ensure_libgit2();
  bench_scans(blocks, per_block, bench_queries);
  return 0;
}
