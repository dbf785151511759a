// Activation of a commit of the clone: validation, anti-replay bindings,
// checkout, journal and state; and the start-up load of the active snapshot.
#include "sync/activation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>

#include "platform/disk_space.hpp"
#include "platform/test_point.hpp"
#include "sync/checkout_child.hpp"
#include "sync/commands.hpp"
#include "sync/transfer_watch.hpp"
#include "sync/working_tree_survey.hpp"
#include "sync/untracked_check.hpp"
#include "pass_fixture.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

class Activation : public ::testing::Test {
 protected:
  void SetUp() override {
    configure_libgit2();
    mark = test::log_mark();
    sync_dir = dir / "access-sync";
    ASSERT_TRUE(prepare_sync_dirs(sync_dir));
    clone = std::make_unique<test::SnapshotRepo>(test::SnapshotRepo::init(sync_dir / "repository"));
    install_progress_sink([this](const SyncProgress& p) { progress.push_back(p); });
  }
  void TearDown() override {
    install_progress_sink(nullptr);
    set_disk_space_probe(nullptr);
    install_test_point_handler(nullptr);
    set_checkout_child_bytes(kCheckoutChildBytes);
    set_checkout_program(std::nullopt);
  }

  SnapshotResult<ValidatedSnapshot> activate(const std::string& commit, std::string_view trigger = "scheduled") {
    return validate_and_activate(sync_dir, {1}, state, commit, "G1", trigger);
  }
  std::string head() { return test::head_of(sync_dir / "repository"); }

  test::TempDir dir;
  fs::path sync_dir;
  std::unique_ptr<test::SnapshotRepo> clone;
  SyncState state;
  std::vector<SyncProgress> progress;
  std::size_t mark = 0;
};

TEST_F(Activation, ActivatesAndRecordsTheCommit) {
  const std::string a = clone->commit(test::small_files("rev-a"));
  state.pinned_commit = "0123456789012345678901234567890123456789";
  state.suspicious = true;
  state.active_from_disk = true;
  auto first = activate(a);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->revision, "rev-a");
  EXPECT_EQ(state.active_commit, a);
  EXPECT_EQ(state.active_revision, "rev-a");
  EXPECT_EQ(state.active_generated_at, "2024-05-01T08:00:00Z");
  EXPECT_EQ(state.active_gate_id, "G1");
  EXPECT_EQ(state.participant_count, 3u);
  EXPECT_EQ(state.acl_entry_count, 3u);
  EXPECT_EQ(state.photos_available, 2u);
  ASSERT_TRUE(state.activated_at);
  EXPECT_FALSE(state.previous_good_commit) << "first snapshot";
  EXPECT_FALSE(state.pinned_commit);
  EXPECT_FALSE(state.suspicious);
  EXPECT_FALSE(state.active_from_disk);
  EXPECT_EQ(state.revision_content_bindings.count("rev-a"), 1u);
  EXPECT_EQ(head(), a);
  EXPECT_TRUE(fs::exists(sync_dir / "repository" / "photos" / "P1.jpg"));
  EXPECT_FALSE(test::find_logged("Snapshot diaktifkan — revisi=rev-a commit=" + a +
                                 " gate=G1 peserta=3 entriAcl=3 pemicu=scheduled", mark)
                   .empty());
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), boundary_progress("checkout", false));
  EXPECT_EQ(progress.back(), boundary_progress("checkout", true));

  // The journal line: compact, keys in order, the number as written.
  const auto lines = test::file_lines(sync_dir / "activations.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  const auto j = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"commit", "revision", "gateId", "schemaVersion", "activatedAt", "trigger"}));
  EXPECT_EQ(lines[0], j.dump());
  EXPECT_EQ(j["activatedAt"].get<double>(), *state.activated_at);
  EXPECT_EQ(j["trigger"], "scheduled");

  // A second commit: the first becomes the previous good one; activating the
  // active commit again keeps it; a seed activation marks the disk.
  const std::string b = clone->commit(test::small_files("rev-b"));
  ASSERT_TRUE(activate(b, "manual"));
  EXPECT_EQ(state.previous_good_commit, a);
  ASSERT_TRUE(activate(b, "seed"));
  EXPECT_EQ(state.previous_good_commit, a);
  EXPECT_TRUE(state.active_from_disk);
  EXPECT_EQ(test::file_lines(sync_dir / "activations.jsonl").size(), 3u);
}

