// The write order of the operations that change the clone, seen from
// outside: each runs alone in a probe process (support/write_order) with a
// recorder of flushes, renames, removals and opens for writing preloaded.
//
// - Activation, rollback, seeding: whatever the operation wrote into the
//   clone is flushed (one syncfs of the file system) before sync-state.json
//   is renamed into place and before activations.jsonl is appended to.
// - Compaction: the new object store is flushed before the old one is moved
//   aside, and the swap's renames are flushed before the old store is
//   removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/common/temp_dir.hpp"
#include "support/gitserver/process.hpp"

namespace gate::test {
namespace {

namespace fs = std::filesystem;

struct Event {
  std::string call;
  std::string path;
  std::string to;  // renames
};

// The recorded events after the probe's mark line.
std::vector<Event> events_after_mark(const fs::path& log) {
  std::vector<Event> out;
  std::istringstream lines(read_text(log));
  bool marked = false;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.empty()) continue;
    if (fields[0] == "mark") {
      marked = true;
      continue;
    }
    if (marked) out.push_back(Event{fields[0], fields.size() > 1 ? fields[1] : "", fields.size() > 2 ? fields[2] : ""});
  }
  return out;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }
bool in_clone(const std::string& path) {
  return contains(path, "/access-sync/repository/") || contains(path, "/access-sync/compact-tmp/");
}
bool clone_write(const Event& e) { return (e.call == "open" || e.call == "rename") && in_clone(e.path); }
bool file_system_flush(const Event& e) { return e.call == "syncfs" || e.call == "sync"; }
bool names_the_clone(const Event& e) {
  return (e.call == "rename" && e.to.ends_with("/access-sync/sync-state.json")) ||
         (e.call == "open" && e.path.ends_with("/access-sync/activations.jsonl"));
}

// A file-system flush after the last clone write before `at`, and before
// `at`; false when nothing was written before it at all.
::testing::AssertionResult flushed_before(const std::vector<Event>& events, std::size_t at) {
  std::optional<std::size_t> last_write;
  for (std::size_t i = 0; i < at; ++i) {
    if (clone_write(events[i])) last_write = i;
  }
  if (!last_write) return ::testing::AssertionFailure() << "no clone write before event " << at;
  for (std::size_t i = *last_write + 1; i < at; ++i) {
    if (file_system_flush(events[i])) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no flush between the clone write " << events[*last_write].path
                                       << " and " << events[at].call << " " << events[at].path << " "
                                       << events[at].to;
}

std::optional<std::size_t> find_event(const std::vector<Event>& events, std::size_t from, auto&& match) {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (match(events[i])) return i;
  }
  return std::nullopt;
}

std::vector<Event> run_probe(const fs::path& work, const std::string& operation) {
  const fs::path log = work / "write-order.log";
  write_text(log, "");
  const auto result = run_command({GATE_WRITE_ORDER_PROBE, work.string(), operation},
                                  {{"LD_PRELOAD", GATE_WRITE_ORDER_RECORDER},
                                   {"GATE_WRITE_ORDER_LOG", log.string()},
                                   {"GATE_WRITE_ORDER_ROOT", (work / "data").string()},
                                   // The recorder loads before the sanitizer runtime.
                                   {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return events_after_mark(log);
}

TEST(WriteOrder, CloneIsOnTheDiskBeforeAnythingNamesIt) {
  for (const std::string operation : {"activation", "rollback", "seeding"}) {
    SCOPED_TRACE(operation);
    TempDir work;
    const auto events = run_probe(work.path(), operation);
    std::size_t records = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (!names_the_clone(events[i])) continue;
      ++records;
      EXPECT_TRUE(flushed_before(events, i));
    }
    // The journal line and the state; a seeding that activates saves the
    // state twice.
    EXPECT_GE(records, 2u);
  }
}

TEST(WriteOrder, CompactedStoreIsOnTheDiskBeforeTheOldOneGoes) {
  TempDir work;
  const auto events = run_probe(work.path(), "compaction");
  const auto retire = find_event(events, 0, [](const Event& e) {
    return e.call == "rename" && e.path.ends_with("/repository/.git/objects") && e.to.ends_with("/objects-retired");
  });
  ASSERT_TRUE(retire) << "the old store was never moved aside";
  EXPECT_TRUE(flushed_before(events, *retire));
  const auto install = find_event(events, *retire, [](const Event& e) {
    return e.call == "rename" && e.path.ends_with("/compact-tmp/objects") && e.to.ends_with("/repository/.git/objects");
  });
  ASSERT_TRUE(install) << "the new store was never moved in";
  const auto removal = find_event(events, *install, [](const Event& e) {
    return e.call == "remove" && contains(e.path, "/objects-retired");
  });
  ASSERT_TRUE(removal) << "the old store was never removed";
  EXPECT_TRUE(find_event(events, *install, file_system_flush).value_or(events.size()) < *removal)
      << "no flush between the swap and the removal of the old store";
}

}  // namespace
}  // namespace gate::test
