// Byte builders for USB and UVC descriptors, so tests state a device's
// descriptors field by field. Each returns one descriptor with its bLength
// set; `config` wraps descriptors into a whole configuration.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zelvo_test {

using bytes = std::vector<uint8_t>;

// USB descriptors are little-endian, so 0x1234 goes out as 34 12. Bits above the low 16 are
// dropped without notice: 0x12345 goes out as 45 23.
inline void put16(bytes &b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// The low half goes first to keep the whole value little-endian: 333333 (0x00051615) becomes 15 16
// 05 00.
inline void put32(bytes &b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
// Byte by byte: GCC 12 at -O3 misjudges both vector's range insert and a
// resize-then-copy, inlined after an initializer list, as writing out of
// bounds (-Wstringop-overflow), depending on what else the test inlines.
inline void append(bytes &b, const bytes &more) {
  // Room for the whole result is reserved first, so the pushes below cause no further
  // reallocation.
  b.reserve(b.size() + more.size());
  for (uint8_t byte : more) b.push_back(byte);
}
// The order of `parts` carries meaning: a class descriptor belongs to the interface or endpoint
// descriptor before it, so list the parts as a device would send them.
inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto &p : parts) append(out, p);
  return out;
}
// Sets bLength to the size (for descriptors built by pushing fields).
inline bytes sized(bytes b) {
  // Overwrites the first byte, so `b` must already hold a placeholder there and can't be empty.
  // The length is one byte: a 300-byte descriptor would state 44.
  b[0] = uint8_t(b.size());
  return b;
}

// The total length is known only once the body is in, so bytes 2 and 3 start at 0 and are patched
// last: a 100-byte body gives 109, stored as 6D 00. The leading 9 stays, being the length of the
// configuration header alone. `num_interfaces` is written as given, not counted from `body`.
inline bytes config(uint8_t num_interfaces, const bytes &body) {
  bytes b = {9, 0x02, 0, 0, num_interfaces, 1, 0, 0x80, 250};
  append(b, body);
  b[2] = uint8_t(b.size());
  b[3] = uint8_t(b.size() >> 8);
  return b;
}
// Groups `count` consecutive interfaces, starting at `first`, into one video function: iad(0, 2)
// covers interfaces 0 and 1.
inline bytes iad(uint8_t first, uint8_t count) { return {8, 0x0B, first, count, 0x0E, 0x03, 0, 0}; }
// `endpoints` is only the stated count; the caller must append that many endpoint descriptors for
// the two to agree.
inline bytes interface(uint8_t number, uint8_t alt, uint8_t endpoints, uint8_t cls, uint8_t subclass) {
  return {9, 0x04, number, alt, endpoints, cls, subclass, 0, 0};
}
// The default count of 1 expects an interrupt endpoint to follow; pass 0 for a control interface
// without one.
inline bytes vc_interface(uint8_t number, uint8_t endpoints = 1) { return interface(number, 0, endpoints, 0x0E, 1); }
// The defaults give alternate setting 0 with no endpoints, the idle setting of an isochronous
// stream. Settings that carry data need both `alt` and `endpoints`.
inline bytes vs_interface(uint8_t number, uint8_t alt = 0, uint8_t endpoints = 0) {
  return interface(number, alt, endpoints, 0x0E, 2);
}
// `max_packet` is the raw wMaxPacketSize. For high-speed isochronous endpoints the caller encodes
// the extra transactions in bits 11 and 12: 0x1400 means three of 1024 bytes.
inline bytes endpoint(uint8_t address, uint8_t attributes, uint16_t max_packet, uint8_t interval = 1) {
  bytes b = {7, 0x05, address, attributes};
  put16(b, max_packet);
  b.push_back(interval);
  return b;
}
// Belongs directly after its endpoint descriptor. `max_burst` counts the packets beyond the first,
// so 0 means one packet per burst; wBytesPerInterval stays 0.
inline bytes ss_companion(uint8_t max_burst) { return {6, 0x30, max_burst, 0, 0, 0}; }
inline bytes vc_interrupt_endpoint(uint16_t max_transfer) {
  bytes b = {5, 0x25, 0x03};
  put16(b, max_transfer);
  return b;
}

