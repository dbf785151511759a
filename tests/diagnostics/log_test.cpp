/*
 * Tests the diagnostics log, which numbers each accepted entry, stamps it with the current sync
 * cycle, keeps it in a bounded memory buffer and, once init has opened a file, appends it there as
 * one JSON line. Pages are built from the buffer, newest first, while the file is read back
 * separately to check what reached the disk. The fixture gives each of its tests a new directory,
 * cycle counter and log, so sequence numbers start at 1. Tests that lower process limits run in a
 * child process, and the last test uses the log shared by the whole process.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/log.hpp"
#include "platform/clock.hpp"
#include "support/common/temp_dir.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_text;
using test::TempDir;

// Parsing throws on a line that is not complete JSON, so a torn or interleaved write fails the
// calling test instead of being skipped.
std::vector<json> file_entries(const fs::path& path) {
  std::vector<json> out;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

std::vector<std::uint64_t> seqs(const json& page) {
  std::vector<std::uint64_t> out;
  for (const auto& e : page["entries"]) out.push_back(e["seq"].get<std::uint64_t>());
  return out;
}

// Member order matters: the log keeps the address of cycle_, so the counter must be built before
// it and destroyed after it. The directory comes first and is therefore removed last, once the log
// is gone.
class DiagnosticsLogTest : public ::testing::Test {
 protected:
  // The fixture does not create this directory. Tests either leave that to init or create it
  // themselves to place files there beforehand.
  fs::path logs() const { return dir_ / "access-sync" / "logs"; }
  fs::path file() const { return logs() / "diagnostics.jsonl"; }
  fs::path older() const { return logs() / "diagnostics.jsonl.1"; }

  TempDir dir_;
  std::atomic<std::uint64_t> cycle_{0};
  DiagnosticsLog log_{&cycle_};
};

TEST_F(DiagnosticsLogTest, SequenceCycleAndEntriesBeforeOpening) {
  log_.log(Level::Info, stage::kStartup, std::nullopt, "sebelum dibuka");
  // The cycle is read from the shared counter at the time of logging, so the entry before this
  // line keeps cycle 0 and the next one gets 3.
  cycle_ = 3;
  log_.log(Level::Warn, stage::kGit, std::nullopt, "siklus tiga");

  auto path = log_.init(logs());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, file());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The line break in the message must be escaped, otherwise one entry would take two lines of the
  // file. The accented letter is written as plain UTF-8.
  log_.log(Level::Error, stage::kValidate, "meta.json", "kutip \" dan \u00e9\nbaris");

  // Only the entry logged after opening reaches the file, in the fixed layout.
  const std::string text = read_text(file());
  // The timestamp differs on each run and is replaced by T before comparing. The sequence number
  // is 3 because the two entries held only in memory were counted too.
  EXPECT_EQ(std::regex_replace(text, std::regex(R"("timestamp":[0-9.e+]+,)"), R"("timestamp":T,)"),
            "{\"seq\":3,\"cycle\":3,\"timestamp\":T,\"level\":\"error\",\"stage\":\"validate\","
            "\"source\":\"meta.json\",\"message\":\"kutip \\\" dan \u00e9\\nbaris\"}\n");
  const auto lines = file_entries(file());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NEAR(lines[0]["timestamp"].get<double>(), unix_now_seconds(), 60);

  const auto page = log_.page({});
  EXPECT_EQ(seqs(page), (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_EQ(page["entries"][2]["cycle"], 0);
  EXPECT_EQ(page["entries"][1]["cycle"], 3);
  EXPECT_TRUE(page["entries"][2]["source"].is_null());
  EXPECT_EQ(page["path"], file().string());
  EXPECT_EQ(page["cycle"], 3);
  EXPECT_EQ(page["droppedWrites"], 0);
  // Levels without entries have no key, so trace and debug are absent here.
  EXPECT_EQ(json::parse(page["counts"].dump()), (json{{"info", 1}, {"warn", 1}, {"error", 1}}));
  // Entries without a source add nothing to this list.
  EXPECT_EQ(page["sources"], json::array({"meta.json"}));
}

TEST_F(DiagnosticsLogTest, NewProcessShowsOnlyItsOwnEntries) {
  ASSERT_TRUE(log_.init(logs()));
  log_.log(Level::Info, stage::kStartup, std::nullopt, "run one");
  {
    // The second log opens the same file but has its own buffer and starts numbering at 1 again.
    DiagnosticsLog next(&cycle_);  // a restart
    ASSERT_TRUE(next.init(logs()));
    next.log(Level::Info, stage::kStartup, std::nullopt, "run two");
    const auto page = next.page({});
    ASSERT_EQ(page["entries"].size(), 1u);
    EXPECT_EQ(page["entries"][0]["seq"], 1);
    EXPECT_EQ(page["entries"][0]["message"], "run two");
  }
  const auto lines = file_entries(file());
  ASSERT_EQ(lines.size(), 2u);
  // The file is appended to across runs, so a sequence number identifies an entry only within one
  // run.
  EXPECT_EQ(lines[0]["seq"], 1);
  EXPECT_EQ(lines[1]["seq"], 1);
}

TEST_F(DiagnosticsLogTest, InitFailures) {
  // A regular file stands where a parent directory is needed, so creating the log directory fails.
  test::write_text(dir_ / "blocker", "x");
  auto dir_failure = log_.init(dir_ / "blocker" / "logs");
  ASSERT_FALSE(dir_failure);
  EXPECT_TRUE(dir_failure.error().starts_with("Direktori log gagal disiapkan: ")) << dir_failure.error();

  fs::create_directories(file());  // the log file's name taken by a directory
  auto open_failure = log_.init(logs());
  ASSERT_FALSE(open_failure);
  EXPECT_TRUE(open_failure.error().starts_with("File log tidak dapat dibuka: ")) << open_failure.error();

  // After both failures the log still works from memory. With no file open, an entry that is not
  // written does not count as a dropped write.
  log_.log(Level::Info, stage::kStartup, std::nullopt, "memory only");
  const auto page = log_.page({});
  EXPECT_TRUE(page["path"].is_null());
  EXPECT_EQ(page["entries"].size(), 1u);
  EXPECT_EQ(page["droppedWrites"], 0);
}

// After a write the file is rotated only when it holds more than 8 MiB:
// exactly 8,388,608 bytes stays. The line length depends on the timestamp's
// digits, so each case is retried until the write lands on the boundary.
TEST_F(DiagnosticsLogTest, RotatesOnlyAbove8MiB) {
  // The first case ends exactly at the limit, the second one byte above it.
  for (const std::uint64_t over : {0u, 1u}) {
    bool hit = false;
    for (int attempt = 0; attempt < 50 && !hit; ++attempt) {
      TempDir dir;
      const fs::path logs = dir / "logs";
      const fs::path file = logs / "diagnostics.jsonl";
      DiagnosticEntry probe;
      probe.seq = 1;
      probe.timestamp = unix_now_seconds();
      probe.stage = "startup";
      probe.message = "batas";
      // The probe has the same fields as the entry logged below, so its line has the same length
      // unless the two timestamps print with a different number of digits.
      const std::uint64_t line = entry_to_line(probe).size();
      fs::create_directories(logs);
      { std::ofstream(file) << ""; }
      // Leaves room for one line. If the line took 100 bytes and over is 1, the file would start
      // at 8,388,509 bytes and end at 8,388,609.
      fs::resize_file(file, kDiagnosticsRotateBytes - line + over);

      DiagnosticsLog log(&cycle_);
      ASSERT_TRUE(log.init(logs));
      log.log(Level::Info, stage::kStartup, std::nullopt, "batas");
      const bool rotated = fs::exists(logs / "diagnostics.jsonl.1");
      // The size is checked after the write, so a rotated file includes the line that pushed it
      // over.
      const std::uint64_t total =
          rotated ? fs::file_size(logs / "diagnostics.jsonl.1") : fs::file_size(file);
      // Holds on each attempt, even one whose line length missed the boundary. Such an attempt is
      // then repeated in a new directory.
      EXPECT_EQ(rotated, total > kDiagnosticsRotateBytes) << total;
      if (total != kDiagnosticsRotateBytes + over) continue;
      hit = true;
      if (over == 0) {
        log.log(Level::Info, stage::kStartup, std::nullopt, "berikutnya");
        EXPECT_TRUE(fs::exists(logs / "diagnostics.jsonl.1")) << "the next line pushes it over";
        // Rotation also opens the new, empty file within the same call.
        EXPECT_EQ(fs::file_size(file), 0u);
      } else {
        EXPECT_EQ(fs::file_size(file), 0u);
      }
    }
    EXPECT_TRUE(hit) << "boundary +" << over << " never reached";
  }
}

TEST_F(DiagnosticsLogTest, ExistingBigFileRotatesAfterFirstEntry) {
  fs::create_directories(logs());
  { std::ofstream(file()) << ""; }
  fs::resize_file(file(), 9 * 1024 * 1024);
  { std::ofstream(older()) << "previous generation\n"; }

  // Opening a file that is already too big does not rotate it; that waits for the next write.
  ASSERT_TRUE(log_.init(logs()));
  log_.log(Level::Info, stage::kStartup, std::nullopt, "pertama");
  // The first entry went to the big file, which then moved aside (replacing
  // the older generation); the next entry starts a new file.
  EXPECT_GT(fs::file_size(older()), 9u * 1024 * 1024);
  // Skips the 9 MiB of zero bytes that resize_file added, leaving only the appended line.
  const std::string tail = read_text(older()).substr(9 * 1024 * 1024);
  EXPECT_EQ(json::parse(tail)["message"], "pertama");
  EXPECT_EQ(fs::file_size(file()), 0u);

  log_.log(Level::Info, stage::kStartup, std::nullopt, "kedua");
  const auto lines = file_entries(file());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"], "kedua");
  // Rotation does not restart the numbering.
  EXPECT_EQ(lines[0]["seq"], 2);
}

TEST_F(DiagnosticsLogTest, BufferKeepsTheLast5000) {
  // This entry and the 5000 that follow make 5001, so exactly this one, with sequence number 1, is
  // pushed out.
  log_.log(Level::Error, stage::kValidate, "gates.json", "yang pertama");
  for (int i = 0; i < 5000; ++i) log_.log(Level::Info, stage::kScan, std::nullopt, "scan " + std::to_string(i));
  // The limit is given because a query without one returns at most 500 entries.
  const auto page = log_.page({.limit = 10000});
  ASSERT_EQ(page["entries"].size(), 5000u);
  EXPECT_EQ(page["entries"][0]["seq"], 5001);
  EXPECT_EQ(page["entries"][4999]["seq"], 2);
  // Counts and sources follow the buffer: the evicted entry takes its error count and gates.json
  // with it.
  EXPECT_EQ(page["counts"], (json{{"info", 5000}}));
  EXPECT_EQ(page["sources"], json::array());
}

TEST_F(DiagnosticsLogTest, PageFiltersAndLimits) {
  // seq 1..1200: every 3rd is warn, every 5th error, the rest debug/info;
  // every 7th carries source meta.json, every 11th "meta.json.bak".
  for (int i = 1; i <= 1200; ++i) {
    // The test for 5 comes first, so 15 is an error and not a warning. That gives 240 errors and
    // 400 - 80 = 320 warnings.
    const Level level = i % 5 == 0 ? Level::Error : i % 3 == 0 ? Level::Warn : i % 2 ? Level::Info : Level::Debug;
    std::optional<std::string_view> source;
    // Multiples of 77 get meta.json, because the test for 7 comes first.
    if (i % 7 == 0) source = "meta.json";
    else if (i % 11 == 0) source = "meta.json.bak";
    log_.log(level, stage::kValidate, source, "entry " + std::to_string(i));
  }
  struct Case {
    DiagnosticLogQuery query;
    std::size_t count;
    std::uint64_t first_seq;
  };
  // Filters apply before offset and limit: meta.json matches 171 entries, the newest being 1197,
  // so offset 1 starts at 1190. A limit of 0 is raised to 1, and an offset past the end gives an
  // empty page. An empty source is a filter that matches nothing, not a missing filter. Multiples
  // of 35 are both meta.json and errors: 34 of them, up to 1190.
  const Case cases[] = {
      {{}, 500, 1200},
      {{.limit = 0}, 1, 1200},
      {{.limit = 10000}, 1200, 1200},
      {{.limit = 3, .offset = 2}, 3, 1198},
      {{.offset = 5000}, 0, 0},
      {{.source = "meta.json"}, 1200 / 7, 1197},
      {{.source = ""}, 0, 0},
      {{.limit = 2, .offset = 1, .source = "meta.json"}, 2, 1190},
      {{.min_level = Level::Error}, 240, 1200},
      {{.limit = 5000, .min_level = Level::Warn}, 240 + 400 - 80, 1200},
      {{.source = "meta.json", .min_level = Level::Error}, 1200 / 35, 1190},
  };
  for (const auto& c : cases) {
    const auto page = log_.page(c.query);
    ASSERT_EQ(page["entries"].size(), c.count) << c.query.limit.value_or(0) << "/" << c.query.offset.value_or(0);
    if (c.count > 0) {
      EXPECT_EQ(page["entries"][0]["seq"], c.first_seq);
    }
    for (const auto& e : page["entries"]) {
      if (c.query.source) {
        // The match is exact, so meta.json must not bring in meta.json.bak.
        EXPECT_EQ(e["source"], *c.query.source);
      }
      if (c.query.min_level) {
        // The comparison relies on Level's values rising with severity.
        EXPECT_GE(*parse_level(e["level"].get<std::string>()), *c.query.min_level);
      }
    }
    // Counts and sources describe the whole buffer whatever the filter.
    EXPECT_EQ(page["sources"], json::array({"meta.json", "meta.json.bak"}));
    EXPECT_EQ(page["counts"]["error"], 240);
  }
}

// Any thread logs; lines never interleave and no entry is lost or doubled.
TEST_F(DiagnosticsLogTest, ConcurrentLoggersWriteWholeLines) {
  ASSERT_TRUE(log_.init(logs()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 300; ++i) {
        // Each thread writes its own letter at its own length, from 50 to 235 characters, so mixed
        // lines would show up. The total stays far below 8 MiB, so no rotation spreads the lines
        // over two files.
        log_.log(Level::Info, stage::kScan, std::nullopt, std::string(50 + t * 37, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = file_entries(file());
  ASSERT_EQ(lines.size(), 1800u);
  std::set<std::uint64_t> seen;
  for (const auto& line : lines) seen.insert(line["seq"].get<std::uint64_t>());
  // Numbering starts at 1, so 1800 different numbers with a maximum of 1800 leave no gap and no
  // duplicate.
  EXPECT_EQ(seen.size(), 1800u);
  EXPECT_EQ(*seen.rbegin(), 1800u);
  EXPECT_EQ(log_.page({.limit = 5000})["entries"].size(), 1800u);
}

// Words must match exactly: another case, a longer form or a trailing space gives no level.
TEST(DiagnosticsLevels, OnlyTheFiveLowerCaseWords) {
  struct Case {
    const char* word;
    std::optional<Level> level;
  };
  const Case cases[] = {{"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
                        {"warn", Level::Warn},   {"error", Level::Error}, {"Warn", std::nullopt},
                        {"warning", std::nullopt}, {"", std::nullopt},  {"info ", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_level(c.word), c.level) << c.word;
}

// Failed writes (a full disk, here a file size limit) are counted, the
// entries stay in memory, and writing resumes by itself.
TEST_F(DiagnosticsLogTest, DroppedWritesAndResume) {
  // Runs in a child process because the signal setting and the size limit apply to a whole
  // process; each failed check exits with its own code. SIGXFSZ is ignored so that a write over
  // the limit returns an error instead of killing the child. Memory ends with 1 + 3 + 1 = 5
  // entries and the file with two lines, the last numbered 5, since entries whose write failed
  // still use up their numbers.
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        if (!log_.init(logs())) std::_Exit(10);
        log_.log(Level::Info, stage::kStartup, std::nullopt, "sebelum penuh");
        const auto size = fs::file_size(file());
        struct rlimit lim {};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        const rlim_t saved = lim.rlim_cur;
        lim.rlim_cur = size;
        ::setrlimit(RLIMIT_FSIZE, &lim);
        for (int i = 0; i < 3; ++i) log_.log(Level::Warn, stage::kStartup, std::nullopt, "penuh");
        if (log_.dropped_writes() != 3) std::_Exit(11);
        if (fs::file_size(file()) != size) std::_Exit(12);
        lim.rlim_cur = saved;
        ::setrlimit(RLIMIT_FSIZE, &lim);
        log_.log(Level::Info, stage::kStartup, std::nullopt, "lega lagi");
        const auto page = log_.page({});
        if (page["droppedWrites"] != 3 || page["entries"].size() != 5) std::_Exit(13);
        const auto lines = file_entries(file());
        if (lines.size() != 2 || lines[1]["message"] != "lega lagi" || lines[1]["seq"] != 5) std::_Exit(14);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// When the new file cannot be opened after a rotation, later entries keep
// trying; the lines that could not be written are counted.
TEST_F(DiagnosticsLogTest, ReopenAfterRotationIsRetriedAndCounted) {
  fs::create_directories(logs());
  { std::ofstream(file()) << ""; }
  // Already one byte over the limit, so the first entry triggers the rotation.
  fs::resize_file(file(), kDiagnosticsRotateBytes + 1);
  // The first entry is written before the rotation and so is not counted as dropped; the two
  // logged while no file can be opened are. Once the descriptor limit is restored, the next entry
  // opens a new file and is its only line, while memory holds all four. The limit belongs to the
  // process, hence the child.
  EXPECT_EXIT(
      {
        if (!log_.init(logs())) std::_Exit(10);
        (void)entry_to_line(DiagnosticEntry{});
        // No descriptor above 2 can be opened: the reopen fails with EMFILE.
        struct rlimit lim {};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        const rlim_t saved = lim.rlim_cur;
        lim.rlim_cur = 3;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(11);
        // (Only the log runs while the limit is this low, and the JSON writer
        // has run once before: the sanitizers' first check of a type needs
        // descriptors too.)
        log_.log(Level::Info, stage::kStartup, std::nullopt, "memicu rotasi");
        log_.log(Level::Info, stage::kStartup, std::nullopt, "hilang 1");
        log_.log(Level::Info, stage::kStartup, std::nullopt, "hilang 2");
        lim.rlim_cur = saved;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        if (!fs::exists(older()) || fs::exists(file())) std::_Exit(12);
        if (log_.dropped_writes() != 2) std::_Exit(13);
        log_.log(Level::Info, stage::kStartup, std::nullopt, "kembali");
        if (log_.dropped_writes() != 2) std::_Exit(14);
        const auto lines = file_entries(file());
        if (lines.size() != 1 || lines[0]["message"] != "kembali") std::_Exit(15);
        if (log_.page({})["entries"].size() != 4) std::_Exit(16);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DiagnosticsLogTest, PoisonedLogDiscardsAndPagesEmpty) {
  ASSERT_TRUE(log_.init(logs()));
  log_.log(Level::Error, stage::kValidate, "meta.json", "sebelum");
  // Changed after the last accepted entry, so the 7 in the page must come from the counter itself,
  // which stays readable when the log is poisoned.
  cycle_ = 7;
  log_.poison_for_test();
  log_.log(Level::Error, stage::kValidate, "meta.json", "sesudah");
  const auto page = log_.page({});
  EXPECT_EQ(page["entries"], json::array());
  EXPECT_EQ(page["sources"], json::array());
  EXPECT_EQ(page["counts"], json::object());
  EXPECT_TRUE(page["path"].is_null());
  EXPECT_EQ(page["droppedWrites"], 0);
  EXPECT_EQ(page["cycle"], 7);
  // The earlier line remains in the file, and the entry logged after poisoning is not added.
  EXPECT_EQ(file_entries(file()).size(), 1u);
  // Opening again does not recover a poisoned log, even though the same directory worked before.
  auto again = log_.init(logs());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

TEST_F(DiagnosticsLogTest, InvalidUtf8StaysSerialisable) {
  ASSERT_TRUE(log_.init(logs()));
  // The byte ff is never valid in UTF-8, and c3 needs a continuation byte that "(" is not. Only
  // the bad byte is replaced and the bracket is kept, both in the page and in the file.
  log_.log(Level::Info, stage::kScan, std::string_view("sum\xff", 4), std::string_view("pesan \xc3(", 8));
  const auto page = log_.page({});
  // The JSON library throws when dumping invalid UTF-8, so one unrepaired entry would make the
  // whole page fail.
  EXPECT_NO_THROW((void)page.dump());
  EXPECT_EQ(page["entries"][0]["message"], "pesan \uFFFD(");
  EXPECT_EQ(file_entries(file())[0]["source"], "sum\uFFFD");
}

TEST(DiagnosticsGlobal, ProcessWideLogAndCycleCounter) {
  log_diagnostic(Level::Info, stage::kStartup, "satu");
  sync_cycle_counter() = 2;
  log_diagnostic(Level::Warn, stage::kConfig, "dua");
  const auto page = get_diagnostic_log({});
  // Other tests in the same process may have logged here before, so only a minimum is required;
  // the checks below look at the newest entry.
  ASSERT_GE(page["entries"].size(), 2u);
  EXPECT_EQ(page["entries"][0]["message"], "dua");
  EXPECT_EQ(page["entries"][0]["cycle"], 2);
  EXPECT_EQ(page["cycle"], 2);
}

}  // namespace
}  // namespace gate
