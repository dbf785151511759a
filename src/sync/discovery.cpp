/*
 * Finds the gates one commit of the station's clone offers and turns them into JSON. A request
 * passes from the command wrapper to discover_gates, which builds a candidate configuration and
 * takes sync.lock, and on to the core, which settles on a commit and reads the gates from its
 * tree. The configuration is changed only on a copy in memory. The clone on disk is shared with
 * sync passes, so the core must run under the lock.
 */
#include "sync/discovery.hpp"

#include "diagnostics/log.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "snapshot/snapshot_source.hpp"
#include "sync/git_handles.hpp"
#include "diagnostics/redact.hpp"
#include "sync/seeding.hpp"
#include "sync/clone_open.hpp"
#include "sync/station_clone.hpp"
#include "sync/sync_support.hpp"
#include "sync/transport.hpp"

namespace gate {

namespace fs = std::filesystem;

// The keys come out in the order they are assigned here. Only the id is written directly; the
// other fields go through json_or_null, so their keys appear even without a value.
nlohmann::ordered_json gate_info_json(const GateRecord& g) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = g.id;
  out["code"] = json_or_null(g.code);
  out["name"] = json_or_null(g.name);
  out["gate_type"] = json_or_null(g.type);
  out["mode"] = json_or_null(g.mode);
  out["location"] = json_or_null(g.location);
  out["date"] = json_or_null(g.date);
  out["checkin_start"] = json_or_null(g.checkin_start);
  out["checkout_start"] = json_or_null(g.checkout_start);
  return out;
}

nlohmann::ordered_json to_json(const GateDiscovery& d) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["revision"] = d.revision;
  out["commit"] = d.commit;
  nlohmann::ordered_json gates = nlohmann::ordered_json::array();
  for (const auto& g : d.gates) gates.push_back(gate_info_json(g));
  out["gates"] = std::move(gates);
  return out;
}

namespace {

SnapshotError clone_open_error(const std::string& reason) {
  return SnapshotError("git", "Repository lokal tidak dapat dibuka: " + reason);
}

// The commit an offline discovery reads.
std::optional<std::string> local_commit(git_repository* repo) {
  if (auto seeded = seed_branch_commit(repo, std::nullopt)) return seeded;
  if (auto tracked = resolve_default_branch(repo, std::nullopt)) return oid_hex(*tracked);
  git_object* raw = nullptr;
  // The ^{commit} suffix peels HEAD to a commit, so the id below names a commit. On a HEAD without
  // commits the lookup fails, and the caller reports an empty clone.
  if (git_revparse_single(&raw, repo, "HEAD^{commit}") != 0) return std::nullopt;
  GitObject head(raw);
  return oid_hex(*git_object_id(head.get()));
}

}  // namespace

SnapshotResult<GateDiscovery> discover_gates_in_repository(const fs::path& sync_dir, const SyncConfig& candidate,
                                                           bool local_only) {
  ensure_libgit2();
  std::string commit;
  std::string label;
  if (local_only) {
    // This handle ends with the branch. The clone is opened again below, so both ways of finding a
    // commit share the same reading code.
    auto repo = open_station_clone(sync_dir);
    if (!repo) return std::unexpected(clone_open_error(repo.error()));
    auto found = local_commit(repo->get());
    if (!found) return snapshot_fail("git", std::string(kLocalCloneEmptyText));
    commit = *found;
    label = kLocalCloneLabel;
  } else {
    auto fetched = fetch_from_sources(sync_dir, candidate);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    commit = fetched->commit;
    // The label goes into the diagnostic log, and a URL can carry credentials, so it is redacted
    // first.
    label = redact_secret_text(fetched->url);
  }

  auto repo = open_station_clone(sync_dir);
  if (!repo) return std::unexpected(clone_open_error(repo.error()));
  auto source = open_commit_tree(repo->get(), commit);
  if (!source) return std::unexpected(std::move(source.error()));
  auto read = read_gates_and_meta(*source, candidate.supported_schema_versions);
  if (!read) return std::unexpected(std::move(read.error()));
  GateDiscovery out{read->first.revision, commit, std::move(read->second)};
  log_diagnostic(Level::Info, stage::kValidate,
                 "Discovery — " + std::to_string(out.gates.size()) + " gate ditawarkan dari commit " + commit +
                     " (revisi " + out.revision + ") melalui " + label);
  return out;
}

Expected<SyncConfig> discovery_candidate(SyncConfig saved, const DiscoverGatesArgs& args) {
  // A missing argument keeps the saved URL, while a blank one is still passed to the URL check
  // instead of being ignored.
  if (args.repository_url) {
    std::string url = trim(*args.repository_url);
    if (auto st = validate_repository_url(url); !st) return fail(st.error());
    saved.repository_url = std::move(url);
  }
  if (args.repository_mirrors) saved.repository_mirrors = *args.repository_mirrors;
  // A blank key keeps the saved key and passphrase, and a passphrase sent without a key is
  // ignored. With a new key the passphrase is overwritten as well, so the old one is not paired
  // with a key it does not belong to.
  if (args.ssh_private_key && !trim(*args.ssh_private_key).empty()) {
    saved.ssh_private_key = *args.ssh_private_key;
    saved.ssh_key_passphrase = args.ssh_key_passphrase;
  }
  normalize_config(saved);
  if (auto st = validate_config(saved); !st) return fail(st.error());
  return saved;
}

Expected<GateDiscovery> discover_gates(const AppState& app, const DiscoverGatesArgs& args) {
  auto saved = current_config(app);
  if (!saved) return fail(saved.error());
  // The candidate is checked before the lock is tried, so a wrong entry gets its own message even
  // while a sync pass runs.
  auto candidate = discovery_candidate(std::move(*saved), args);
  if (!candidate) return fail(candidate.error());
  auto sync_dir = access_sync_dir(app);
  if (!sync_dir) return fail(sync_dir.error());
  auto lock = acquire_sync_lock(*sync_dir / std::string(kSyncLockFileName));
  if (!lock) return fail(std::string(kDiscoveryBusyText));
  auto found = discover_gates_in_repository(*sync_dir, *candidate, args.local_only);
  // The result owns its data, so the lock can go before the outcome is examined or converted.
  lock->release();
  if (!found) return fail(found.error().message);
  return std::move(*found);
}

Expected<nlohmann::ordered_json> discover_gates_command(const AppState& app, const DiscoverGatesArgs& args) {
  auto found = discover_gates(app, args);
  if (!found) return fail(found.error());
  return to_json(*found);
}

}  // namespace gate
