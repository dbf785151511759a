#pragma once
// The event the snapshot and decision benchmarks build: 100,000 participants
// with an rfid and a qr card each, 40 gates, the configured gate G01's ACL
// holding the rfid card of every participant (members: all of them), each
// other gate 2,500 qr cards and members, 10,000 photos of 2 KiB.
#include "support/git/snapshot_builder.hpp"

namespace gate::bench {

inline test::GeneratedSpec benchmark_event() {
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
