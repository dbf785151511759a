#pragma once
// The event the benchmarks measure against: 100,000 participants with two
// credentials each, 40 gates, an ACL of 100,000 entries for the configured
// gate G01 and 2,500 members in each of the others, 10,000 photos of 2 KiB.
#include "support/git/snapshot_builder.hpp"

namespace gate::bench {

inline test::GeneratedSpec large_event_spec() {
  test::GeneratedSpec g;
  g.participants = 100000;
  g.gates = 40;
  g.configured_acl = 100000;
  g.other_members = 2500;
  g.photos = 10000;
  g.photo_bytes = 2048;
  return g;
}

}  // namespace gate::bench
