// Pure arithmetic behind a stream's share of the bus: bytes per service
// interval of an alternate setting, a stream's real need, the order in which
// settings are tried, and the size of the transfer set. No libusb in here:
// stream.cpp reads the descriptors and the bus speed and asks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libzelvo/libzelvo.h"

namespace zelvo {
namespace bandwidth {

enum class bus_speed { unknown, low, full, high, super };

// The streaming endpoint of one alternate setting, as its descriptors state it.
struct alt_endpoint {
  uint8_t alt_setting;            // bAlternateSetting
  bool present;                   // the setting holds the streaming endpoint
  uint16_t wMaxPacketSize;        // with the high-bandwidth bits 11-12
  uint8_t bInterval;
  int32_t ss_bytes_per_interval;  // the SuperSpeed companion's wBytesPerInterval, -1 without one
};

// Payload header every service interval carries at most in practice: the
// two fixed bytes with PTS and SCR.
constexpr size_t kPayloadHeaderBytes = 12;
// Longest header a payload can announce (bHeaderLength is one byte).
constexpr size_t kMaxPayloadHeaderBytes = 255;

// Bytes the endpoint moves per service interval: the companion's
// wBytesPerInterval, else wMaxPacketSize times its transactions; 0 when absent.
size_t bytes_per_interval(const alt_endpoint &ep);

// Service intervals per second of an isochronous endpoint: 8000 (high and
// SuperSpeed microframes) or 1000 (full- and low-speed frames), divided by
// the period 2^(bInterval-1); 0 when the speed is unknown.
uint32_t intervals_per_second(bus_speed speed, uint8_t bInterval);

// What a stream really needs per service interval: the committed frame size
// times the frame rate, spread over the intervals of a second, plus one
// payload header per interval. 0 when the frame size, the frame interval or
// the speed is unknown.
size_t real_need(uint32_t frame_bytes, uint32_t frame_interval_100ns, uint32_t intervals_per_second);

// Settings to try, as indexes into the caller's array: the first setting
// whose bytes cover `requested` (the uncontended choice), then, for a bus
// that refuses it, the smallest setting with fewer bytes that still covers
// the real need. count 0: no setting covers `requested`. need[i] is the
// real need per service interval on setting order[i] (0 when unknown).
struct alt_plan {
  int order[2];
  int count;
  size_t need[2];
};
alt_plan plan_alternates(const alt_endpoint *eps, size_t n, size_t requested, bus_speed speed,
                         uint32_t frame_bytes, uint32_t frame_interval_100ns);

// Transfers of a stream: `transfers` of `length` bytes; isochronous ones cut
// into `packets` packets of `packet_bytes`.
struct transfer_layout {
  int transfers;
  int packets;          // 0 for bulk
  size_t packet_bytes;  // 0 for bulk
  size_t length;
};

// Isochronous: as many packets as a frame fills (up to ZELVO_MAX_ISO_PACKETS,
// all of them when the frame size is unknown, and no more than let two
// transfers fit ZELVO_STREAM_ISO_TRANSFER_MEMORY), and as many transfers as
// that holds, up to ZELVO_STREAM_TRANSFERS. False for a setting without bytes.
bool iso_layout(size_t bytes_per_interval, uint32_t frame_bytes, transfer_layout &out);

// Bulk: one payload per transfer. A payload never carries more than a frame
// and its header, so a device that states a larger payload gets transfers
// of the frame's size (rounded up to whole packets); as many transfers as
// ZELVO_STREAM_TRANSFER_MEMORY holds, up to ZELVO_STREAM_TRANSFERS. False
// when there is no payload size or one transfer would not fit the memory cap.
bool bulk_layout(uint32_t payload_bytes, uint32_t frame_bytes, uint16_t max_packet, transfer_layout &out);

// The next smaller layout after the bus refused the first transfer: half the
// packets per transfer, down to one packet. False at that floor, and for
// bulk, whose transfers hold whole payloads.
bool shrink(transfer_layout &layout);

}  // namespace bandwidth
}  // namespace zelvo
