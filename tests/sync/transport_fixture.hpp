#pragma once
// Shared set-up of the transport tests: a fresh access-sync directory, the
// libgit2 options of start-up, a progress sink that records every report and
// can raise the cancel flag at a chosen report, and a lowered cancel flag.
// Bounds and the disk-space answer a test changes are put back afterwards.
#include <gtest/gtest.h>

#include <git2.h>

#include <functional>
#include <mutex>
#include <vector>

#include "platform/disk_space.hpp"
#include "support/common/temp_dir.hpp"
#include "sync/progress.hpp"
#include "sync/socket_stream.hpp"
#include "sync/transfer_watch.hpp"
#include "sync/transport.hpp"
#include "sync_log_helpers.hpp"

namespace gate::test {

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configure_libgit2();
    mark = log_mark();
    sync_dir = data / "access-sync";
    std::filesystem::create_directories(sync_dir);
    sync_cancel_flag().store(false);
    install_progress_sink([this](const SyncProgress& p) {
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back(p);
      if (cancel_when && cancel_when(p)) {
        cancel_when = nullptr;
        request_sync_cancel();
      }
    });
  }

  void TearDown() override {
    install_progress_sink(nullptr);
    sync_cancel_flag().store(false);
    set_stream_timeouts(StreamTimeouts{});
    set_transfer_limits(default_transfer_limits());
    set_disk_space_probe(nullptr);
  }

  // Trusts the CA of a test HTTPS server (production keeps the system store).
  static void trust_ca(const std::filesystem::path& ca_file) {
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, ca_file.c_str(), nullptr), 0);
  }

  // Raises the cancel flag at the first report of the transfer callback in
  // `phase` (a report that is not a start or end report).
  void cancel_at_first_transfer_report(const std::string& phase) {
    std::lock_guard<std::mutex> lock(mutex);
    cancel_when = [phase](const SyncProgress& p) {
      return p.phase == phase && !p.done &&
             (p.received_objects > 0 || p.received_bytes > 0 || p.total_objects > 0);
    };
  }

  std::vector<SyncProgress> reports_of(const std::string& phase) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<SyncProgress> out;
    for (const auto& r : reports) {
      if (r.phase == phase) out.push_back(r);
    }
    return out;
  }

  SyncConfig config_for(const std::string& primary, std::vector<std::string> mirrors = {}) const {
    SyncConfig c;
    c.repository_url = primary;
    c.repository_mirrors = std::move(mirrors);
    return c;
  }

  // A message logged by this test (not an earlier one of the process).
  std::string logged(std::string_view needle) const { return find_logged(needle, mark); }

  TempDir data;
  std::filesystem::path sync_dir;
  std::size_t mark = 0;
  std::mutex mutex;
  std::vector<SyncProgress> reports;
  std::function<bool(const SyncProgress&)> cancel_when;
};

}  // namespace gate::test
