// Payload parsing and frame assembly over arbitrary payload sequences, on a
// stream handle made by hand (no device, no transfers in flight), with each
// completed frame copied out as delivery does.
//
// Input: a mode byte, two bytes of starting fill levels, then records of a
// little-endian 16-bit length and that many payload bytes.
//   mode bit 0: the iSight variant of the payloads
//   mode bit 1: the frame-ID bit the stream saw last
//   mode bit 2: the records are the packets of one isochronous transfer that
//               goes through the completion handler, instead of payloads
//   mode bit 3: start with a frame in progress that has all but the first
//               starting byte's worth of room left in the image buffer
//   mode bit 4: the same for the metadata buffer, with the second byte
//   mode bit 5: the quirk that makes a start-of-image marker begin a frame
//   mode bit 6: flagged frames are dropped
//   mode bit 7: frames are uncompressed ones of a known size (a short one is incomplete)
#include <pthread.h>

#include "bytes.h"
#include "fuzz_support.h"

namespace {

using zelvo_fuzz::Bytes;

struct fixture {
  zelvo_fuzz::hand_config *config;
  zelvo_device_info *info;
  zelvo_device_handle devh;
  zelvo_stream_handle *strmh;
};

fixture &setup() {
  static fixture f = [] {
    fixture made{};
    std::vector<zelvo_fuzz::interface_spec> specs(2);
    specs[0].subclass = 0x01;
    specs[0].extra = zelvo_fuzz::concat({zelvo_fuzz::vc_header(0x0110, {1}), zelvo_fuzz::camera_terminal(1)});
    specs[1].extra = zelvo_fuzz::mjpeg_streaming();
    made.config = new zelvo_fuzz::hand_config(specs);
    if (_zelvo_describe_config(made.config->get(), 0, &made.info) != ZELVO_SUCCESS) __builtin_trap();
    made.devh = zelvo_fuzz::described_handle(made.info);
    auto *s = zelvo::calloc_record<zelvo_stream_handle>();
    s->device_handle = &made.devh;
    s->streaming_interface = made.info->streaming_interfaces;
    s->committed_ctrl.bFormatIndex = 1;
    s->committed_ctrl.bFrameIndex = 1;
    s->stream_format = ZELVO_FRAME_FORMAT_MJPEG;
    // The assembly buffers are a stream's own, so their limits are the real ones.
    if (_zelvo_stream_init_state(s) != ZELVO_SUCCESS) __builtin_trap();
    made.strmh = s;
    return made;
  }();
  return f;
}

// Copies a newly completed frame out the way the callback thread does and
// checks that what is handed over agrees with itself.
void deliver(zelvo_stream_handle *strmh, uint32_t &delivered) {
  pthread_mutex_lock(&strmh->lock);
  if (strmh->ready_sequence != delivered) {
    delivered = strmh->ready_sequence;
    if (strmh->ready_bytes > ZELVO_FRAME_BUF_BYTES || strmh->ready_meta_bytes > ZELVO_META_BUF_BYTES)
      __builtin_trap();
    if (_zelvo_populate_frame(strmh) == ZELVO_SUCCESS) {
      const zelvo_frame &frame = strmh->user_frame;
      if (frame.data_size != strmh->ready_bytes || frame.sequence != strmh->ready_sequence) __builtin_trap();
      if (frame.width != 640 || frame.height != 480) __builtin_trap();
      // Damage bits, and the PTS and capture-time bits a header may bring.
      constexpr uint32_t damage = ZELVO_FRAME_FLAG_ERROR | ZELVO_FRAME_FLAG_INCOMPLETE;
      if (frame.flags & ~(damage | ZELVO_FRAME_FLAG_PTS | ZELVO_FRAME_FLAG_CAPTURE_TIME)) __builtin_trap();
      if (strmh->drop_flagged && (frame.flags & damage)) __builtin_trap();
      if (frame.data_size) zelvo_fuzz::sink = static_cast<const uint8_t *>(frame.data)[frame.data_size - 1];
      if (frame.metadata_size) zelvo_fuzz::sink = static_cast<const uint8_t *>(frame.metadata)[frame.metadata_size - 1];
    }
  }
  pthread_mutex_unlock(&strmh->lock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  fixture &f = setup();
  zelvo_stream_handle *strmh = f.strmh;
  const uint8_t mode = data[0];

  f.devh.isight_quirk = mode & 1;
  f.devh.quirks = (mode & 32) ? ZELVO_QUIRK_MJPEG_SOI_STARTS_FRAME : 0;
  strmh->drop_flagged = (mode & 64) ? 1 : 0;
  strmh->expected_frame_bytes = (mode & 128) ? 614400 : 0;
  strmh->fill_flags = 0;
  strmh->last_fid = (mode >> 1) & 1;
  strmh->fill_overflow = 0;
  strmh->fill_bytes = (mode & 8) ? ZELVO_FRAME_BUF_BYTES - data[1] : 0;
  strmh->fill_meta_bytes = (mode & 16) ? ZELVO_META_BUF_BYTES - data[2] : 0;
  strmh->ready_bytes = 0;
  strmh->ready_meta_bytes = 0;
  strmh->fill_sequence = 1;
  strmh->ready_sequence = 0;
  uint32_t delivered = 0;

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
    for (const Bytes &p : payloads) {
      _zelvo_process_payload(strmh, p.empty() ? nullptr : p.data(), p.size());
      deliver(strmh, delivered);
    }
    return 0;
  }

  // One isochronous transfer: packets of the longest payload's stride, with
  // the first byte of each payload taken as the packet's status (0 or not)
  // and its length as the reported actual_length, which may exceed the
  // packet; the handler must not trust either beyond the buffer.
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
  transfer->user_data = strmh;
  transfer->status = LIBUSB_TRANSFER_COMPLETED;
  // A stream that is not running frees the transfer after its payloads.
  strmh->transfers[0] = transfer;
  _zelvo_stream_callback(transfer);
  if (strmh->transfers[0] != nullptr) __builtin_trap();
  deliver(strmh, delivered);
  return 0;
}
