// A station killed (SIGKILL) in the middle of a pass: during its first
// clone, during a fetch, during the checkout and during compaction. The next
// start loads the last activated snapshot (none after the first clone) and
// the next pass succeeds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string_view>

#include "platform/test_point.hpp"
#include "sync/commands.hpp"
#include "sync/sync_pass.hpp"
#include "pass_fixture.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

enum class KillPoint { FirstClone, Fetch, Checkout, Compaction };

// What a station looks like after its start-up: the state from the file and
// the snapshot the clone holds for it.
AppState started_station(const fs::path& sync_dir, const SyncConfig& config) {
  AppState app = make_app_state(config);
  **app.sync_dir->lock() = sync_dir;
  **app.sync_state->lock() = load_sync_state(sync_state_path(sync_dir));
  if (auto loaded = load_active_snapshot(sync_dir, config)) install_active_snapshot(**app.snapshot->lock(), *loaded);
  return app;
}

// The point the child is killed at (the child is a fork: one per process).
KillPoint kill_point = KillPoint::FirstClone;

// Kills the child on the thread that reaches the point, before its work
// goes on: during a transfer once objects arrive, in the checkout once a
// photo in the middle of the new tree is written, in the compaction once
// the old object store is moved aside.
void kill_at_point(std::string_view point, std::string_view detail) {
  const bool reached = [&] {
    switch (kill_point) {
      case KillPoint::FirstClone: return point == "clone" && detail != "0";
      case KillPoint::Fetch: return point == "fetch" && detail != "0";
      case KillPoint::Checkout: return point == "checkout" && detail == "photos/P000060.jpg";
      case KillPoint::Compaction: return point == "compaction";
    }
    return false;
  }();
  if (reached) raise(SIGKILL);
}

// The child: a started station running one pass, killed at `point`. Exits
// with 0 when the pass ended without reaching it.
[[noreturn]] void run_pass_until_killed(const fs::path& sync_dir, const SyncConfig& config, KillPoint point) {
  install_event_sink(nullptr);
  install_progress_sink(nullptr);
  kill_point = point;
  install_test_point_handler(kill_at_point);
  AppState app = started_station(sync_dir, config);
  (void)perform_sync(app, SyncTrigger::Scheduled);
  _exit(0);
}

class SyncCrash : public test::SyncPassTest {
 protected:
  test::SnapshotFiles generated(const std::string& revision, std::size_t photos) {
    test::GeneratedSpec g;
    g.participants = 120;
    g.configured_acl = 120;
    g.photos = photos;
    test::SnapshotSpec spec = test::generated_snapshot(g);
    spec.revision = revision;
    test::SnapshotFiles files = test::render_snapshot(spec);
    // Photos as distinct as real ones: no deltas between them.
    std::mt19937_64 random(std::hash<std::string>{}(revision));
    for (auto& [path, file] : files.files) {
      if (!path.starts_with("photos/")) continue;
      for (char& ch : file.bytes) ch = static_cast<char>(random());
    }
    return files;
  }

  void kill_child_at(KillPoint point) {
    const SyncConfig config = current_config(app).value();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) run_pass_until_killed(sync_dir, config, point);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the pass ended without reaching the kill point (status " << status << ")";
  }
};

TEST_F(SyncCrash, NextStartLoadsTheLastActivatedSnapshotAndTheNextPassSucceeds) {
  set_gate("G01");
  const fs::path clone = sync_dir / "repository";

  struct Case {
    const char* name;
    KillPoint point;
    std::function<void()> arrange;
    std::function<void()> check_killed;  // where the kill left the clone
    std::optional<std::string> loads;    // the revision the next start serves
    std::optional<std::string> next;     // the revision the next pass activates
  };
  std::string c_commit;
  const Case cases[] = {
      {"during the first clone", KillPoint::FirstClone,
       [&] {
         // A remote that borrows objects (here from an empty store) is cloned
         // through the transport, whose arriving objects are the kill point;
         // a local copy of the remote's files would have no transfer to stop.
         fs::create_directories(data / "lender" / "objects");
         test::write_text(remote_dir / "objects" / "info" / "alternates", (data / "lender" / "objects").string() + "\n");
         publish(generated("rev-a", 120));
       },
       [&] { EXPECT_TRUE(fs::exists(clone / ".git")) << "a partial clone is left"; }, std::nullopt, "rev-a"},
      {"during compaction", KillPoint::Compaction,
       [&] {
         // Eight more packs: the pass that activates rev-c then compacts.
         auto repo = test::SnapshotRepo::open(clone, test::ObjectStorage::Packed);
         for (int i = 0; i < 8; ++i) repo.commit(test::small_files("pack-" + std::to_string(i)), "p", "refs/heads/p");
         c_commit = publish(generated("rev-c", 20));
       },
       [&] { EXPECT_TRUE(fs::exists(clone / ".git" / "objects-retired")); }, "rev-c", std::nullopt},
      {"during the fetch", KillPoint::Fetch, [&] { publish(generated("rev-b", 120)); },
       [&] { EXPECT_EQ(test::head_of(clone), c_commit); }, "rev-c", "rev-b"},
      {"during the checkout", KillPoint::Checkout,
       [&] {
         // Back on rev-c (a rollback, its pin released) so the pass checks
         // rev-b out again.
         ASSERT_TRUE(rollback_snapshot_command(app));
         SyncState s = shared_state();
         s.pinned_commit.reset();
         ASSERT_TRUE(write_sync_state(s, sync_state_path(sync_dir)));
       },
       [&] {
         EXPECT_EQ(test::head_of(clone), c_commit) << "HEAD stays until the tree is in place";
         EXPECT_NE(test::read_text(clone / "meta.json").find("rev-b"), std::string::npos) << "half-written";
       },
       "rev-c", "rev-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    kill_child_at(c.point);
    c.check_killed();

    const SyncConfig config = current_config(app).value();
    auto loaded = load_active_snapshot(sync_dir, config);
    if (!c.loads) {
      EXPECT_FALSE(loaded) << "nothing was ever activated";
    } else {
      ASSERT_TRUE(loaded) << loaded.error().display();
      EXPECT_EQ(loaded->revision, *c.loads);
      EXPECT_NE(test::read_text(clone / "meta.json").find(*c.loads), std::string::npos) << "the tree matches it";
      EXPECT_FALSE(fs::exists(clone / ".git" / "checkout-undo")) << "what the checkout moved aside is settled";
    }

    app = started_station(sync_dir, config);
    auto next = perform_sync(app, SyncTrigger::Scheduled);
    EXPECT_TRUE(next.success) << next.error_message.value_or("");
    EXPECT_EQ(next.activated, c.next.has_value());
    EXPECT_EQ(next.revision, c.next ? c.next : c.loads);
  }
  EXPECT_FALSE(fs::exists(clone / ".git" / "objects-retired"));
  EXPECT_FALSE(logged("Clone awal sebelumnya terputus (tanpa HEAD dan tanpa ref)").empty())
      << "the killed first clone was set aside and cloned afresh";
}

}  // namespace
}  // namespace gate
