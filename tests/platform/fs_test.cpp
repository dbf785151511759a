#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/fs.hpp"
#include "support/common/special_files.hpp"
#include "support/common/temp_dir.hpp"

extern char** environ;

namespace gate {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

TEST(WriteFileAtomic, ReplacesWholeContentPrivately) {
  TempDir dir;
  const auto path = dir / "config.json";
  write_text(path, "old content that is longer than the new one");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(path, "new"));
  EXPECT_EQ(read_text(path), "new");
  EXPECT_EQ(test::file_mode(path), 0600u);
  EXPECT_EQ(entries_in(dir.path()), 1u) << "no temporary file is left behind";

  ASSERT_TRUE(write_file_atomic(dir / "fresh", ""));
  EXPECT_EQ(read_text(dir / "fresh"), "");
  EXPECT_EQ(test::file_mode(dir / "fresh"), 0600u);
}

// A write that fails half-way (file size limit, as on a full disk) leaves the
// old file untouched and removes the temporary file.
TEST(WriteFileAtomic, FailedWriteKeepsOldContent) {
  TempDir dir;
  const auto path = dir / "config.json";
  write_text(path, "old");
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &lim);
        const auto st = write_file_atomic(path, std::string(4096, 'x'));
        std::_Exit(st ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_text(path), "old");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteFileAtomic, FailedRenameKeepsTargetAndCleansUp) {
  TempDir dir;
  const auto target = dir / "occupied";
  write_text(target / "inside", "x");  // a non-empty directory cannot be replaced
  const auto st = write_file_atomic(target, "new");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().empty());
  EXPECT_EQ(read_text(target / "inside"), "x");
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_FALSE(write_file_atomic(dir / "missing-dir" / "file", "x"));
}

TEST(PrivateDir, CreatesParentsWithMode0700) {
  TempDir dir;
  const auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(create_private_dir(deep));
  EXPECT_EQ(test::file_mode(deep), 0700u);
  EXPECT_EQ(test::file_mode(dir / "a"), 0700u);
  EXPECT_TRUE(create_private_dir(deep)) << "an existing directory is success";
  write_text(dir / "file", "x");
  EXPECT_FALSE(create_private_dir(dir / "file"));
  EXPECT_FALSE(create_private_dir(dir / "file" / "sub"));
}

// Only regular files are read, never blocking on the open and never past the
// bound; each refusal says which it was.
TEST(ReadFile, ReadsRegularFilesWithinTheBoundOnly) {
  TempDir dir;
  write_text(dir / "f", std::string("a\0b", 3));
  write_text(dir / "at-bound", std::string(64, 'x'));
  write_text(dir / "past-bound", std::string(65, 'x'));
  test::make_fifo(dir / "fifo");
  test::link_to_dev_zero(dir / "zero");
  fs::create_symlink(dir / "f", dir / "link-to-f");

  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: refused
    bool missing = false;
    bool too_large = false;
  };
  const Case cases[] = {
      {"f", std::string("a\0b", 3)},
      {"link-to-f", std::string("a\0b", 3)},
      {"at-bound", std::string(64, 'x')},
      {"past-bound", std::nullopt, false, true},
      {"nope", std::nullopt, true},
      {"fifo", std::nullopt},
      {"zero", std::nullopt},
      {".", std::nullopt},
  };
  test::FifoRescuer rescuer(dir / "fifo");
  for (const auto& c : cases) {
    auto got = read_file(dir / c.name, 64);
    if (c.content) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, *c.content) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().missing, c.missing) << c.name;
    EXPECT_EQ(got.error().too_large, c.too_large) << c.name;
    EXPECT_FALSE(got.error().message.empty()) << c.name;
  }
  EXPECT_FALSE(rescuer.rescued()) << "opening the FIFO waited for a writer";
}

TEST(AppendFile, AppendsAndCreatesPrivately) {
  TempDir dir;
  ASSERT_TRUE(append_file(dir / "log", "a\n"));
  ASSERT_TRUE(append_file(dir / "log", "b\n"));
  EXPECT_EQ(read_text(dir / "log"), "a\nb\n");
  EXPECT_EQ(test::file_mode(dir / "log"), 0600u);
}

TEST(ResolveDataDir, FollowsXdgThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;  // empty: failure
  };
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/id.velastor.gate-desktop"},
      {"relative", "/home/u", "/home/u/.local/share/id.velastor.gate-desktop"},
      {"", "/home/u", "/home/u/.local/share/id.velastor.gate-desktop"},
      {nullptr, "/home/u", "/home/u/.local/share/id.velastor.gate-desktop"},
      {nullptr, nullptr, ""},
      {nullptr, "relative", ""},
  };
  for (const auto& c : cases) {
    if (c.xdg) ::setenv("XDG_DATA_HOME", c.xdg, 1); else ::unsetenv("XDG_DATA_HOME");
    if (c.home) ::setenv("HOME", c.home, 1); else ::unsetenv("HOME");
    auto got = resolve_data_dir();
    if (c.expected.empty()) {
      EXPECT_FALSE(got) << (c.home ? c.home : "(unset)");
    } else {
      ASSERT_TRUE(got) << c.expected;
      EXPECT_EQ(got->string(), c.expected);
    }
  }
}

TEST(FileLock, ExclusiveAcrossProcesses) {
  TempDir dir;
  const auto path = dir / "sync.lock";
  auto lock = FileLock::try_acquire(path);
  ASSERT_TRUE(lock);
  EXPECT_EQ(test::file_mode(path), 0600u);

  // Another process is refused at once, as busy.
  EXPECT_EXIT(
      {
        auto other = FileLock::try_acquire(path);
        std::_Exit(!other && other.error().kind == FileLock::Error::Busy ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // So is a second taker in this process (a separate open of the file).
  auto second = FileLock::try_acquire(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, FileLock::Error::Busy);

  lock->release();
  EXPECT_FALSE(lock->held());
  EXPECT_EXIT(
      {
        auto other = FileLock::try_acquire(path);
        std::_Exit(other ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  auto io = FileLock::try_acquire(dir / "missing" / "sync.lock");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, FileLock::Error::Io);
}

// A child process started while the lock is held does not inherit it: once
// the holder lets go, the lock is free although the child still runs.
TEST(FileLock, NotInheritedByChildProcess) {
  TempDir dir;
  const auto path = dir / "sync.lock";
  auto lock = FileLock::try_acquire(path);
  ASSERT_TRUE(lock);

  pid_t child = 0;
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);

  lock->release();
  auto again = FileLock::try_acquire(path);
  EXPECT_TRUE(again) << "the child process kept the lock";

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(FileLock, MovedLockStaysHeldUntilDestroyed) {
  TempDir dir;
  const auto path = dir / "sync.lock";
  {
    auto lock = FileLock::try_acquire(path);
    ASSERT_TRUE(lock);
    FileLock moved = std::move(*lock);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(lock->held());
    EXPECT_FALSE(FileLock::try_acquire(path));
  }
  EXPECT_TRUE(FileLock::try_acquire(path));
}

}  // namespace
}  // namespace gate
