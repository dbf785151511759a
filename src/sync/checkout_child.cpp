/*
 * Runs a snapshot checkout either in the calling process or in a child process, chosen by the size
 * of the commit's participants file. The parent side starts the configured program and reads JSON
 * lines from it: progress objects, which it publishes as its own, then one result or error that
 * settles the outcome. The child side opens the clone itself, runs the same checkout and writes
 * those lines to its standard output. Until a program path has been set, every checkout stays in
 * the calling process.
 */
#include "sync/checkout_child.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "platform/child_process.hpp"
#include "sync/git_handles.hpp"
#include "sync/pack_mappings.hpp"
#include "sync/progress.hpp"
#include "sync/room_wait.hpp"
#include "sync/transport.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

// Guards g_program only; the size threshold is atomic and is read without it.
std::mutex g_program_mutex;
std::optional<fs::path> g_program;
std::atomic<std::uint64_t> g_child_bytes{kCheckoutChildBytes};

// Both sides use these words: the parent puts one in the argument list, and the child refuses any
// other.
constexpr std::string_view kChangedWord = "changed";
constexpr std::string_view kWholeWord = "whole";

std::unexpected<SnapshotError> checkout_failure(std::string text) {
  log_diagnostic(Level::Error, stage::kActivate, text);
  return snapshot_fail("git", std::move(text));
}

// The size of the commit's peserta.json blob, none when it cannot be read.
std::optional<std::uint64_t> participants_file_bytes(git_repository* repository, const std::string& commit_id) {
  git_oid oid;
  git_commit* raw_commit = nullptr;
  // The length is checked first because git_oid_fromstrn also accepts fewer digits, so an
  // abbreviated id would parse into a different, padded one.
  if (commit_id.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&oid, commit_id.data(), commit_id.size()) != 0 ||
      git_commit_lookup(&raw_commit, repository, &oid) != 0) {
    return std::nullopt;
  }
  GitCommit commit(raw_commit);
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, commit.get()) != 0) return std::nullopt;
  GitTree tree(raw_tree);
  const git_tree_entry* entry = git_tree_entry_byname(tree.get(), "peserta.json");
  git_odb* raw_odb = nullptr;
  if (entry == nullptr || git_repository_odb(&raw_odb, repository) != 0) return std::nullopt;
  GitOdb odb(raw_odb);
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  // Asks for the object's size and type only; the content is not needed for the decision.
  if (git_odb_read_header(&size, &type, odb.get(), git_tree_entry_id(entry)) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

SnapshotStatus checkout_in_child(const fs::path& program, const fs::path& clone_dir, const std::string& commit,
                                 CheckoutReach reach) {
  // The four entries after the flag are the ones checkout_child_main expects, in this order; the
  // last lets the child verify who its parent is.
  const std::vector<std::string> argv = {
      "gate-station", std::string(kCheckoutFlag), clone_dir.string(), commit,
      std::string(reach == CheckoutReach::ChangedPaths ? kChangedWord : kWholeWord), std::to_string(::getpid())};
  auto child = ChildProcess::start(program, argv);
  if (!child) return checkout_failure("Checkout snapshot gagal: proses checkout gagal dijalankan: " + child.error());
  std::optional<nlohmann::json> answer;
  bool progress_open = false;
  for (;;) {
    std::string line;
    const auto read = child->read_line(line, std::chrono::hours(1));
    if (read == ChildProcess::Read::End) break;
    // An hour without a line is no failure: the loop goes back to waiting, and only an answer or
    // the end of the output leaves it.
    if (read != ChildProcess::Read::Line) continue;
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which the
    // next check skips, so stray output cannot end the checkout.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    if (j.contains("progress")) {
      if (j["progress"].is_object()) {
        const SyncProgress progress = progress_from_json(j["progress"]);
        progress_open = !progress.done;
        publish_sync_progress(progress);
      }
    } else if (j.contains("result") || j.contains("error")) {
      answer = std::move(j);
      break;
    }
  }
  // The exit status only feeds the message for a missing answer; when an answer line came, that
  // line decides.
  const auto status = child->wait(std::chrono::hours(24));
  // A child that died part-way closes no report of its own.
  if (progress_open) publish_sync_progress(boundary_progress("checkout", true));
  if (!answer) {
    return checkout_failure("Checkout snapshot gagal: proses checkout berhenti tanpa jawaban (status " +
                            (status ? std::to_string(*status) : std::string("?")) + ").");
  }
  if (answer->contains("error")) {
    const auto& error = (*answer)["error"];
    const std::string category = error.is_object() ? error.value("category", "git") : std::string("git");
    std::string message = error.is_object() ? error.value("message", "") : std::string();
    // The room the child's checkout lacked: the poll loop starts the next
    // pass as soon as it returns, as for a checkout in the station.
    if (error.is_object() && error.contains("room") && error["room"].is_object()) {
      const auto& room = error["room"];
      // Stays empty when the child sent no byte count; an inode count is only looked at next to
      // one.
      std::optional<RoomNeed> need;
      if (room.contains("bytes")) {
        need = RoomNeed{room.value("bytes", std::uint64_t{0}), std::nullopt};
        if (room.contains("inodes")) need->inodes = room.value("inodes", std::uint64_t{0});
      }
      note_room_shortage(room.value("path", clone_dir.string()), need);
    }
    log_diagnostic(Level::Error, stage::kActivate, message);
    return snapshot_fail(category, std::move(message));
  }
  return {};
}

