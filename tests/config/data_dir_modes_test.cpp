#include "config/data_dir_modes.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/common/diagnostics_capture.hpp"
#include "support/common/special_files.hpp"
#include "support/common/temp_dir.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// A data directory left with loose modes: what the station owns is brought
// back to 0700/0600 with one warn line naming it; links are not followed,
// special files, the inside of the clone and what another user owns stay as
// they are, and a second start finds nothing to do.
TEST(DataDirModes, TightensWhatTheStationOwnsOnce) {
  TempDir dir;
  const auto data = dir / "id.velastor.gate-desktop";
  const auto sync = data / "access-sync";
  write_text(sync / "config.json", "{}");
  write_text(sync / "sync-state.json", "{}");
  write_text(sync / "logs" / "diagnostics.jsonl", "");
  write_text(sync / "repository" / "peserta.json", "[]");
  write_text(data / "access-gate.db", "");
  write_text(data / "already-private", "");
  write_text(dir / "outside", "");
  test::make_fifo(sync / "fifo");
  fs::create_symlink(dir / "outside", sync / "link");

  struct Entry {
    fs::path path;
    unsigned before;
    unsigned after;
  };
  const std::vector<Entry> entries = {
      {data, 0777, 0700},
      {sync, 0755, 0700},
      {sync / "config.json", 0666, 0600},
      {sync / "sync-state.json", 0644, 0600},
      {sync / "logs", 0777, 0700},
      {sync / "logs" / "diagnostics.jsonl", 0640, 0600},
      {data / "access-gate.db", 0664, 0600},
      {data / "already-private", 0600, 0600},
      {sync / "repository", 0755, 0700},
      {sync / "repository" / "peserta.json", 0644, 0644},  // inside the clone
      {sync / "fifo", 0666, 0666},
      {dir / "outside", 0666, 0666},  // reached only through the link
  };
  for (const auto& e : entries) ASSERT_EQ(::chmod(e.path.c_str(), e.before), 0) << e.path;
  if (::geteuid() == 0) {
    // Root owns everything it makes: give one file to another user.
    write_text(data / "foreign", "");
    ::chmod((data / "foreign").c_str(), 0666);
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown((data / "foreign").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }

  const auto mark = test::diagnostics_mark();
  const auto report = tighten_data_dir_modes(data);
  for (const auto& e : entries) EXPECT_EQ(test::file_mode(e.path), e.after) << e.path;
  if (::geteuid() == 0) {
    EXPECT_EQ(test::file_mode(data / "foreign"), 0666u);
  }
  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(report.tightened.size(), 8u);
  const auto logged = test::diagnostics_since(mark);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "warn");
  EXPECT_EQ(logged[0]["stage"], "startup");
  const std::string message = logged[0]["message"];
  for (const char* named : {". (0777)", "access-sync/config.json (0666)", "access-sync/logs/diagnostics.jsonl (0640)",
                            "access-gate.db (0664)", "0700/0600"}) {
    EXPECT_NE(message.find(named), std::string::npos) << named << " missing in: " << message;
  }

  const auto mark2 = test::diagnostics_mark();
  const auto again = tighten_data_dir_modes(data);
  EXPECT_TRUE(again.tightened.empty());
  EXPECT_TRUE(again.failed.empty());
  EXPECT_TRUE(test::diagnostics_since(mark2).empty());
  EXPECT_TRUE(tighten_data_dir_modes(dir / "missing").tightened.empty());
}

}  // namespace
}  // namespace gate
