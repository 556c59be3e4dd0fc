// The capture-time estimator fed with source clock samples and PTS queries
// from the input: the first 4 bytes are the clock frequency, then records of
// 12 bytes (STC 4, frame number 2, host time step 3 in µs, position in the
// transfer 2 in units of 125 µs, and a byte whose low bit makes the record a
// frame's PTS instead of a sample). Whatever the input, no capture time may
// come out after its frame's completion or long before it. The same bytes
// also go through the VideoControl header walk that finds the stated clock.
#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "clock.h"
#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  (void)zelvo::vc_header_clock_in(data, size);
  if (size < 4) return 0;
  zelvo::clock_estimator est;
  est.reset(zelvo::get_le32(data));
  int64_t host = 1000000000;
  for (size_t at = 4; size - at >= 12; at += 12) {
    const uint8_t *r = data + at;
    host += int64_t(uint32_t(r[6]) | uint32_t(r[7]) << 8 | uint32_t(r[8]) << 16) * 1000;
    if (r[11] & 1) {
      int64_t capture = 0;
      if (est.capture_time(zelvo::get_le32(r), host, &capture) &&
          (capture > host + 5000000 || capture < host - 2000000000))
        __builtin_trap();
    } else {
      zelvo::clock_sample s{zelvo::get_le32(r), uint16_t(zelvo::get_le16(r + 4) & 0x7FF), host,
                            int64_t(zelvo::get_le16(r + 9)) * 125000};
      est.add(s);
    }
    zelvo::clock_summary sum = est.summary();
    if (sum.valid && !(sum.drift_ppm > -6000 && sum.drift_ppm < 6000)) __builtin_trap();
  }
  return 0;
}