// One line on the standard output, whole.
void write_line(const nlohmann::json& value) {
  // The dump has no indentation and escapes line feeds inside strings, so one value is exactly one
  // line for the reader. Invalid UTF-8, possible in a path or a system message, is replaced
  // instead of throwing.
  write_output_line(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

void set_checkout_program(std::optional<fs::path> program) {
  std::lock_guard lock(g_program_mutex);
  g_program = std::move(program);
}

void set_checkout_child_bytes(std::uint64_t bytes) { g_child_bytes.store(bytes); }

SnapshotStatus checkout_snapshot_apart(git_repository* repository, const std::string& commit, CheckoutReach reach) {
  std::optional<fs::path> program;
  {
    // The path is copied and the lock dropped at once, so a long checkout never blocks
    // set_checkout_program.
    std::lock_guard lock(g_program_mutex);
    program = g_program;
  }
  const char* workdir = git_repository_workdir(repository);
  if (!program || workdir == nullptr) return checkout_snapshot(repository, commit, reach);
  const auto bytes = participants_file_bytes(repository, commit);
  // The comparison is strict, and an unknown size counts as large. With a threshold of 1000, a
  // file of 999 bytes is checked out here, while 1000 bytes or an unreadable size goes to the
  // child.
  if (bytes && *bytes < g_child_bytes.load()) return checkout_snapshot(repository, commit, reach);
  return checkout_in_child(*program, fs::path(workdir), commit, reach);
}

// Exit codes: 0 done, 1 the clone could not be opened or the checkout failed, 2 wrong arguments, 3
// the parent is not the given station. All but 3 write an answer line first.
int checkout_child_main(std::span<const std::string> args) {
  // <clone dir> <commit> <changed|whole> <station pid>
  if (args.size() != 4 || (args[2] != kChangedWord && args[2] != kWholeWord)) {
    write_line({{"error", {{"category", "git"}, {"message", "Checkout snapshot gagal: argumen proses checkout salah."}}}});
    return 2;
  }
  int station = 0;
  (void)std::from_chars(args[3].data(), args[3].data() + args[3].size(), station);
  // A station that ends (or is killed) takes the checkout with it, as a
  // checkout in the station would end with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that ends after the prctl call. Comparing the parent id
  // afterwards catches a station that was already gone, so the order of the two must stay.
  if (::getppid() != station) return 3;

  configure_libgit2();
  bound_mapped_packs();
  // Installed before the checkout starts, so its reports reach the station as lines.
  install_progress_sink([](const SyncProgress& progress) { write_line({{"progress", to_json(progress)}}); });
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, args[0].c_str()) != 0) {
    write_line({{"error", {{"category", "git"}, {"message", "Checkout snapshot gagal: " + git_last_error_text()}}}});
    return 1;
  }
  GitRepository repo(raw);
  const auto done = checkout_snapshot(repo.get(), args[1],
                                      args[2] == kWholeWord ? CheckoutReach::WholeTree : CheckoutReach::ChangedPaths);
  if (!done) {
    nlohmann::json error = {{"category", done.error().category}, {"message", done.error().message}};
    // The shortage was noted in this process's memory, which the station does not share, so it
    // travels in the error and is noted again there.
    if (const auto shortage = noted_room_shortage()) {
      nlohmann::json room = {{"path", shortage->path.string()}};
      if (shortage->need) {
        room["bytes"] = shortage->need->bytes;
        if (shortage->need->inodes) room["inodes"] = *shortage->need->inodes;
      }
      error["room"] = std::move(room);
    }
    write_line({{"error", std::move(error)}});
    return 1;
  }
  write_line({{"result", true}});
  return 0;
}

}  // namespace gate