// VideoControl.
inline bytes vc_header(uint16_t bcd, uint32_t clock, const bytes &interfaces) {
  // The leading 0 holds the place of bLength until sized() fills it in; the other builders of
  // variable length do the same. One streaming interface makes this header 13 bytes long.
  bytes b = {0, 0x24, 0x01};
  put16(b, bcd);
  put16(b, 0);  // wTotalLength, never read
  put32(b, clock);
  b.push_back(uint8_t(interfaces.size()));
  append(b, interfaces);
  return sized(b);
}
inline bytes input_terminal(uint8_t id, uint16_t type, const bytes &bitmap = {}, uint16_t fmin = 0,
                            uint16_t fmax = 0, uint16_t ocular = 0) {
  bytes b = {0, 0x24, 0x02, id};
  put16(b, type);
  b.push_back(0);  // bAssocTerminal
  b.push_back(0);  // iTerminal
  // Only a camera terminal has focal lengths and a control bitmap. For other types those arguments
  // are ignored and the descriptor stays at 8 bytes; a camera with a 3-byte bitmap takes 18.
  if (type == 0x0201) {
    put16(b, fmin);
    put16(b, fmax);
    put16(b, ocular);
    b.push_back(uint8_t(bitmap.size()));
    append(b, bitmap);
  }
  return sized(b);
}
inline bytes camera_terminal(uint8_t id, const bytes &bitmap, uint16_t fmin = 0, uint16_t fmax = 0,
                             uint16_t ocular = 0) {
  return input_terminal(id, 0x0201, bitmap, fmin, fmax, ocular);
}
// `source` is the ID of the unit or terminal that feeds this one, which is how the descriptors
// link into a chain. The terminal type is fixed at 0x0101, USB streaming.
inline bytes output_terminal(uint8_t id, uint8_t source) {
  return {9, 0x24, 0x03, id, 0x01, 0x01, 0, source, 0};
}
// The order of `sources` matters: a selector's input pins are numbered from 1 in this order.
inline bytes selector_unit(uint8_t id, const bytes &sources) {
  bytes b = {0, 0x24, 0x04, id, uint8_t(sources.size())};
  append(b, sources);
  b.push_back(0);  // iSelector
  return sized(b);
}
inline bytes processing_unit(uint8_t id, uint8_t source, const bytes &bitmap, bool video_standards = false) {
  bytes b = {0, 0x24, 0x05, id, source};
  put16(b, 0);  // wMaxMultiplier
  b.push_back(uint8_t(bitmap.size()));
  append(b, bitmap);
  b.push_back(0);  // iProcessing
  // The optional last byte is bmVideoStandards, which UVC 1.0 lacks. With a 2-byte bitmap the
  // descriptor is 11 bytes without it and 12 with it.
  if (video_standards) b.push_back(0);
  return sized(b);
}
inline bytes extension_unit(uint8_t id, const bytes &guid, const bytes &sources, const bytes &bitmap) {
  bytes b = {0, 0x24, 0x06, id};
  // `guid` must have 16 bytes, which is not checked; any other size shifts every field after it.
  append(b, guid);
  b.push_back(8);  // bNumControls, never read
  b.push_back(uint8_t(sources.size()));
  append(b, sources);
  b.push_back(uint8_t(bitmap.size()));
  append(b, bitmap);
  b.push_back(0);  // iExtension
  return sized(b);
}
// bControlSize is the size of `controls`; `runtime` follows with as many bytes.
inline bytes encoding_unit(uint8_t id, uint8_t source, const bytes &controls = {0, 0, 0},
                           const bytes &runtime = {0, 0, 0}) {
  // Only the size of `controls` is stated, so a reader takes the same size for `runtime`. With the
  // defaults the descriptor is 13 bytes.
  bytes b = {0, 0x24, 0x07, id, source, 0, uint8_t(controls.size())};
  append(b, controls);
  append(b, runtime);
  return sized(b);
}

