// Finding and describing access-sync repositories on disks: the repository
// test, the candidate folders of each drive, the description of one
// repository and the two disk commands.
#include <gtest/gtest.h>

#include "disk_fixture.hpp"
#include "support/common/env_guard.hpp"
#include "sync/commands.hpp"
#include "sync/disk_commands.hpp"
#include "sync/disk_repository.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;
using test::commit_snapshot;
using test::small_snapshot;
using test::write_text;

// Adds nothing to the shared station. GoogleTest builds a new fixture object for each test, so the
// temporary directory, the app state and a lock poisoned in one test do not carry over to the
// next.
class DiskSources : public test::StationDiskTest {};

// Builds two real repositories and several folders that miss one trait each, then compares the
// layout found for each. Only the first two rows of the table may come out as a repository.
TEST_F(DiskSources, RepositoryTestTellsTheTwoLayoutsFromLookAlikes) {
  commit_snapshot(dir / "bare", small_snapshot(), true);
  commit_snapshot(dir / "tree", small_snapshot(), false);
  // Hand-made look-alikes.
  write_text(dir / "no-refs" / ".git" / "HEAD", "ref: refs/heads/main\n");
  // With HEAD and objects in place, refs is the one entry this `.git` folder lacks, and that alone
  // must rule it out.
  fs::create_directories(dir / "no-refs" / ".git" / "objects");
  // All three names exist here, but HEAD is a directory. A check that only asks whether the names
  // exist would take this for a bare repository.
  fs::create_directories(dir / "head-folder" / "HEAD");
  fs::create_directories(dir / "head-folder" / "objects");
  fs::create_directories(dir / "head-folder" / "refs");
  fs::create_directories(dir / "plain" / "sub");
  write_text(dir / "a-file", "x");

  // `a-file` is a regular file and `missing` is never created. Both must give None like an
  // ordinary folder does, without an exception.
  const struct {
    const char* name;
    RepositoryLayout layout;
  } cases[] = {{"bare", RepositoryLayout::Bare},       {"tree", RepositoryLayout::WorkingTree},
               {"no-refs", RepositoryLayout::None},    {"head-folder", RepositoryLayout::None},
               {"plain", RepositoryLayout::None},      {"a-file", RepositoryLayout::None},
               {"missing", RepositoryLayout::None}};
  for (const auto& c : cases) EXPECT_EQ(is_git_repository(dir / c.name), c.layout) << c.name;
}

// Checks which folders of a drive are looked at, what each candidate takes over from its drive,
// and the order of the result across drives.
TEST_F(DiskSources, CandidatesOfAllDrivesComeSortedByPathComponents) {
  const fs::path c_drive = dir / "c-drive";
  const fs::path e_drive = dir / "e-drive";
  commit_snapshot(e_drive / "velastor/access-sync.git", small_snapshot(), true);
  commit_snapshot(e_drive / "access-sync.git", small_snapshot(), true);
  commit_snapshot(e_drive / "access-sync", small_snapshot(), false);
  commit_snapshot(c_drive / "access-sync", small_snapshot(), false);
  fs::create_directories(c_drive / "access-sync.git");  // not a repository: never listed

  // The drives go in as e, gone, c while the expected list starts with c, so the order cannot
  // simply follow the input. `gone` does not exist on disk: it adds no candidate and does not
  // spoil those of the other drives.
  const auto candidates = disk_source_candidates(
      {DriveInfo{e_drive, "STICK", true}, DriveInfo{c_drive, "Sistem", false}, DriveInfo{dir / "gone", "X", true}});
  // Label and removable flag come from the drive's DriveInfo. The last field is the drive root,
  // which stays `e_drive` even for the repository one folder deeper under `velastor`.
  const std::vector<DiskCandidate> expected = {
      {c_drive / "access-sync", "Sistem", false, RepositoryLayout::WorkingTree, c_drive},
      {e_drive / "access-sync", "STICK", true, RepositoryLayout::WorkingTree, e_drive},
      {e_drive / "access-sync.git", "STICK", true, RepositoryLayout::Bare, e_drive},
      {e_drive / "velastor/access-sync.git", "STICK", true, RepositoryLayout::Bare, e_drive},
  };
  EXPECT_EQ(candidates, expected);
}

