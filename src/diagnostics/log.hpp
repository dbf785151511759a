#pragma once
// The diagnostics log: the station's one record of what its subsystems did.
//
// Entries go to an in-memory ring of the last 5000 and, once the log has been
// opened, as compact JSON lines to diagnostics.jsonl (rotated to
// diagnostics.jsonl.1 past 8 MiB). Logging never fails for its caller.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/expected.hpp"
#include "platform/poison_mutex.hpp"

namespace gate {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);
// Exactly the five lower-case words; anything else is refused.
std::optional<Level> parse_level(std::string_view word);

// The closed set of stage words.
namespace stage {
inline constexpr std::string_view kStartup = "startup";
inline constexpr std::string_view kConfig = "config";
inline constexpr std::string_view kGit = "git";
inline constexpr std::string_view kValidate = "validate";
inline constexpr std::string_view kActivate = "activate";
inline constexpr std::string_view kScan = "scan";
inline constexpr std::string_view kAttendanceSync = "attendance-sync";
}  // namespace stage

struct DiagnosticEntry {
  std::uint64_t seq = 0;
  std::uint64_t cycle = 0;
  double timestamp = 0;
  Level level = Level::Info;
  std::string stage;
  std::optional<std::string> source;
  std::string message;
};

// The entry as a JSON object, keys in the file's order.
nlohmann::ordered_json entry_to_json(const DiagnosticEntry& entry);
// The entry's file line: compact JSON followed by "\n".
std::string entry_to_line(const DiagnosticEntry& entry);

struct DiagnosticLogQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> source;
  std::optional<Level> min_level;
};

inline constexpr std::size_t kDiagnosticsCapacity = 5000;
inline constexpr std::uint64_t kDiagnosticsRotateBytes = 8ull * 1024 * 1024;

// The process-wide sync cycle number, incremented by each sync pass.
std::atomic<std::uint64_t>& sync_cycle_counter();

class DiagnosticsLog {
 public:
  explicit DiagnosticsLog(std::atomic<std::uint64_t>* cycle_counter = &sync_cycle_counter());
  ~DiagnosticsLog();
  DiagnosticsLog(const DiagnosticsLog&) = delete;
  DiagnosticsLog& operator=(const DiagnosticsLog&) = delete;

  // Opens logs_dir/diagnostics.jsonl for appending (creating the directory).
  // Returns the file's path, or "Direktori log gagal disiapkan: <e>" /
  // "File log tidak dapat dibuka: <e>" / the poisoned-lock text.
  Expected<std::filesystem::path> init(const std::filesystem::path& logs_dir);

  void log(Level level, std::string_view stage, std::optional<std::string_view> source, std::string_view message);

  // The page behind the command get_diagnostic_log.
  nlohmann::ordered_json page(const DiagnosticLogQuery& query);

  std::uint64_t dropped_writes();
  // Marks the log's mutex poisoned (what a failed holder leaves behind).
  void poison_for_test();

 private:
  struct State {
    int fd = -1;
    std::deque<DiagnosticEntry> buffer;
    std::optional<std::filesystem::path> path;
    std::uint64_t bytes_written = 0;
    std::uint64_t dropped_writes = 0;
    // Set when a rotation renamed the file but could not open a new one:
    // later entries keep trying to reopen it and count as dropped until then.
    bool reopen_pending = false;
  };

  void rotate(State& state);
  void write_line(State& state, const std::string& line);

  std::atomic<std::uint64_t>* cycle_counter_;
  std::atomic<std::uint64_t> seq_{0};
  PoisonMutex<State> state_;
};

// The process-wide log, created on first use.
DiagnosticsLog& diagnostics_log();

// The single logging operation of every subsystem.
void log_diagnostic(Level level, std::string_view stage, std::optional<std::string_view> source,
                    std::string_view message);
inline void log_diagnostic(Level level, std::string_view stage, std::string_view message) {
  log_diagnostic(level, stage, std::nullopt, message);
}

Expected<std::filesystem::path> init_diagnostics(const std::filesystem::path& logs_dir);
nlohmann::ordered_json get_diagnostic_log(const DiagnosticLogQuery& query);

}  // namespace gate
