// The main of the test programs that link the sync code. Started with
// --gate-disk-reader such a program is a disk reader, with
// --gate-compactor it builds a compacted store and with --gate-checkout it
// checks a commit out, as gate-station does, so the disk reads, compactions
// and large checkouts of the tests run in the same kind of child process as
// the station's. A compactor whose environment names a file in
// GATE_TEST_STOP_COMPACTOR writes its pid there once it has started and
// stops itself (SIGSTOP): the stopped or hung child the station must end.
//
// A disk reader started with GATE_TEST_DISK_READER_BUSY_AT set works for
// ever (the processor busy, nothing read) once it reaches a step whose text
// starts with that value: a reader with far too much to do in that step,
// such as a disk with a huge reference list, without the huge list.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/test_point.hpp"
#include "sync/checkout_child.hpp"
#include "sync/compaction.hpp"
#include "sync/disk_reader.hpp"

namespace {

const char* stop_file = nullptr;

void stop_once_started(std::string_view point, std::string_view) {
  if (point != "compactor") return;
  {
    std::ofstream out(std::string(stop_file) + ".tmp");
    out << ::getpid() << "\n";
  }
  std::rename((std::string(stop_file) + ".tmp").c_str(), stop_file);
  ::raise(SIGSTOP);
}

void busy_at_step(std::string_view point, std::string_view detail) {
  static const char* const at = std::getenv("GATE_TEST_DISK_READER_BUSY_AT");
  if (point != "disk reader" || at == nullptr || !detail.starts_with(at)) return;
  volatile unsigned long work = 0;
  for (;;) work = work + 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == gate::kDiskReaderFlag) {
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (std::getenv("GATE_TEST_DISK_READER_BUSY_AT") != nullptr) gate::install_test_point_handler(&busy_at_step);
    return gate::disk_reader_main(args);
  }
  if (argc > 1 && std::string_view(argv[1]) == gate::kCompactorFlag) {
    const std::vector<std::string> args(argv + 2, argv + argc);
    stop_file = std::getenv("GATE_TEST_STOP_COMPACTOR");
    if (stop_file != nullptr) gate::install_test_point_handler(stop_once_started);
    return gate::compactor_main(args);
  }
  if (argc > 1 && std::string_view(argv[1]) == gate::kCheckoutFlag) {
    const std::vector<std::string> args(argv + 2, argv + argc);
    return gate::checkout_child_main(args);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
