// The child's side of compaction: the new object store in compact-tmp,
// with every guarded commit, answered as one JSON line.
#include <sys/prctl.h>
#include <unistd.h>

#include <git2.h>

#include <charconv>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "platform/expected.hpp"
#include "platform/fs.hpp"
#include "platform/heap.hpp"
#include "platform/test_point.hpp"
#include "sync/compaction.hpp"
#include "sync/git_handles.hpp"
#include "sync/pack_rewrite.hpp"
#include "sync/transport.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kProgressEvery{1000};
constexpr std::size_t kMappedWindowBytes = 16u << 20;
constexpr std::size_t kMappedLimitBytes = 64u << 20;

struct Guarded {
  std::string label;
  std::string commit;
};

// The new store in compact-tmp, with every guarded commit.
Status build_compacted_store(const fs::path& clone_dir, const fs::path& tmp_dir, const std::vector<Guarded>& guarded,
                             const PackRewriteProgress& progress) {
  git_repository_init_options init = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  init.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_MKDIR;
  git_repository* raw_repo = nullptr;
  if (git_repository_init_ext(&raw_repo, tmp_dir.c_str(), &init) != 0) {
    return fail("Repository sementara gagal dibuat: " + git_last_error_text());
  }
  GitRepository tmp(raw_repo);

  if (git_repository_open_ext(&raw_repo, clone_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    return fail("Pemadatan gagal saat menyalin objek: " + git_last_error_text());
  }
  GitRepository clone(raw_repo);
  const fs::path objects_dir = fs::path(git_repository_path(clone.get())) / "objects";
  if (auto st = rewrite_reachable_pack(clone.get(), objects_dir, tmp_dir / "objects" / "pack", progress); !st) {
    return fail("Pemadatan gagal saat menyalin objek: " + st.error());
  }

  git_odb* raw_odb = nullptr;
  if (git_repository_odb(&raw_odb, tmp.get()) != 0) return fail(git_last_error_text());
  GitOdb odb(raw_odb);
  for (const auto& [label, commit] : guarded) {
    git_oid oid;
    if (git_oid_fromstrn(&oid, commit.data(), commit.size()) != 0 || commit.size() != GIT_OID_HEXSZ) {
      return fail(commit.size() != GIT_OID_HEXSZ ? "id commit " + label + " tidak valid" : git_last_error_text());
    }
    if (git_odb_exists(odb.get(), &oid) != 1) {
      return fail("Pemadatan dibatalkan: commit " + label + " " + commit + " tidak ikut tersalin.");
    }
  }
  return {};
}

// This process's peak resident size (VmHWM): what the work took. The
// kernel's figure for a collected child would also count the station's
// pages the child shared until its exec.
std::uint64_t peak_resident_bytes() {
  auto status = read_file("/proc/self/status", 64 * 1024);
  if (!status) return 0;
  const auto at = status->find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status->c_str() + at + 6, nullptr, 10) * 1024;
}

void write_line(const nlohmann::json& answer) {
  write_output_line(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

int compactor_main(std::span<const std::string> args) {
  // <clone dir> <compact-tmp> <station pid> [<label> <commit>]…
  if (args.size() < 3 || (args.size() - 3) % 2 != 0) {
    write_line({{"error", {{"message", "argumen proses pemadatan tidak lengkap"}}}});
    return 2;
  }
  int station = 0;
  const std::string& pid_text = args[2];
  (void)std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), station);
  // A station that ends (or is killed) takes the child with it: nothing
  // goes on writing into compact-tmp behind the next compaction.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != station) return 3;
  reach_test_point("compactor", "started");

  std::vector<Guarded> guarded;
  for (std::size_t i = 3; i + 1 < args.size(); i += 2) guarded.push_back(Guarded{args[i], args[i + 1]});
  configure_libgit2();
  // libgit2 maps the packs it reads (the clone's trees, the new pack while
  // the indexer checks it) in windows of up to 1 GiB and keeps up to 8 GiB
  // mapped; every page read stays in the child's resident size until the
  // window closes. Small windows under a small limit keep it bounded.
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, kMappedWindowBytes);
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, kMappedLimitBytes);
  // The indexer rebuilds each large file of every revision from its delta
  // chain, one whole-file buffer after another.
  reuse_large_blocks();
  // A line now and then while the work moves: the station ends a child
  // that shows no progress for too long (a stopped or hung one).
  auto last_report = std::chrono::steady_clock::now();
  const PackRewriteProgress progress = [&last_report](std::string_view phase, std::uint64_t objects) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report < kProgressEvery) return;
    last_report = now;
    write_line({{"progress", {{"phase", phase}, {"objects", objects}}}});
  };
  if (auto st = build_compacted_store(args[0], args[1], guarded, progress); !st) {
    write_line({{"error", {{"message", st.error()}}}, {"peak_bytes", peak_resident_bytes()}});
    return 1;
  }
  write_line({{"result", true}, {"peak_bytes", peak_resident_bytes()}});
  return 0;
}

}  // namespace gate
