// The frame assembler: payloads in, completed frames out. It parses payload
// headers, frames by FID, EOF and (for a quirk) the start-of-image marker,
// marks damaged frames, gathers metadata and knows the iSight variant. Bytes
// only: no libusb, no lock, no stream. The isochronous and the bulk paths
// feed it the same way, one payload at a time with the time it arrived; a
// completed frame goes to a sink, and the capture-time side hooks in for
// every parsed header.
//
// Threads: one thread at a time feeds an assembler (a stream's event
// thread); what a sink shares with other threads is the sink's concern.
#pragma once

#include <cstddef>
#include <cstdint>

#include "counters.h"

namespace zelvo {

// The payload header: bHeaderLength, then bmHeaderInfo with these bits.
namespace payload_header {
constexpr uint8_t kFid = 0x01;
constexpr uint8_t kEof = 0x02;
constexpr uint8_t kPts = 0x04;
constexpr uint8_t kScr = 0x08;
constexpr uint8_t kError = 0x40;
}  // namespace payload_header

// The damage an assembled frame carries: the values of ZELVO_FRAME_FLAG_ERROR
// and ZELVO_FRAME_FLAG_INCOMPLETE (delivery checks that they agree).
constexpr uint32_t kDamageError = 0x01;
constexpr uint32_t kDamageIncomplete = 0x02;

// When and where a payload arrived: its transfer's completion time, how long
// before it the payload was on the bus, and its packet's place in the
// transfer. All zero for a payload of unknown arrival.
struct payload_arrival {
  int64_t completed_ns;
  int64_t before_ns;
  uint32_t index, count;
  int64_t service_interval_ns;
};

struct frame_assembler;

// Takes a completed frame: it may exchange the assembler's image and
// metadata buffers for empty ones of the same capacities.
struct frame_sink {
  void (*complete)(void *context, frame_assembler &frame);
  void *context;
};

// Called for every parsed payload header of h >= 2 bytes (also one with the
// error bit), and when the frame in progress is dropped.
struct capture_hook {
  void (*header)(void *context, const uint8_t *header, size_t h, const payload_arrival &at);
  void (*frame_dropped)(void *context);
  void *context;
};

// Zero-filled storage is an assembler without buffers; attach() readies it.
// The fields are the frame in progress and the stream's settings, read by
// the sink and by tests.
struct frame_assembler {
  // The frame in progress.
  uint8_t *image;
  size_t image_bytes;
  uint8_t *meta;
  size_t meta_bytes;
  uint32_t sequence;   // its number; numbers of dropped frames stay used
  uint32_t flags;      // kDamage* its payloads reported
  uint8_t overflow;    // it outgrew the image buffer and will be dropped
  uint8_t last_fid;
  // Settings, written while no payload is being fed.
  size_t image_capacity;
  size_t meta_capacity;
  size_t expected_bytes;   // an uncompressed frame's full size, 0 when not known
  uint8_t mjpeg;           // frames are JPEGs, which end with their EOI marker
  uint8_t isight;          // the iSight variant of the payloads
  uint8_t soi_starts_frame;  // a start-of-image marker begins an MJPEG frame
  uint8_t drop_flagged;    // damaged frames are dropped; accessed atomically
  zelvo_stream_counters *counters;
  frame_sink sink;
  capture_hook capture;    // optional

  // Gives the assembler its buffers, counters and sink; the rest starts at zero.
  void attach(uint8_t *image_buf, size_t image_cap, uint8_t *meta_buf, size_t meta_cap,
              zelvo_stream_counters *counter_record, frame_sink to);
  // A new run: numbering from 1, nothing gathered.
  void restart();
  // One payload of a transfer.
  void process(const uint8_t *payload, size_t length, const payload_arrival &at);
  // A packet or a whole transfer failed: its bytes are lost to the frame in
  // progress (or the next one).
  void packet_lost();
  // Hands the frame in progress to the sink as it stands and starts the next.
  void hand_over();

 private:
  bool in_progress() const { return image_bytes != 0 || overflow; }
  void append_image(const uint8_t *bytes, size_t n);
  void append_meta(const uint8_t *bytes, size_t n);
  uint32_t damage() const;
  void discard();
  void end_frame();
  int parse_header(const uint8_t *payload, size_t h, const payload_arrival &at);
  void process_isight(const uint8_t *payload, size_t n, const payload_arrival &at);
};

}  // namespace zelvo
