// A station killed (SIGKILL) in the middle of a pass: during its first
// clone, during a fetch, during the checkout and during compaction. The next
// start loads the last activated snapshot (none after the first clone) and
// the next pass succeeds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string_view>
#include <thread>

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

// The child: a started station running one pass, killed at `point`. Exits
// with 0 when the pass ended before the kill came.
[[noreturn]] void run_pass_until_killed(const fs::path& sync_dir, const SyncConfig& config, KillPoint point) {
  install_event_sink(nullptr);
  const fs::path clone = sync_dir / "repository";
  if (point == KillPoint::FirstClone || point == KillPoint::Fetch) {
    const std::string phase = point == KillPoint::FirstClone ? "clone" : "fetch";
    install_progress_sink([phase](const SyncProgress& p) {
      if (p.phase == phase && !p.done && p.received_objects > 0) raise(SIGKILL);
    });
    // Progress reports are throttled, and a small transfer on an idle
    // machine can end before the second one: the pack being written is the
    // surer sign of a transfer in flight.
    // A first clone from a local path copies the source's object files
    // instead: the first copied object folder is the sign there.
    const fs::path objects = clone / ".git" / "objects";
    const bool first_clone = point == KillPoint::FirstClone;
    std::thread([objects, first_clone] {
      for (;;) {
        std::error_code ec;
        for (fs::directory_iterator it(objects / "pack", ec), end; !ec && it != end; it.increment(ec)) {
          if (it->path().filename().string().starts_with("pack_git2_")) raise(SIGKILL);
        }
        if (!first_clone) continue;
        for (fs::directory_iterator it(objects, ec), end; !ec && it != end; it.increment(ec)) {
          if (it->path().filename().string().size() == 2) raise(SIGKILL);
        }
      }
    }).detach();
  } else {
    install_progress_sink(nullptr);
    // A watcher kills the process the moment the pass reaches the point: a
    // photo in the middle of the new tree written, or the old object store
    // moved aside.
    const fs::path mark = point == KillPoint::Checkout ? clone / "photos" / "P000060.jpg"
                                                       : clone / ".git" / "objects-retired";
    std::thread([mark] {
      for (;;) {
        std::error_code ec;
        if (fs::exists(mark, ec)) raise(SIGKILL);
      }
    }).detach();
    if (point == KillPoint::Compaction) {
      // The old store stays aside only for a moment, which a polling thread
      // on a busy machine can miss: the rename itself also wakes a thread.
      const int fd = ::inotify_init1(IN_CLOEXEC);
      if (fd < 0 || ::inotify_add_watch(fd, (clone / ".git").c_str(), IN_MOVED_TO | IN_CREATE) < 0) _exit(3);
      std::thread([fd, name = mark.filename().string()] {
        alignas(inotify_event) char events[4096];
        for (;;) {
          const ssize_t n = ::read(fd, events, sizeof events);
          for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->len > 0 && std::string_view(event->name) == name) raise(SIGKILL);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          }
        }
      }).detach();
    }
  }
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
        << "the pass ended before the kill point (status " << status << ")";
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
      {"during the first clone", KillPoint::FirstClone, [&] { publish(generated("rev-a", 120)); },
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