// VideoStreaming.
inline bytes vs_input_header(uint8_t formats, uint8_t endpoint_address, uint8_t terminal_link,
                             uint8_t still_method, uint8_t control_size = 1) {
  bytes b = {0, 0x24, 0x01, formats};
  put16(b, 0);  // wTotalLength, never read
  b.push_back(endpoint_address);
  b.push_back(0);  // bmInfo
  b.push_back(terminal_link);
  b.push_back(still_method);
  b.push_back(0);  // bTriggerSupport
  b.push_back(0);  // bTriggerUsage
  b.push_back(control_size);
  // One block of `control_size` zero bytes for each format: two formats at size 1 give 13 + 2 = 15
  // bytes. The product is an int, so it doesn't wrap at 255.
  for (int i = 0; i < formats * control_size; ++i) b.push_back(0);
  return sized(b);
}
inline const bytes &guid_yuy2() {
  // The first four bytes name the format as ASCII; the other twelve are the usual tail of such
  // GUIDs, the same as in guid_h264().
  static const bytes g = {'Y', 'U', 'Y', '2', 0x00, 0x00, 0x10, 0x00,
                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  return g;
}
inline const bytes &guid_h264() {
  static const bytes g = {'H', '2', '6', '4', 0x00, 0x00, 0x10, 0x00,
                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  return g;
}
// Fields the plain format builders share. Frame indexes count from 1, so {2, 16, 9} makes the
// second frame the default, with a 16:9 aspect ratio.
struct format_fields {
  uint8_t default_frame = 1, aspect_x = 0, aspect_y = 0, interlace = 0, copy_protect = 0;
};
inline bytes format_uncompressed(uint8_t index, uint8_t frames, const bytes &guid, uint8_t bpp,
                                 format_fields f = {}) {
  // The length is a literal, 5 + 16 + 6 = 27, and so is right only for a 16-byte GUID.
  bytes b = {27, 0x24, 0x04, index, frames};
  append(b, guid);
  for (uint8_t v : {bpp, f.default_frame, f.aspect_x, f.aspect_y, f.interlace, f.copy_protect}) b.push_back(v);
  return b;
}
inline bytes format_mjpeg(uint8_t index, uint8_t frames, format_fields f = {}) {
  return {11, 0x24, 0x06, index, frames, 0x01, f.default_frame, f.aspect_x, f.aspect_y, f.interlace,
          f.copy_protect};
}
inline bytes format_frame_based(uint8_t index, uint8_t frames, const bytes &guid, uint8_t bpp,
                                uint8_t variable_size, format_fields f = {}) {
  // A frame-based format is the uncompressed layout with one byte more, so the length, the subtype
  // and that last byte are all that change.
  bytes b = format_uncompressed(index, frames, guid, bpp, f);
  b[0] = 28;
  b[2] = 0x10;
  b.push_back(variable_size);
  return b;
}
// Intervals are in units of 100 ns, so 333333 is about 30 frames per second. frame() writes
// `bytes_per_line` only for subtype 0x11 and `max_buffer` only for the others.
struct frame_fields {
  uint8_t capabilities = 0;
  uint32_t min_bit_rate = 1000, max_bit_rate = 2000, max_buffer = 0, default_interval = 333333;
  uint32_t bytes_per_line = 0;
};
// Discrete intervals when `intervals` is not empty, else continuous min/max/step.
inline bytes frame(uint8_t subtype, uint8_t index, uint16_t width, uint16_t height, const std::vector<uint32_t> &intervals,
                   frame_fields f = {}, uint32_t min = 0, uint32_t max = 0, uint32_t step = 0) {
  const bool frame_based = subtype == 0x11;
  bytes b = {0, 0x24, subtype, index, f.capabilities};
  put16(b, width);
  put16(b, height);
  put32(b, f.min_bit_rate);
  put32(b, f.max_bit_rate);
  // The two layouts order these fields differently: the interval count is at offset 21 when
  // frame-based and at 25 otherwise. In both, the intervals start at offset 26.
  if (frame_based) {
    put32(b, f.default_interval);
    b.push_back(uint8_t(intervals.size()));
    put32(b, f.bytes_per_line);
  } else {
    put32(b, f.max_buffer);
    put32(b, f.default_interval);
    b.push_back(uint8_t(intervals.size()));
  }
  // A count of 0 tells the reader that three values follow as a continuous range, 38 bytes in all.
  // With one discrete interval it is 30 bytes, and `min`, `max` and `step` are ignored.
  if (intervals.empty()) {
    put32(b, min);
    put32(b, max);
    put32(b, step);
  }
  for (uint32_t v : intervals) put32(b, v);
  return sized(b);
}
inline bytes still_frame(uint8_t endpoint_address, const std::vector<std::pair<uint16_t, uint16_t>> &sizes,
                         const bytes &compressions) {
  // Each size takes four bytes, and the compressions have a count of their own: two sizes and one
  // compression make 15 bytes.
  bytes b = {0, 0x24, 0x03, endpoint_address, uint8_t(sizes.size())};
  for (auto [w, h] : sizes) {
    put16(b, w);
    put16(b, h);
  }
  b.push_back(uint8_t(compressions.size()));
  append(b, compressions);
  return sized(b);
}
// Goes after the frames of the format it describes; 1, 1, 4 are UVC's default colour values.
inline bytes color_format() { return {6, 0x24, 0x0D, 1, 1, 4}; }

// Codec formats and frames (H.264, VP8).
struct codec_format_fields {
  // `slice_modes` is written only for H.264 and `partitions` only for VP8; setting the other
  // codec's field has no effect.
  uint8_t default_frame = 1, config_delay = 0, slice_modes = 0, partitions = 0, sync_types = 0, scaling = 0,
          rate_modes = 0;
  std::vector<uint16_t> max_mb_per_sec;  // 20 values for H.264, 1 for VP8; missing ones are 0
};
// subtype 0x13 (H.264) or 0x15 (its simulcast form).
inline bytes format_h264(uint8_t index, uint8_t frames, codec_format_fields f = {}, uint8_t subtype = 0x13) {
  bytes b = {0, 0x24, subtype, index, frames, f.default_frame, f.config_delay, f.slice_modes, f.sync_types,
             f.scaling, 0, f.rate_modes};
  // The table has a fixed size, so the descriptor is always 12 + 40 = 52 bytes; values past the
  // twentieth are ignored.
  for (size_t i = 0; i < 20; ++i) put16(b, i < f.max_mb_per_sec.size() ? f.max_mb_per_sec[i] : 0);
  return sized(b);
}
// subtype 0x16 (VP8) or 0x18 (its simulcast form).
inline bytes format_vp8(uint8_t index, uint8_t frames, codec_format_fields f = {}, uint8_t subtype = 0x16) {
  bytes b = {0, 0x24, subtype, index, frames, f.default_frame, f.config_delay, f.partitions, f.sync_types,
             f.scaling, f.rate_modes};
  put16(b, f.max_mb_per_sec.empty() ? 0 : f.max_mb_per_sec[0]);
  return sized(b);
}
struct codec_frame_fields {
  // `profile` 0x4240 is H.264 constrained baseline, and `level` is ten times the level number, so
  // 31 is 3.1. frame_vp8() writes neither.
  uint16_t sar_width = 1, sar_height = 1, profile = 0x4240, toolset = 0;
  uint8_t level = 31;
  uint32_t usages = 0x01, svc = 0, mvc = 0, scalability = 0;
  uint16_t capabilities = 0;
  uint32_t min_bit_rate = 100000, max_bit_rate = 4000000, default_interval = 333333;
};
// Discrete intervals when `intervals` is not empty, else continuous min/max/step.
inline void codec_intervals(bytes &b, const std::vector<uint32_t> &intervals, uint32_t min, uint32_t max,
                            uint32_t step) {
  // The count comes directly before the intervals for both codecs, unlike in frame(), so one
  // helper can end either descriptor.
  b.push_back(uint8_t(intervals.size()));
  if (intervals.empty()) {
    put32(b, min);
    put32(b, max);
    put32(b, step);
  }
  for (uint32_t v : intervals) put32(b, v);
}
inline bytes frame_h264(uint8_t index, uint16_t width, uint16_t height, const std::vector<uint32_t> &intervals,
                        codec_frame_fields f = {}, uint32_t min = 0, uint32_t max = 0, uint32_t step = 0) {
  // The fixed part is 44 bytes, count included: one interval gives 48, a continuous range 56.
  // `scalability` is not written here.
  bytes b = {0, 0x24, 0x14, index};
  put16(b, width);
  put16(b, height);
  put16(b, f.sar_width);
  put16(b, f.sar_height);
  put16(b, f.profile);
  b.push_back(f.level);
  put16(b, f.toolset);
  put32(b, f.usages);
  put16(b, f.capabilities);
  put32(b, f.svc);
  put32(b, f.mvc);
  put32(b, f.min_bit_rate);
  put32(b, f.max_bit_rate);
  put32(b, f.default_interval);
  codec_intervals(b, intervals, min, max, step);
  return sized(b);
}
inline bytes frame_vp8(uint8_t index, uint16_t width, uint16_t height, const std::vector<uint32_t> &intervals,
                       codec_frame_fields f = {}, uint32_t min = 0, uint32_t max = 0, uint32_t step = 0) {
  // Without the aspect ratio, profile, level and the SVC and MVC layouts, the fixed part is 31
  // bytes: one interval gives 35, a continuous range 43.
  bytes b = {0, 0x24, 0x17, index};
  put16(b, width);
  put16(b, height);
  put32(b, f.usages);
  put16(b, f.capabilities);
  put32(b, f.scalability);
  put32(b, f.min_bit_rate);
  put32(b, f.max_bit_rate);
  put32(b, f.default_interval);
  codec_intervals(b, intervals, min, max, step);
  return sized(b);
}

}  // namespace zelvo_test
