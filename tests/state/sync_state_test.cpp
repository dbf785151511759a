#include "state/sync_state.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/common/special_files.hpp"
#include "support/common/temp_dir.hpp"

namespace gate {
namespace {

SyncState full_state() {
  SyncState s;
  s.active_revision = "rev-7";
  s.active_commit = std::string(40, 'a');
  s.active_generated_at = "2024-05-01T10:00:00+07:00";
  s.activated_at = 1714532400.25;
  s.active_gate_id = "G1";
  s.participant_count = 18446744073709551615ull;
  s.acl_entry_count = 12;
  s.photos_available = 3;
  s.last_attempt_at = 1714532400.0;
  s.last_success_at = 1714532401.5;
  s.last_duration_seconds = 0.125;
  s.last_result = "activated";
  s.last_error_category = "git";
  s.last_error_message = "Gagal \"kutip\" \\ é";
  s.consecutive_failures = 4294967295u;
  s.last_repository_url = "https://example.invalid/a.git";
  s.suspicious = true;
  s.active_from_disk = true;
  s.last_seeded_at = 1.0;
  s.last_seeded_from = "/media/usb/access-sync";
  s.pinned_commit = "unknown";
  s.previous_good_commit = std::string(40, 'b');
  s.revision_content_bindings = {{"rev-6", std::string(64, 'c')}, {"rev-7", std::string(64, 'd')}};
  return s;
}

TEST(SyncStateFile, DefaultStateIsWrittenWithAllKeysInOrder) {
  const std::string text = encode_sync_state(SyncState{});
  EXPECT_EQ(text,
            "{\n"
            "  \"active_revision\": null,\n  \"active_commit\": null,\n  \"active_generated_at\": null,\n"
            "  \"activated_at\": null,\n  \"active_gate_id\": null,\n  \"participant_count\": 0,\n"
            "  \"acl_entry_count\": 0,\n  \"photos_available\": 0,\n  \"last_attempt_at\": null,\n"
            "  \"last_success_at\": null,\n  \"last_duration_seconds\": null,\n  \"last_result\": null,\n"
            "  \"last_error_category\": null,\n  \"last_error_message\": null,\n  \"consecutive_failures\": 0,\n"
            "  \"last_repository_url\": null,\n  \"suspicious\": false,\n  \"activeFromDisk\": false,\n"
            "  \"lastSeededAt\": null,\n  \"lastSeededFrom\": null,\n  \"pinned_commit\": null,\n"
            "  \"previous_good_commit\": null,\n  \"revisionContentBindings\": {}\n"
            "}");
}

TEST(SyncStateFile, FullStateRoundTripsAndNestsBindings) {
  const SyncState s = full_state();
  const std::string text = encode_sync_state(s);
  EXPECT_NE(text.find("  \"revisionContentBindings\": {\n    \"rev-6\": \""), std::string::npos);
  EXPECT_NE(text.find("\n  }\n}"), std::string::npos);
  EXPECT_NE(text.find("\"last_attempt_at\": 1714532400.0,"), std::string::npos) << "whole times keep .0";
  EXPECT_NE(text.find("é"), std::string::npos) << "non-ASCII is written as is";
  auto back = decode_sync_state(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(SyncStateFile, TimesAreShortestRoundTripDigitsInFixedNotation) {
  // The JSON library's own writer gives 1700000813.9070401 for the first,
  // and exponents for the last three.
  SyncState s;
  s.activated_at = 1700000813.90704;
  s.last_attempt_at = 5.0;
  s.last_success_at = 1e20;
  s.last_duration_seconds = 1.5e-7;
  s.last_seeded_at = 1e16;
  const std::string text = encode_sync_state(s);
  for (const char* expected :
       {"\"activated_at\": 1700000813.90704,", "\"last_attempt_at\": 5.0,",
        "\"last_success_at\": 100000000000000000000.0,", "\"last_duration_seconds\": 0.00000015,",
        "\"lastSeededAt\": 10000000000000000.0,"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
  }
  auto back = decode_sync_state(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s) << "every value reads back exactly";
}

TEST(SyncStateFile, SourcePasswordIsNotWrittenInTheClear) {
  SyncState s;
  s.last_repository_url = "https://ops:pa ss@git.example.invalid/a.git";
  const std::string text = encode_sync_state(s);
  EXPECT_NE(text.find("\"last_repository_url\": \"https://ops:***@git.example.invalid/a.git\""), std::string::npos)
      << text;
  EXPECT_EQ(text.find("pa ss"), std::string::npos);
}

TEST(SyncStateFile, LenientWhereTheRulesAllow) {
  // Unknown members (even nested) are skipped, missing keys take defaults,
  // integers read as times, a revision repeated inside the bindings keeps
  // its later value, and whitespace may surround the object.
  const std::string text =
      " \r\n\t{\"extra\": {\"a\": [1, {\"b\": null}]}, \"activated_at\": 1700000000, "
      "\"active_commit\": null, \"revisionContentBindings\": {\"r\": \"x\", \"r\": \"y\"}}\n ";
  auto s = decode_sync_state(text);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->activated_at, 1700000000.0);
  EXPECT_FALSE(s->active_commit);
  EXPECT_FALSE(s->suspicious);
  EXPECT_EQ(s->revision_content_bindings.at("r"), "y");
  EXPECT_EQ(s->revision_content_bindings.size(), 1u);
  const std::string written = encode_sync_state(*s);
  EXPECT_EQ(written.find("extra"), std::string::npos) << "skipped members are not kept";
  EXPECT_NE(written.find("\"activated_at\": 1700000000.0"), std::string::npos);
  EXPECT_TRUE(decode_sync_state("{}"));
}

TEST(SyncStateFile, StrictWhereTheRulesRefuse) {
  const char* invalid[] = {
      "",
      "null",
      "\"text\"",
      "[]",
      "{\"participant_count\": 1",
      "{} {}",
      "{} x",
      "{\"participant_count\": 1.5}",
      "{\"participant_count\": 1e2}",
      "{\"participant_count\": -1}",
      "{\"participant_count\": 18446744073709551616}",
      "{\"participant_count\": null}",
      "{\"consecutive_failures\": 4294967296}",
      "{\"consecutive_failures\": null}",
      "{\"consecutive_failures\": \"1\"}",
      "{\"suspicious\": \"true\"}",
      "{\"suspicious\": null}",
      "{\"activeFromDisk\": 1}",
      "{\"revisionContentBindings\": null}",
      "{\"revisionContentBindings\": {\"r\": 1}}",
      "{\"revisionContentBindings\": []}",
      "{\"active_commit\": \"a\", \"active_commit\": \"a\"}",
      "{\"active_revision\": 5}",
      "{\"activated_at\": \"1\"}",
      "{\"Active_Revision\": \"x\", \"suspicious\": 0}",
      "{\"active_revision\": \"\xff\"}",
      "\xef\xbb\xbf{}",
  };
  for (const char* text : invalid) {
    EXPECT_FALSE(decode_sync_state(text)) << "accepted: " << text;
  }
  // Case matters: a differently spelt key is just an unknown member.
  EXPECT_TRUE(decode_sync_state("{\"Active_Revision\": 5}"));
}

TEST(SyncStateFile, LoadFallsBackToDefaultAndWriteReplacesWhole) {
  test::TempDir dir;
  const auto path = dir / "sync-state.json";
  EXPECT_EQ(load_sync_state(path), SyncState{}) << "missing file";
  test::write_text(path, "{\"consecutive_failures\": \"3\", \"active_revision\": \"r\"}");
  EXPECT_EQ(load_sync_state(path), SyncState{}) << "invalid file";

  const SyncState s = full_state();
  ASSERT_TRUE(write_sync_state(s, path));
  EXPECT_EQ(load_sync_state(path), s);
  EXPECT_EQ(test::read_text(path), encode_sync_state(s));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

// Only a regular file of at most 1 MiB is read; anything else in its place
// (a FIFO that would hold the start, a link to an endless device, a bigger
// file) loads as the default state, at once.
TEST(SyncStateFile, OnlyABoundedRegularFileIsRead) {
  const std::string kept = R"({"active_revision": "r"})";
  SyncState with_revision;
  with_revision.active_revision = "r";
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    SyncState expected;
  };
  const std::vector<Case> cases = {
      {"fifo", test::make_fifo, SyncState{}},
      {"dev zero", test::link_to_dev_zero, SyncState{}},
      {"1 MiB", [&](const auto& p) { test::write_text(p, kept + std::string(kSyncStateFileLimit - kept.size(), ' ')); },
       with_revision},
      {"1 MiB and a byte",
       [&](const auto& p) { test::write_text(p, kept + std::string(kSyncStateFileLimit - kept.size() + 1, ' ')); },
       SyncState{}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto path = dir / "sync-state.json";
    c.make(path);
    test::FifoRescuer rescuer(path);
    EXPECT_EQ(load_sync_state(path), c.expected) << c.name;
    EXPECT_FALSE(rescuer.rescued()) << c.name << ": the read waited on a FIFO";
  }
}

TEST(SyncStateFile, WriteGoesThroughATemporaryFileNamedAfterTheState) {
  // Watch the directory: the only file created beside the state is the
  // temporary sync-state.tmp-<uuid>, which is then moved over the target.
  test::TempDir dir;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, dir.path().c_str(), IN_CREATE), 0);
  ASSERT_TRUE(write_sync_state(full_state(), dir / "sync-state.json"));
  ASSERT_TRUE(write_sync_state(SyncState{}, dir / "sync-state.json"));
  alignas(inotify_event) char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  ASSERT_GT(n, 0);
  std::vector<std::string> created;
  for (ssize_t off = 0; off < n;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    if (ev->len > 0) created.emplace_back(ev->name);
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  ASSERT_EQ(created.size(), 2u);
  for (const auto& name : created) {
    EXPECT_TRUE(name.starts_with("sync-state.tmp-")) << name;
    EXPECT_EQ(name.size(), std::string("sync-state.tmp-").size() + 36) << name;
  }
  EXPECT_NE(created[0], created[1]) << "every write takes a fresh UUID";
  EXPECT_EQ(load_sync_state(dir / "sync-state.json"), SyncState{});
}

TEST(SyncStateFile, FailedWriteLeavesOldFileAndSaysWhy) {
  if (::geteuid() == 0) {
    // Root ignores directory permissions; make the target a directory
    // instead so the final rename fails.
    test::TempDir dir;
    const auto target = dir / "sync-state.json";
    std::filesystem::create_directories(target / "occupied");
    auto st = write_sync_state(full_state(), target);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with("sync-state.json gagal disimpan: ")) << st.error();
    EXPECT_TRUE(std::filesystem::is_directory(target / "occupied"));
    return;
  }
  test::TempDir dir;
  const auto path = dir / "sync-state.json";
  ASSERT_TRUE(write_sync_state(SyncState{}, path));
  ::chmod(dir.path().c_str(), 0500);
  auto st = write_sync_state(full_state(), path);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("sync-state.json gagal disimpan: ")) << st.error();
  EXPECT_EQ(load_sync_state(path), SyncState{});
}

}  // namespace
}  // namespace gate
