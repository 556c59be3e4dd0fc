// The frame assembler: see assembler.h. The phases follow one payload: its
// header is parsed (and may end the frame before it), its image bytes are
// appended, and its EOF ends the frame; a frame ends by going to the sink,
// or by being dropped when it is spoilt.
#include "assembler.h"

#include <cstring>

namespace zelvo {

namespace {

const uint8_t kIsightTag[12] = {0x11, 0x22, 0x33, 0x44, 0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xFA, 0xCE};

// A JPEG ends with its end-of-image marker; cameras may pad after it with zeros.
bool ends_with_eoi(const uint8_t *p, size_t n) {
  while (n > 0 && p[n - 1] == 0x00) --n;
  return n >= 2 && p[n - 2] == 0xFF && p[n - 1] == 0xD9;
}

}  // namespace

void frame_assembler::attach(uint8_t *image_buf, size_t image_cap, uint8_t *meta_buf, size_t meta_cap,
                             zelvo_stream_counters *counter_record, frame_sink to) {
  *this = frame_assembler{};
  image = image_buf;
  image_capacity = image_cap;
  meta = meta_buf;
  meta_capacity = meta_cap;
  counters = counter_record;
  sink = to;
  sequence = 1;
}

void frame_assembler::restart() {
  last_fid = 0;
  sequence = 1;
  image_bytes = 0;
  meta_bytes = 0;
  overflow = 0;
  flags = 0;
}

// Image bytes that would run past the buffer spoil the whole frame: it is
// dropped at its boundary rather than delivered cut short.
void frame_assembler::append_image(const uint8_t *bytes, size_t n) {
  if (n == 0 || overflow) return;
  if (n > image_capacity - image_bytes) {
    overflow = 1;
    return;
  }
  std::memcpy(image + image_bytes, bytes, n);
  image_bytes += n;
}

// Metadata is a side channel of the image: what does not fit is cut off and
// the frame itself still goes out.
void frame_assembler::append_meta(const uint8_t *bytes, size_t n) {
  size_t room = meta_capacity - meta_bytes;
  if (n > room) n = room;
  if (n == 0) return;
  std::memcpy(meta + meta_bytes, bytes, n);
  meta_bytes += n;
}

// What its payloads reported, and bytes that are visibly missing.
uint32_t frame_assembler::damage() const {
  uint32_t found = flags;
  if (expected_bytes && image_bytes < expected_bytes) found |= kDamageIncomplete;
  if (mjpeg && !ends_with_eoi(image, image_bytes)) found |= kDamageIncomplete;
  return found;
}

// The frame in progress is not handed over. Its number stays used, so the
// consumer sees a gap where the frame was.
void frame_assembler::discard() {
  count(counters->frames_dropped);
  if (capture.frame_dropped) capture.frame_dropped(capture.context);
  overflow = 0;
  flags = 0;
  sequence++;
  image_bytes = 0;
  meta_bytes = 0;
}

void frame_assembler::hand_over() {
  sink.complete(sink.context, *this);
  flags = 0;
  sequence++;
  image_bytes = 0;
  meta_bytes = 0;
}

void frame_assembler::end_frame() {
  if (overflow) {
    discard();
    return;
  }
  const uint32_t found = damage();
  if (found) {
    count(counters->frames_flagged);
    if (__atomic_load_n(&drop_flagged, __ATOMIC_RELAXED)) {
      discard();
      return;
    }
  }
  flags = found;
  hand_over();
}

void frame_assembler::packet_lost() {
  count(counters->failed_packets);
  flags |= kDamageError;
}

// A header of h >= 2 bytes (the caller checked that the payload holds them).
// Returns its flags, or -1 when the payload is to be dropped for its error
// bit: its header is not trusted either, but the frame it belonged to is
// marked.
int frame_assembler::parse_header(const uint8_t *payload, size_t h, const payload_arrival &at) {
  const uint8_t bits = payload[1];
  if (bits & payload_header::kError) {
    count(counters->error_payloads);
    flags |= kDamageError;
    if (capture.header) capture.header(capture.context, payload, h, at);
    return -1;
  }
  const uint8_t fid = bits & payload_header::kFid;
  if (fid != last_fid && in_progress()) end_frame();
  last_fid = fid;
  if (capture.header) capture.header(capture.context, payload, h, at);
  size_t pos = 2;
  if (bits & payload_header::kPts) pos = 6;
  if (bits & payload_header::kScr) pos += 6;
  if (pos < h) append_meta(payload + pos, h - pos);
  return bits;
}

// iSight cameras send headers in payloads of their own, tagged, and image
// bytes in payloads without any header.
void frame_assembler::process_isight(const uint8_t *payload, size_t n, const payload_arrival &at) {
  bool tagged = n >= 14 && (std::memcmp(payload + 2, kIsightTag, sizeof kIsightTag) == 0 ||
                            (n > 14 && std::memcmp(payload + 3, kIsightTag, sizeof kIsightTag) == 0));
  if (!tagged) {
    append_image(payload, n);
    return;
  }
  size_t h = payload[0];
  if (n < h || h < 2) return;
  parse_header(payload, h, at);  // header payloads carry no image, and their EOF means nothing
}

void frame_assembler::process(const uint8_t *payload, size_t length, const payload_arrival &at) {
  count(counters->payloads);
  count(counters->bytes_received, length);
  if (length == 0) {
    count(counters->empty_payloads);
    return;
  }
  if (isight) {
    process_isight(payload, length, at);
    return;
  }
  const size_t h = payload[0];
  if (length <= h) count(counters->empty_payloads);
  if (length < h) return;
  if (h < 2) {
    append_image(payload + h, length - h);
    return;
  }
  const int bits = parse_header(payload, h, at);
  if (bits < 0) return;
  if (length > h) {
    const uint8_t *bytes = payload + h;
    const size_t n = length - h;
    // Cameras that never set EOF: an MJPEG image that opens with a
    // start-of-image marker begins a new frame.
    if (in_progress() && soi_starts_frame && mjpeg && n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) end_frame();
    append_image(bytes, n);
    if (bits & payload_header::kEof) end_frame();
  } else if ((bits & payload_header::kEof) && in_progress()) {
    // Many cameras end a frame with a payload of its own that carries no image.
    end_frame();
  }
}

}  // namespace zelvo