TEST_F(Activation, AntiReplayBindings) {
  const std::string first = clone->commit(test::small_files("rev-1"));
  ASSERT_TRUE(activate(first));
  const SyncState bound = state;

  struct Case {
    const char* name;
    std::function<void(test::SnapshotFiles&)> edit;  // on the files of rev-1
    const char* failure;                             // null: activates
  };
  const Case cases[] = {
      {"same revision, new generatedAt",
       [](test::SnapshotFiles& f) {
         f.edit_json("meta.json", [](nlohmann::json& j) { j["generatedAt"] = "2024-06-01T00:00:00Z"; });
       },
       nullptr},
      {"same revision, one ACL file changed",
       [](test::SnapshotFiles& f) {
         f.edit_json("acl/G2.json", [](nlohmann::json&) {});  // the same entries, other bytes
       },
       "Revisi rev-1 sebelumnya menyertai isi snapshot yang berbeda; snapshot ditolak."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = bound;
    test::SnapshotFiles files = test::small_files("rev-1");
    c.edit(files);
    const std::string head_before = head();
    auto result = activate(clone->commit(files));
    if (c.failure == nullptr) {
      EXPECT_TRUE(result) << result.error().display();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().category, "manifest");
      EXPECT_EQ(result.error().message, c.failure);
      EXPECT_EQ(state.active_commit, first) << "nothing else changes";
      EXPECT_EQ(head(), head_before);
    }
    EXPECT_EQ(state.revision_content_bindings, bound.revision_content_bindings);
  }

  // A new revision name on content already bound to another: the revision is
  // inside the hashed meta.json, so only a state that carries this content
  // under another name shows it.
  state = bound;
  const std::string content_hash = state.revision_content_bindings.at("rev-1");
  state.revision_content_bindings = {{"rev-0", content_hash}};
  auto renamed = activate(first);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message, "Isi snapshot ini sudah terikat revisi rev-0; meta.json tidak konsisten.");

  // The 513th distinct revision empties the table and keeps only itself.
  state = bound;
  state.revision_content_bindings.clear();
  for (int i = 0; i < 512; ++i) state.revision_content_bindings["old-" + std::to_string(i)] = std::to_string(i);
  const std::string next = clone->commit(test::small_files("rev-513"));
  ASSERT_TRUE(activate(next));
  ASSERT_EQ(state.revision_content_bindings.size(), 1u);
  EXPECT_EQ(state.revision_content_bindings.count("rev-513"), 1u);
  EXPECT_FALSE(test::find_logged("Tabel ikatan revisi penuh; 512 ikatan lama dibuang dan deteksi replay dimulai "
                                 "ulang dari revisi rev-513.", mark)
                   .empty());
}

TEST(RevisionNamesCommit, FullIdOrAtLeastSevenLeadingCharacters) {
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string revision;
    bool names;
  };
  const Case cases[] = {{commit, true},           {"0123456", true},   {"0123456789abc", true},
                        {"012345", false},        {"1234567", false},  {"0123456789ABC", false},
                        {commit + "8", false},    {"", false}};
  for (const auto& c : cases) EXPECT_EQ(revision_names_commit(c.revision, commit), c.names) << c.revision;
}

