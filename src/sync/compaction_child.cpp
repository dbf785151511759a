// The child's side of compaction: the new object store in compact-tmp,
// with every guarded commit, answered as one JSON line.
#include <sys/prctl.h>
#include <unistd.h>

#include <git2.h>

#include <charconv>
#include <csignal>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "platform/expected.hpp"
#include "platform/text.hpp"
#include "sync/compaction.hpp"
#include "sync/git_handles.hpp"
#include "sync/remote_open.hpp"
#include "sync/transport.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

struct Guarded {
  std::string label;
  std::string commit;
};

// libgit2 writes the new pack from a delta search that keeps up to 10
// candidates per object, each with a delta index about twice its size: with
// files of tens of MiB (peserta.json of every revision) that is hundreds of
// MiB. The clone's pack.windowMemory bounds the window: a large file keeps
// only the candidate met last, the previous revision of the same file (the
// search sorts them side by side), so the pack stays as small; small files
// keep the whole window. Best effort: without it the compaction only needs
// more memory.
void limit_delta_window(const fs::path& clone_dir) {
  constexpr std::int64_t kWindowBytes = 8 << 20;
  git_repository* raw_repo = nullptr;
  if (git_repository_open(&raw_repo, clone_dir.c_str()) != 0) return;
  GitRepository repo(raw_repo);
  git_config* raw_config = nullptr;
  if (git_repository_config(&raw_config, repo.get()) != 0) return;
  GitConfig config(raw_config);
  std::int64_t current = 0;
  if (git_config_get_int64(&current, config.get(), "pack.windowMemory") != 0 || current != kWindowBytes) {
    (void)git_config_set_int64(config.get(), "pack.windowMemory", kWindowBytes);
  }
}

// The new store in compact-tmp, with every guarded commit.
Status build_compacted_store(const fs::path& clone_dir, const fs::path& tmp_dir, const std::vector<Guarded>& guarded) {
  git_repository_init_options init = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  init.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_MKDIR;
  git_repository* raw_repo = nullptr;
  if (git_repository_init_ext(&raw_repo, tmp_dir.c_str(), &init) != 0) {
    return fail("Repository sementara gagal dibuat: " + git_last_error_text());
  }
  GitRepository tmp(raw_repo);

  limit_delta_window(clone_dir);
  auto created = url_remote(tmp.get(), to_valid_utf8(clone_dir.string()));
  if (!created) return fail("Remote lokal gagal dibuat: " + created.error());
  GitRemote remote = std::move(*created);
  char refspec[] = "+refs/*:refs/*";
  char* specs[] = {refspec};
  git_strarray refspecs{specs, 1};
  if (git_remote_fetch(remote.get(), &refspecs, nullptr, nullptr) != 0) {
    return fail("Pemadatan gagal saat menyalin objek: " + git_last_error_text());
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

void write_answer(const nlohmann::json& answer) {
  write_output_line(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

int compactor_main(std::span<const std::string> args) {
  // <clone dir> <compact-tmp> <station pid> [<label> <commit>]…
  if (args.size() < 3 || (args.size() - 3) % 2 != 0) {
    write_answer({{"error", {{"message", "argumen proses pemadatan tidak lengkap"}}}});
    return 2;
  }
  int station = 0;
  const std::string& pid_text = args[2];
  (void)std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), station);
  // A station that ends (or is killed) takes the child with it: nothing
  // goes on writing into compact-tmp behind the next compaction.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != station) return 3;

  std::vector<Guarded> guarded;
  for (std::size_t i = 3; i + 1 < args.size(); i += 2) guarded.push_back(Guarded{args[i], args[i + 1]});
  configure_libgit2();
  if (auto st = build_compacted_store(args[0], args[1], guarded); !st) {
    write_answer({{"error", {{"message", st.error()}}}});
    return 1;
  }
  write_answer({{"result", true}});
  return 0;
}

}  // namespace gate
