// The median and the range of a benchmark's repeated figures.
#pragma once

#include <algorithm>
#include <vector>

namespace zelt::testing {

struct Spread {
  double median = 0, low = 0, high = 0;
};

// All zero when there are no figures.
inline Spread spread_of(std::vector<double> values) {
  Spread out;
  if (values.empty()) return out;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  out.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  out.low = values.front();
  out.high = values.back();
  return out;
}

}  // namespace zelt::testing
