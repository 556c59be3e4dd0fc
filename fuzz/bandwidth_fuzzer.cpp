// The bandwidth arithmetic on descriptor and probe values as a device may
// state them. Input: speed (1), requested payload (4), frame size (4), frame
// interval (4), bulk wMaxPacketSize (2), then 6 bytes per alternate setting:
// wMaxPacketSize (2), bInterval (1), companion flag (1), wBytesPerInterval (2).
// Checks what the engine relies on: plan indexes in range and each step
// smaller than the one before, transfer sets within the memory cap, and
// shrinking that ends.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bandwidth.h"
#include "bytes.h"

namespace bw = zelvo::bandwidth;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_layout(const bw::transfer_layout &l) {
  check(l.transfers >= 1 && l.transfers <= ZELVO_STREAM_TRANSFERS);
  check(l.length > 0 && l.length * size_t(l.transfers) <=
                            (l.packets ? ZELVO_STREAM_ISO_TRANSFER_MEMORY : ZELVO_STREAM_TRANSFER_MEMORY));
  if (l.packets) check(l.transfers >= 2);
  check(l.length <= size_t(INT32_MAX));
  if (l.packets) {
    check(l.packets <= ZELVO_MAX_ISO_PACKETS);
    check(l.length == size_t(l.packets) * l.packet_bytes);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 15) return 0;
  const bw::bus_speed speed = bw::bus_speed(data[0] % 5);
  const uint32_t requested = zelvo::get_le32(data + 1);
  const uint32_t frame = zelvo::get_le32(data + 5);
  const uint32_t interval = zelvo::get_le32(data + 9);
  const uint16_t bulk_packet = zelvo::get_le16(data + 13);
  std::vector<bw::alt_endpoint> eps;
  for (size_t at = 15; at + 6 <= size; at += 6) {
    const uint8_t *p = data + at;
    eps.push_back({uint8_t(eps.size()), p[3] != 0xFF, zelvo::get_le16(p), p[2],
                   p[3] & 1 ? int32_t(zelvo::get_le16(p + 4)) : -1});
  }

  const bw::alt_plan plan = bw::plan_alternates(eps.data(), eps.size(), requested, speed, frame, interval);
  check(plan.count >= 0 && plan.count <= 2);
  size_t previous = SIZE_MAX;
  for (int i = 0; i < plan.count; ++i) {
    check(plan.order[i] >= 0 && size_t(plan.order[i]) < eps.size());
    const size_t bytes = bw::bytes_per_interval(eps[size_t(plan.order[i])]);
    check(bytes > 0 && bytes < previous);
    if (i == 0) check(bytes >= requested);
    previous = bytes;
    bw::transfer_layout l{};
    if (bw::iso_layout(bytes, frame, l)) {
      check_layout(l);
      int steps = 0;
      while (bw::shrink(l)) {
        check_layout(l);
        check(++steps <= 6);
      }
      check(l.packets == 1);
    }
  }
  bw::transfer_layout l{};
  if (bw::bulk_layout(requested, frame, bulk_packet, l)) {
    check_layout(l);
    check(l.length <= requested);
    check(!bw::shrink(l));
  }
  (void)bw::real_need(frame, interval, bw::intervals_per_second(speed, uint8_t(requested)));
  return 0;
}