// The forced checkout removes what the clone does not track, wherever it
// lies, also where the count of names in a folder stays the same (a tracked
// file gone, a stray one in its place); a clean tree is seen as clean.
TEST_F(Activation, TheCheckoutRemovesUntrackedFilesOnlyWhereThereAreAny) {
  const fs::path tree = sync_dir / "repository";
  const std::string a = clone->commit(test::small_files("rev-a"));
  ASSERT_TRUE(activate(a));
  const auto has_untracked = [&tree] {
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, tree.c_str()), 0);
    GitRepository repository(raw);
    return working_tree_has_untracked(repository.get());
  };
  EXPECT_FALSE(has_untracked()) << "the tree just checked out";

  struct Case {
    std::string name;
    std::function<void()> make;
    std::vector<std::string> strays;  // each must be gone after the checkout
  };
  const Case cases[] = {
      {"a file at the top", [&] { test::write_text(tree / "stray.txt", "x"); }, {"stray.txt"}},
      {"a file beside the photos", [&] { test::write_text(tree / "photos" / "P9.jpg", "x"); }, {"photos/P9.jpg"}},
      {"a folder of its own", [&] { test::write_text(tree / "extra" / "deep" / "x.json", "{}"); }, {"extra"}},
      {"a tracked file replaced by a stray one",
       [&] {
         fs::remove(tree / "photos" / "P1.jpg");
         test::write_text(tree / "photos" / "P1.jpeg", "x");
       },
       {"photos/P1.jpeg"}},
      {"a folder where a file was",
       [&] {
         fs::remove(tree / "photos" / "P2.png");
         test::write_text(tree / "photos" / "P2.png" / "inside", "x");
       },
       {"photos/P2.png/inside"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_TRUE(has_untracked());
    const std::string next = clone->commit(test::small_files("rev-u" + std::to_string(++n)));
    auto activated = activate(next);
    ASSERT_TRUE(activated) << activated.error().display();
    for (const auto& stray : c.strays) EXPECT_FALSE(fs::exists(tree / stray)) << stray;
    EXPECT_TRUE(fs::is_regular_file(tree / "photos" / "P1.jpg"));
    EXPECT_TRUE(fs::is_regular_file(tree / "photos" / "P2.png"));
    EXPECT_FALSE(has_untracked());
  }
}

// The revision pass checks out only the paths that change and the files
// that no longer match the index; every damage to a file the revision does
// not change is still repaired, and the working tree ends as the commit.
// A symbolic link standing where a tracked file or folder belongs is
// removed, never written through.
TEST_F(Activation, TheCheckoutRepairsFilesTheRevisionDoesNotChange) {
  const fs::path tree = sync_dir / "repository";
  ASSERT_TRUE(activate(clone->commit(test::small_files("rev-a"))));
  const auto scope_of = [&tree](const std::string& commit) {
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, tree.c_str()), 0);
    GitRepository repository(raw);
    git_oid oid;
    EXPECT_EQ(git_oid_fromstr(&oid, commit.c_str()), 0);
    git_commit* target = nullptr;
    EXPECT_EQ(git_commit_lookup(&target, repository.get(), &oid), 0);
    GitCommit owned(target);
    return survey_working_tree(repository.get(), owned.get());
  };
  const auto inverted = [&tree](const std::string& path) {
    std::string bytes = test::read_text(tree / path);
    for (char& c : bytes) c = static_cast<char>(~c);
    return bytes;
  };
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  test::write_text(outside / "P1.jpg", "not the station's");
  fs::create_symlink("P1.jpg", outside / "P2.png");

  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string damaged;  // the path the scope must name; empty: a link the survey removes
  };
  const Case cases[] = {
      {"other content of another size", [&] { test::write_text(tree / "photos" / "P1.jpg", "damaged"); },
       "photos/P1.jpg"},
      {"other content of the same size, written later",
       [&] { test::write_text(tree / "photos" / "P1.jpg", inverted("photos/P1.jpg")); }, "photos/P1.jpg"},
      {"made executable",
       [&] { fs::permissions(tree / "photos" / "P2.png", fs::perms::owner_exec, fs::perm_options::add); },
       "photos/P2.png"},
      {"a link to another tracked file in its place",
       [&] {
         fs::remove(tree / "photos" / "P1.jpg");
         fs::create_symlink("P2.png", tree / "photos" / "P1.jpg");
       },
       ""},
      {"a link to a folder outside the clone in place of a folder",
       [&] {
         fs::remove_all(tree / "photos");
         fs::create_directory_symlink(outside, tree / "photos");
       },
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::SnapshotFiles files = test::small_files("rev-d" + std::to_string(++n));
    const std::string next = clone->commit(files);
    // Time has passed since the last checkout: every file is older than the
    // index, so none is racily clean.
    fs::last_write_time(tree / ".git" / "index", fs::file_time_type::clock::now() + std::chrono::seconds(2));
    const auto clean = scope_of(next);
    ASSERT_TRUE(clean.has_value());
    EXPECT_FALSE(std::ranges::any_of(*clean, [](const std::string& p) { return p.starts_with("photos/"); }))
        << "an unchanged photo is out of scope while it matches the index";
    c.damage();
    if (!c.damaged.empty()) {
      const auto scope = scope_of(next);
      ASSERT_TRUE(scope.has_value());
      EXPECT_TRUE(std::ranges::binary_search(*scope, c.damaged)) << c.damaged;
    }

    auto activated = activate(next);
    ASSERT_TRUE(activated) << activated.error().display();
    for (const auto& [path, file] : files.files) {
      SCOPED_TRACE(path);
      const fs::path on_disk = tree / path;
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(on_disk)));
      ASSERT_TRUE(fs::is_directory(fs::symlink_status(on_disk.parent_path())));
      EXPECT_EQ(test::read_text(on_disk), file.bytes);
      EXPECT_EQ(fs::status(on_disk).permissions() & fs::perms::owner_exec, fs::perms::none);
    }
    EXPECT_EQ(test::read_text(outside / "P1.jpg"), "not the station's");
    EXPECT_TRUE(fs::is_symlink(outside / "P2.png"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
  }
}

