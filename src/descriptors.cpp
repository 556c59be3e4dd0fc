// The device description: its records, their release, and the walks over the
// VideoControl and VideoStreaming class-specific descriptors that fill them.
//
// Descriptors come from the device and are not trusted. Every walk goes by
// bLength alone (the counts that headers and formats announce are wrong on
// real cameras), stops when a bLength is 0 or runs past the bytes that
// remain, and never reads a field past the end of its descriptor: a
// descriptor too short for the fields that its layout and its own counts
// (bControlSize, bNrInPins, bFrameIntervalType, size and compression
// patterns) require is skipped whole, so no record ever holds a count that
// disagrees with its array.

#include <atomic>
#include <cstring>

#include "bytes.h"
#include "internal.h"
#include "list.h"

namespace zelvo {
// The failure counter starts at -1, which desc_calloc takes as no failure planned, and the count
// of live allocations at 0.
description_alloc_probe desc_alloc_probe{{-1}, {0}};
}  // namespace zelvo

namespace {

using zelvo::byte_view;

// Both walks look for this descriptor type. Under endpoints it separates the class-specific
// interface descriptors from the others filed there.
constexpr uint8_t CS_INTERFACE = 0x24;
constexpr uint8_t CC_VIDEO = 0x0E;
// Accepted as a VideoControl interface only for devices that get the vendor exception.
constexpr uint8_t CC_VENDOR_SPEC = 0xFF;
constexpr uint8_t SC_VIDEOCONTROL = 0x01;

// VideoControl subtypes.
constexpr uint8_t VC_DESCRIPTOR_UNDEFINED = 0x00;
constexpr uint8_t VC_HEADER = 0x01;
constexpr uint8_t VC_INPUT_TERMINAL = 0x02;
constexpr uint8_t VC_OUTPUT_TERMINAL = 0x03;
constexpr uint8_t VC_SELECTOR_UNIT = 0x04;
constexpr uint8_t VC_PROCESSING_UNIT = 0x05;
constexpr uint8_t VC_EXTENSION_UNIT = 0x06;
constexpr uint8_t VC_ENCODING_UNIT = 0x07;

// Smallest descriptors that hold the fields read from them.
constexpr size_t VC_HEADER_MIN = 12;
// Ends with the bControlSize byte at offset 14; the bitmap of that many bytes follows it.
constexpr size_t CAMERA_TERMINAL_FIXED = 15;
constexpr size_t SELECTOR_UNIT_MIN = 4;
// Through bControlSize at offset 7.
constexpr size_t PROCESSING_UNIT_FIXED = 8;
// Through the pin count at offset 21. The source pins come next, and only then bControlSize.
constexpr size_t EXTENSION_UNIT_FIXED = 22;
constexpr size_t ENCODING_UNIT_FIXED = 7;  // through bControlSize
// bStillCaptureMethod at offset 9 is the last byte read.
constexpr size_t VS_INPUT_HEADER_MIN = 10;
constexpr size_t FORMAT_UNCOMPRESSED_MIN = 27;
// bCopyProtect is read from d[10], the highest offset of this layout.
constexpr size_t FORMAT_MJPEG_MIN = 11;
constexpr size_t FORMAT_FRAME_BASED_MIN = 28;
constexpr size_t FRAME_FIXED = 26;  // both frame layouts: the interval part starts here
constexpr size_t STILL_FIXED = 5;
constexpr size_t FORMAT_H264_MIN = 52;
// The two-byte value at offset 11 is the last field read, which makes 13 bytes.
constexpr size_t FORMAT_VP8_MIN = 13;
constexpr size_t FRAME_H264_FIXED = 44;  // the intervals start here
constexpr size_t FRAME_VP8_FIXED = 31;

// Every allocation of the description goes through here, so tests can make
// the n-th one fail and check that nothing stays allocated.
void *desc_calloc(size_t count, size_t size) {
  auto &probe = zelvo::desc_alloc_probe;
  // fail_after counts down to the allocation that is to fail: with 2, two calls pass and the third
  // returns null. That call leaves the counter at -1, so later calls work again. While it is
  // negative the counter is not touched.
  if (probe.fail_after.load(std::memory_order_relaxed) >= 0 &&
      probe.fail_after.fetch_sub(1, std::memory_order_relaxed) == 0)
    return nullptr;
  void *p = std::calloc(count, size);
  // Only successful allocations count, so live returns to its earlier value once each one has gone
  // through desc_free. Relaxed order is enough, as the counters guard no other data.
  if (p) probe.live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void desc_free(void *p) {
  // Null must leave the live count alone. Release code depends on this, since discrete_intervals
  // and bCompression may be null.
  if (!p) return;
  zelvo::desc_alloc_probe.live.fetch_sub(1, std::memory_order_relaxed);
  // Blocks come from std::calloc, so a record must be released here and not with delete; calling
  // std::free directly would leave the live count too high.
  std::free(p);
}

// Records start as zero bytes and no constructor runs. Parsers rely on this: fields they do not
// set read as 0, and list heads and pointers start out null.
template <typename T>
T *new_record() {
  return static_cast<T *>(desc_calloc(1, sizeof(T)));
}

// Walks one range of class-specific bytes descriptor by descriptor. A
// descriptor of fewer than 3 bytes has no subtype and is stepped over; a
// bLength of 0, or one that runs past the end of the range, ends the walk
// of the range (what came before stays parsed). With `cs_interface_only`,
// descriptors of any other type are stepped over too.
template <typename Fn>
zelvo_error walk_range(const unsigned char *bytes, int length, bool cs_interface_only, Fn &&fn) {
  if (!bytes || length <= 0) return ZELVO_SUCCESS;
  size_t remaining = size_t(length);
  // Two bytes or fewer can't hold a subtype, so a tail that short is ignored.
  while (remaining > 2) {
    const size_t len = bytes[0];
    // A length of 0 would never advance the loop, and one beyond the remaining bytes would let the
    // callback read past the range.
    if (len == 0 || len > remaining) break;
    if (len >= 3 && (!cs_interface_only || bytes[1] == CS_INTERFACE)) {
      zelvo_error rc = fn(bytes, len);
      // The first error of the callback ends the walk, so callbacks return success for descriptors
      // they merely want to skip.
      if (rc != ZELVO_SUCCESS) return rc;
    }
    // Both move by the same len, which the check above keeps within remaining, so the subtraction
    // can't wrap.
    bytes += len;
    remaining -= len;
  }
  return ZELVO_SUCCESS;
}

// The class-specific bytes of an alternate setting in descriptor order: the
// interface's own, then each endpoint's. libusb files whatever follows an
// endpoint descriptor under that endpoint, and bulk cameras put their
// streaming descriptors there; SuperSpeed companions, interface
// associations and class-specific endpoint descriptors sit there too, so
// only class-specific interface descriptors are taken from endpoints.
template <typename Fn>
zelvo_error walk_altsetting(const libusb_interface_descriptor &alt, Fn &&fn) {
  // The interface's own bytes are passed on whatever their descriptor type; only the endpoint
  // ranges below are filtered.
  zelvo_error rc = walk_range(alt.extra, alt.extra_length, false, fn);
  // bNumEndpoints can't be relied on when the array pointer is null, so this test has to come
  // before the loop.
  if (rc != ZELVO_SUCCESS || !alt.endpoint) return rc;
  for (int i = 0; i < alt.bNumEndpoints; ++i) {
    rc = walk_range(alt.endpoint[i].extra, alt.endpoint[i].extra_length, true, fn);
    if (rc != ZELVO_SUCCESS) return rc;
  }
  return ZELVO_SUCCESS;
}

// position is an index into the configuration's interface array. Null means that there is no such
// interface or that it has no alternate setting; callers treat this as something to skip.
const libusb_interface_descriptor *first_altsetting(const libusb_config_descriptor *config, int position) {
  if (!config || !config->interface || position < 0 || position >= config->bNumInterfaces) return nullptr;
  const libusb_interface &iface = config->interface[position];
  if (iface.num_altsetting < 1 || !iface.altsetting) return nullptr;
  return &iface.altsetting[0];
}

// Reads the bControlSize byte at `size_offset` and the n bitmap bytes behind
// it; false when the descriptor does not hold them all.
bool read_bitmap(const byte_view &v, size_t size_offset, uint64_t &out) {
  uint8_t n;
  // Both checks run before the read. With the size byte at 7 and a value of 3, offsets 8 to 10
  // must exist, so the descriptor needs at least 11 bytes.
  if (!v.u8(size_offset, n) || !v.has(size_offset + 1, n)) return false;
  out = zelvo::get_le_bits(v.data() + size_offset + 1, n);
  return true;
}

// Null as long as the interface has no format; each caller tests for that before using the result.
zelvo_format_desc *last_format(zelvo_streaming_interface *vs) { return zelvo::list_tail(vs->formats); }

// The fields that the uncompressed and frame-based format layouts share.
void fill_guid_format(zelvo_format_desc *fmt, const unsigned char *d) {
  // Trusts the caller for the length: offsets up to 26 are read without a check.
  fmt->bFormatIndex = d[3];
  fmt->bNumFrameDescriptors = d[4];
  std::memcpy(fmt->guidFormat, d + 5, 16);
  fmt->bBitsPerPixel = d[21];
  fmt->bDefaultFrameIndex = d[22];
  fmt->bAspectRatioX = d[23];
  fmt->bAspectRatioY = d[24];
  fmt->bmInterlaceFlags = d[25];
  fmt->bCopyProtect = d[26];
}

// A null pointer is an error of the caller and is reported as such, while a descriptor that is too
// short is the device's and is skipped with success.
zelvo_error append_format(zelvo_streaming_interface *vs, const unsigned char *d, size_t length, size_t min_length,
                          void (*fill)(zelvo_format_desc *, const unsigned char *)) {
  if (!vs || !d) return ZELVO_ERROR_INVALID_PARAM;
  if (length < min_length) return ZELVO_SUCCESS;
  auto *fmt = new_record<zelvo_format_desc>();
  if (!fmt) return ZELVO_ERROR_NO_MEM;
  fmt->streaming_interface = vs;
  fmt->bDescriptorSubtype = static_cast<zelvo_vs_desc_subtype>(d[2]);
  // fill receives a record that is zeroed except for its owner and subtype, so it sets only what
  // its layout contains.
  fill(fmt, d);
  zelvo::list_append(vs->formats, fmt);
  return ZELVO_SUCCESS;
}

// Whether a frame descriptor holds its interval part: `count` discrete
// intervals from `at` on, or the continuous triple when the count is 0.
bool holds_intervals(const byte_view &v, size_t at, uint8_t count) {
  // The count is widened before the multiplication; the largest, 255, asks for 1020 bytes.
  return v.has(at, count == 0 ? 12 : 4 * size_t(count));
}

// A new frame record of the last format with the interval part read from
// `at` (checked by holds_intervals), or null when memory ran out.
zelvo_frame_desc *new_frame(zelvo_format_desc *fmt, const unsigned char *d, size_t at, uint8_t interval_type) {
  auto *frame = new_record<zelvo_frame_desc>();
  if (!frame) return nullptr;
  // The back pointer is set here, but the frame joins the format's list only in the callers, after
  // they have filled in the rest.
  frame->format = fmt;
  frame->bDescriptorSubtype = static_cast<zelvo_vs_desc_subtype>(d[2]);
  frame->bFrameIndex = d[3];
  frame->bFrameIntervalType = interval_type;
  if (interval_type == 0) {
    frame->dwMinFrameInterval = zelvo::get_le32(d + at);
    frame->dwMaxFrameInterval = zelvo::get_le32(d + at + 4);
    frame->dwFrameIntervalStep = zelvo::get_le32(d + at + 8);
    return frame;
  }
  // The spare entry stays 0 and marks the end, so the array can be read without the count.
  auto *intervals = static_cast<uint32_t *>(desc_calloc(size_t(interval_type) + 1, sizeof(uint32_t)));
  if (!intervals) {
    // A plain desc_free is enough, because the frame owns nothing else at this point.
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
  // Returning success keeps the walk going past an orphaned or truncated frame.
  if (!fmt || length < FRAME_FIXED) return ZELVO_SUCCESS;
  const byte_view v(d, length);
  // Safe to read before the interval check, as both offsets lie below FRAME_FIXED.
  const uint8_t interval_type = frame_based ? d[21] : d[25];
  if (!holds_intervals(v, FRAME_FIXED, interval_type)) return ZELVO_SUCCESS;

  zelvo_frame_desc *frame = new_frame(fmt, d, FRAME_FIXED, interval_type);
  if (!frame) return ZELVO_ERROR_NO_MEM;
  frame->bmCapabilities = d[4];
  frame->wWidth = zelvo::get_le16(d + 5);
  frame->wHeight = zelvo::get_le16(d + 7);
  frame->dwMinBitRate = zelvo::get_le32(d + 9);
  frame->dwMaxBitRate = zelvo::get_le32(d + 13);
  // The same offset 17 holds the default interval in one layout and the buffer size in the other,
  // so the flag must match the descriptor's subtype.
  if (frame_based) {
    frame->dwDefaultFrameInterval = zelvo::get_le32(d + 17);
    frame->dwBytesPerLine = zelvo::get_le32(d + 22);
  } else {
    frame->dwMaxVideoFrameBufferSize = zelvo::get_le32(d + 17);
    frame->dwDefaultFrameInterval = zelvo::get_le32(d + 21);
  }
  zelvo::list_append(fmt->frames, frame);
  return ZELVO_SUCCESS;
}

// Codec format descriptors have no GUID; they get the one of the frame-based
// format of the same codec, from the format table.
void set_codec_guid(zelvo_format_desc *fmt, zelvo_frame_format codec) {
  // A missing table entry is no error; the GUID is then left at zero.
  if (const zelvo_format_table_entry *entry = _get_format_entry(codec)) std::memcpy(fmt->guidFormat, entry->guid, 16);
}

// append_format calls this only for descriptors of at least FORMAT_H264_MIN bytes, which covers
// the table at the end.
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
  for (size_t i = 0; i < 20; ++i) fmt->wMaxMBperSec[i] = zelvo::get_le16(d + 12 + 2 * i);
}

// Parallels the H.264 layout up to d[6]; from d[7] on the fields differ, so the two can't share
// one function.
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
  fmt->wMaxMBperSec[0] = zelvo::get_le16(d + 11);
}

zelvo_error append_h264_frame(zelvo_format_desc *fmt, const unsigned char *d, size_t length) {
  const byte_view v(d, length);
  // With a count of 2 the descriptor must have 44 + 8 = 52 bytes; with 0 it needs 44 + 12 = 56 for
  // the continuous triple.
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
  // The same rule from offset 31: one interval asks for 35 bytes, the continuous triple for 43.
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

// Also serves half-built records: image_sizes may hold only some of the sizes and bCompression may
// still be null.
void free_still_frame(zelvo_still_frame_desc *still) {
  zelvo::list_free_all(still->image_sizes, [](zelvo_still_frame_res *res) { desc_free(res); });
  desc_free(still->bCompression);
  desc_free(still);
}

}  // namespace

// ---------------------------------------------------------------------------
// Release
// ---------------------------------------------------------------------------

void zelvo_free_device_info(zelvo_device_info *description) {
  // Accepts null, and also a description whose build stopped partway, since records are attached
  // to it only in a state that can be released.
  if (!description) return;
  zelvo_control_interface &ci = description->control_interface;
  auto release = [](auto *record) { desc_free(record); };
  zelvo::list_free_all(ci.input_terminals, release);
  zelvo::list_free_all(ci.selector_units, release);
  zelvo::list_free_all(ci.processing_units, release);
  zelvo::list_free_all(ci.extension_units, release);
  zelvo::list_free_all(ci.encoding_units, release);

  // Frees from the inside out: the lists of a format are reached through the format, and the
  // formats through their interface, so each owner goes after what it holds.
  zelvo::list_free_all(description->streaming_interfaces, [](zelvo_streaming_interface *vs) {
    zelvo::list_free_all(vs->formats, [](zelvo_format_desc *fmt) {
      zelvo::list_free_all(fmt->frames, [](zelvo_frame_desc *frame) {
        desc_free(frame->discrete_intervals);
        desc_free(frame);
      });
      zelvo::list_free_all(fmt->still_frames, free_still_frame);
      desc_free(fmt);
    });
    desc_free(vs);
  });

  // This configuration was allocated by libusb and must go back to it. The pointer is null for
  // borrowed configurations, which _zelvo_free_described_config clears beforehand.
  if (description->config_descriptor) libusb_free_config_descriptor(description->config_descriptor);
  desc_free(description);
}

// ---------------------------------------------------------------------------
// Building, and the VideoControl walk
// ---------------------------------------------------------------------------

zelvo_error zelvo_get_device_info(zelvo_device *device, zelvo_device_info **result) {
  if (!device || !result) return ZELVO_ERROR_INVALID_PARAM;
  auto *info = new_record<zelvo_device_info>();
  if (!info) return ZELVO_ERROR_NO_MEM;
  // Index 0 selects the first configuration, whichever one is active.
  if (libusb_get_config_descriptor(device->usb_device, 0, &info->config_descriptor) != LIBUSB_SUCCESS) {
    info->config_descriptor = nullptr;
    // Nothing has been parsed yet, so freeing the one record is enough.
    desc_free(info);
    return ZELVO_ERROR_IO;
  }
  zelvo_error rc = zelvo_scan_control(device, info);
  if (rc != ZELVO_SUCCESS) {
    // A scan that fails late leaves lists behind, so the full release is needed here; it also
    // frees the configuration. result is not written on failure.
    zelvo_free_device_info(info);
    return rc;
  }
  *result = info;
  return ZELVO_SUCCESS;
}

// Decides whether the device gets the vendor exception, then hands over to
// _zelvo_scan_control_config, which works without an open or even a non-null device.
zelvo_error zelvo_scan_control(zelvo_device *device, zelvo_device_info *description) {
  if (!device || !description) return ZELVO_ERROR_INVALID_PARAM;
  // The summary only serves the vendor exception. Without one the device
  // can't be judged, so its error ends the build rather than guessing.
  zelvo_device_descriptor *summary = nullptr;
  zelvo_error rc = zelvo_get_device_descriptor(device, &summary);
  if (rc != ZELVO_SUCCESS) return rc;
  // Needs the vendor ID together with one of the two product IDs; another product of the same
  // vendor gets the standard class check only.
  const int vendor_exception =
      summary->idVendor == 0x199E && (summary->idProduct == 0x8101 || summary->idProduct == 0x8102);
  // The two IDs have been reduced to a flag, so the summary can be released before the scan and no
  // later return has to do it.
  zelvo_free_device_descriptor(summary);
  return _zelvo_scan_control_config(device, description, vendor_exception);
}

// Finds the VideoControl interface and walks its descriptors, which also builds the streaming
// interfaces through the header. description must not be null, and its config_descriptor must be
// set beforehand. device may be null and is only passed along.
zelvo_error _zelvo_scan_control_config(zelvo_device *device, zelvo_device_info *description, int vendor_exception) {
  const libusb_config_descriptor *config = description->config_descriptor;
  if (!config || config->bNumInterfaces == 0) return ZELVO_ERROR_INVALID_DEVICE;

  const libusb_interface_descriptor *vc = nullptr;
  int position = 0;
  for (; position < config->bNumInterfaces; ++position) {
    const libusb_interface_descriptor *alt = first_altsetting(config, position);
    // An interface without alternate settings is passed over but still counts towards position.
    if (!alt) continue;
    // The subclass has to match in both cases; the exception only widens the accepted class.
    const bool vendor_vc =
        vendor_exception && alt->bInterfaceClass == CC_VENDOR_SPEC && alt->bInterfaceSubClass == SC_VIDEOCONTROL;
    const bool standard_vc = alt->bInterfaceClass == CC_VIDEO && alt->bInterfaceSubClass == SC_VIDEOCONTROL;
    if (vendor_vc || standard_vc) {
      vc = alt;
      // The first match wins, and any further VideoControl interface is left out.
      break;
    }
  }
  // Without a control interface there is nothing to walk, so the device is turned down.
  if (!vc) return ZELVO_ERROR_INVALID_DEVICE;

  zelvo_control_interface &ci = description->control_interface;
  ci.bInterfaceNumber = uint8_t(position);
  // The endpoint is optional; without one the address stays 0.
  if (vc->bNumEndpoints >= 1 && vc->endpoint) ci.bEndpointAddress = vc->endpoint[0].bEndpointAddress;
  // An error from a parser ends the walk and becomes the result of the whole scan.
  return walk_altsetting(*vc, [&](const unsigned char *d, size_t len) {
    return zelvo_parse_vc(device, description, d, len);
  });
}

// Routes one VideoControl descriptor by its subtype. Each parser either appends a finished record,
// skips the descriptor with success, or returns an error that ends the build.
zelvo_error zelvo_parse_vc(zelvo_device *device, zelvo_device_info *description, const unsigned char *descriptor,
                           size_t length) {
  if (!description || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  // walk_altsetting does not filter the interface's own bytes by type, so descriptors of other
  // types are dropped here.
  if (length < 3 || descriptor[1] != CS_INTERFACE) return ZELVO_SUCCESS;
  switch (descriptor[2]) {
    case VC_DESCRIPTOR_UNDEFINED:
      return ZELVO_ERROR_INVALID_DEVICE;
    case VC_HEADER:
      return zelvo_parse_vc_header(device, description, descriptor, length);
    case VC_INPUT_TERMINAL:
      return zelvo_parse_vc_input_terminal(device, description, descriptor, length);
    case VC_OUTPUT_TERMINAL:
      // Output terminals are valid but not recorded.
      return ZELVO_SUCCESS;
    case VC_SELECTOR_UNIT:
      return zelvo_parse_vc_selector_unit(device, description, descriptor, length);
    case VC_PROCESSING_UNIT:
      return zelvo_parse_vc_processing_unit(device, description, descriptor, length);
    case VC_EXTENSION_UNIT:
      return zelvo_parse_vc_extension_unit(device, description, descriptor, length);
    case VC_ENCODING_UNIT:
      return zelvo_parse_vc_encoding_unit(device, description, descriptor, length);
    default:  // anything later than 1.5
      // Stricter than zelvo_parse_vs, which ignores unknown subtypes: here one of them fails the
      // whole description.
      return ZELVO_ERROR_INVALID_DEVICE;
  }
}

// Stores the version, then scans every streaming interface that the header lists, so the
// VideoStreaming walk runs nested inside the VideoControl one.
zelvo_error zelvo_parse_vc_header(zelvo_device *device, zelvo_device_info *description,
                                  const unsigned char *descriptor, size_t length) {
  if (!description || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  if (length < VC_HEADER_MIN) return ZELVO_SUCCESS;
  zelvo_control_interface &ci = description->control_interface;
  ci.bcdUVC = zelvo::get_le16(descriptor + 3);
  // The version is binary-coded, so 0x0110 is 1.1 and 0x0150 is 1.5. Only the first two values
  // take the clock frequency; for the others the field keeps its value of 0.
  switch (ci.bcdUVC) {
    case 0x0100:
    case 0x010A:
      ci.dwClockFrequency = zelvo::get_le32(descriptor + 7);
      break;
    case 0x0110:
    case 0x0150:
      break;
    default:
      // An unknown version ends the build before any streaming interface is scanned.
      return ZELVO_ERROR_NOT_SUPPORTED;
  }
  // The length decides how many interfaces are listed, not bInCollection.
  for (size_t i = VC_HEADER_MIN; i < length; ++i) {
    zelvo_error rc = zelvo_scan_streaming(device, description, descriptor[i]);
    // Only real failures arrive here, such as running out of memory; a listed interface that does
    // not exist was already turned into success.
    if (rc != ZELVO_SUCCESS) return rc;
  }
  return ZELVO_SUCCESS;
}

zelvo_error zelvo_parse_vc_input_terminal(zelvo_device *, zelvo_device_info *description,
                                          const unsigned char *descriptor, size_t length) {
  if (!description || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  const byte_view v(descriptor, length);
  uint16_t type;
  // Only camera terminals have the focal lengths and control bitmap read below, so other input
  // terminals are skipped, as is a descriptor too short to hold a type.
  if (!v.u16(4, type) || type != ZELVO_ITT_CAMERA) return ZELVO_SUCCESS;
  uint64_t bitmap;
  // The bitmap is read before the record is allocated, so a truncated descriptor leaves nothing to
  // free. A size of 3 at offset 14 needs 15 + 3 = 18 bytes.
  if (length < CAMERA_TERMINAL_FIXED || !read_bitmap(v, 14, bitmap)) return ZELVO_SUCCESS;
  auto *term = new_record<zelvo_input_terminal>();
  if (!term) return ZELVO_ERROR_NO_MEM;
  term->bTerminalID = descriptor[3];
  term->wTerminalType = ZELVO_ITT_CAMERA;
  term->wObjectiveFocalLengthMin = zelvo::get_le16(descriptor + 8);
  term->wObjectiveFocalLengthMax = zelvo::get_le16(descriptor + 10);
  term->wOcularFocalLength = zelvo::get_le16(descriptor + 12);
  term->bmControls = bitmap;
  zelvo::list_append(description->control_interface.input_terminals, term);
  return ZELVO_SUCCESS;
}

zelvo_error zelvo_parse_vc_selector_unit(zelvo_device *, zelvo_device_info *description,
                                         const unsigned char *descriptor, size_t length) {
  if (!description || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  // Only the unit ID at offset 3 is kept, so four bytes are enough and the pin list is not
  // checked.
  if (length < SELECTOR_UNIT_MIN) return ZELVO_SUCCESS;
  auto *unit = new_record<zelvo_selector_unit>();
  if (!unit) return ZELVO_ERROR_NO_MEM;
  unit->bUnitID = descriptor[3];
  zelvo::list_append(description->control_interface.selector_units, unit);
  return ZELVO_SUCCESS;
}

zelvo_error zelvo_parse_vc_processing_unit(zelvo_device *, zelvo_device_info *description,
                                           const unsigned char *descriptor, size_t length) {
  if (!description || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  const byte_view v(descriptor, length);
  uint64_t bitmap;
  // bControlSize at offset 7 sets the length of the bitmap, which starts at offset 8; fields
  // behind the bitmap are not stored.
  if (length < PROCESSING_UNIT_FIXED || !read_bitmap(v, 7, bitmap)) return ZELVO_SUCCESS;
  auto *unit = new_record<zelvo_processing_unit>();
  if (!unit) return ZELVO_ERROR_NO_MEM;
  unit->bUnitID = descriptor[3];
  unit->bSourceID = descriptor[4];
  unit->bmControls = bitmap;
  zelvo::list_append(description->control_interface.processing_units, unit);
  return ZELVO_SUCCESS;
}

zelvo_error zelvo_parse_vc_extension_unit(zelvo_device *, zelvo_device_info *description,
                                          const unsigned char *descriptor, size_t length) {
  if (!description || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  const byte_view v(descriptor, length);
  // Must come before the read of the pin count at offset 21.
  if (length < EXTENSION_UNIT_FIXED) return ZELVO_SUCCESS;
  const size_t pins = descriptor[21];
  uint64_t bitmap;
  // The source pins push bControlSize back: with 1 pin it is at 22 + 1 = 23 and the bitmap starts
  // at 24. A pin count too large for the descriptor makes read_bitmap fail, and the unit is
  // skipped.
  if (!read_bitmap(v, EXTENSION_UNIT_FIXED + pins, bitmap)) return ZELVO_SUCCESS;
  auto *unit = new_record<zelvo_extension_unit>();
  if (!unit) return ZELVO_ERROR_NO_MEM;
  unit->bUnitID = descriptor[3];
  // The GUID covers offsets 4 to 19. Offset 20, between it and the pin count, is not stored.
  std::memcpy(unit->guidExtensionCode, descriptor + 4, 16);
  unit->bmControls = bitmap;
  zelvo::list_append(description->control_interface.extension_units, unit);
  return ZELVO_SUCCESS;
}

zelvo_error zelvo_parse_vc_encoding_unit(zelvo_device *, zelvo_device_info *description,
                                         const unsigned char *descriptor, size_t length) {
  if (!description || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  // bmControls and bmControlsRuntime both have bControlSize bytes.
  const byte_view v(descriptor, length);
  if (length < ENCODING_UNIT_FIXED) return ZELVO_SUCCESS;
  const size_t n = descriptor[6];
  // Both bitmaps are checked at once. With a size of 3 they take offsets 7 to 9 and 10 to 12, so
  // 13 bytes are needed.
  if (!v.has(ENCODING_UNIT_FIXED, 2 * n)) return ZELVO_SUCCESS;
  auto *unit = new_record<zelvo_encoding_unit>();
  if (!unit) return ZELVO_ERROR_NO_MEM;
  unit->bUnitID = descriptor[3];
  unit->bSourceID = descriptor[4];
  unit->bmControls = zelvo::get_le_bits(descriptor + ENCODING_UNIT_FIXED, n);
  // The runtime bitmap directly follows the first one, n bytes further on.
  unit->bmControlsRuntime = zelvo::get_le_bits(descriptor + ENCODING_UNIT_FIXED + n, n);
  zelvo::list_append(description->control_interface.encoding_units, unit);
  return ZELVO_SUCCESS;
}

// ---------------------------------------------------------------------------
// The VideoStreaming walk
// ---------------------------------------------------------------------------

zelvo_error zelvo_scan_streaming(zelvo_device *device, zelvo_device_info *description, int interface_number) {
  if (!description) return ZELVO_ERROR_INVALID_PARAM;
  // A listed number past the interface array names nothing: it is skipped,
  // and the interfaces that do exist stay usable.
  const libusb_interface_descriptor *alt = first_altsetting(description->config_descriptor, interface_number);
  if (!alt) return ZELVO_SUCCESS;
  auto *vs = new_record<zelvo_streaming_interface>();
  if (!vs) return ZELVO_ERROR_NO_MEM;
  vs->device_info = description;
  // Taken from the descriptor itself, whereas the lookup above used the listed number as a
  // position in the array.
  vs->bInterfaceNumber = alt->bInterfaceNumber;
  // The description owns the interface from here on, so an error from the walk below needs no
  // cleanup in this function.
  zelvo::list_append(description->streaming_interfaces, vs);
  return walk_altsetting(*alt, [&](const unsigned char *d, size_t len) {
    return zelvo_parse_vs(device, description, vs, d, len);
  });
}

zelvo_error zelvo_parse_vs(zelvo_device *, zelvo_device_info *, zelvo_streaming_interface *vs_interface,
                           const unsigned char *descriptor, size_t length) {
  if (!vs_interface || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  // walk_range already passes at least 3 bytes; the test protects direct callers.
  if (length < 3) return ZELVO_SUCCESS;
  switch (descriptor[2]) {
    case ZELVO_VS_INPUT_HEADER:
      return zelvo_parse_vs_input_header(vs_interface, descriptor, length);
    case ZELVO_VS_STILL_IMAGE_FRAME:
      return zelvo_parse_vs_still_image_frame(vs_interface, descriptor, length);
    case ZELVO_VS_FORMAT_UNCOMPRESSED:
      return zelvo_parse_vs_format_uncompressed(vs_interface, descriptor, length);
    // Uncompressed and MJPEG frames have the same fields at the same offsets.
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
      return ZELVO_SUCCESS;
  }
}

zelvo_error zelvo_parse_vs_input_header(zelvo_streaming_interface *vs_interface, const unsigned char *descriptor,
                                        size_t length) {
  if (!vs_interface || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  if (length < VS_INPUT_HEADER_MIN) return ZELVO_SUCCESS;
  // Clears bits 4 to 6, which are not part of an endpoint address; the direction in bit 7 and the
  // number in bits 0 to 3 stay.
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
                         static const uint8_t mjpg[4] = {0x4D, 0x4A, 0x50, 0x47};
                         fmt->bFormatIndex = d[3];
                         fmt->bNumFrameDescriptors = d[4];
                         // Only the first four of the 16 GUID bytes are written; the rest are 0
                         // from the allocation.
                         std::memcpy(fmt->guidFormat, mjpg, sizeof mjpg);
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
                         // The first 27 bytes match the uncompressed layout, so its fill function
                         // is reused and only the extra byte is added.
                         fill_guid_format(fmt, d);
                         fmt->bVariableSize = d[27];
                       });
}

zelvo_error zelvo_parse_vs_frame_uncompressed(zelvo_streaming_interface *vs_interface,
                                              const unsigned char *descriptor, size_t length) {
  // The flag selects the layout with the interval count at d[25].
  return append_frame(vs_interface, descriptor, length, false);
}

zelvo_error zelvo_parse_vs_frame_frame(zelvo_streaming_interface *vs_interface, const unsigned char *descriptor,
                                       size_t length) {
  // The flag selects the layout with the interval count at d[21] and dwBytesPerLine behind it.
  return append_frame(vs_interface, descriptor, length, true);
}

// The simulcast forms lead with the fields of the single-stream format, and
// are read as far as those go.
zelvo_error zelvo_parse_vs_format_codec(zelvo_streaming_interface *vs_interface, const unsigned char *descriptor,
                                        size_t length) {
  if (!vs_interface || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  if (length < 3) return ZELVO_SUCCESS;
  // Picks the minimum length and the fill function as a pair; mixing them up would let the fill
  // function read past the end of a short descriptor.
  switch (descriptor[2]) {
    case ZELVO_VS_FORMAT_H264:
    case ZELVO_VS_FORMAT_H264_SIMULCAST:
      return append_format(vs_interface, descriptor, length, FORMAT_H264_MIN, fill_h264_format);
    case ZELVO_VS_FORMAT_VP8:
    case ZELVO_VS_FORMAT_VP8_SIMULCAST:
      return append_format(vs_interface, descriptor, length, FORMAT_VP8_MIN, fill_vp8_format);
    default:
      return ZELVO_SUCCESS;
  }
}

// The frame layout follows from its own subtype, not from that of the parent format, which is
// simply the last one appended.
zelvo_error zelvo_parse_vs_frame_codec(zelvo_streaming_interface *vs_interface, const unsigned char *descriptor,
                                       size_t length) {
  if (!vs_interface || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  zelvo_format_desc *fmt = last_format(vs_interface);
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
  // Like the frames, a still image descriptor without a preceding format is skipped.
  if (!fmt || length < STILL_FIXED) return ZELVO_SUCCESS;
  const byte_view v(descriptor, length);
  const size_t sizes = descriptor[4];
  uint8_t compressions;
  // The first check fetches the count behind the sizes, the second makes sure that its patterns
  // are there. With 1 size and 2 patterns the count is at 9, the patterns at 10 and 11, and the
  // length must be at least 12.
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
      // Until the append at the end, this function is the sole owner of the record, so each
      // failure from here on frees it whole.
      free_still_frame(still);
      return ZELVO_ERROR_NO_MEM;
    }
    res->size_index = uint8_t(i + 1);
    // Each size takes four bytes, width first: the second one, i = 1, is read from offsets 9 and
    // 11.
    res->wWidth = zelvo::get_le16(descriptor + STILL_FIXED + 4 * i);
    res->wHeight = zelvo::get_le16(descriptor + STILL_FIXED + 4 * i + 2);
    zelvo::list_append(still->image_sizes, res);
  }
  if (compressions > 0) {
    still->bCompression = static_cast<uint8_t *>(desc_calloc(compressions, 1));
    if (!still->bCompression) {
      free_still_frame(still);
      return ZELVO_ERROR_NO_MEM;
    }
    std::memcpy(still->bCompression, descriptor + STILL_FIXED + 4 * sizes + 1, compressions);
  }
  // Set only once the array is filled, so the count and bCompression agree in a record that
  // reaches the list.
  still->bNumCompressionPattern = compressions;
  zelvo::list_append(fmt->still_frames, still);
  return ZELVO_SUCCESS;
}

// ---------------------------------------------------------------------------
// Descriptions over borrowed configuration descriptors
// ---------------------------------------------------------------------------

zelvo_error _zelvo_describe_config(const libusb_config_descriptor *config, int vendor_exception,
                                   zelvo_device_info **result) {
  // Builds a description over a configuration that the caller keeps. The result points to it, so
  // the configuration has to outlive the description, which must be released with
  // _zelvo_free_described_config.
  auto *info = new_record<zelvo_device_info>();
  if (!info) return ZELVO_ERROR_NO_MEM;
  info->config_descriptor = const_cast<libusb_config_descriptor *>(config);
  // No device is needed, since the vendor exception comes in as an argument and the parsers only
  // hand the device pointer on.
  zelvo_error rc = _zelvo_scan_control_config(nullptr, info, vendor_exception);
  if (rc != ZELVO_SUCCESS) {
    // The ordinary release would give the caller's configuration to libusb, so the borrowed
    // variant is used on failure too.
    _zelvo_free_described_config(info);
    return rc;
  }
  *result = info;
  return ZELVO_SUCCESS;
}

void _zelvo_free_described_config(zelvo_device_info *description) {
  if (!description) return;
  // Dropping the pointer first makes zelvo_free_device_info skip the configuration and free only
  // the records.
  description->config_descriptor = nullptr;
  zelvo_free_device_info(description);
}
