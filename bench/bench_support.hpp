#pragma once
// What the benchmarks share: the event they measure against, a temporary
// folder, and the figures they print.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/git/snapshot_builder.hpp"

namespace gate::bench {

// The event of the snapshot benchmark: 100,000 participants (the first
// 10,000 with a 2 KiB photo), 40 gates, the configured gate G01 with an ACL
// of 100,000 entries and 100,000 members, 2,500 members on every other gate.
inline test::GeneratedSpec event_spec() {
  test::GeneratedSpec g;
  g.participants = 100000;
  g.gates = 40;
  g.configured_acl = 100000;
  g.other_members = 2500;
  g.photos = 10000;
  g.photo_bytes = 2048;
  return g;
}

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
