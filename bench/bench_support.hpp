#pragma once
// What the benchmarks share: the event they measure against (bench_event.hpp),
// a temporary folder, the figures they print, and how a broken run ends.
#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_event.hpp"

namespace gate::bench {

// A new folder /tmp/bench-<name>-XXXXXX holding an empty access-sync/.
inline std::filesystem::path fresh_bench_dir(const std::string& name) {
  std::string tmpl = "/tmp/bench-" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "bench: mkdtemp failed\n");
    std::exit(1);
  }
  std::filesystem::create_directories(std::filesystem::path(tmpl) / "access-sync");
  return tmpl;
}

// Ends a run that cannot go on with "<program>: <what>" on standard error.
[[noreturn]] inline void die(const std::string& what, int status = 1) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(status);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};

inline Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

}  // namespace gate::bench
