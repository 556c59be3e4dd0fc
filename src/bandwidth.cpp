// A stream's share of the bus: see bandwidth.h.
#include "bandwidth.h"

namespace zelvo {
namespace bandwidth {

// A companion value of 0 is returned as it stands, and plan_alternates() then skips the setting.
// Without a companion, wMaxPacketSize 0x1400 splits into 1024 bytes (low 11 bits) and 2 extra
// transactions (bits 11-12), so 1024 * 3 = 3072.
size_t bytes_per_interval(const alt_endpoint &ep) {
  if (!ep.present) return 0;
  if (ep.ss_bytes_per_interval >= 0) return size_t(ep.ss_bytes_per_interval);
  return size_t(ep.wMaxPacketSize & 0x07FF) * (((ep.wMaxPacketSize >> 11) & 3) + 1);
}

uint32_t intervals_per_second(bus_speed speed, uint8_t bInterval) {
  uint32_t base;
  switch (speed) {
    case bus_speed::high:
    case bus_speed::super:
      base = 8000;
      break;
    case bus_speed::full:
    case bus_speed::low:
      base = 1000;
      break;
    default:
      return 0;
  }
  // bInterval is 1..16; anything else is read as every interval.
  unsigned shift = bInterval >= 1 && bInterval <= 16 ? unsigned(bInterval - 1) : 0;
  uint32_t per_second = base >> shift;
  // Long periods shift the rate down to zero: 1000 >> 10 is 0 at full speed with bInterval 11.
  // Raised to 1, because real_need() reads 0 as an unknown speed.
  return per_second ? per_second : 1;
}

size_t real_need(uint32_t frame_bytes, uint32_t frame_interval_100ns, uint32_t intervals_per_second) {
  if (!frame_bytes || !frame_interval_100ns || !intervals_per_second) return 0;
  // bytes/s = frame_bytes * 1e7 / interval; below 2^57, no overflow.
  const uint64_t num = uint64_t(frame_bytes) * 10000000u;
  const uint64_t den = uint64_t(frame_interval_100ns) * intervals_per_second;
  // Rounded up, so the intervals of a second hold the whole rate: 614400 bytes every 333333 units
  // at 8000 intervals give 2304.002, hence 2305, and 2317 with the header.
  return size_t((num + den - 1) / den) + kPayloadHeaderBytes;
}

alt_plan plan_alternates(const alt_endpoint *eps, size_t n, size_t requested, bus_speed speed,
                         uint32_t frame_bytes, uint32_t frame_interval_100ns) {
  alt_plan plan{{-1, -1}, 0, {0, 0}};
  auto need_of = [&](size_t i) {
    return real_need(frame_bytes, frame_interval_100ns, intervals_per_second(speed, eps[i].bInterval));
  };
  int first = -1;
  for (size_t i = 0; i < n && first < 0; ++i) {
    size_t bytes = bytes_per_interval(eps[i]);
    // The test for nonzero bytes matters when `requested` is 0: an absent endpoint would otherwise
    // count as covering it.
    if (bytes && bytes >= requested) first = int(i);
  }
  if (first < 0) return plan;
  plan.need[plan.count] = need_of(size_t(first));
  plan.order[plan.count++] = first;
  const size_t first_bytes = bytes_per_interval(eps[first]);
  int smallest = -1;
  size_t smallest_bytes = 0, smallest_need = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t bytes = bytes_per_interval(eps[i]);
    if (!bytes || bytes >= first_bytes) continue;
    size_t need = need_of(i);
    // An unknown need (0) rules the setting out, so without frame size, interval or speed the plan
    // holds the first choice alone.
    if (!need || bytes < need) continue;
    if (smallest < 0 || bytes < smallest_bytes) {
      smallest = int(i);
      smallest_bytes = bytes;
      smallest_need = need;
    }
  }
  if (smallest >= 0) {
    plan.need[plan.count] = smallest_need;
    plan.order[plan.count++] = smallest;
  }
  return plan;
}

namespace {
// `length` must not be 0. Both layouts see to that before they call, and also keep it within the
// cap, so the result is at least 1.
int transfers_within_cap(size_t length, size_t cap) {
  size_t count = cap / length;
  if (count > ZELVO_STREAM_TRANSFERS) count = ZELVO_STREAM_TRANSFERS;
  return int(count);
}
}  // namespace

bool iso_layout(size_t bytes_per_interval, uint32_t frame_bytes, transfer_layout &out) {
  // A companion states at most 65535 bytes: two transfers of a packet each
  // always fit the cap.
  if (bytes_per_interval == 0 || bytes_per_interval > 0xFFFF) return false;
  size_t packets = frame_bytes ? (size_t(frame_bytes) + bytes_per_interval - 1) / bytes_per_interval
                               : ZELVO_MAX_ISO_PACKETS;
  if (packets > ZELVO_MAX_ISO_PACKETS) packets = ZELVO_MAX_ISO_PACKETS;
  // Halving the memory cap per packet size leaves room for a second transfer, so one can be
  // pending while the other is handled.
  const size_t two_fit = ZELVO_STREAM_ISO_TRANSFER_MEMORY / (2 * bytes_per_interval);
  if (packets > two_fit) packets = two_fit;
  if (packets == 0) packets = 1;
  out.packets = int(packets);
  out.packet_bytes = bytes_per_interval;
  out.length = packets * bytes_per_interval;
  out.transfers = transfers_within_cap(out.length, ZELVO_STREAM_ISO_TRANSFER_MEMORY);
  return true;
}

bool bulk_layout(uint32_t payload_bytes, uint32_t frame_bytes, uint16_t max_packet, transfer_layout &out) {
  if (payload_bytes == 0) return false;
  size_t length = payload_bytes;
  if (frame_bytes) {
    size_t whole = size_t(frame_bytes) + kMaxPayloadHeaderBytes;
    // With 614400 frame bytes and 512-byte packets, 614655 becomes 1201 packets, 614912 bytes. It
    // replaces the stated payload size only when smaller.
    if (max_packet) whole = (whole + max_packet - 1) / max_packet * max_packet;
    if (whole < length) length = whole;
  }
  // Checked after the cut to frame size, so a device that overstates its payload can still pass.
  if (length > ZELVO_STREAM_TRANSFER_MEMORY) return false;
  out.packets = 0;
  out.packet_bytes = 0;
  out.length = length;
  out.transfers = transfers_within_cap(length, ZELVO_STREAM_TRANSFER_MEMORY);
  return true;
}

// The number of transfers stays as it was; only their length follows the packets, for example 5,
// then 2, then 1.
bool shrink(transfer_layout &layout) {
  if (layout.packets <= 1) return false;
  layout.packets /= 2;
  layout.length = size_t(layout.packets) * layout.packet_bytes;
  return true;
}

}  // namespace bandwidth
}  // namespace zelvo
