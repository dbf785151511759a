#pragma once
// How a benchmark judges a figure measured against a floor in interleaved
// blocks: the figure is the median over block pairs of (thing / floor); the
// floor's own spread is the interquartile range of its blocks over their
// median. When that spread is wider than the distance between the figure and
// its target (relative to the target), the run cannot tell which side of the
// target the figure lies on, and says so instead of judging; so does a run on
// a machine busy with other work (see verdict_at_most).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace gate::bench {

struct Quartiles {
  double p25 = 0, median = 0, p75 = 0;
  // The interquartile range over the median (0 for an empty or zero set).
  double relative_spread() const { return median > 0 ? (p75 - p25) / median : 0; }
};

inline Quartiles quartiles(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    const double pos = q * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(pos));
    const auto high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (pos - static_cast<double>(low));
  };
  return {at(0.25), at(0.5), at(0.75)};
}

// "OK", "MISSED", or "NOT JUDGED (...)" for a figure that should be at most
// `target`, given the floor's relative spread. A machine with more runnable
// work than processors is not judged on either: there a disk flush waits
// behind the other work, so a floor of flushes grows while the work above it
// does not, and every ratio to it shrinks.
inline std::string verdict_at_most(double figure, double target, double floor_spread) {
  double load[1] = {0};
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (::getloadavg(load, 1) == 1 && processors > 0 && load[0] > static_cast<double>(processors)) {
    char text[160];
    std::snprintf(text, sizeof text, "NOT JUDGED (load %.1f on %ld processors: rerun on a quieter machine)", load[0],
                  processors);
    return text;
  }
  const double margin = std::fabs(target - figure) / target;
  if (floor_spread > margin) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "NOT JUDGED (the floor's spread %.0f %% exceeds the margin %.0f %% to the target: rerun on a quieter "
                  "machine)",
                  100 * floor_spread, 100 * margin);
    return text;
  }
  return figure <= target ? "OK" : "MISSED";
}

}  // namespace gate::bench
