/*
 * Turns a command name and its raw arguments into work that can be run later. A prepare function
 * decodes its arguments at once, so a bad one is refused before anything runs, and returns a
 * closure that owns the decoded values and, where the body needs it, a copy of the state. When
 * run, the closure calls the command's body and shapes the result into a BridgeReply, mostly
 * through answer or answer_value. find_command picks the entry by name, and the entry's kind tells
 * the dispatcher which thread should run the closure.
 */
#include "bridge/command_table.hpp"

#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/admin_password.hpp"
#include "core/data_dir_path.hpp"
#include "core/gate_config_commands.hpp"
#include "attendance_sync/exchange.hpp"
#include "attendance_sync/exchange_records.hpp"
#include "audit/export.hpp"
#include "audit/queries.hpp"
#include "audit/recording.hpp"
#include "diagnostics/log.hpp"
#include "decision/credential_holder.hpp"
#include "decision/decision.hpp"
#include "decision/roster.hpp"
#include "sync/commands.hpp"
#include "sync/progress.hpp"
#include "sync/sync_status.hpp"
#include "telemetry/heartbeat.hpp"
#include "telemetry/telemetry_sender.hpp"

namespace gate {

namespace {

using Json = nlohmann::ordered_json;

// --- results to JSON ------------------------------------------------------

template <class T>
Json json_value(const T& value) {
  // The choice is made per type at compile time: a type with a one-argument to_json goes through
  // it, and other types, such as strings, numbers and booleans, are handed to the JSON library's
  // own conversion. A result type with neither does not compile.
  if constexpr (requires { to_json(value); }) {
    return to_json(value);
  } else {
    return Json(value);
  }
}

template <class T>
Json json_value(const std::vector<T>& values) {
  // Starts as an explicit array, so an empty list goes out as [] and not as the null of a
  // default-constructed value.
  Json out = Json::array();
  for (const auto& v : values) out.push_back(json_value(v));
  return out;
}

template <class T>
Json json_value(const std::optional<T>& value) {
  // An absent value still produces a JSON value, null, so it keeps its place in a list.
  return value ? json_value(*value) : Json(nullptr);
}

template <class T>
BridgeReply answer(const Expected<T>& result) {
  // The error text passes through unchanged, since it is what the operator reads.
  if (!result) return BridgeReply::failure(result.error());
  return BridgeReply::success(json_value(*result));
}

// For bodies that return a plain value and have no error channel. The reply is a success whatever
// the value says, so a failure such a body describes inside its value still arrives with ok set to
// true.
template <class T>
BridgeReply answer_value(const T& value) {
  return BridgeReply::success(json_value(value));
}

// --- the commands, in the order of the table ------------------------------

CommandWork cmd_sync_now(const AppState& app, const ArgReader&) {
  // The state is captured by copy because the closure outlives this call and may run on another
  // thread, when the caller's reference could already be gone.
  return [app] { return answer(sync_now_command(app)); };
}

CommandWork cmd_cancel_sync(const AppState&, const ArgReader&) {
  return [] {
    // The null reply says only that the cancel was requested; it does not wait for a running sync
    // to stop.
    request_sync_cancel();
    return BridgeReply::success(nullptr);
  };
}

CommandWork cmd_reset_device(const AppState& app, const ArgReader&) {
  return [app] { return answer(reset_device_command(app)); };
}

CommandWork cmd_simulate_scan(const AppState& app, const ArgReader& a) {
  // The capture's initialiser runs while the closure is being built, not when it is called, so a
  // rejected argument still throws during prepare.
  return [app, id = a.text("pesertaId")] { return answer(simulate_scan(app, id)); };
}

CommandWork cmd_get_audit_log(const AppState& app, const ArgReader& a) {
  // With no arguments the body gets limit 200 and offset 0; with a limit of 50 alone it gets 50
  // and 0.
  const std::uint64_t limit = a.optional_count("limit").value_or(200);
  const std::uint64_t offset = a.optional_count("offset").value_or(0);
  return [app, limit, offset] { return answer(get_audit_log(app, limit, offset)); };
}

CommandWork cmd_query_history(const AppState& app, const ArgReader& a) {
  return [app, id = a.text("pesertaId")] { return answer(query_history(app, id)); };
}

CommandWork cmd_discover_gates(const AppState& app, const ArgReader& a) {
  DiscoverGatesArgs args;
  // One statement per argument fixes the decoding order: when two arguments are bad, the rejection
  // comes from the one read first.
  args.repository_url = a.optional_text("repositoryUrl");
  args.repository_mirrors = a.optional_texts("repositoryMirrors");
  args.ssh_private_key = a.optional_text("sshPrivateKey");
  args.ssh_key_passphrase = a.optional_text("sshKeyPassphrase");
  args.local_only = a.optional_flag("localOnly").value_or(false);
  return [app, args] { return answer(discover_gates_command(app, args)); };
}

CommandWork cmd_seed_from_disk(const AppState& app, const ArgReader& a) {
  // The order in which a lambda's captures are initialised is unspecified, so commands with more
  // than one argument decode them in statements before the closure is built.
  std::string path = a.text("path");
  const bool activate = a.optional_flag("activate").value_or(false);
  return [app, path, activate] { return answer(seed_from_disk_command(app, path, activate)); };
}

CommandWork cmd_get_gate_config(const AppState& app, const ArgReader&) {
  return [app] { return answer(get_gate_config(app)); };
}

CommandWork cmd_set_gate_config(const AppState& app, const ArgReader& a) {
  SetGateConfigArgs args;
  args.gate_id = a.text("gateId");
  // Only the gate id is required. The other members stay optional without a default, so the body
  // can tell an argument that was not sent from one that was.
  args.gate_code = a.optional_text("gateCode");
  args.repository_url = a.optional_text("repositoryUrl");
  args.repository_mirrors = a.optional_texts("repositoryMirrors");
  args.ssh_private_key = a.optional_text("sshPrivateKey");
  args.ssh_key_passphrase = a.optional_text("sshKeyPassphrase");
  args.poll_interval_seconds = a.optional_count("pollIntervalSeconds");
  args.defer_sync = a.optional_flag("deferSync");
  return [app, args] { return answer(set_gate_config(app, args)); };
}

CommandWork cmd_get_sync_status(const AppState& app, const ArgReader&) {
  return [app] { return answer(build_sync_status(app)); };
}

CommandWork cmd_get_gate_roster(const AppState& app, const ArgReader&) {
  return [app] {
    // The roster is kept serialised per snapshot; it goes out as it is.
    auto roster = get_gate_roster_json(app);
    // This reply bypasses answer, which would encode the finished JSON text a second time, as one
    // quoted string.
    if (!roster) return BridgeReply::failure(roster.error());
    // The first star opens the Expected, the second the holder of the text. The reply receives its
    // own copy, so the text kept for the snapshot stays intact for the next request.
    return BridgeReply::success_json_text(**roster);
  };
}

CommandWork cmd_undo_attendance(const AppState& app, const ArgReader& a) {
  return [app, id = a.text("scanId")] { return answer(undo_attendance(app, id)); };
}

CommandWork cmd_get_audit_counts(const AppState& app, const ArgReader&) {
  return [app] { return answer(get_audit_counts(app)); };
}

CommandWork cmd_inspect_disk_path(const AppState& app, const ArgReader& a) {
  return [app, path = a.text("path")] { return answer(inspect_disk_path_command(app, path)); };
}

CommandWork cmd_rollback_snapshot(const AppState& app, const ArgReader&) {
  return [app] { return answer(rollback_snapshot_command(app)); };
}

CommandWork cmd_record_attendance(const AppState& app, const ArgReader& a) {
  std::string scan_id = a.text("scanId");
  // Decoded to a GateAction here, so a text that names no action is rejected before anything can
  // be recorded.
  const GateAction action = a.gate_action("action");
  return [app, scan_id, action] { return answer(record_attendance(app, scan_id, action)); };
}

CommandWork cmd_get_data_dir_path(const AppState& app, const ArgReader&) {
  return [app] { return answer(get_data_dir_path(app)); };
}

CommandWork cmd_export_attendance(const AppState& app, const ArgReader&) {
  return [app] { return answer(export_attendance(app)); };
}

CommandWork cmd_send_telemetry_now(const AppState& app, const ArgReader&) {
  return [app] {
    // Created inside the work, so each manual send has its own stats and hands none on to the
    // next.
    ProcessStats stats = create_process_stats();
    return answer_value(send_telemetry_once(app, stats));
  };
}

CommandWork cmd_simulate_telemetry(const AppState& app, const ArgReader& a) {
  return [app, status = a.text("status")] {
    // The check must come first, because the result below goes through answer_value, which cannot
    // report a rejection. As it runs inside the work, a bad status becomes a failure reply and not
    // an exception from prepare.
    if (auto st = check_simulated_status(status); !st) return BridgeReply::failure(st.error());
    return answer_value(simulate_telemetry_once(app, status));
  };
}

CommandWork cmd_get_diagnostic_log(const AppState&, const ArgReader& a) {
  DiagnosticLogQuery query;
  // Unlike get_audit_log, no defaults are filled in here; absent limits and filters reach the
  // query as empty optionals.
  query.limit = a.optional_count("limit");
  query.offset = a.optional_count("offset");
  query.source = a.optional_text("source");
  query.min_level = a.optional_level("minLevel");
  return [query] { return BridgeReply::success(get_diagnostic_log(query)); };
}

CommandWork cmd_detect_disk_sources(const AppState& app, const ArgReader&) {
  return [app] { return answer(detect_disk_sources_command(app)); };
}

CommandWork cmd_reset_sync_bindings(const AppState& app, const ArgReader&) {
  return [app] { return answer(reset_sync_bindings_command(app)); };
}

CommandWork cmd_evaluate_credential(const AppState& app, const ArgReader& a) {
  std::string value = a.text("value");
  // An absent type is passed on as empty, which leaves that case to evaluate_credential.
  const auto type = a.optional_credential_type("credentialType");
  return [app, value, type] { return answer(evaluate_credential(app, value, type)); };
}

CommandWork cmd_identify_credential(const AppState& app, const ArgReader& a) {
  return [app, value = a.text("value")] { return answer(identify_credential(app, value)); };
}

CommandWork cmd_sync_attendance_now(const AppState& app, const ArgReader&) {
  return [app] { return answer_value(sync_attendance_once(app)); };
}

CommandWork cmd_purge_simulated_scans(const AppState& app, const ArgReader&) {
  return [app] { return answer(purge_simulated_scans(app)); };
}

CommandWork cmd_get_participant_photo(const AppState& app, const ArgReader& a) {
  return [app, id = a.text("pesertaId")] { return answer(get_participant_photo(app, id)); };
}

CommandWork cmd_verify_admin_password(const AppState&, const ArgReader& a) {
  return [password = a.text("password")] { return answer_value(verify_admin_password(password)); };
}

CommandWork cmd_get_attendance_summary(const AppState& app, const ArgReader& a) {
  return [app, id = a.optional_text("pesertaId")] {
    // Two overloads serve one command: with an id the body gets that participant, without one it
    // gets the state alone. Their results must share a type for the conditional to compile.
    return answer(id ? get_attendance_summary(app, *id) : get_attendance_summary(app));
  };
}

CommandWork cmd_recent_snapshot_commits(const AppState& app, const ArgReader& a) {
  return [app, limit = a.optional_count("limit")] { return answer(recent_snapshot_commits_command(app, limit)); };
}

CommandWork cmd_probe_repository_sources(const AppState& app, const ArgReader&) {
  return [app] { return answer(probe_repository_sources_command(app)); };
}

using K = CommandKind;

// The size is part of the type. One entry too many does not compile, but one too few leaves a last
// entry with an empty name and a null prepare, so change the number together with the list.
// Entries of the Blocking kind carry a prefix ending in a colon and a space, because the failure's
// description is appended directly to it.
constexpr std::array<CommandSpec, 33> kCommands = {{
    {"sync_now", K::Blocking, cmd_sync_now, "Sinkronisasi gagal dijalankan: "},
    {"cancel_sync", K::Immediate, cmd_cancel_sync},
    {"reset_device", K::Sync, cmd_reset_device},
    {"simulate_scan", K::Sync, cmd_simulate_scan},
    {"get_audit_log", K::Sync, cmd_get_audit_log},
    {"query_history", K::Sync, cmd_query_history},
    {"discover_gates", K::Blocking, cmd_discover_gates, "Pencarian gate gagal dijalankan: "},
    {"seed_from_disk", K::Blocking, cmd_seed_from_disk, "Penyalinan dari disk gagal dijalankan: "},
    {"get_gate_config", K::Sync, cmd_get_gate_config},
    {"set_gate_config", K::Sync, cmd_set_gate_config},
    {"get_sync_status", K::Sync, cmd_get_sync_status},
    // Built once per snapshot, some 20 MB of JSON at the largest events:
    // off the command thread, so a card's decision never waits behind it.
    {"get_gate_roster", K::Blocking, cmd_get_gate_roster, "Roster gate gagal dibaca: "},
    {"undo_attendance", K::Sync, cmd_undo_attendance},
    {"get_audit_counts", K::Sync, cmd_get_audit_counts},
    {"inspect_disk_path", K::Blocking, cmd_inspect_disk_path, "Pemeriksaan path gagal dijalankan: "},
    {"rollback_snapshot", K::Sync, cmd_rollback_snapshot},
    {"record_attendance", K::Sync, cmd_record_attendance},
    {"get_data_dir_path", K::Sync, cmd_get_data_dir_path},
    {"export_attendance", K::Sync, cmd_export_attendance},
    {"send_telemetry_now", K::Task, cmd_send_telemetry_now},
    {"simulate_telemetry", K::Task, cmd_simulate_telemetry},
    {"get_diagnostic_log", K::Sync, cmd_get_diagnostic_log},
    {"detect_disk_sources", K::Blocking, cmd_detect_disk_sources, "Pemindaian disk gagal dijalankan: "},
    {"reset_sync_bindings", K::Offloaded, cmd_reset_sync_bindings},
    {"evaluate_credential", K::Sync, cmd_evaluate_credential},
    {"identify_credential", K::Sync, cmd_identify_credential},
    {"sync_attendance_now", K::Task, cmd_sync_attendance_now},
    {"purge_simulated_scans", K::Sync, cmd_purge_simulated_scans},
    {"get_participant_photo", K::Sync, cmd_get_participant_photo},
    {"verify_admin_password", K::Sync, cmd_verify_admin_password},
    {"get_attendance_summary", K::Sync, cmd_get_attendance_summary},
    {"recent_snapshot_commits", K::Blocking, cmd_recent_snapshot_commits, "Riwayat revisi gagal dibaca: "},
    {"probe_repository_sources", K::Blocking, cmd_probe_repository_sources, "Uji sumber gagal dijalankan: "},
}};

}  // namespace

// The pointer returned points into the caller's table and lives only as long as that table does.
// The scan stops at the first match, so a second entry with the same name would never be reached.
const CommandSpec* find_command(std::span<const CommandSpec> table, std::string_view name) {
  for (const auto& spec : table) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// The array has static storage, so this span and the pointers found through it stay valid for the
// whole run.
std::span<const CommandSpec> command_table() { return kCommands; }

}  // namespace gate
