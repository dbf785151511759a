#include "sync/compaction.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "platform/child_process.hpp"
#include "platform/expected.hpp"
#include "platform/test_point.hpp"
#include "sync/clone_open.hpp"
#include "sync/durable_writes.hpp"
#include "sync/git_handles.hpp"
#include "sync/guard_refs.hpp"
#include "sync/progress.hpp"
#include "sync/sync_support.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

std::string mebibytes(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// What the child answered, or why it gave no answer.
struct ChildRun {
  Status outcome;
  std::optional<std::uint64_t> peak_bytes;  // the child's peak resident size, as it told
};

// How often the station looks at the cancel flag and the child's signs of
// progress, and how long a child that answered gets to end by itself.
constexpr std::chrono::milliseconds kPollInterval{100};
constexpr std::chrono::milliseconds kExitGrace{2000};

std::mutex g_mutex;
std::optional<fs::path> g_program;
std::chrono::milliseconds g_idle_limit = kCompactorIdleLimit;

std::chrono::milliseconds compactor_idle_limit() {
  std::lock_guard lock(g_mutex);
  return g_idle_limit;
}

std::string idle_text(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return seconds >= 1 ? std::to_string(seconds) + " detik" : std::to_string(limit.count()) + " ms";
}

// Steps 5 to 8 in the child: the new store in compact-tmp, with every
// guarded commit. The child is ended when it shows no progress (no line,
// no byte read or written) within the idle limit, or when the operator
// cancels the sync.
ChildRun build_store_in_child(const fs::path& clone_dir, const fs::path& tmp_dir, const SyncState& state) {
  fs::path program = "/proc/self/exe";
  {
    std::lock_guard lock(g_mutex);
    if (g_program) program = *g_program;
  }
  std::vector<std::string> argv = {"gate-station", std::string(kCompactorFlag), clone_dir.string(), tmp_dir.string(),
                                   std::to_string(::getpid())};
  for (const auto& guarded : guarded_commits(state)) {
    argv.push_back(guarded.label);
    argv.push_back(guarded.commit);
  }
  auto child = ChildProcess::start(program, argv);
  if (!child) return {fail("proses pemadatan gagal dijalankan: " + child.error()), std::nullopt};
  const auto ended = [&child](std::string text) {
    child->kill();
    return ChildRun{fail(std::move(text)), std::nullopt};
  };

  std::optional<nlohmann::json> answer;
  auto last_sign = std::chrono::steady_clock::now();
  auto last_io = child->io_bytes();
  for (;;) {
    if (sync_cancel_flag().load()) return ended(std::string(kCompactionCancelledText));
    std::string line;
    const auto read = child->read_line(line, kPollInterval);
    const auto now = std::chrono::steady_clock::now();
    if (read == ChildProcess::Read::End) break;
    if (read == ChildProcess::Read::Line) {
      last_sign = now;
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && (j.contains("result") || j.contains("error"))) {
        answer = std::move(j);
        break;
      }
      continue;
    }
    if (const auto io = child->io_bytes(); io != last_io) {
      last_io = io;
      last_sign = now;
    }
    const auto idle_limit = compactor_idle_limit();
    if (now - last_sign >= idle_limit) {
      return ended("proses pemadatan tidak menunjukkan kemajuan selama " + idle_text(idle_limit) +
                   "; dihentikan.");
    }
  }
  const auto status = child->wait(kExitGrace);
  if (!status) child->kill();
  ChildRun run;
  if (answer && answer->contains("peak_bytes") && (*answer)["peak_bytes"].is_number_unsigned()) {
    run.peak_bytes = (*answer)["peak_bytes"].get<std::uint64_t>();
  }
  if (!answer) {
    run.outcome = fail("proses pemadatan berhenti tanpa jawaban (status " +
                       (status ? std::to_string(*status) : std::string("?")) + ").");
  } else if (answer->contains("error")) {
    const auto& error = (*answer)["error"];
    run.outcome = fail(error.is_object() ? error.value("message", "") : std::string());
  }
  return run;
}

