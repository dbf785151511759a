// Credential decision, gate roster and end-to-end evaluation on the snapshot
// of the snapshot benchmark: 100,000 participants, 40 gates, an ACL of
// 100,000 entries (plus 2,000 QR entries, QR off at this gate) and 100,000
// members for the configured gate.
//
// 1. The lookup per decision kind, p50 and p99 per call:
//    - lookup_credential under the slot lock (with its warn entries going to a
//      real diagnostics file), and
//    - decide_scan without a ledger (normalisation, reference, lookup, scan id,
//      decision).
//    Target: p99 <= 5 us.
// 2. evaluate_credential end to end with its ledger row (WAL, synchronous
//    FULL) against the physical floor: a plain insert of the same row into an
//    unindexed table, its own commit, on a file with the same settings
//    (bare_ledger_insert.hpp), interleaved in blocks in the same run.
//    Target: the median over block pairs of evaluate / insert <= 1.3; not
//    judged when the floor's spread exceeds the margin.
// 3. get_gate_roster for the 100,000-member gate: first call (build), cached
//    call, and the JSON form with its size; get_gate_roster_json: first call
//    (serialise) beside the cached call.
//
// Usage: bench_decision [samples-per-kind [profile]]   (profile: decide_scan in
// a loop only, for a profiler)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "audit/audit_store.hpp"
#include "diagnostics/log.hpp"
#include "platform/crypto.hpp"
#include "decision/decision.hpp"
#include "decision/roster.hpp"
#include "snapshot/snapshot.hpp"
#include "support/git/snapshot_builder.hpp"
#include "bare_ledger_insert.hpp"
#include "bench_event.hpp"
#include "bench_support.hpp"
#include "floor_verdict.hpp"

namespace fs = std::filesystem;
using gate::bench::percentiles;
using gate::bench::Percentiles;
using gate::bench::seconds_since;
using Clock = std::chrono::steady_clock;

using gate::bench::die;

namespace {

// prefix + the number in six digits + suffix.
std::string numbered(const char* prefix, std::size_t n, const char* suffix = "") {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s%06zu%s", prefix, n, suffix);
  return buf;
}

struct Kind {
  const char* name;
  gate::CredentialLookup::Kind expected;
  gate::CredentialType type;
  std::function<std::string(std::size_t)> token;  // from a random participant number 1..100000
  bool broken = false;                            // decided against the inconsistent snapshot
};


}  // namespace