// Prepares one repository for each kind of HEAD, content or damage, then describes each under a
// chosen configuration and active commit. `stray-head` is used four times, because gate and active
// commit change the answer while the disk stays the same.
TEST_F(DiskSources, DescriptionOfEachKindOfRepository) {
  // A bare stick repository whose HEAD names a branch it does not have.
  const fs::path stray_head = dir / "stray-head";
  const std::string main_tip = commit_snapshot(stray_head, small_snapshot(), true);
  // Must follow the commit, since set_head opens an existing repository. HEAD now names a missing
  // branch, and the description is still expected to offer the tip of main.
  test::set_head(stray_head, "refs/heads/tidak-ada");
  // HEAD names another branch than main: that branch is what the disk offers.
  const fs::path release = dir / "release";
  commit_snapshot(release, small_snapshot(), true);
  // main stays at rev-0001 and only the release branch gets rev-0002. The two tips therefore
  // differ, and the reported commit shows which branch was read.
  const std::string release_tip =
      commit_snapshot(release, test::revision(small_snapshot(), "rev-0002"), true, "refs/heads/release");
  test::set_head(release, "refs/heads/release");
  // A repository with a working tree and no commit.
  test::SnapshotRepo::init(dir / "empty", false);
  // A manifest of a schema version the station does not read.
  auto future = small_snapshot();
  // The commit itself is readable, yet the table expects no commit for this repository: a refused
  // manifest leaves only the error text.
  future.schema_version = 7;
  commit_snapshot(dir / "future", future, true);
  // Passes the layout test, but is no repository libgit2 can open.
  write_text(dir / "broken" / "HEAD", "ref: refs/heads/main\n");
  // The section header is never closed, so the configuration cannot be parsed, while HEAD, objects
  // and refs still satisfy the layout test.
  write_text(dir / "broken" / "config", "[core\nrepositoryformatversion = 0\n");
  fs::create_directories(dir / "broken" / "objects");
  fs::create_directories(dir / "broken" / "refs");

  // Without a gate id the answer to "does the snapshot have our gate" is absent. With G9, which
  // the snapshot lacks, it is false. The table keeps the two apart.
  SyncConfig no_gate = station_config();
  no_gate.gate_id.reset();
  SyncConfig other_gate = station_config();
  other_gate.gate_id = "G9";
  // The result is dereferenced unchecked, so each folder named in the table must pass the layout
  // test, `broken` included.
  const auto candidate = [&](const char* name) { return *disk_source_for_path(dir / name); };

  // Only the fixed start of the message. What follows depends on the cause of the failure, so the
  // loop compares this case by prefix.
  const std::string unreadable = "Repository di disk tidak dapat dibuka: ";
  const struct {
    const char* name;
    SyncConfig config;
    std::optional<std::string> active;
    std::optional<std::string> commit;
    std::optional<bool> has_gate;
    bool matches;
    std::optional<std::string> error;
  } cases[] = {
      {"stray-head", station_config(), std::nullopt, main_tip, true, false, std::nullopt},
      {"stray-head", station_config(), main_tip, main_tip, true, true, std::nullopt},
      {"stray-head", no_gate, std::nullopt, main_tip, std::nullopt, false, std::nullopt},
      {"stray-head", other_gate, release_tip, main_tip, false, false, std::nullopt},
      {"release", station_config(), std::nullopt, release_tip, true, false, std::nullopt},
      {"empty", station_config(), std::nullopt, std::nullopt, std::nullopt, false,
       "Repository di disk tidak memuat commit apa pun."},
      {"future", station_config(), std::nullopt, std::nullopt, std::nullopt, false,
       "Versi skema 7 tidak didukung klien ini."},
      {"broken", station_config(), std::nullopt, std::nullopt, std::nullopt, false, unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DiskSource s = inspect_disk_repository(candidate(c.name), c.config, c.active);
    EXPECT_EQ(s.path, (dir / c.name).string());
    // A source made from a path has no drive behind it: the folder name serves as label, and
    // removable is false.
    EXPECT_EQ(s.volume_label, c.name);
    EXPECT_FALSE(s.removable);
    // `empty` is the only one made with a working tree. `broken` counts as bare although it cannot
    // be opened.
    EXPECT_EQ(s.bare, std::string(c.name) != "empty");
    EXPECT_EQ(s.commit, c.commit);
    EXPECT_EQ(s.has_configured_gate, c.has_gate);
    EXPECT_EQ(s.matches_active, c.matches);
    if (c.error && *c.error == unreadable) {
      ASSERT_TRUE(s.error);
      EXPECT_TRUE(s.error->starts_with(unreadable)) << *s.error;
    } else {
      EXPECT_EQ(s.error, c.error);
    }
    if (c.commit) {
      EXPECT_EQ(s.revision, c.commit == release_tip ? "rev-0002" : "rev-0001");
      EXPECT_EQ(s.generated_at, "2024-05-01T08:00:00Z");
      // revision() changes nothing but the revision name, so both branches hold the same 2 gates
      // and 3 participants.
      EXPECT_EQ(s.gate_count, 2u);
      EXPECT_EQ(s.participant_count, 3u);
    } else {
      // These are optionals, so a count of 0 would also be caught here: without a commit the
      // fields must be absent, not zero.
      EXPECT_FALSE(s.revision || s.generated_at || s.gate_count || s.participant_count);
    }
  }
}

TEST_F(DiskSources, JsonKeepsTheKeyOrderAndWritesAbsentAsNull) {
  DiskSource s;
  s.path = "/media/ana/STICK/access-sync.git";
  s.volume_label = "STICK";
  s.removable = true;
  s.bare = true;
  s.error = "Repository di disk tidak memuat commit apa pun.";
  // Comparing the dumped text fixes the key order and the explicit nulls together. matchesActive
  // was not set above and appears as false, not null.
  EXPECT_EQ(to_json(std::vector<DiskSource>{s}).dump(),
            "[{\"path\":\"/media/ana/STICK/access-sync.git\",\"volumeLabel\":\"STICK\",\"removable\":true,"
            "\"bare\":true,\"commit\":null,\"revision\":null,\"generatedAt\":null,\"gateCount\":null,"
            "\"participantCount\":null,\"hasConfiguredGate\":null,\"matchesActive\":false,"
            "\"error\":\"Repository di disk tidak memuat commit apa pun.\"}]");
  EXPECT_EQ(to_json(std::vector<DiskSource>{}).dump(), "[]");
}

// A blank argument fails the command itself. Any other unusable path gives a successful answer
// whose error field holds the reason.
TEST_F(DiskSources, InspectPathAnswersForEveryKindOfFolder) {
  const std::string commit = commit_snapshot(dir / "stick" / "access-sync.git", small_snapshot(), true);
  fs::create_directories(dir / "plain");
  write_text(dir / "catatan.txt", "x");

  auto blank = inspect_disk_path_command(app, " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Path belum diisi.");

  // Blanks around the argument are dropped from the reported path, but a trailing slash is kept.
  // The label is `access-sync.git` in both cases, although the path with the slash has an empty
  // last component.
  const struct {
    std::string argument;
    std::string path;
    std::string label;
    std::optional<std::string> error;
  } cases[] = {
      {"  " + (dir / "stick" / "access-sync.git").string() + " ", (dir / "stick" / "access-sync.git").string(),
       "access-sync.git", std::nullopt},
      {(dir / "stick" / "access-sync.git").string() + "/", (dir / "stick" / "access-sync.git").string() + "/",
       "access-sync.git", std::nullopt},
      {(dir / "tidak-ada").string(), (dir / "tidak-ada").string(), "tidak-ada", "Path tidak ditemukan."},
      {(dir / "plain").string(), (dir / "plain").string(), "plain", "Folder ini bukan repository git access-sync."},
      {(dir / "catatan.txt").string(), (dir / "catatan.txt").string(), "catatan.txt",
       "Folder ini bukan repository git access-sync."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    auto answer = inspect_disk_path_command(app, c.argument);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["path"], c.path);
    EXPECT_EQ((*answer)["volumeLabel"], c.label);
    EXPECT_EQ((*answer)["removable"], false);
    if (c.error) {
      EXPECT_EQ((*answer)["error"], *c.error);
      EXPECT_TRUE((*answer)["commit"].is_null());
    } else {
      EXPECT_TRUE((*answer)["error"].is_null());
      EXPECT_EQ((*answer)["commit"], commit);
      EXPECT_EQ((*answer)["hasConfiguredGate"], true);
    }
  }
  // The root has no folder name to use, so the path itself becomes the label.
  EXPECT_EQ(named_folder_label("/"), "/");
}

TEST_F(DiskSources, DetectScansTheExtraDriveRootsOfTheStation) {
  const fs::path stick = dir / "KARTU GATE";
  const fs::path other = dir / "cadangan";
  const std::string commit = commit_snapshot(stick / "access-sync.git", small_snapshot(), true);
  commit_snapshot(other / "velastor" / "access-sync.git", test::revision(small_snapshot(), "rev-0002"), false);
  // The stick's commit becomes the active one. The second repository holds rev-0002 and so another
  // commit, which makes matchesActive true for the first and false for the second.
  set_active_commit(commit);
  test::EnvGuard env;
  // The variable takes several roots separated by a colon. The space in `KARTU GATE` must survive,
  // as the folder name is expected back as volume label.
  env.set(kExtraDriveRootsVariable, (stick.string() + ":" + other.string()).c_str());

  auto answer = detect_disk_sources_command(app);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->is_array());
  std::vector<nlohmann::ordered_json> ours;  // the machine's own drives may hold others
  for (const auto& s : *answer) {
    if (s["path"].get<std::string>().starts_with(dir.path().string())) ours.push_back(s);
  }
  // Stops the test before the indexing below if one is missing. The filter kept the order of the
  // answer, so the stick must come first.
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0]["path"], (stick / "access-sync.git").string());
  EXPECT_EQ(ours[0]["volumeLabel"], "KARTU GATE");
  EXPECT_EQ(ours[0]["removable"], true);
  EXPECT_EQ(ours[0]["matchesActive"], true);
  EXPECT_EQ(ours[1]["path"], (other / "velastor/access-sync.git").string());
  EXPECT_EQ(ours[1]["bare"], false);
  EXPECT_EQ(ours[1]["matchesActive"], false);
}

TEST_F(DiskSources, PoisonedLocksFailTheCommandsOrDropTheActiveCommit) {
  const std::string commit = commit_snapshot(dir / "access-sync.git", small_snapshot(), true);
  // Set before the poisoning, because it goes through the same lock. It equals the commit on the
  // disk, so matches_active would be true if the active commit could still be read.
  set_active_commit(commit);
  (*app.sync_state->lock()).poison();
  test::FixedDrives drives;
  // The only drive is the temporary directory, which keeps the machine's own drives out and makes
  // exactly one result certain.
  drives.set({DriveInfo{dir.path(), "D", true}});
  auto found = detect_disk_sources(app, drives);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].commit, commit);
  EXPECT_FALSE((*found)[0].matches_active) << "no active commit is assumed";

  (*app.config->lock()).poison();
  // The configuration has no fallback: unlike the lost active commit, its poisoned lock fails the
  // whole command.
  auto refused = detect_disk_sources(app, drives);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "poisoned lock: another task failed inside");
  // This folder is not a repository, yet the lock error is what comes back, not the text about the
  // folder.
  auto inspected = inspect_disk_path_command(app, dir.path().string());
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace gate
