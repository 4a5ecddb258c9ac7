#include "dovra/postings/distinct_sketch.h"

#include <cmath>

namespace dovra::postings {

double DistinctSketch::estimate() const {
  constexpr double m = kRegisters;
  constexpr double kAlpha = 0.7213 / (1 + 1.079 / m);  // the estimator's bias correction
  double sum = 0;
  size_t empty = 0;
  for (const uint8_t rank : ranks_) {
    sum += std::ldexp(1.0, -rank);
    empty += rank == 0;
  }
  const double raw = kAlpha * m * m / sum;
  // Few keys: the share of registers still empty tells their number more precisely.
  if (raw <= 2.5 * m && empty > 0)
    return m * std::log(m / static_cast<double>(empty));
  return raw;
}

}  // namespace dovra::postings
