// Per-stream counters: reset at each start, counted on the event and delivery
// threads, copied out for the application in a record that may grow.
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "internal.h"

namespace zelvo {

void reset_counters(zelvo_stream_counters &c) {
  for (uint64_t *p : {&c.payloads, &c.empty_payloads, &c.error_payloads, &c.failed_packets, &c.frames_delivered,
                      &c.frames_flagged, &c.frames_dropped, &c.sequence_gaps, &c.bytes_received,
                      &c.transfer_retries, &c.stall_clears})
    __atomic_store_n(p, uint64_t(0), __ATOMIC_RELAXED);
}

}  // namespace zelvo

namespace {
uint64_t load(const uint64_t &c) { return __atomic_load_n(&c, __ATOMIC_RELAXED); }
}  // namespace

extern "C" ZELVO_API zelvo_error zelvo_stream_get_stats(zelvo_stream_handle *strmh, zelvo_stream_stats *stats) {
  if (!strmh || !stats || stats->size < offsetof(zelvo_stream_stats, payloads)) return ZELVO_ERROR_INVALID_PARAM;
  zelvo_stream_stats full{};
  full.size = uint32_t(sizeof full);
  const zelvo_stream_counters &c = strmh->counters;
  full.payloads = load(c.payloads);
  full.empty_payloads = load(c.empty_payloads);
  full.error_payloads = load(c.error_payloads);
  full.failed_packets = load(c.failed_packets);
  full.frames_delivered = load(c.frames_delivered);
  full.frames_flagged = load(c.frames_flagged);
  full.frames_dropped = load(c.frames_dropped);
  full.sequence_gaps = load(c.sequence_gaps);
  full.bytes_received = load(c.bytes_received);
  full.transfer_retries = load(c.transfer_retries);
  full.stall_clears = load(c.stall_clears);
  {
    zelvo::scoped_lock guard(strmh->lock);
    if (strmh->end.reported) {
      full.ended = 1;
      full.end_reason = strmh->slots.lost_error;
    }
  }
  // A caller built against a shorter record gets the fields it knows.
  const size_t n = stats->size < sizeof full ? stats->size : sizeof full;
  full.size = uint32_t(n);
  std::memcpy(stats, &full, n);
  return ZELVO_SUCCESS;
}