// A checkout that fails part-way (here: a file name the file system refuses,
// sorted after the snapshot files) leaves HEAD on the active commit and the
// working tree and the index as they were; the failure is logged once.
TEST_F(Activation, CheckoutFailingPartWayLeavesTheWorkingTreeAsItWas) {
  const std::string a = clone->commit(test::small_files("rev-a"));
  ASSERT_TRUE(activate(a));
  ASSERT_TRUE(write_sync_state(state, sync_state_path(sync_dir)));
  const SyncState before = state;
  const auto files_before = test::working_files(sync_dir / "repository");

  test::SnapshotFiles broken = test::small_files("rev-b");
  broken.set("photos/P9.jpg", "a new photo");
  broken.set("zz" + std::string(300, 'z'), "x");
  const std::string b = clone->commit(broken);
  auto failed = activate(b);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().category, "git");
  EXPECT_TRUE(failed.error().message.starts_with("Checkout snapshot gagal: ")) << failed.error().message;
  const auto lines = test::logged_messages();
  EXPECT_EQ(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end(),
                          [&](const std::string& m) { return m.find(failed.error().message) != std::string::npos; }),
            1)
      << "logged once";
  EXPECT_EQ(head(), a) << "HEAD moves only after the whole tree is in place";
  SyncState expected = before;
  expected.revision_content_bindings = state.revision_content_bindings;
  EXPECT_EQ(state, expected) << "only the binding made before the checkout stays";
  EXPECT_EQ(test::working_files(sync_dir / "repository"), files_before) << "what it wrote is gone, what it replaced back";
  EXPECT_FALSE(fs::exists(sync_dir / "repository" / ".git" / "checkout-undo"));
  EXPECT_EQ(progress.back(), boundary_progress("checkout", true)) << "closing report after a failed checkout";

  // The index is the old one too: the start-up finds nothing to repair.
  SyncConfig config;
  config.gate_id = "G1";
  const std::size_t clean = progress.size();
  auto loaded = load_active_snapshot(sync_dir, config);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->revision, "rev-a");
  EXPECT_EQ(progress.size(), clean) << "no checkout of a clean tree";

  // A working tree edited by hand is put back.
  test::write_text(sync_dir / "repository" / "acl" / "G1.json", "{}");
  ASSERT_TRUE(load_active_snapshot(sync_dir, config));
  EXPECT_NE(test::read_text(sync_dir / "repository" / "acl" / "G1.json"), "{}");

  // Without a recorded active commit the working tree itself is read.
  fs::remove(sync_state_path(sync_dir));
  test::write_working_tree(test::small_files("rev-hand"), sync_dir / "repository");
  auto from_tree = load_active_snapshot(sync_dir, config);
  ASSERT_TRUE(from_tree) << from_tree.error().display();
  EXPECT_EQ(from_tree->revision, "rev-hand");

  auto unprovisioned = load_active_snapshot(sync_dir, SyncConfig{});
  ASSERT_FALSE(unprovisioned);
  EXPECT_EQ(unprovisioned.error().category, "config");
  EXPECT_EQ(unprovisioned.error().message, "Gate belum diprovisioning oleh administrator.");
}

