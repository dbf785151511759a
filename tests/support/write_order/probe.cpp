// Runs one clone-changing operation of the station for the write-order
// check (write_order_test.cpp), under the preloaded recorder: sets up what
// the operation needs, writes the line "mark\t<operation>" to the
// recorder's log, then runs the operation alone.
//
//   write_order_probe <work directory> activation|rollback|seeding|compaction
//
// Exits 0 when the operation did what it should, else 1 with a line on
// stderr.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "state/app_state.hpp"
#include "diagnostics/log.hpp"
#include "support/git/snapshot_builder.hpp"
#include "sync/disk_reader.hpp"
#include "sync/commands.hpp"
#include "sync/compaction.hpp"
#include "sync/seeding.hpp"
#include "sync/sync_pass.hpp"
#include "sync/sync_support.hpp"
#include "sync/transport.hpp"

namespace fs = std::filesystem;
using namespace gate;

namespace {

int fail_with(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

void mark(const std::string& operation) {
  const char* log = std::getenv("GATE_WRITE_ORDER_LOG");
  if (log == nullptr) return;
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  const std::string line = "mark\t" + operation + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

test::SnapshotFiles files(const std::string& revision) {
  test::SnapshotSpec spec = test::small_snapshot();
  spec.revision = revision;
  return test::render_snapshot(spec);
}

}  // namespace

int main(int argc, char** argv) {
  // The seeding reads the disk in a child of this program, as the station
  // does in a child of its own.
  if (argc > 1 && std::string_view(argv[1]) == gate::kDiskReaderFlag) {
    return gate::disk_reader_main(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (argc != 3) return fail_with("usage: write_order_probe <dir> <operation>");
  const fs::path work = argv[1];
  const std::string operation = argv[2];
  configure_libgit2();
  const fs::path sync_dir = work / "data" / "access-sync";
  if (!prepare_sync_dirs(sync_dir)) return fail_with("access-sync directory");
  const fs::path remote_dir = work / "remote.git";
  auto remote = test::SnapshotRepo::init(remote_dir, /*bare=*/true);
  auto publish = [&](const std::string& revision) {
    remote.commit(files(revision));
    git_repository_set_head(remote.handle(), "refs/heads/main");
  };

  SyncConfig config;
  config.repository_url = "file://" + remote_dir.string();
  config.gate_id = "G1";
  AppState app = make_app_state(config);
  **app.sync_dir->lock() = sync_dir;
  auto pass = [&] { return perform_sync(app, SyncTrigger::Scheduled); };

  if (operation == "activation") {
    publish("rev-1");
    if (!pass().activated) return fail_with("first activation");
    publish("rev-2");
    mark(operation);
    if (!pass().activated) return fail_with("activation");
  } else if (operation == "rollback") {
    publish("rev-1");
    if (!pass().activated) return fail_with("first activation");
    publish("rev-2");
    if (!pass().activated) return fail_with("second activation");
    mark(operation);
    if (auto rolled = rollback_snapshot_command(app); !rolled) return fail_with("rollback: " + rolled.error());
  } else if (operation == "seeding") {
    auto disk = test::SnapshotRepo::init(work / "disk" / "access-sync.git", /*bare=*/true);
    disk.commit(files("rev-1"));
    git_repository_set_head(disk.handle(), "refs/heads/main");
    mark(operation);
    auto seeded = seed_repository_from_disk(sync_dir, config, work / "disk" / "access-sync.git", /*activate=*/true);
    if (!seeded) return fail_with("seeding: " + seeded.error().display());
  } else if (operation == "compaction") {
    // Each pass's fetch adds a pack; the pass that brings the eighth
    // compacts.
    const fs::path clone = sync_dir / "repository";
    int revision = 0;
    do {
      publish("rev-" + std::to_string(++revision));
      if (!pass().success) return fail_with("pass before compaction");
    } while (count_pack_files(clone).files + 1 < kCompactionPackThreshold);
    publish("rev-" + std::to_string(++revision));
    mark(operation);
    if (!pass().activated) return fail_with("pass that compacts");
    if (count_pack_files(clone).files != 1) return fail_with("no compaction");
  } else {
    return fail_with("unknown operation " + operation);
  }
  return 0;
}
