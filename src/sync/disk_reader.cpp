#include "sync/disk_reader.hpp"

#include <mutex>

#include "platform/child_process.hpp"
#include "sync/disk_candidates.hpp"
#include "sync/progress.hpp"
#include "sync/transfer_watch.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the station looks at the cancel flag and the child's I/O.
constexpr milliseconds kPollInterval{100};
// A child that has answered gets this long to end by itself.
constexpr milliseconds kExitGrace{2000};

std::mutex g_mutex;
DiskReaderBounds g_bounds;
std::optional<fs::path> g_program;

std::unexpected<DiskReaderFailure> failure(DiskReaderFailure::Kind kind, std::string message,
                                           std::string category = "git") {
  return std::unexpected(DiskReaderFailure{kind, std::move(category), std::move(message)});
}

}  // namespace

DiskReaderBounds disk_reader_bounds() {
  std::lock_guard lock(g_mutex);
  return g_bounds;
}

void set_disk_reader_bounds(DiskReaderBounds bounds) {
  std::lock_guard lock(g_mutex);
  g_bounds = bounds;
}

void set_disk_reader_program(std::optional<fs::path> program) {
  std::lock_guard lock(g_mutex);
  g_program = std::move(program);
}

std::expected<nlohmann::json, DiskReaderFailure> run_disk_reader(const std::vector<std::string>& operation,
                                                                 const fs::path& disk, DiskReadMode mode) {
  fs::path program = "/proc/self/exe";
  DiskReaderBounds bounds;
  {
    std::lock_guard lock(g_mutex);
    if (g_program) program = *g_program;
    bounds = g_bounds;
  }
  std::vector<std::string> argv = {"gate-station", std::string(kDiskReaderFlag)};
  argv.insert(argv.end(), operation.begin(), operation.end());
  auto child = ChildProcess::start(program, argv);
  if (!child) return failure(DiskReaderFailure::Kind::Broken, "Pembaca disk gagal dijalankan: " + child.error());

  const auto started = Clock::now();
  auto last_sign = started;
  auto last_io = child->io_bytes();
  for (;;) {
    if (mode == DiskReadMode::Copy && sync_cancel_flag().load()) {
      child->kill();
      return failure(DiskReaderFailure::Kind::Cancelled, "");
    }
    std::string line;
    const auto read = child->read_line(line, kPollInterval);
    const auto now = Clock::now();
    if (read == ChildProcess::Read::Line) {
      last_sign = now;
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      if (j.contains("progress")) {
        publish_sync_progress(progress_from_json(j["progress"]));
        continue;
      }
      (void)child->wait(kExitGrace);
      if (j.contains("result")) return j["result"];
      const auto& error = j.contains("error") ? j["error"] : nlohmann::json::object();
      return failure(DiskReaderFailure::Kind::Answered, error.value("message", ""), error.value("category", "git"));
    }
    if (read == ChildProcess::Read::End) {
      const auto status = child->wait(kExitGrace);
      return failure(DiskReaderFailure::Kind::Broken,
                     "Pembaca disk berhenti tanpa jawaban (status " +
                         (status ? std::to_string(*status) : std::string("?")) + ").");
    }
    if (mode == DiskReadMode::Inspect) {
      if (now - started < bounds.inspect) continue;
      child->kill();
      return failure(DiskReaderFailure::Kind::Stalled, "Disk " + path_text(disk) + " tidak menanggapi dalam " +
                                                           duration_text(bounds.inspect) + "; pembacaan dihentikan.");
    }
    if (const auto io = child->io_bytes(); io != last_io) {
      last_io = io;
      last_sign = now;
    }
    if (now - last_sign < bounds.copy_idle) continue;
    child->kill();
    return failure(DiskReaderFailure::Kind::Stalled, "Disk " + path_text(disk) + " tidak menanggapi selama " +
                                                         duration_text(bounds.copy_idle) +
                                                         "; penyalinan dihentikan.");
  }
}

}  // namespace gate
