/*
 * Each call of log() numbers an entry, writes it through write_line() if a file is open or waiting
 * to be reopened, rotates once the byte count passes the limit, and appends the entry to the
 * bounded buffer that page() reads. File, byte count and buffer change together under the one
 * mutex in state_. Entries logged before init() stay in the buffer; init() does not write them out
 * afterwards. Once the mutex is poisoned, log() drops entries and page() answers with empty lists.
 */
#include "diagnostics/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace gate {

namespace fs = std::filesystem;

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

std::optional<Level> parse_level(std::string_view word) {
  for (const Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    if (word == level_name(l)) return l;
  }
  return std::nullopt;
}

namespace {
// Texts handed to the log may hold any bytes; the JSON forms carry valid
// UTF-8 only (a page with an invalid byte could not be serialised later).
std::string json_text(const std::string& text) { return is_valid_utf8(text) ? text : to_valid_utf8(text); }
}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// file and in page().
nlohmann::ordered_json entry_to_json(const DiagnosticEntry& entry) {
  nlohmann::ordered_json j;
  j["seq"] = entry.seq;
  j["cycle"] = entry.cycle;
  j["timestamp"] = entry.timestamp;
  j["level"] = level_name(entry.level);
  j["stage"] = json_text(entry.stage);
  if (entry.source) {
    j["source"] = json_text(*entry.source);
  } else {
    j["source"] = nullptr;
  }
  j["message"] = json_text(entry.message);
  return j;
}

// JSON escapes line breaks inside strings, so a message of several lines still takes one line of
// the file.
std::string entry_to_line(const DiagnosticEntry& entry) {
  std::string line = dump_compact(entry_to_json(entry));
  line.push_back('\n');
  return line;
}

std::atomic<std::uint64_t>& sync_cycle_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

namespace {
// O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor out
// of programs the process executes.
int open_for_append(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}
}  // namespace

DiagnosticsLog::DiagnosticsLog(std::atomic<std::uint64_t>* cycle_counter) : cycle_counter_(cycle_counter) {}

DiagnosticsLog::~DiagnosticsLog() {
  if (auto guard = state_.lock(); guard && (*guard)->fd >= 0) {
    ::close((*guard)->fd);
    (*guard)->fd = -1;
  }
}

Expected<fs::path> DiagnosticsLog::init(const fs::path& logs_dir) {
  if (auto st = create_hidden_dir(logs_dir); !st) return fail("Direktori log gagal disiapkan: " + st.error());
  const fs::path path = logs_dir / "diagnostics.jsonl";
  struct stat st {};
  // The size left by earlier runs counts toward rotation; without it the file could grow by the
  // full limit in each run. A file that does not exist yet counts as 0.
  const std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const int fd = open_for_append(path);
  if (fd < 0) return fail("File log tidak dapat dibuka: " + errno_text(errno));
  auto guard = state_.lock();
  if (!guard) {
    ::close(fd);
    return fail(guard.error());
  }
  State& s = guard->get();
  // init() may be called again: the earlier descriptor is closed only after the new one is open
  // and the lock is held, so a failed call leaves the previous file in use.
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  s.path = path;
  s.bytes_written = size;
  s.reopen_pending = false;
  return path;
}

