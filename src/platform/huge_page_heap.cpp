/*
 * Executes the running program once more with a glibc tunable added to its environment, then
 * restores that environment in the new image. The variable kCarried links the two runs: it holds
 * the earlier setting and tells the second run not to execute again.
 */
#include "platform/huge_page_heap.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace gate {

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kSetting = "glibc.malloc.hugetlb=1";
// Carries GLIBC_TUNABLES as it was into the new image: "-" for none, else
// "=" and the value.
constexpr const char* kCarried = "GATE_PRIOR_GLIBC_TUNABLES";

bool kernel_gives_huge_pages() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  if (!std::getline(in, modes)) return false;
  // The kernel lists all modes and brackets the active one, as in "always [madvise] never", so
  // only a bracketed "never" rules huge pages out.
  return modes.find("[never]") == std::string::npos;
}

void put_back(const char* carried) {
  if (carried[0] == '=') {
    ::setenv(kTunables, carried + 1, 1);
  } else {
    ::unsetenv(kTunables);
  }
  ::unsetenv(kCarried);
}

}  // namespace

void restart_with_huge_page_heap(char** argv) {
  if (const char* carried = std::getenv(kCarried)) {
    put_back(carried);
    return;
  }
  const char* prior = std::getenv(kTunables);
  const std::string before = prior ? prior : "";
  if (before.find("glibc.malloc.hugetlb") != std::string::npos || !kernel_gives_huge_pages()) return;

  // The "=" prefix keeps a variable set to an empty value apart from one that was not set.
  const std::string carried = prior ? "=" + before : std::string("-");
  const std::string tunables = before.empty() ? std::string(kSetting) : before + ":" + kSetting;
  ::setenv(kCarried, carried.c_str(), 1);
  ::setenv(kTunables, tunables.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  put_back(carried.c_str());  // not executed: go on as this image
}

}  // namespace gate
