#pragma once
// The summaries of benchmarks that measure an operation and its reference in turn in every round: quantiles of
// the rounds' times and of their ratios.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace dovevid::bench {

inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Round by round, a[i] / b[i] (rounds whose reference took no measurable time are left out).
inline std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i] > 0) out.push_back(a[i] / b[i]);
  return out;
}

}  // namespace dovevid::bench