void DiagnosticsLog::write_line(State& s, const std::string& line) {
  if (s.fd < 0 && s.reopen_pending && s.path) {
    s.fd = open_for_append(*s.path);
    if (s.fd >= 0) s.reopen_pending = false;
  }
  if (s.fd < 0) {
    if (s.reopen_pending) ++s.dropped_writes;
    return;
  }
  ssize_t n;
  do {
    n = ::write(s.fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<std::size_t>(n) != line.size()) {
    ++s.dropped_writes;
    // The bytes of a partly written line are in the file, so they count toward rotation although
    // the line counts as dropped.
    if (n > 0) s.bytes_written += static_cast<std::uint64_t>(n);
    return;
  }
  s.bytes_written += line.size();
}

void DiagnosticsLog::rotate(State& s) {
  if (!s.path) return;
  if (s.fd >= 0) {
    ::close(s.fd);
    s.fd = -1;
  }
  const fs::path old = fs::path(s.path->string() + ".1");
  ::unlink(old.c_str());
  const bool renamed = ::rename(s.path->c_str(), old.c_str()) == 0;
  // After a failed rename the same file is opened again and the count stays over the limit, so the
  // next entry tries to rotate again.
  if (renamed) s.bytes_written = 0;
  s.fd = open_for_append(*s.path);
  // A failed reopen is retried on each later entry; the lines in between are
  // counted as dropped rather than lost silently.
  s.reopen_pending = s.fd < 0;
}

void DiagnosticsLog::log(Level level, std::string_view stage, std::optional<std::string_view> source,
                         std::string_view message) {
  DiagnosticEntry entry;
  // fetch_add returns the value before the addition, so the first entry gets 1. The number is
  // taken before the lock, so with several threads the buffer may hold 8 ahead of 7.
  entry.seq = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  entry.cycle = cycle_counter_->load(std::memory_order_relaxed);
  entry.timestamp = unix_now_seconds();
  entry.level = level;
  try {
    entry.stage = std::string(stage);
    if (source) entry.source = std::string(*source);
    entry.message = std::string(message);
    auto guard = state_.lock();
    if (!guard) return;
    State& s = guard->get();
    // The line is built before the entry is moved into the buffer below, and not at all while no
    // file has been opened.
    if (s.fd >= 0 || s.reopen_pending) write_line(s, entry_to_line(entry));
    if (s.bytes_written > kDiagnosticsRotateBytes) rotate(s);
    if (s.buffer.size() >= kDiagnosticsCapacity) s.buffer.pop_front();
    s.buffer.push_back(std::move(entry));
  } catch (...) {
    // Logging never fails for its caller; the guard has marked the log
    // poisoned if the failure happened while holding it.
  }
}

nlohmann::ordered_json DiagnosticsLog::page(const DiagnosticLogQuery& query) {
  std::uint64_t limit = query.limit.value_or(500);
  if (limit == 0) limit = 1;
  if (limit > kDiagnosticsCapacity) limit = kDiagnosticsCapacity;
  const std::uint64_t offset = query.offset.value_or(0);

  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  nlohmann::ordered_json path = nullptr;
  std::uint64_t dropped = 0;

  if (auto guard = state_.lock()) {
    const State& s = guard->get();
    std::uint64_t kept = 0;
    // Walks from the newest entry back. The offset skips entries that pass the filters, not all
    // entries: with matches 9, 7 and 4, an offset of 1 and a limit of 2, the page holds 7 and 4.
    for (auto it = s.buffer.rbegin(); it != s.buffer.rend() && entries.size() < limit; ++it) {
      if (query.source && (!it->source || *it->source != *query.source)) continue;
      if (query.min_level && it->level < *query.min_level) continue;
      if (kept++ < offset) continue;
      entries.push_back(entry_to_json(*it));
    }
    std::set<std::string> distinct;
    std::map<Level, std::uint64_t> per_level;
    // Sources and counts cover the whole buffer whatever the filters; a level without entries gets
    // no key.
    for (const auto& e : s.buffer) {
      if (e.source) distinct.insert(*e.source);
      ++per_level[e.level];
    }
    for (const auto& src : distinct) sources.push_back(to_valid_utf8(src));
    for (const auto& [lvl, n] : per_level) counts[std::string(level_name(lvl))] = n;
    if (s.path) path = to_valid_utf8(s.path->string());
    dropped = s.dropped_writes;
  }

  nlohmann::ordered_json result;
  result["entries"] = std::move(entries);
  result["sources"] = std::move(sources);
  result["counts"] = std::move(counts);
  result["cycle"] = cycle_counter_->load(std::memory_order_relaxed);
  result["path"] = std::move(path);
  result["droppedWrites"] = dropped;
  return result;
}

// A poisoned lock also reads as 0.
std::uint64_t DiagnosticsLog::dropped_writes() {
  auto guard = state_.lock();
  return guard ? guard->get().dropped_writes : 0;
}

void DiagnosticsLog::poison_for_test() {
  if (auto guard = state_.lock()) guard->poison();
}

DiagnosticsLog& diagnostics_log() {
  // Never destroyed: threads may log while the process exits.
  static DiagnosticsLog* log = new DiagnosticsLog();
  return *log;
}

void log_diagnostic(Level level, std::string_view stage, std::optional<std::string_view> source,
                    std::string_view message) {
  diagnostics_log().log(level, stage, source, message);
}

Expected<fs::path> init_diagnostics(const fs::path& logs_dir) { return diagnostics_log().init(logs_dir); }

nlohmann::ordered_json get_diagnostic_log(const DiagnosticLogQuery& query) { return diagnostics_log().page(query); }

}  // namespace gate
