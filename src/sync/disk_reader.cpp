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
// Processor time a child must have used since its last sign of life to
// count as working when its bound passes. A child waiting on a disk that
// does not answer uses none.
constexpr milliseconds kBusyProcessorTime{20};
// What the child was doing when it reported no step.
constexpr std::string_view kUnnamedStep = "pekerjaan pembaca disk";

std::mutex g_mutex;
DiskReaderBounds g_bounds;
std::optional<fs::path> g_program;

std::unexpected<DiskReaderFailure> failure(DiskReaderFailure::Kind kind, std::string message,
                                           std::string category = "git") {
  return std::unexpected(DiskReaderFailure{kind, std::move(category), std::move(message)});
}

// The text of a bound that passed. A child that used the processor since
// its last sign of life was working, not waiting on the disk: the text
// names the step it was in.
std::string stall_text(const fs::path& disk, DiskReadMode mode, milliseconds bound, bool working,
                       const std::string& step) {
  const std::string shown = "Disk " + path_text(disk);
  if (mode == DiskReadMode::Inspect) {
    if (working) {
      return shown + " menanggapi, tetapi " + step + " tidak selesai dalam " + duration_text(bound) +
             "; pembacaan dihentikan.";
    }
    return shown + " tidak menanggapi dalam " + duration_text(bound) + "; pembacaan dihentikan.";
  }
  if (working) {
    return shown + " menanggapi, tetapi " + step + " berjalan " + duration_text(bound) +
           " tanpa kemajuan; penyalinan dihentikan.";
  }
  return shown + " tidak menanggapi selama " + duration_text(bound) + "; penyalinan dihentikan.";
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
  // The processor time at the last sign of life, and the step the child
  // last reported.
  auto cpu_at_sign = child->cpu_time();
  std::string step(kUnnamedStep);
  const auto stalled = [&](milliseconds bound) {
    const auto cpu = child->cpu_time();
    const bool working = cpu && cpu_at_sign && *cpu - *cpu_at_sign >= kBusyProcessorTime;
    child->kill();
    return failure(DiskReaderFailure::Kind::Stalled, stall_text(disk, mode, bound, working, step));
  };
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
      cpu_at_sign = child->cpu_time();
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      if (j.contains("step")) {
        if (j["step"].is_string()) step = j["step"].get<std::string>();
        continue;
      }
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
    if (const auto io = child->io_bytes(); io != last_io) {
      last_io = io;
      last_sign = now;
      cpu_at_sign = child->cpu_time();
    }
    if (mode == DiskReadMode::Inspect) {
      if (now - started >= bounds.inspect) return stalled(bounds.inspect);
      continue;
    }
    if (now - last_sign >= bounds.copy_idle) return stalled(bounds.copy_idle);
  }
}

}  // namespace gate
