// Hostile or broken repositories served over HTTPS (nginx and git
// http-backend): each row is one pass, refused or held with its category and
// message while the active snapshot, sync-state.json and activations.jsonl
// show exactly what the row allows.
#include <gtest/gtest.h>

#include "support/gitserver/git_servers.hpp"
#include "sync/commands.hpp"
#include "sync/content_hash.hpp"
#include "sync/sync_pass.hpp"
#include "pass_fixture.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

// Blanks after a valid document: still JSON, past the size limit.
std::string padding(std::size_t bytes) { return std::string(bytes, ' '); }

// Publishes through one bare repository on an HTTPS server and points the app's configuration at
// it. A test then chooses what a pass will fetch by moving main there, with a new commit or back
// to one that already exists, and runs the pass through perform_sync.
class HostileRepository : public test::SyncPassTest {
 protected:
  void SetUp() override {
    SyncPassTest::SetUp();
    // libgit2 keeps its certificate locations for the whole process, so the test server's CA has
    // to be registered before the first fetch; without it the TLS handshake would fail and rows
    // would stop at the connection instead of at the check they aim for.
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, server.ca_file().c_str(), nullptr), 0);
    // The directory name under the server root has to match the name passed to server.url(), here
    // and where the mirror row puts the address back.
    served = server.repo_root() / "access-sync.git";
    test::create_bare_repo(served);
    repo = std::make_unique<test::SnapshotRepo>(test::SnapshotRepo::open(served));
    (*app.config->lock())->repository_url = server.url("access-sync.git");
  }

  // Returns the new commit's id, which the rows need later to move main back and to build the
  // expected messages.
  std::string serve(const test::SnapshotFiles& files) { return repo->commit(files); }
  // Moves main without creating a commit, so the id must already be in the bare repository.
  // Update-ref does not ask for a fast-forward, which is what lets main go backwards.
  void serve_commit(const std::string& commit) {
    test::run_checked({"git", "--git-dir", served.string(), "update-ref", "refs/heads/main", commit});
  }
  // The edit runs on the complete file set after the revision is filled in, so it can break one
  // file and leave the rest valid.
  static test::SnapshotFiles with_revision(std::string revision,
                                           const std::function<void(test::SnapshotFiles&)>& edit) {
    test::SnapshotFiles files = test::small_files(std::move(revision));
    edit(files);
    return files;
  }

  test::HttpsGitServer server;
  fs::path served;
  std::unique_ptr<test::SnapshotRepo> repo;
};

