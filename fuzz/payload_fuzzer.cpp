// The frame assembler over arbitrary payload sequences, with no stream: its
// own buffers of a stream's sizes, a sink that checks each completed frame
// and trades buffers as a stream's does, and the capture-time hook.
//
// Input: a mode byte, two bytes of starting fill levels, then records of a
// little-endian 16-bit length and that many payload bytes.
//   mode bit 0: the iSight variant of the payloads
//   mode bit 1: the frame-ID bit the stream saw last
//   mode bit 2: the records are the packets of one isochronous transfer that
//               the transfer engine walks, instead of payloads
//   mode bit 3: start with a frame in progress that has all but the first
//               starting byte's worth of room left in the image buffer
//   mode bit 4: the same for the metadata buffer, with the second byte
//   mode bit 5: the quirk that makes a start-of-image marker begin a frame
//   mode bit 6: flagged frames are dropped
//   mode bit 7: frames are uncompressed ones of a known size (a short one is incomplete)
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "assembler.h"
#include "bytes.h"
#include "capture_time.h"
#include "fuzz_support.h"
#include "transfers.h"

namespace {

using zelvo_fuzz::Bytes;

constexpr size_t kHeaderLog = 64;

struct fixture {
  zelvo::frame_assembler assembly{};
  zelvo_stream_counters counters{};
  zelvo::capture_fill fill{};
  zelvo::capture_ready ready_capture{};
  zelvo::capture_delivered delivered_capture{};
  uint8_t *ready_image = nullptr;
  uint8_t *ready_meta = nullptr;
  uint32_t last_sequence = 0;
};

// A completed frame agrees with itself and with the settings, and comes in
// increasing order; its buffers are traded, and its last bytes touched.
void complete(void *context, zelvo::frame_assembler &frame) {
  auto &f = *static_cast<fixture *>(context);
  if (frame.image_bytes > frame.image_capacity || frame.meta_bytes > frame.meta_capacity) __builtin_trap();
  constexpr uint32_t damage = zelvo::kDamageError | zelvo::kDamageIncomplete;
  if (frame.flags & ~damage) __builtin_trap();
  if (frame.drop_flagged && (frame.flags & damage)) __builtin_trap();
  if (frame.sequence <= f.last_sequence) __builtin_trap();
  f.last_sequence = frame.sequence;
  if (frame.image_bytes) zelvo_fuzz::sink = frame.image[frame.image_bytes - 1];
  if (frame.meta_bytes) zelvo_fuzz::sink = frame.meta[frame.meta_bytes - 1];
  std::swap(frame.image, f.ready_image);
  std::swap(frame.meta, f.ready_meta);
  zelvo::capture_complete(f.fill, f.ready_capture, 1);
}

fixture &setup() {
  static fixture f;
  static bool ready = [] {
    auto *image = static_cast<uint8_t *>(std::malloc(ZELVO_FRAME_BUF_BYTES));
    auto *meta = static_cast<uint8_t *>(std::malloc(ZELVO_META_BUF_BYTES));
    f.ready_image = static_cast<uint8_t *>(std::malloc(ZELVO_FRAME_BUF_BYTES));
    f.ready_meta = static_cast<uint8_t *>(std::malloc(ZELVO_META_BUF_BYTES));
    if (!image || !meta || !f.ready_image || !f.ready_meta) __builtin_trap();
    f.assembly.attach(image, ZELVO_FRAME_BUF_BYTES, meta, ZELVO_META_BUF_BYTES, &f.counters,
                      zelvo::frame_sink{complete, &f});
    if (!zelvo::capture_set_header_log(f.fill, f.ready_capture, f.delivered_capture, kHeaderLog)) __builtin_trap();
    f.assembly.capture = zelvo::capture_hook_into(f.fill);
    return true;
  }();
  (void)ready;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  fixture &f = setup();
  zelvo::frame_assembler &a = f.assembly;
  const uint8_t mode = data[0];

  a.restart();
  a.isight = mode & 1;
  a.soi_starts_frame = (mode & 32) ? 1 : 0;
  a.mjpeg = 1;
  a.drop_flagged = (mode & 64) ? 1 : 0;
  a.expected_bytes = (mode & 128) ? 614400 : 0;
  a.last_fid = (mode >> 1) & 1;
  a.image_bytes = (mode & 8) ? ZELVO_FRAME_BUF_BYTES - data[1] : 0;
  a.meta_bytes = (mode & 16) ? ZELVO_META_BUF_BYTES - data[2] : 0;
  f.fill.clock.reset(48000000);
  f.last_sequence = 0;

  // The payloads, each in a block of exactly its size.
  std::vector<Bytes> payloads;
  for (size_t pos = 3; pos + 2 <= size;) {
    size_t len = zelvo::get_le16(data + pos);
    pos += 2;
    if (len > size - pos) len = size - pos;
    payloads.emplace_back(data + pos, data + pos + len);
    pos += len;
  }

  if (!(mode & 4)) {
    int64_t t = 1000000;
    for (const Bytes &p : payloads) {
      a.process(p.empty() ? nullptr : p.data(), p.size(), zelvo::payload_arrival{t, 0, 0, 0, 0});
      t += 125000;
    }
    return 0;
  }

  // One isochronous transfer: packets of the longest payload's stride, with
  // the first byte of each payload taken as the packet's status (0 or not)
  // and its length as the reported actual_length, which may exceed the
  // packet; the walk must not trust either beyond the buffer.
  const int packets = int(payloads.size() < ZELVO_MAX_ISO_PACKETS ? payloads.size() : ZELVO_MAX_ISO_PACKETS);
  if (packets == 0) return 0;
  size_t stride = 1;
  for (int k = 0; k < packets; ++k) stride = std::max(stride, payloads[size_t(k)].size());
  stride = (stride + 1) / 2 + 1;  // packets shorter than some payloads
  libusb_transfer *transfer = libusb_alloc_transfer(packets);
  auto *buffer = static_cast<uint8_t *>(std::calloc(size_t(packets), stride));
  for (int k = 0; k < packets; ++k) {
    const Bytes &p = payloads[size_t(k)];
    libusb_iso_packet_descriptor &desc = transfer->iso_packet_desc[k];
    desc.length = unsigned(stride);
    desc.actual_length = unsigned(p.size() > 0 ? p.size() - 1 : 0);
    desc.status = (p.empty() || p[0] == 0) ? LIBUSB_TRANSFER_COMPLETED : LIBUSB_TRANSFER_ERROR;
    if (p.size() > 1) std::memcpy(buffer + size_t(k) * stride, p.data() + 1, std::min(p.size() - 1, stride));
  }
  transfer->buffer = buffer;
  transfer->length = int(size_t(packets) * stride);
  transfer->num_iso_packets = packets;
  transfer->status = LIBUSB_TRANSFER_COMPLETED;
  zelvo::feed_transfer(a, *transfer, 1000000, 125000);
  libusb_free_transfer(transfer);
  std::free(buffer);
  return 0;
}