// Step 9: the new store replaces the old one. The new store is on the disk
// before the old one moves, and both renames are before the old store is
// removed: a power cut anywhere leaves one whole store that the clone-open
// repair can put back.
Status swap_object_stores(const fs::path& sync_dir, const fs::path& clone_dir, const fs::path& tmp_dir) {
  const fs::path objects = clone_dir / ".git" / "objects";
  const fs::path retired = clone_dir / ".git" / std::string(kRetiredObjectsDirName);
  (void)remove_dir_tree(retired);
  if (auto st = flush_clone_writes(sync_dir); !st) return fail(st.error().message);
  std::error_code ec;
  fs::rename(objects, retired, ec);
  if (ec) return fail("Object store lama gagal disisihkan: " + ec.message());
  reach_test_point("compaction", "old store aside");
  fs::rename(tmp_dir / "objects", objects, ec);
  if (ec) {
    const std::string error = ec.message();
    std::error_code ignored;
    fs::rename(retired, objects, ignored);
    (void)remove_dir_tree(tmp_dir);
    return fail("Object store baru gagal dipasang: " + error);
  }
  // Until the renames are on the disk the old store is the only one a
  // restart is sure to find.
  if (flush_clone_writes(sync_dir)) (void)remove_dir_tree(retired);
  (void)remove_dir_tree(tmp_dir);
  return {};
}

}  // namespace

void set_compactor_program(std::optional<fs::path> program) {
  std::lock_guard lock(g_mutex);
  g_program = std::move(program);
}

void set_compactor_idle_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(g_mutex);
  g_idle_limit = limit;
}

bool compaction_due(const fs::path& sync_dir) {
  return count_pack_files(clone_dir_of(sync_dir)).files >= kCompactionPackThreshold;
}

PackFileCount count_pack_files(const fs::path& clone_dir) {
  PackFileCount out;
  std::error_code ec;
  for (fs::directory_iterator it(clone_dir / ".git" / "objects" / "pack", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".pack") continue;
    std::error_code size_ec;
    const auto size = it->file_size(size_ec);
    if (size_ec) continue;
    ++out.files;
    out.bytes += size;
  }
  return out;
}

void compact_repository(const fs::path& sync_dir, const SyncState& state) {
  ensure_libgit2();
  const fs::path clone_dir = clone_dir_of(sync_dir);
  repair_compaction_window(clone_dir);
  const PackFileCount before = count_pack_files(clone_dir);
  if (before.files < kCompactionPackThreshold) return;
  log_diagnostic(Level::Info, stage::kGit,
                 "Pemadatan repository dimulai — " + std::to_string(before.files) + " pack terkumpul.");

  // The guarded commits may be reachable through no branch any more (the
  // source was force-pushed, the seeded references are gone): the private
  // references carry them into the new store.
  if (auto clone = open_clone(sync_dir)) keep_guarded_commits(clone->get(), state);

  const fs::path tmp_dir = sync_dir / std::string(kCompactTmpDirName);
  (void)remove_dir_tree(tmp_dir);
  const ChildRun built = build_store_in_child(clone_dir, tmp_dir, state);
  if (built.peak_bytes) {
    log_diagnostic(Level::Debug, stage::kGit,
                   "Pack baru dibangun di proses terpisah; puncak memorinya " + mebibytes(*built.peak_bytes) + " MB.");
  }
  if (!built.outcome) {
    (void)remove_dir_tree(tmp_dir);
    log_diagnostic(Level::Warn, stage::kGit, "Pemadatan gagal: " + built.outcome.error());
    return;
  }
  if (auto st = swap_object_stores(sync_dir, clone_dir, tmp_dir); !st) {
    log_diagnostic(Level::Warn, stage::kGit, "Pemadatan gagal: " + st.error());
    return;
  }
  const PackFileCount after = count_pack_files(clone_dir);
  log_diagnostic(Level::Info, stage::kGit,
                 "Pemadatan selesai: " + mebibytes(before.bytes) + " MB → " + mebibytes(after.bytes) + " MB.");
}

}  // namespace gate
