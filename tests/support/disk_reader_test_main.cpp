// The main of the test programs that link the sync code. Started with
// --gate-disk-reader such a program is a disk reader, with
// --gate-compactor it builds a compacted store and with --gate-checkout it
// checks a commit out, as gate-station does, so the disk reads, compactions
// and large checkouts of the tests run in the same kind of child process as
// the station's.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sync/checkout_child.hpp"
#include "sync/compaction.hpp"
#include "sync/disk_reader.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == gate::kDiskReaderFlag) {
    const std::vector<std::string> args(argv + 2, argv + argc);
    return gate::disk_reader_main(args);
  }
  if (argc > 1 && std::string_view(argv[1]) == gate::kCompactorFlag) {
    const std::vector<std::string> args(argv + 2, argv + argc);
    return gate::compactor_main(args);
  }
  if (argc > 1 && std::string_view(argv[1]) == gate::kCheckoutFlag) {
    const std::vector<std::string> args(argv + 2, argv + argc);
    return gate::checkout_child_main(args);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
