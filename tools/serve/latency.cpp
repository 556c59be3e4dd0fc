/*
 * Computes percentiles and rates from small rings of recent values, each behind its own lock.
 */
#include "latency.h"

#include <algorithm>

namespace zelvo_serve {

void latency_log::add(int64_t ns) {
  lock_guard g(lock_);
  samples_.put(ns);
}

double latency_log::percentile_ms(double p, size_t *count) const {
  std::vector<int64_t> v;
  {
    lock_guard g(lock_);
    // Copied because nth_element reorders its input, and so that add() doesn't wait for it.
    v = samples_.values();
  }
  if (count) *count = v.size();
  if (v.empty()) return 0;
  // Nearest rank: of 5 samples, p = 50 gives index 2, p = 95 gives 4.
  const size_t k = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return double(v[k]) / 1e6;
}

void rate_meter::tick(int64_t now_ns) {
  lock_guard g(lock_);
  times_.put(now_ns);
}

double rate_meter::rate(int64_t now_ns) const {
  lock_guard g(lock_);
  // Events within the last second; fewer than two give no rate.
  int64_t oldest = now_ns;
  size_t n = 0;
  for (int64_t t : times_.values())
    if (now_ns - t <= 1000000000) {
      ++n;
      oldest = std::min(oldest, t);
    }
  if (n < 2 || now_ns == oldest) return 0;
  // n events span n - 1 intervals: 31 over one second make 30.
  return double(n - 1) * 1e9 / double(now_ns - oldest);
}

}  // namespace zelvo_serve