// The rows share one app and one repository and run in order. A row starts with c1 active and main
// at c1, and its restore step has to bring that back for the next one.
TEST_F(HostileRepository, EachAttackIsRefusedOrHeld) {
  // Two activated passes give the rows their history: rev-0 and rev-1 are both known to the
  // station, and there is an earlier snapshot to roll back to.
  const std::string c0 = serve(test::small_files("rev-0"));
  ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  const std::string c1 = serve(test::small_files("rev-1"));
  ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);

  struct Row {
    const char* name;
    std::function<void()> arrange;
    // Expected outcome of the pass.
    bool success;
    // Unset does not mean failure: the already-current and pinned passes succeed without
    // activating anything.
    std::optional<std::string> activated_revision;  // set: the pass activates it
    std::string last_result;
    std::string category;  // failures
    std::string message;   // failures: exact; held passes: the log line it writes
    std::function<void()> restore;
  };
  const std::string mirror_url = server.url("mirror.git");
  // The port was free when picked, so with nothing listening there the primary fails to connect
  // and the pass has to turn to the mirror.
  const std::string refused_primary = "https://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/x.git";
  const Row rows[] = {
      // The primary is the authority: an older commit whose content matches
      // its bound revision is activated (a rollback made at the source).
      {"primary moves back to an older commit", [&] { serve_commit(c0); }, true, "rev-0", "activated", "", "",
       [&] {
         // Moving main is not enough here, because this row really activated c0. Another pass
         // makes c1 active again, and the next row's message names c1 as the active snapshot.
         serve_commit(c1);
         ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
       }},
      {"mirror serves an ancestor while the primary is down",
       [&] {
         // The copy is taken while main is at c1, so the mirror holds both commits; moving main in
         // the copy leaves the primary's repository alone.
         fs::copy(served, server.repo_root() / "mirror.git", fs::copy_options::recursive);
         test::run_checked({"git", "--git-dir", (server.repo_root() / "mirror.git").string(), "update-ref",
                            "refs/heads/main", c0});
         auto config = app.config->lock();
         (*config)->repository_url = refused_primary;
         (*config)->repository_mirrors = {mirror_url};
       },
       true, std::nullopt, "already-current", "",
       "Mirror menyajikan commit " + c0 + " yang lebih lama dari snapshot aktif " + c1,
       [&] {
         auto config = app.config->lock();
         (*config)->repository_url = server.url("access-sync.git");
         (*config)->repository_mirrors.clear();
       }},
      {"same revision with other content (mix-and-match)",
       [&] { serve(with_revision("rev-1", [](auto& f) { f.edit_json("acl/G2.json", [](nlohmann::json&) {}); })); },
       false, std::nullopt, "failed", "manifest",
       "Revisi rev-1 sebelumnya menyertai isi snapshot yang berbeda; snapshot ditolak.", [&] { serve_commit(c1); }},
      {"new revision on content already bound (pre-seeded sync-state.json)",
       [&] {
         // Committed first because the content hash is computed from the commit. That hash is then
         // bound to rev-lama, so the pass meets meta.json saying rev-2 on content recorded under
         // another revision.
         const std::string c2 = serve(test::small_files("rev-2"));
         SyncState seeded = load_sync_state(sync_state_path(sync_dir));
         seeded.revision_content_bindings["rev-lama"] = snapshot_content_hash(repo->handle(), c2).value();
         ASSERT_TRUE(write_sync_state(seeded, sync_state_path(sync_dir)));
         set_shared_state(load_sync_state(sync_state_path(sync_dir)));
       },
       false, std::nullopt, "failed", "manifest",
       "Isi snapshot ini sudah terikat revisi rev-lama; meta.json tidak konsisten.",
       [&] {
         // The binding is removed from the shared state alone; the file catches up when the next
         // row's pass saves, and the equality check after that pass covers it.
         SyncState s = shared_state();
         s.revision_content_bindings.erase("rev-lama");
         set_shared_state(s);
         serve_commit(c1);
       }},
      {"meta.json past its size limit",
       [&] {
         serve(with_revision("rev-3", [](auto& f) { f.set("meta.json", f.bytes("meta.json") + padding(1 << 20)); }));
       },
       false, std::nullopt, "failed", "malformed", "meta.json melebihi batas ukuran 1048576 byte.",
       [&] { serve_commit(c1); }},
      {"gates.json past its size limit",
       [&] {
         serve(with_revision("rev-4", [](auto& f) { f.set("gates.json", f.bytes("gates.json") + padding(4 << 20)); }));
       },
       false, std::nullopt, "failed", "malformed", "gates.json melebihi batas ukuran 4194304 byte.",
       [&] { serve_commit(c1); }},
      {"a photo path escaping the repository",
       [&] {
         // The first ".." cancels "photos", and the other two climb two levels above the
         // repository root.
         serve(with_revision("rev-5", [](auto& f) {
           f.edit_json("peserta.json",
                       [](nlohmann::json& j) { j["participants"][0]["photo"] = "photos/../../../etc/passwd"; });
         }));
       },
       false, std::nullopt, "failed", "path", "Path foto mencoba keluar dari direktori repository.",
       [&] { serve_commit(c1); }},
      {"a symbolic link in place of a snapshot file",
       [&] { serve(with_revision("rev-6", [](auto& f) { f.symlink("peserta.json", "/etc/passwd"); })); },
       false, std::nullopt, "failed", "io", "peserta.json tidak ada pada tree commit.", [&] { serve_commit(c1); }},
      // After a rollback to rev-0, the commit it rejected and anything newer
      // wait for the operator.
      {"a newer commit while a rollback pin holds",
       [&] {
         // The rollback happens while arranging, so the baselines taken afterwards already
         // describe rev-0 as active. Nothing undoes the pin, so this row has to stay last.
         ASSERT_TRUE(rollback_snapshot_command(app));
         serve(test::small_files("rev-7"));
       },
       true, std::nullopt, "pinned", "", "Pin rollback aktif (commit ditolak: " + c1 + ")", [] {}},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    // Baselines are taken after arrange and per row, since arranging can change the active
    // snapshot and restoring can add to the journal.
    const std::size_t journal_before = journal().size();
    const SyncState before = shared_state();
    const std::string slot_before = active_revision_in_slot();

    const SyncNowResult result = perform_sync(app, SyncTrigger::Scheduled);
    EXPECT_EQ(result.success, row.success) << result.error_message.value_or("");
    EXPECT_EQ(result.activated, row.activated_revision.has_value());
    const SyncState file = file_state();
    // The saved file and the state in memory must agree after a refused or held pass too, not just
    // after an activation.
    EXPECT_EQ(file, shared_state());
    EXPECT_EQ(file.last_result, row.last_result);
    if (!row.success) {
      EXPECT_EQ(result.error_category, row.category);
      EXPECT_EQ(result.error_message, row.message);
      EXPECT_EQ(file.last_error_category, row.category);
      EXPECT_EQ(file.last_error_message, row.message);
    } else if (!row.message.empty()) {
      EXPECT_FALSE(logged(row.message).empty()) << row.message;
    }
    // An activation has to show in three places: the slot, the state file and exactly one new
    // journal entry.
    if (row.activated_revision) {
      EXPECT_EQ(active_revision_in_slot(), *row.activated_revision);
      EXPECT_EQ(file.active_revision, *row.activated_revision);
      EXPECT_EQ(journal().size(), journal_before + 1);
    } else {
      EXPECT_EQ(active_revision_in_slot(), slot_before) << "the active snapshot stays";
      EXPECT_EQ(file.active_commit, before.active_commit);
      EXPECT_EQ(file.active_revision, before.active_revision);
      EXPECT_EQ(journal().size(), journal_before) << "nothing activated";
    }
    // Runs after the checks because a restore may sync again, which would change the slot and the
    // journal under test.
    row.restore();
  }
}

}  // namespace
}  // namespace gate
