// The p-quantile (0..1) of samples, by nearest rank below; 0 for no samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace ow::bench {

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace ow::bench
