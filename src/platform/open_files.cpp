/*
 * Reads the process's RLIMIT_NOFILE pair and lifts its soft half; raising ignores a refusal from
 * setrlimit and reads the pair back, so callers get what really holds.
 */
#include "platform/open_files.hpp"

#include <sys/resource.h>

namespace gate {

std::optional<OpenFileLimit> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return OpenFileLimit{limit.rlim_cur, limit.rlim_max};
}

std::optional<OpenFileLimit> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return open_file_limit();
}

}  // namespace gate