int main(int argc, char** argv) {
  std::size_t samples = 20000;
  if (argc > 1) samples = std::max<std::size_t>(100, std::strtoull(argv[1], nullptr, 10));
  gate::test::ensure_libgit2();

  const fs::path dir = gate::bench::fresh_bench_dir("decision");
  const fs::path sync_dir = dir / "access-sync";

  // The snapshot benchmark's event, with 2,000 QR entries in the configured
  // ACL and QR off at the configured gate (for the QR refusal).
  const gate::test::GeneratedSpec g = gate::bench::benchmark_event();
  gate::test::SnapshotSpec spec = gate::test::generated_snapshot(g);
  spec.gates[0].qr_supported = false;
  for (std::size_t i = 1; i <= 2000; ++i) {
    spec.acls["G01"].entries.push_back({numbered("QRX-", i), numbered("P", i), "qr"});
  }
  auto t = Clock::now();
  gate::test::write_working_tree(gate::test::render_snapshot(spec), sync_dir / "repository");
  std::printf("fixture: working tree written in %.1f s\n", seconds_since(t));
  t = Clock::now();
  auto validated = gate::validate_snapshot(gate::WorkingTreeSource(sync_dir / "repository"), "G01", {1});
  if (!validated) die("validation: " + validated.error().display());
  std::printf("snapshot: %zu participants, %zu gates, configured ACL %zu entries, %zu members (validated in %.1f s)\n",
              validated->participants.size(), g.gates, validated->acl.size(), validated->members.size(),
              seconds_since(t));

  gate::AppState state = gate::make_app_state();
  *state.sync_dir->lock().value() = sync_dir;
  gate::install_active_snapshot(*state.snapshot->lock().value(), std::move(*validated));
  const auto snapshot = state.snapshot->lock().value()->snapshot;

  // The inconsistent snapshot: this ACL with the participants of a tiny one.
  gate::AppState broken_state = gate::make_app_state();
  {
    gate::test::GeneratedSpec tiny;
    tiny.participants = 10;
    tiny.gates = 2;
    tiny.configured_acl = 10;
    tiny.other_members = 2;
    tiny.photos = 0;
    gate::test::write_working_tree(gate::test::render_snapshot(gate::test::generated_snapshot(tiny)), dir / "tiny");
    auto small = gate::validate_snapshot(gate::WorkingTreeSource(dir / "tiny"), "G01", {1});
    if (!small) die("tiny validation");
    auto broken = std::make_shared<gate::ActiveSnapshot>(*snapshot);
    broken->participants = small->participants;
    broken_state.snapshot->lock().value()->snapshot = broken;
  }

  using K = gate::CredentialLookup::Kind;
  using T = gate::CredentialType;
  const std::vector<Kind> kinds = {
      {"permit", K::Permit, T::Unknown, [](std::size_t n) { return numbered("04A1", n, "F6"); }},
      {"E-NOT-AUTHORIZED (type differs)", K::NotAuthorized, T::Qr,
       [](std::size_t n) { return numbered("04A1", n, "F6"); }},
      {"E-QR-NOT-ACCEPTED", K::QrNotAccepted, T::Unknown, [](std::size_t n) { return numbered("QRX-", 1 + n % 2000); }},
      {"E-OTHER-GATE", K::OtherGate, T::Unknown,
       [](std::size_t n) { return numbered("QR-P", 1 + n % 97500, "-7c1e"); }},
      {"E-NO-GATE-ACCESS", K::NoGateAccess, T::Unknown,
       [](std::size_t n) { return numbered("QR-P", 97501 + n % 2500, "-7c1e"); }},
      {"E-NOT-AUTHORIZED (participant id)", K::NotAuthorized, T::Unknown,
       [](std::size_t n) { return numbered("P", n); }},
      {"E-NOT-AUTHORIZED (entityId)", K::NotAuthorized, T::Unknown, [](std::size_t n) { return numbered("E", n); }},
      {"E-NOT-AUTHORIZED (unknown token)", K::NotAuthorized, T::Unknown,
       [](std::size_t n) { return numbered("UNKNOWN-", n, "-x"); }},
      {"E-PARTICIPANT-MISSING", K::ParticipantMissing, T::Unknown,
       [](std::size_t n) { return numbered("04A1", 11 + n % 99990, "F6"); }, true},
  };

  std::mt19937 rng(11);
  if (argc > 2 && std::string(argv[2]) == "profile") {
    // decide_scan of unknown tokens and permits only, for a profiler.
    for (std::size_t i = 0; i < samples; ++i) {
      const std::string token = i % 2 ? numbered("UNKNOWN-", i % 100000) : numbered("04A1", 1 + i % 100000, "F6");
      if (!gate::decide_scan(state, token, T::Unknown)) die("decide_scan");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  }
  std::vector<std::vector<std::string>> tokens(kinds.size());
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    tokens[k].reserve(samples);
    for (std::size_t i = 0; i < samples; ++i) tokens[k].push_back(kinds[k].token(1 + rng() % 100000));
  }
  auto time_lookups = [&](std::size_t k) {
    gate::AppState& st = kinds[k].broken ? broken_state : state;
    std::vector<double> ns;
    ns.reserve(samples);
    for (const auto& token : tokens[k]) {
      const auto start = Clock::now();
      gate::CredentialLookup found;
      {
        auto slot = st.snapshot->lock();
        found = gate::lookup_credential(slot->get(), token, kinds[k].type);
      }
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      if (found.kind != kinds[k].expected) die(std::string("unexpected lookup result for ") + kinds[k].name);
    }
    return percentiles(ns);
  };
  // The lookup with the diagnostics log in memory (as before the log file is
  // opened), then with the log file, then the whole decide_scan.
  std::vector<Percentiles> in_memory, with_file, decided;
  for (std::size_t k = 0; k < kinds.size(); ++k) in_memory.push_back(time_lookups(k));
  if (auto logs = gate::init_diagnostics(sync_dir / "logs"); !logs) die("diagnostics: " + logs.error());
  for (std::size_t k = 0; k < kinds.size(); ++k) with_file.push_back(time_lookups(k));
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    // decide_scan of ParticipantMissing also rewrites sync-state.json.
    if (kinds[k].broken) {
      decided.push_back({});
      continue;
    }
    std::vector<double> ns;
    for (const auto& token : tokens[k]) {
      const auto start = Clock::now();
      auto d = gate::decide_scan(state, token, kinds[k].type);
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      if (!d) die("decide_scan failed");
    }
    decided.push_back(percentiles(ns));
  }
  Percentiles empty_token;
  {
    std::vector<double> ns;
    for (std::size_t i = 0; i < samples; ++i) {
      const auto start = Clock::now();
      auto d = gate::decide_scan(state, i % 2 ? " \t\r\n" : "", T::Unknown);
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    empty_token = percentiles(ns);
  }

  std::printf("\n1. lookup per decision, %zu samples per kind (ns; p50 / p99)\n", samples);
  std::printf("%-36s %19s %19s %19s\n", "kind", "lookup [target]", "lookup, log file", "decide_scan, file");
  bool lookups_ok = true;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    lookups_ok = lookups_ok && in_memory[k].p99 <= 5000;
    char decide_text[32] = "(+ sync-state.json)";
    if (!kinds[k].broken)
      std::snprintf(decide_text, sizeof decide_text, "%6.0f / %6.0f", decided[k].p50, decided[k].p99);
    std::printf("%-36s    %6.0f / %6.0f    %6.0f / %6.0f %19s\n", kinds[k].name, in_memory[k].p50, in_memory[k].p99,
                with_file[k].p50, with_file[k].p99, decide_text);
  }
  std::printf("%-36s %19s %19s    %6.0f / %6.0f\n", "E-EMPTY-TOKEN", "(no lookup)", "(no lookup)", empty_token.p50,
              empty_token.p99);
  std::printf("lookup target p99 <= 5000 ns (tables, decision and warn entry in memory): %s\n",
              lookups_ok ? "OK" : "MISSED");
  {
    // Where decide_scan's time goes besides the lookup.
    auto time_of = [&](const std::function<void(std::size_t)>& fn) {
      std::vector<double> ns;
      for (std::size_t i = 0; i < samples; ++i) {
        const auto start = Clock::now();
        fn(i);
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      }
      return percentiles(ns);
    };
    std::size_t sink = 0;
    const auto norm =
        time_of([&](std::size_t i) { sink += gate::normalize_credential(numbered("04A1", i, "F6")).size(); });
    const auto fp =
        time_of([&](std::size_t i) { sink += gate::content_fingerprint(numbered("04A1", i, "F6")).size(); });
    const auto id = time_of([&](std::size_t) { sink += gate::uuid_v4().size(); });
    const auto log = time_of([&](std::size_t i) {
      gate::log_diagnostic(gate::Level::Warn, gate::stage::kScan,
                           numbered("Nilai pindaian cocok dengan identitas peserta P", i));
    });
    std::printf(
        "parts: normalise p50 %.0f ns, content_fingerprint p50 %.0f ns, uuid_v4 p50 %.0f ns, one warn entry "
        "to the diagnostics file p50 %.0f ns p99 %.0f ns (%zu)\n",
        norm.p50, fp.p50, id.p50, log.p50, log.p99, sink % 2);
  }

  // 2. End to end with the ledger row, against the bare insert.
  {
    auto store = gate::open_audit_db(dir / "e2e-ledger.db", "dev-bench");
    if (!store) die("open ledger: " + store.error());
    *state.db->lock().value() = *store;
    gate::bench::BareInserter bare(dir / "e2e-bare.db");
    const int blocks = 20;
    const int per_block = 50;
    std::vector<std::string> tokens;
    for (int i = 0; i < blocks * per_block; ++i) {
      // Permits (which also read the presence) and refusals, alternating.
      tokens.push_back(i % 2 ? numbered("04A1", 1 + rng() % 100000, "F6") : numbered("UNKNOWN-", i));
    }
    // The rows the bare side inserts: the same decisions, made beforehand.
    std::vector<gate::DecidedScan> decided;
    for (const auto& token : tokens) decided.push_back(*gate::decide_scan(state, token, T::Unknown));
    // Both files first grow their write-ahead logs to steady size.
    for (int i = 0; i < 300; ++i) {
      if (!gate::evaluate_credential(state, numbered("UNKNOWN-WARM-", i), std::nullopt)) die("evaluate_credential");
    }
    bare.warm_up(decided.front().decision, decided.front().credential_ref, *decided.front().revision);
    double e2e_s = 0, bare_s = 0;
    std::vector<double> block_ratios, bare_blocks;
    int next_e2e = 0, next_bare = 0;
    for (int block = 0; block < blocks; ++block) {
      double times[2] = {0, 0};  // evaluate, bare
      for (int side = 0; side < 2; ++side) {
        // Alternate which side goes first so drift of the disk affects both.
        const bool e2e_turn = (side == 0) == (block % 2 == 0);
        const auto start = Clock::now();
        for (int i = 0; i < per_block; ++i) {
          if (e2e_turn) {
            if (!gate::evaluate_credential(state, tokens[next_e2e++], std::nullopt)) die("evaluate_credential");
          } else {
            const auto& d = decided[next_bare++];
            bare.insert(d.decision, d.credential_ref, *d.revision);
          }
        }
        times[e2e_turn ? 0 : 1] = seconds_since(start);
      }
      e2e_s += times[0];
      bare_s += times[1];
      block_ratios.push_back(times[0] / times[1]);
      bare_blocks.push_back(times[1]);
    }
    const int n = blocks * per_block;
    const auto ratio = gate::bench::quartiles(block_ratios);
    const double floor_spread = gate::bench::quartiles(bare_blocks).relative_spread();
    std::printf(
        "\n2. evaluate_credential with ledger row: %.3f ms/decision (%.0f/s); floor, a plain insert into an "
        "unindexed table: %.3f ms/row (%.0f/s, spread of its blocks %.0f %%); %d each, half permits\n",
        1e3 * e2e_s / n, n / e2e_s, 1e3 * bare_s / n, n / bare_s, 100 * floor_spread, n);
    std::printf("   evaluate / insert: median of %d block pairs %.3f (quartiles %.3f-%.3f; target <= 1.3) %s; "
                "totals %.3f\n",
                blocks, ratio.median, ratio.p25, ratio.p75,
                gate::bench::verdict_at_most(ratio.median, 1.3, floor_spread).c_str(), e2e_s / bare_s);
    state.db->lock().value()->reset();
  }

  // 3. The roster of the 100,000-member gate.
  {
    t = Clock::now();
    auto first = gate::get_gate_roster(state);
    const double build_ms = 1e3 * seconds_since(t);
    if (!first) die("roster");
    std::vector<double> cached_ns;
    for (int i = 0; i < 50; ++i) {
      t = Clock::now();
      auto again = gate::get_gate_roster(state);
      cached_ns.push_back(1e9 * seconds_since(t));
      if (again->get() != first->get()) die("roster cache missed");
    }
    t = Clock::now();
    const auto json = gate::roster_to_json(**first);
    const double to_json_ms = 1e3 * seconds_since(t);
    t = Clock::now();
    const std::string text = json.dump();
    const double dump_ms = 1e3 * seconds_since(t);
    std::size_t bound = 0;
    for (const auto& e : **first) bound += e.card_bound ? 1 : 0;
    std::printf(
        "\n3. get_gate_roster: %zu entries (%zu card-bound); first call (build) %.1f ms, cached call p50 %.0f "
        "ns\n",
        (*first)->size(), bound, build_ms, percentiles(cached_ns).p50);
    std::printf("   JSON form by hand: to_json %.1f ms, dump %.1f ms, %zu bytes (%.1f MiB)\n", to_json_ms, dump_ms,
                text.size(), text.size() / 1048576.0);

    // The cached JSON text: the first call serialises (the list is already
    // cached), later calls share it.
    t = Clock::now();
    auto first_text = gate::get_gate_roster_json(state);
    const double text_first_ms = 1e3 * seconds_since(t);
    if (!first_text) die("roster json");
    if (**first_text != text) die("roster json differs from roster_to_json");
    std::vector<double> text_cached_ns;
    for (int i = 0; i < 50; ++i) {
      t = Clock::now();
      auto again = gate::get_gate_roster_json(state);
      text_cached_ns.push_back(1e9 * seconds_since(t));
      if (again->get() != first_text->get()) die("roster json cache missed");
    }
    std::printf("   get_gate_roster_json: first call (serialise) %.1f ms, cached call p50 %.0f ns, p99 %.0f ns\n",
                text_first_ms, percentiles(text_cached_ns).p50, percentiles(text_cached_ns).p99);
  }

  state = gate::AppState{};
  broken_state = gate::AppState{};
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
