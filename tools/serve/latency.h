// Small measures of a camera's serving: the latency from a frame's
// completion to its last byte handed to a client's socket, and the frame
// rate. Both are safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "thread_annotations.h"

namespace zelvo_serve {

// The last `Capacity` values put in, oldest overwritten first, in no order.
template <class T, size_t Capacity>
class ring {
 public:
  void put(T v) {
    if (values_.size() < Capacity) {
      values_.push_back(v);
    } else {
      values_[next_] = v;
      next_ = (next_ + 1) % Capacity;
    }
  }
  const std::vector<T> &values() const { return values_; }

 private:
  std::vector<T> values_;
  size_t next_ = 0;
};

// The last kSamples latencies, in nanoseconds, and their percentiles.
class latency_log {
 public:
  static constexpr size_t kSamples = 4096;
  void add(int64_t ns) SERVE_EXCLUDES(lock_);
  // The p-th percentile (0..100) of the kept samples; 0 with none. `count`
  // receives how many samples were kept.
  double percentile_ms(double p, size_t *count = nullptr) const SERVE_EXCLUDES(lock_);

 private:
  mutable mutex lock_;
  ring<int64_t, kSamples> samples_ SERVE_GUARDED_BY(lock_);
};

// Events per second over a window of about a second.
class rate_meter {
 public:
  void tick(int64_t now_ns) SERVE_EXCLUDES(lock_);
  double rate(int64_t now_ns) const SERVE_EXCLUDES(lock_);

 private:
  static constexpr size_t kWindow = 256;
  mutable mutex lock_;
  ring<int64_t, kWindow> times_ SERVE_GUARDED_BY(lock_);
};

}  // namespace zelvo_serve
