#pragma once
// What the benchmarks measure against: the event of the snapshot benchmark,
// 100,000 participants (the first 10,000 with a 2 KiB photo), 40 gates, the
// configured gate G01 with an ACL of 100,000 entries and 100,000 members,
// 2,500 members on every other gate.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/git/snapshot_builder.hpp"

namespace gate::bench {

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

}  // namespace gate::bench