// A commit that validates but whose checkout would not fit is refused before
// anything is written: one file beyond the largest snapshot file, or more
// than the free space above the reserve. Only what the checkout would change
// counts, each file as the file system stores it.
TEST_F(Activation, ACheckoutThatWouldNotFitIsRefusedBeforeWriting) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::uint64_t reserve = default_transfer_limits().min_free_disk_bytes;
  std::uint64_t available = reserve + 1000 * kMiB;
  set_disk_space_probe([&available](const fs::path&) { return std::optional<std::uint64_t>(available); });
  const std::string a = clone->commit(test::small_files("rev-a"));
  ASSERT_TRUE(activate(a));
  // Time has passed since: no file is racily clean (and so checked out again).
  const fs::path index = sync_dir / "repository" / ".git" / "index";
  fs::last_write_time(index, fs::file_time_type::clock::now() + std::chrono::seconds(2));

  test::SnapshotFiles bomb = test::small_files("rev-b");
  bomb.set("extra.bin", std::string(129 * kMiB, '\0'));
  const std::string b = clone->commit(bomb);
  test::SnapshotFiles large = test::small_files("rev-c");
  large.set("extra.bin", std::string(2 * kMiB, 'x'));
  const std::string c = clone->commit(large);
  const fs::path tree = sync_dir / "repository";
  const auto room = disk_room(tree);
  ASSERT_TRUE(room);
  const bool inodes = room->available_inodes.has_value();
  struct Case {
    std::string commit;
    std::uint64_t available;
    std::string begins, contains, ends;
  };
  const Case cases[] = {
      {b, reserve + 1000 * kMiB,
       "Commit " + b + " ditolak: berkas extra.bin berukuran 129 MiB, melebihi batas 128 MiB untuk satu berkas "
       "snapshot.",
       "", ""},
      // The five JSON files (each names the revision) and extra.bin change.
      {c, reserve + kMiB, "Commit " + c + " ditolak: checkout akan menulis 6 berkas (2 MiB isi, 2 MiB di disk",
       "), sedangkan disk " + disk_name(tree) + " tersisa " + std::to_string(reserve / kMiB + 1) + " MiB",
       "; " + std::to_string(reserve / kMiB) + " MiB" + (inodes ? " dan 1024 inode" : "") + " harus tetap kosong."},
  };
  for (const auto& k : cases) {
    available = k.available;
    const SyncState before = state;
    auto refused = activate(k.commit);
    ASSERT_FALSE(refused) << k.begins;
    EXPECT_EQ(refused.error().category, "git");
    EXPECT_TRUE(refused.error().message.starts_with(k.begins)) << refused.error().message;
    EXPECT_NE(refused.error().message.find(k.contains), std::string::npos) << refused.error().message;
    EXPECT_TRUE(refused.error().message.ends_with(k.ends)) << refused.error().message;
    EXPECT_FALSE(test::find_logged(refused.error().message, mark).empty());
    EXPECT_EQ(state.active_commit, a);
    EXPECT_EQ(head(), a);
    EXPECT_FALSE(fs::exists(tree / "extra.bin")) << "nothing of the refused commit is written";
    EXPECT_NE(test::read_text(tree / "meta.json").find("rev-a"), std::string::npos);
    state = before;
  }

  // With room for it the same commit goes in; the next one, whose large file
  // is unchanged, needs only room for what it changes.
  available = reserve + 3 * kMiB;
  ASSERT_TRUE(activate(c));
  fs::last_write_time(index, fs::file_time_type::clock::now() + std::chrono::seconds(2));
  test::SnapshotFiles next_large = test::small_files("rev-d");
  next_large.set("extra.bin", large.bytes("extra.bin"));
  const std::string d = clone->commit(next_large);
  available = reserve + 100 * 1024;
  auto next = activate(d);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(head(), d);
  set_disk_space_probe(nullptr);
}

