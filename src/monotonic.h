// The host's monotonic clock in nanoseconds, the time base of completions,
// capture times and the engine's deadlines.
#pragma once

#include <time.h>

#include <cstdint>

namespace zelvo {

inline int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace zelvo
