/*
 * Picks the commit a disk repository offers, reads its gates and manifest, and turns the outcome
 * into a DiskSource and its JSON form. The work is split in two: inspect_disk_repository sends a
 * "read" operation to a disk reader, and the reader's child answers by calling
 * read_disk_repository. The facts travel between them as JSON, so the keys fetched here must match
 * those the child writes. A failed read ends up as the error text of an otherwise mostly empty
 * DiskSource.
 */
#include "sync/disk_repository.hpp"

#include "platform/json.hpp"
#include "snapshot/snapshot_source.hpp"
#include "sync/disk_reader.hpp"
#include "diagnostics/redact.hpp"
#include "sync/transport.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

// Shared by two failures of read_disk_repository: none of the branch names resolves, or the tip
// found does not lead to a commit.
constexpr std::string_view kNoCommitText = "Repository di disk tidak memuat commit apa pun.";

}  // namespace

nlohmann::ordered_json to_json(const DiskSource& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = s.path;
  out["volumeLabel"] = s.volume_label;
  out["removable"] = s.removable;
  out["bare"] = s.bare;
  out["commit"] = json_or_null(s.commit);
  out["revision"] = json_or_null(s.revision);
  out["generatedAt"] = json_or_null(s.generated_at);
  out["gateCount"] = json_or_null(s.gate_count);
  out["participantCount"] = json_or_null(s.participant_count);
  out["hasConfiguredGate"] = json_or_null(s.has_configured_gate);
  out["matchesActive"] = s.matches_active;
  out["error"] = json_or_null(s.error);
  return out;
}

nlohmann::ordered_json to_json(const std::vector<DiskSource>& sources) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : sources) out.push_back(to_json(s));
  return out;
}

Expected<GitRepository> open_disk_repository(const fs::path& folder) {
  ensure_libgit2();
  git_repository* raw = nullptr;
  // NO_SEARCH keeps libgit2 from climbing to parent folders; without it a plain folder inside some
  // other repository would open as that repository.
  if (git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0) {
    return GitRepository(raw);
  }
  if (git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE,
                              nullptr) == 0) {
    return GitRepository(raw);
  }
  return fail(redact_secret_text(git_last_error_text()));
}

std::optional<std::string> head_branch(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, "HEAD") != 0) return std::nullopt;
  GitReference head(raw);
  // A detached HEAD holds a commit id directly and so names no branch.
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
  const char* target = git_reference_symbolic_target(head.get());
  // The rfind from position 0 is a prefix test. The branch itself is not looked up, so a HEAD
  // naming a branch without commits still returns its name.
  if (target == nullptr || std::string_view(target).rfind("refs/heads/", 0) != 0) return std::nullopt;
  return std::string(target);
}

SnapshotResult<DiskRepositoryReading> read_disk_repository(const fs::path& folder,
                                                           const std::vector<std::uint32_t>& supported_versions) {
  auto repo = open_disk_repository(folder);
  if (!repo) return snapshot_fail("git", "Repository di disk tidak dapat dibuka: " + repo.error());

  std::vector<std::string> order;
  if (auto branch = head_branch(repo->get())) order.push_back(*branch);
  order.emplace_back("refs/heads/main");
  order.emplace_back("refs/heads/master");
  // Reference lookups rather than revision parsing: the scan of every drive
  // opens many repositories, and the parser reads their configuration again.
  GitReference tip;
  // With HEAD on refs/heads/dev the names tried are dev, main, master, and the first that resolves
  // wins. A missing or dangling name moves on to the next; main appearing twice just repeats a
  // failed lookup.
  for (const auto& name : order) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo->get(), name.c_str()) != 0) continue;
    GitReference ref(raw);
    git_reference* resolved = nullptr;
    if (git_reference_resolve(&resolved, ref.get()) == 0) {
      tip.reset(resolved);
      break;
    }
  }
  if (!tip) return snapshot_fail("git", std::string(kNoCommitText));
  git_object* peeled = nullptr;
  // Once a tip is chosen there is no going back to the next name: a tip whose object is missing or
  // is no commit fails the whole reading.
  if (git_reference_peel(&peeled, tip.get(), GIT_OBJECT_COMMIT) != 0) {
    return snapshot_fail("git", std::string(kNoCommitText));
  }
  GitObject commit(peeled);
  const std::string commit_id = oid_hex(*git_object_id(commit.get()));

  auto source = open_commit_tree(repo->get(), commit_id);
  if (!source) return std::unexpected(std::move(source.error()));
  auto read = read_gates_and_meta(*source, supported_versions);
  if (!read) return std::unexpected(std::move(read.error()));
  return DiskRepositoryReading{commit_id, std::move(read->first), std::move(read->second)};
}

DiskSource inspect_disk_repository(const DiskCandidate& candidate, const SyncConfig& config,
                                   const std::optional<std::string>& active_commit) {
  DiskSource out;
  out.path = path_text(candidate.path);
  out.volume_label = candidate.label;
  out.removable = candidate.removable;
  out.bare = candidate.layout == RepositoryLayout::Bare;
  // The child takes its words by position: for versions 1 and 2 this is "read", the path, "1",
  // "2", and it parses everything from the third word on as versions.
  std::vector<std::string> operation = {"read", candidate.path.string()};
  for (const auto v : config.supported_schema_versions) operation.push_back(std::to_string(v));
  auto read = run_disk_reader(operation, candidate.path, DiskReadMode::Inspect);
  // Path, label, removable and bare were filled in before the read, so a failed disk can still be
  // listed with its error.
  if (!read) {
    out.error = read.error().message;
    return out;
  }
  // A missing key gives an empty string, so after a successful read these three fields are set and
  // never null.
  const auto text = [&read](const char* key) { return read->value(key, std::string()); };
  out.commit = text("commit");
  out.revision = text("revision");
  out.generated_at = text("generatedAt");
  // Were the key absent, this would insert a null, which counts as size 0 and loops zero times.
  const auto& gate_ids = (*read)["gateIds"];
  out.gate_count = gate_ids.size();
  out.participant_count = read->value("participantCount", std::uint64_t{0});
  out.matches_active = active_commit && *active_commit == out.commit;
  if (config.gate_id) {
    bool found = false;
    // The is_string test comes first because get would throw on an id of another type.
    for (const auto& id : gate_ids) found = found || (id.is_string() && id.get<std::string>() == *config.gate_id);
    out.has_configured_gate = found;
  }
  return out;
}

}  // namespace gate