// A large snapshot is checked out by a child process where one is named
// (here every snapshot counts as large at last): no point of the checkout is
// reached in this process, and the outcome, the failures, their log lines
// and the progress reports are those of a checkout here. A child that ends
// without answering fails the activation and moves nothing.
std::vector<std::string> g_points;
void record_point(std::string_view point, std::string_view detail) {
  if (point == "checkout") g_points.emplace_back(detail);
}

TEST_F(Activation, ALargeSnapshotIsCheckedOutByAChildProcessWithTheSameOutcome) {
  install_test_point_handler(record_point);
  const std::string a = clone->commit(test::small_files("rev-a"));
  ASSERT_TRUE(activate(a));
  EXPECT_FALSE(g_points.empty()) << "a program that names no child checks out in its own process";
  set_checkout_program(std::filesystem::path("/proc/self/exe"));
  g_points.clear();
  const std::string a2 = clone->commit(test::small_files("rev-a2"));
  ASSERT_TRUE(activate(a2));
  EXPECT_FALSE(g_points.empty()) << "a small snapshot is checked out in this process";

  set_checkout_child_bytes(0);
  g_points.clear();
  progress.clear();
  test::SnapshotFiles changed = test::small_files("rev-b");
  changed.set("photos/P1.jpg", "a new face");
  const std::string b = clone->commit(changed);
  auto activated = activate(b);
  ASSERT_TRUE(activated) << activated.error().display();
  EXPECT_TRUE(g_points.empty()) << "the checkout ran in this process";
  EXPECT_EQ(head(), b);
  EXPECT_EQ(state.active_commit, b);
  EXPECT_EQ(test::read_text(sync_dir / "repository" / "photos" / "P1.jpg"), "a new face");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), boundary_progress("checkout", false));
  EXPECT_EQ(progress.back(), boundary_progress("checkout", true));

  test::SnapshotFiles broken = test::small_files("rev-c");
  broken.set("zz" + std::string(300, 'z'), "x");
  const std::string c = clone->commit(broken);
  const std::string dying = (dir / "dying.sh").string();
  test::write_text(dying, "#!/bin/sh\nexit 7\n");
  fs::permissions(dying, fs::perms::owner_all);
  struct Case {
    std::string name;
    std::optional<fs::path> program;  // the test program itself when none
    std::string text;  // the failure begins so
  };
  const Case cases[] = {
      {"the checkout fails part-way", std::nullopt, "Checkout snapshot gagal: "},
      {"the child ends without answering", fs::path(dying),
       "Checkout snapshot gagal: proses checkout berhenti tanpa jawaban (status 7)."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    set_checkout_program(k.program.value_or("/proc/self/exe"));
    const SyncState before = state;
    auto failed = activate(c);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().category, "git");
    EXPECT_TRUE(failed.error().message.starts_with(k.text)) << failed.error().message;
    EXPECT_FALSE(test::find_logged(failed.error().message, mark).empty());
    EXPECT_EQ(head(), b) << "HEAD moves only after the whole tree is in place";
    EXPECT_EQ(state.active_commit, b);
    EXPECT_EQ(progress.back(), boundary_progress("checkout", true)) << "closing report after a failed checkout";
    state = before;
  }
}

}  // namespace
}  // namespace gate
