// The counters behind zelvo_stream_stats, written on the event and delivery
// threads and read from any: every access is atomic (stats.cpp reads them).
#pragma once

#include <cstdint>

struct zelvo_stream_counters {
  uint64_t payloads, empty_payloads, error_payloads, failed_packets;
  uint64_t frames_delivered, frames_flagged, frames_dropped;
  uint64_t sequence_gaps, bytes_received, transfer_retries, stall_clears;
};

namespace zelvo {

inline void count(uint64_t &counter, uint64_t n = 1) { __atomic_fetch_add(&counter, n, __ATOMIC_RELAXED); }
// All counters back to zero (a new run).
void reset_counters(zelvo_stream_counters &c);
// Frame numbers a consumer skipped when it takes `sequence` after `last`.
inline void count_gap(zelvo_stream_counters &c, uint32_t last, uint32_t sequence) {
  if (sequence > last + 1) count(c.sequence_gaps, sequence - last - 1);
}

}  // namespace zelvo
