// The walk over a VideoStreaming interface's descriptors: its formats,
// frames and still image sizes.
#include <cstring>

#include "bytes.h"
#include "description_walk.h"
#include "list.h"

namespace {

using zelvo::byte_view;
using zelvo::desc_calloc;
using zelvo::desc_free;
using zelvo::new_record;

// Smallest descriptors that hold the fields read from them.
constexpr size_t VS_INPUT_HEADER_MIN = 10;
// The last byte fill_guid_format reads is d[26], so a descriptor needs 27 bytes before any of its
// fixed offsets may be used.
constexpr size_t FORMAT_UNCOMPRESSED_MIN = 27;
constexpr size_t FORMAT_MJPEG_MIN = 11;
// One byte more than the uncompressed layout, because bVariableSize is read from d[27].
constexpr size_t FORMAT_FRAME_BASED_MIN = 28;
constexpr size_t FRAME_FIXED = 26;  // both frame layouts: the interval part starts here
// Reaches only through the size count at d[4]. The sizes, the compression count and the patterns
// behind it vary in length and are checked separately.
constexpr size_t STILL_FIXED = 5;
// wMaxMBperSec takes 20 two-byte values from offset 12 on, so 12 + 40 = 52 bytes are read.
constexpr size_t FORMAT_H264_MIN = 52;
constexpr size_t FORMAT_VP8_MIN = 13;
constexpr size_t FRAME_H264_FIXED = 44;  // the intervals start here
// The interval count is the last fixed byte, d[30], so the intervals start at 31.
constexpr size_t FRAME_VP8_FIXED = 31;

// Frames and still images are filed under the format appended last, so descriptor order alone
// decides which format they belong to. The callers skip the descriptor when the list is still
// empty.
zelvo_format_desc *last_format(zelvo_streaming_interface *vs) { return zelvo::list_tail(vs->formats); }

// The fields that the uncompressed and frame-based format layouts share.
void fill_guid_format(zelvo_format_desc *fmt, const unsigned char *d) {
  fmt->bFormatIndex = d[3];
  fmt->bNumFrameDescriptors = d[4];
  // The GUID fills offsets 5 to 20, which puts the next field at 21.
  std::memcpy(fmt->guidFormat, d + 5, 16);
  fmt->bBitsPerPixel = d[21];
  fmt->bDefaultFrameIndex = d[22];
  fmt->bAspectRatioX = d[23];
  fmt->bAspectRatioY = d[24];
  fmt->bmInterlaceFlags = d[25];
  fmt->bCopyProtect = d[26];
}

// Shared path of the format parsers: check the length, allocate a zeroed record, let fill read the
// layout's own fields, then append. fill does no length checks of its own, so min_length has to
// cover the highest offset it reads.
zelvo_error append_format(zelvo_streaming_interface *vs, const unsigned char *d, size_t length, size_t min_length,
                          void (*fill)(zelvo_format_desc *, const unsigned char *)) {
  if (!vs || !d) return ZELVO_ERROR_INVALID_PARAM;
  // A short descriptor counts as success, because an error returned here would end the walk and
  // lose the descriptors after it.
  if (length < min_length) return ZELVO_SUCCESS;
  auto *fmt = new_record<zelvo_format_desc>();
  if (!fmt) return ZELVO_ERROR_NO_MEM;
  fmt->streaming_interface = vs;
  fmt->bDescriptorSubtype = static_cast<zelvo_vs_desc_subtype>(d[2]);
  fill(fmt, d);
  // Appending makes this format the parent of the frames and still images that follow, until the
  // next format arrives.
  zelvo::list_append(vs->formats, fmt);
  return ZELVO_SUCCESS;
}

// Whether a frame descriptor holds its interval part: `count` discrete
// intervals from `at` on, or the continuous triple when the count is 0.
bool holds_intervals(const byte_view &v, size_t at, uint8_t count) {
  // A count of 3 needs 12 bytes and so does the continuous triple; with the interval part at 26,
  // both ask for a descriptor of at least 38 bytes.
  return v.has(at, count == 0 ? 12 : 4 * size_t(count));
}

// A new frame record of the last format with the interval part read from
// `at` (checked by holds_intervals), or null when memory ran out.
zelvo_frame_desc *new_frame(zelvo_format_desc *fmt, const unsigned char *d, size_t at, uint8_t interval_type) {
  auto *frame = new_record<zelvo_frame_desc>();
  if (!frame) return nullptr;
  frame->format = fmt;
  frame->bDescriptorSubtype = static_cast<zelvo_vs_desc_subtype>(d[2]);
  frame->bFrameIndex = d[3];
  frame->bFrameIntervalType = interval_type;
  // For a continuous range discrete_intervals stays null from the zeroed allocation, and
  // bFrameIntervalType of 0 tells the two forms apart.
  if (interval_type == 0) {
    frame->dwMinFrameInterval = zelvo::get_le32(d + at);
    frame->dwMaxFrameInterval = zelvo::get_le32(d + at + 4);
    frame->dwFrameIntervalStep = zelvo::get_le32(d + at + 8);
    return frame;
  }
  // One entry more than the count is allocated and never written, so the list ends in a 0. A count
  // of 2 gives three entries: two intervals and the terminator.
  auto *intervals = static_cast<uint32_t *>(desc_calloc(size_t(interval_type) + 1, sizeof(uint32_t)));
  if (!intervals) {
    // The frame is not in any list yet, so it has to be freed here or it would be lost.
    desc_free(frame);
    return nullptr;
  }
  for (size_t i = 0; i < interval_type; ++i) intervals[i] = zelvo::get_le32(d + at + 4 * i);
  frame->discrete_intervals = intervals;
  return frame;
}

// Both frame layouts; they differ in the fields between offset 17 and 26.
zelvo_error append_frame(zelvo_streaming_interface *vs, const unsigned char *d, size_t length, bool frame_based) {
  if (!vs || !d) return ZELVO_ERROR_INVALID_PARAM;
  zelvo_format_desc *fmt = last_format(vs);
  // A frame that comes before any format has no parent and is skipped. The length test must
  // precede the reads of d[21] and d[25] below.
  if (!fmt || length < FRAME_FIXED) return ZELVO_SUCCESS;
  const byte_view v(d, length);
  // The interval count sits at a different offset in each layout: the frame-based one has it
  // before dwBytesPerLine, the other as the last fixed byte.
  const uint8_t interval_type = frame_based ? d[21] : d[25];
  if (!holds_intervals(v, FRAME_FIXED, interval_type)) return ZELVO_SUCCESS;

  zelvo_frame_desc *frame = new_frame(fmt, d, FRAME_FIXED, interval_type);
  if (!frame) return ZELVO_ERROR_NO_MEM;
  frame->bmCapabilities = d[4];
  frame->wWidth = zelvo::get_le16(d + 5);
  frame->wHeight = zelvo::get_le16(d + 7);
  frame->dwMinBitRate = zelvo::get_le32(d + 9);
  frame->dwMaxBitRate = zelvo::get_le32(d + 13);
  if (frame_based) {
    frame->dwDefaultFrameInterval = zelvo::get_le32(d + 17);
    frame->dwBytesPerLine = zelvo::get_le32(d + 22);
  } else {
    frame->dwMaxVideoFrameBufferSize = zelvo::get_le32(d + 17);
    frame->dwDefaultFrameInterval = zelvo::get_le32(d + 21);
  }
  // Nothing can fail after new_frame returns, so the frame enters the list complete and this
  // function needs no cleanup path.
  zelvo::list_append(fmt->frames, frame);
  return ZELVO_SUCCESS;
}

// Codec format descriptors have no GUID; they get the one of the frame-based
// format of the same codec, from the format table.
void set_codec_guid(zelvo_format_desc *fmt, zelvo_frame_format codec) {
  // When the table has no entry for the codec, guidFormat keeps the zeros of the new record.
  if (const zelvo_format_table_entry *entry = _get_format_entry(codec)) std::memcpy(fmt->guidFormat, entry->guid, 16);
}

void fill_h264_format(zelvo_format_desc *fmt, const unsigned char *d) {
  fmt->bFormatIndex = d[3];
  fmt->bNumFrameDescriptors = d[4];
  set_codec_guid(fmt, ZELVO_FRAME_FORMAT_H264);
  fmt->bDefaultFrameIndex = d[5];
  fmt->bMaxCodecConfigDelay = d[6];
  fmt->bmSupportedSliceModes = d[7];
  fmt->bmSupportedSyncFrameTypes = d[8];
  fmt->bResolutionScaling = d[9];
  // d[10] is reserved.
  fmt->bmSupportedRateControlModes = d[11];
  // Reads offsets 12 to 51; the last value, i = 19, starts at 12 + 38 = 50.
  for (size_t i = 0; i < 20; ++i) fmt->wMaxMBperSec[i] = zelvo::get_le16(d + 12 + 2 * i);
}

void fill_vp8_format(zelvo_format_desc *fmt, const unsigned char *d) {
  fmt->bFormatIndex = d[3];
  fmt->bNumFrameDescriptors = d[4];
  set_codec_guid(fmt, ZELVO_FRAME_FORMAT_VP8);
  fmt->bDefaultFrameIndex = d[5];
  fmt->bMaxCodecConfigDelay = d[6];
  fmt->bSupportedPartitionCount = d[7];
  fmt->bmSupportedSyncFrameTypes = d[8];
  fmt->bResolutionScaling = d[9];
  fmt->bmSupportedRateControlModes = d[10];
  // The layout carries a single value here, so entries 1 to 19 of the array stay 0 for VP8.
  fmt->wMaxMBperSec[0] = zelvo::get_le16(d + 11);
}

// Unlike append_frame, this takes the parent format from its caller, zelvo_parse_vs_frame_codec,
// which has already ruled out null pointers.
zelvo_error append_h264_frame(zelvo_format_desc *fmt, const unsigned char *d, size_t length) {
  const byte_view v(d, length);
  // The order of the two tests matters: d[43] is only read once the length is known to be at least
  // 44.
  if (length < FRAME_H264_FIXED || !holds_intervals(v, FRAME_H264_FIXED, d[43])) return ZELVO_SUCCESS;
  zelvo_frame_desc *frame = new_frame(fmt, d, FRAME_H264_FIXED, d[43]);
  if (!frame) return ZELVO_ERROR_NO_MEM;
  frame->wWidth = zelvo::get_le16(d + 4);
  frame->wHeight = zelvo::get_le16(d + 6);
  frame->wSARwidth = zelvo::get_le16(d + 8);
  frame->wSARheight = zelvo::get_le16(d + 10);
  frame->wProfile = zelvo::get_le16(d + 12);
  frame->bLevelIDC = d[14];
  frame->wConstrainedToolset = zelvo::get_le16(d + 15);
  frame->bmSupportedUsages = zelvo::get_le32(d + 17);
  frame->bmCodecCapabilities = zelvo::get_le16(d + 21);
  frame->bmSVCCapabilities = zelvo::get_le32(d + 23);
  frame->bmMVCCapabilities = zelvo::get_le32(d + 27);
  frame->dwMinBitRate = zelvo::get_le32(d + 31);
  frame->dwMaxBitRate = zelvo::get_le32(d + 35);
  frame->dwDefaultFrameInterval = zelvo::get_le32(d + 39);
  zelvo::list_append(fmt->frames, frame);
  return ZELVO_SUCCESS;
}

zelvo_error append_vp8_frame(zelvo_format_desc *fmt, const unsigned char *d, size_t length) {
  const byte_view v(d, length);
  // As with H.264, the length test guards the read of the count at d[30].
  if (length < FRAME_VP8_FIXED || !holds_intervals(v, FRAME_VP8_FIXED, d[30])) return ZELVO_SUCCESS;
  zelvo_frame_desc *frame = new_frame(fmt, d, FRAME_VP8_FIXED, d[30]);
  if (!frame) return ZELVO_ERROR_NO_MEM;
  frame->wWidth = zelvo::get_le16(d + 4);
  frame->wHeight = zelvo::get_le16(d + 6);
  frame->bmSupportedUsages = zelvo::get_le32(d + 8);
  frame->bmCodecCapabilities = zelvo::get_le16(d + 12);
  frame->bmScalabilityCapabilities = zelvo::get_le32(d + 14);
  frame->dwMinBitRate = zelvo::get_le32(d + 18);
  frame->dwMaxBitRate = zelvo::get_le32(d + 22);
  frame->dwDefaultFrameInterval = zelvo::get_le32(d + 26);
  zelvo::list_append(fmt->frames, frame);
  return ZELVO_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// The VideoStreaming walk
// ---------------------------------------------------------------------------

zelvo_error zelvo_scan_streaming(zelvo_device *device, zelvo_device_info *description, int interface_number) {
  if (!description) return ZELVO_ERROR_INVALID_PARAM;
  // A listed number past the interface array names nothing: it is skipped,
  // and the interfaces that do exist stay usable.
  const libusb_interface_descriptor *alt = zelvo::first_altsetting(description->config_descriptor, interface_number);
  // An interface without a usable alternate setting is passed over in the same way, and no record
  // is made for it.
  if (!alt) return ZELVO_SUCCESS;
  auto *vs = new_record<zelvo_streaming_interface>();
  if (!vs) return ZELVO_ERROR_NO_MEM;
  vs->device_info = description;
  vs->bInterfaceNumber = alt->bInterfaceNumber;
  // Attached before its descriptors are walked, so that a failure halfway leaves the interface and
  // everything parsed so far reachable from the description, where zelvo_free_device_info releases
  // it.
  zelvo::list_append(description->streaming_interfaces, vs);
  return zelvo::walk_altsetting(*alt, [&](const unsigned char *d, size_t len) {
    return zelvo_parse_vs(device, description, vs, d, len);
  });
}

zelvo_error zelvo_parse_vs(zelvo_device *, zelvo_device_info *, zelvo_streaming_interface *vs_interface,
                           const unsigned char *descriptor, size_t length) {
  if (!vs_interface || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  if (length < 3) return ZELVO_SUCCESS;
  // Dispatches on the subtype byte. Formats must be handled in descriptor order, since the frame
  // and still image parsers look up the last format.
  switch (descriptor[2]) {
    case ZELVO_VS_INPUT_HEADER:
      return zelvo_parse_vs_input_header(vs_interface, descriptor, length);
    case ZELVO_VS_STILL_IMAGE_FRAME:
      return zelvo_parse_vs_still_image_frame(vs_interface, descriptor, length);
    case ZELVO_VS_FORMAT_UNCOMPRESSED:
      return zelvo_parse_vs_format_uncompressed(vs_interface, descriptor, length);
    // Both frame kinds share one byte layout, so one parser serves them; the record still keeps
    // the subtype that was read.
    case ZELVO_VS_FRAME_UNCOMPRESSED:
    case ZELVO_VS_FRAME_MJPEG:
      return zelvo_parse_vs_frame_uncompressed(vs_interface, descriptor, length);
    case ZELVO_VS_FORMAT_MJPEG:
      return zelvo_parse_vs_format_mjpeg(vs_interface, descriptor, length);
    case ZELVO_VS_FORMAT_FRAME_BASED:
      return zelvo_parse_vs_frame_format(vs_interface, descriptor, length);
    case ZELVO_VS_FRAME_FRAME_BASED:
      return zelvo_parse_vs_frame_frame(vs_interface, descriptor, length);
    case ZELVO_VS_FORMAT_H264:
    case ZELVO_VS_FORMAT_H264_SIMULCAST:
    case ZELVO_VS_FORMAT_VP8:
    case ZELVO_VS_FORMAT_VP8_SIMULCAST:
      return zelvo_parse_vs_format_codec(vs_interface, descriptor, length);
    case ZELVO_VS_FRAME_H264:
    case ZELVO_VS_FRAME_VP8:
      return zelvo_parse_vs_frame_codec(vs_interface, descriptor, length);
    case ZELVO_VS_COLORFORMAT:
      return zelvo_parse_vs_color_format(vs_interface, descriptor, length);
    default:
      // An unknown subtype is ignored and the walk goes on.
      return ZELVO_SUCCESS;
  }
}

zelvo_error zelvo_parse_vs_input_header(zelvo_streaming_interface *vs_interface, const unsigned char *descriptor,
                                        size_t length) {
  if (!vs_interface || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  if (length < VS_INPUT_HEADER_MIN) return ZELVO_SUCCESS;
  // The mask keeps the direction bit and the four-bit endpoint number and clears bits 4 to 6, so
  // 0x81 stays 0x81 and 0xF1 becomes 0x81.
  vs_interface->bEndpointAddress = descriptor[6] & 0x8F;
  vs_interface->bTerminalLink = descriptor[8];
  vs_interface->bStillCaptureMethod = descriptor[9];
  return ZELVO_SUCCESS;
}

zelvo_error zelvo_parse_vs_format_uncompressed(zelvo_streaming_interface *vs_interface,
                                               const unsigned char *descriptor, size_t length) {
  return append_format(vs_interface, descriptor, length, FORMAT_UNCOMPRESSED_MIN, fill_guid_format);
}

zelvo_error zelvo_parse_vs_format_mjpeg(zelvo_streaming_interface *vs_interface, const unsigned char *descriptor,
                                        size_t length) {
  return append_format(vs_interface, descriptor, length, FORMAT_MJPEG_MIN,
                       [](zelvo_format_desc *fmt, const unsigned char *d) {
                         // This layout has no GUID, so these four bytes stand in for one; the
                         // other 12 bytes of guidFormat stay 0.
                         static const uint8_t mjpg[4] = {0x4D, 0x4A, 0x50, 0x47};
                         fmt->bFormatIndex = d[3];
                         fmt->bNumFrameDescriptors = d[4];
                         std::memcpy(fmt->guidFormat, mjpg, sizeof mjpg);
                         // d[5] is not stored, which is why the offsets jump from 4 to 6.
                         fmt->bDefaultFrameIndex = d[6];
                         fmt->bAspectRatioX = d[7];
                         fmt->bAspectRatioY = d[8];
                         fmt->bmInterlaceFlags = d[9];
                         fmt->bCopyProtect = d[10];
                       });
}

zelvo_error zelvo_parse_vs_frame_format(zelvo_streaming_interface *vs_interface, const unsigned char *descriptor,
                                        size_t length) {
  return append_format(vs_interface, descriptor, length, FORMAT_FRAME_BASED_MIN,
                       [](zelvo_format_desc *fmt, const unsigned char *d) {
                         fill_guid_format(fmt, d);
                         fmt->bVariableSize = d[27];
                       });
}

zelvo_error zelvo_parse_vs_frame_uncompressed(zelvo_streaming_interface *vs_interface,
                                              const unsigned char *descriptor, size_t length) {
  return append_frame(vs_interface, descriptor, length, false);
}

zelvo_error zelvo_parse_vs_frame_frame(zelvo_streaming_interface *vs_interface, const unsigned char *descriptor,
                                       size_t length) {
  return append_frame(vs_interface, descriptor, length, true);
}

// The simulcast forms lead with the fields of the single-stream format, and
// are read as far as those go.
zelvo_error zelvo_parse_vs_format_codec(zelvo_streaming_interface *vs_interface, const unsigned char *descriptor,
                                        size_t length) {
  if (!vs_interface || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  if (length < 3) return ZELVO_SUCCESS;
  switch (descriptor[2]) {
    case ZELVO_VS_FORMAT_H264:
    case ZELVO_VS_FORMAT_H264_SIMULCAST:
      // append_format stores the subtype from d[2], so a simulcast format remains distinguishable
      // from a single-stream one.
      return append_format(vs_interface, descriptor, length, FORMAT_H264_MIN, fill_h264_format);
    case ZELVO_VS_FORMAT_VP8:
    case ZELVO_VS_FORMAT_VP8_SIMULCAST:
      return append_format(vs_interface, descriptor, length, FORMAT_VP8_MIN, fill_vp8_format);
    default:
      return ZELVO_SUCCESS;
  }
}

zelvo_error zelvo_parse_vs_frame_codec(zelvo_streaming_interface *vs_interface, const unsigned char *descriptor,
                                       size_t length) {
  if (!vs_interface || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  zelvo_format_desc *fmt = last_format(vs_interface);
  // The parent is looked up before the subtype, so any codec frame ahead of the first format is
  // skipped.
  if (!fmt || length < 3) return ZELVO_SUCCESS;
  switch (descriptor[2]) {
    case ZELVO_VS_FRAME_H264:
      return append_h264_frame(fmt, descriptor, length);
    case ZELVO_VS_FRAME_VP8:
      return append_vp8_frame(fmt, descriptor, length);
    default:
      return ZELVO_SUCCESS;
  }
}

zelvo_error zelvo_parse_vs_still_image_frame(zelvo_streaming_interface *vs_interface,
                                             const unsigned char *descriptor, size_t length) {
  if (!vs_interface || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  zelvo_format_desc *fmt = last_format(vs_interface);
  if (!fmt || length < STILL_FIXED) return ZELVO_SUCCESS;
  const byte_view v(descriptor, length);
  const size_t sizes = descriptor[4];
  uint8_t compressions;
  // The compression count follows the size list, so its offset depends on the size count. With 2
  // sizes it is at 5 + 8 = 13 and the patterns start at 14. Both checks come before the first
  // allocation, so the copies below stay within the descriptor.
  if (!v.u8(STILL_FIXED + 4 * sizes, compressions) || !v.has(STILL_FIXED + 4 * sizes + 1, compressions))
    return ZELVO_SUCCESS;

  auto *still = new_record<zelvo_still_frame_desc>();
  if (!still) return ZELVO_ERROR_NO_MEM;
  still->format = fmt;
  still->bDescriptorSubtype = ZELVO_VS_STILL_IMAGE_FRAME;
  still->bEndpointAddress = descriptor[3];
  for (size_t i = 0; i < sizes; ++i) {
    auto *res = new_record<zelvo_still_frame_res>();
    if (!res) {
      // The record is not attached to the format yet; free_still_frame releases it along with the
      // sizes appended so far.
      zelvo::free_still_frame(still);
      return ZELVO_ERROR_NO_MEM;
    }
    // Indexes count from 1. The size count is a single byte, so the highest index, 255, still
    // fits.
    res->size_index = uint8_t(i + 1);
    res->wWidth = zelvo::get_le16(descriptor + STILL_FIXED + 4 * i);
    res->wHeight = zelvo::get_le16(descriptor + STILL_FIXED + 4 * i + 2);
    zelvo::list_append(still->image_sizes, res);
  }
  // With no patterns bCompression stays null and the count is 0.
  if (compressions > 0) {
    still->bCompression = static_cast<uint8_t *>(desc_calloc(compressions, 1));
    if (!still->bCompression) {
      zelvo::free_still_frame(still);
      return ZELVO_ERROR_NO_MEM;
    }
    std::memcpy(still->bCompression, descriptor + STILL_FIXED + 4 * sizes + 1, compressions);
  }
  still->bNumCompressionPattern = compressions;
  zelvo::list_append(fmt->still_frames, still);
  return ZELVO_SUCCESS;
}
