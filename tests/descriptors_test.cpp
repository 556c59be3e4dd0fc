// The description model and the VideoControl/VideoStreaming walks, on
// descriptors built field by field and parsed without a device.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "emu.h"
#include "internal.h"
#include "usb_config.h"
#include "uvc_bytes.h"

using namespace zelvo_test;

namespace {

// A description built from configuration bytes, released at scope end.
struct built {
  // Holds the configuration that info->config_descriptor points at. The destructor body frees info
  // first, and cfg goes afterwards with the members, so the description never outlives its bytes.
  usb_config cfg;
  zelvo_device_info *info = nullptr;
  // Stays at this value when the bytes don't parse, so a test that asserts ZELVO_SUCCESS, or a
  // particular refusal, stops there instead of going on with a null info.
  zelvo_error rc = ZELVO_ERROR_OTHER;
  explicit built(const bytes &config_bytes, int vendor_exception = 0) {
    std::string error;
    parsed = cfg.parse(config_bytes, &error);
    EXPECT_TRUE(parsed) << error;
    // Runs only on a parsed configuration. A refused build is expected to leave info null, which
    // several tests check next to rc.
    if (parsed) rc = _zelvo_describe_config(cfg.get(), vendor_exception, &info);
  }
  ~built() { _zelvo_free_described_config(info); }
  // Declared last, but its default initializer still runs before the constructor body, so the
  // value assigned there is the one that stays.
  bool parsed = false;
  // Dereferences info without a check, so a test has to assert rc before calling it.
  const zelvo_control_interface &vc() const { return info->control_interface; }
  // Gives the nth streaming record in list order, not the one with interface number n. Past the
  // end it is null, so tests assert the count or the build result before following it.
  zelvo_streaming_interface *vs(size_t n = 0) const { return nth(info->streaming_interfaces, n); }

  template <typename T>
  static T *nth(T *head, size_t n) {
    // Stops at the end of the list or after n steps. On a list of two, n = 1 gives the second
    // element and n = 2 gives null.
    for (; head && n; --n) head = head->next;
    return head;
  }
};

// Follows next until null and ignores prev. That matters because prev of the head leads to the
// tail, so a walk along prev would go round for ever.
template <typename T>
size_t count(const T *head) {
  size_t n = 0;
  for (; head; head = head->next) ++n;
  return n;
}

// Checks the list shape: prev of the head is the last element, every other
// prev leads back one step.
template <typename T>
void expect_list_shape(const T *head) {
  // An empty list has no head whose prev could be checked, so it passes. A test that needs
  // elements asserts the count as well.
  if (!head) return;
  const T *last = head;
  for (const T *e = head; e->next; e = e->next) {
    EXPECT_EQ(e->next->prev, e);
    last = e->next;
  }
  // With one element the loop above does not run and last is still the head, so a lone element
  // must have itself as prev.
  EXPECT_EQ(head->prev, last);
}

// Sixteen different bytes, so a GUID copied from the wrong offset or with bytes swapped fails the
// comparison.
const std::vector<uint8_t> guid_xu = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                      0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

// A camera: IAD, VideoControl interface 0 with an interrupt endpoint, and
// one streaming interface 1 whose alternate setting 0 holds `vs_body`.
bytes camera(const bytes &vc_body, const bytes &vs_body, uint16_t bcd = 0x0100, const bytes &listed = {1}) {
  // The order decides where libusb files the bytes: vc_body follows the header and precedes the
  // interrupt endpoint, so it belongs to interface 0's own extra bytes, and vs_body likewise to
  // alternate setting 0 of interface 1. The video endpoint sits in alternate setting 1. The first
  // argument is the number of interfaces, and `listed` holds the interface numbers that the
  // VideoControl header names.
  return config(2, cat({iad(0, 2), vc_interface(0), vc_header(bcd, 48000000, listed), vc_body,
                        endpoint(0x83, 0x03, 16, 8), vc_interrupt_endpoint(16), vs_interface(1), vs_body,
                        vs_interface(1, 1, 1), endpoint(0x81, 0x05, 3072)}));
}

// The smallest ordinary stream, one format with one frame. It serves as filler where a test is
// about the VideoControl side.
bytes yuyv_stream() {
  return cat({vs_input_header(1, 0x81, 3, 0), format_uncompressed(1, 1, guid_yuy2(), 16),
              frame(0x05, 1, 640, 480, {333333})});
}

}  // namespace

// Builds one camera that has each common kind of record and compares the fields one by one. The
// list counts are ASSERTs because the lines after them follow next pointers and would otherwise
// crash on a missing record.
TEST(Description, FullCameraFillsEveryRecord) {
  frame_fields f1;
  f1.capabilities = 1;
  f1.min_bit_rate = 147456000;
  // One more than the minimum, so the two bit rates can't be swapped unnoticed.
  f1.max_bit_rate = 147456001;
  f1.max_buffer = 614400;
  f1.default_interval = 333333;
  frame_fields f2 = f1;
  // Frame-based frames carry dwBytesPerLine and have no dwMaxVideoFrameBufferSize, so f2 expects 0
  // for the one and 1280 for the other.
  f2.max_buffer = 0;
  f2.bytes_per_line = 1280;
  format_fields ff;
  ff.default_frame = 2;
  ff.aspect_x = 16;
  ff.aspect_y = 9;
  ff.interlace = 0x86;
  ff.copy_protect = 1;
  // The bitmaps are given as little-endian bytes: {0x0E, 0x00, 0x22} must come out as 0x22000E,
  // {0x7F, 0x15} as 0x157F and {0xFF, 0x01} as 0x01FF.
  const bytes vc = cat({camera_terminal(1, {0x0E, 0x00, 0x22}, 10, 20, 30), processing_unit(2, 1, {0x7F, 0x15}),
                        selector_unit(4, {2, 1}), extension_unit(5, guid_xu, {4}, {0xFF, 0x01}),
                        output_terminal(3, 5)});
  // Three formats in a row, each followed by its own frames and stills. The second frame has an
  // empty interval list and takes 166666, 2000000 and 1 as minimum, maximum and step instead. The
  // colour descriptor at the end must not add a record.
  const bytes vs = cat({vs_input_header(3, 0x81, 3, 2), format_uncompressed(1, 2, guid_yuy2(), 16, ff),
                        frame(0x05, 1, 640, 480, {333333, 666666, 1000000}, f1),
                        frame(0x05, 2, 320, 240, {}, f1, 166666, 2000000, 1), still_frame(0, {{640, 480}}, {}),
                        format_mjpeg(2, 1, ff), frame(0x07, 1, 1280, 720, {333333}, f1),
                        still_frame(0x82, {{1280, 720}, {640, 480}}, {0, 1, 2}),
                        format_frame_based(3, 1, guid_h264(), 0, 1, ff),
                        frame(0x11, 1, 1920, 1080, {333333, 400000}, f2), color_format()});
  built b(camera(vc, vs));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  ASSERT_NE(b.info, nullptr);
  // The description keeps the caller's pointer here rather than a copy, which is why `built` holds
  // on to the configuration.
  EXPECT_EQ(b.info->config_descriptor, b.cfg.get());

  const zelvo_control_interface &ci = b.vc();
  EXPECT_EQ(ci.bcdUVC, 0x0100);
  EXPECT_EQ(ci.dwClockFrequency, 48000000u);
  // The status endpoint, taken from the endpoint descriptor of interface 0.
  EXPECT_EQ(ci.bEndpointAddress, 0x83);
  EXPECT_EQ(ci.bInterfaceNumber, 0);

  ASSERT_EQ(count(ci.input_terminals), 1u);
  const zelvo_input_terminal *ct = ci.input_terminals;
  // The same rule as in expect_list_shape, spelled out for a single element: the head is also the
  // tail.
  EXPECT_EQ(ct->prev, ct);
  EXPECT_EQ(ct->bTerminalID, 1);
  EXPECT_EQ(ct->wTerminalType, ZELVO_ITT_CAMERA);
  EXPECT_EQ(ct->wObjectiveFocalLengthMin, 10);
  EXPECT_EQ(ct->wObjectiveFocalLengthMax, 20);
  EXPECT_EQ(ct->wOcularFocalLength, 30);
  EXPECT_EQ(ct->bmControls, 0x22000Eu);

  ASSERT_EQ(count(ci.processing_units), 1u);
  EXPECT_EQ(ci.processing_units->bUnitID, 2);
  EXPECT_EQ(ci.processing_units->bSourceID, 1);
  EXPECT_EQ(ci.processing_units->bmControls, 0x157Fu);

  ASSERT_EQ(count(ci.selector_units), 1u);
  EXPECT_EQ(ci.selector_units->bUnitID, 4);

  ASSERT_EQ(count(ci.extension_units), 1u);
  EXPECT_EQ(ci.extension_units->bUnitID, 5);
  EXPECT_EQ(0, std::memcmp(ci.extension_units->guidExtensionCode, guid_xu.data(), 16));
  EXPECT_EQ(ci.extension_units->bmControls, 0x01FFu);

  ASSERT_EQ(count(b.info->streaming_interfaces), 1u);
  zelvo_streaming_interface *vsi = b.vs();
  // Back pointers are checked at each level: streaming interface to device info, format to
  // streaming interface, frame and still to format.
  EXPECT_EQ(vsi->device_info, b.info);
  EXPECT_EQ(vsi->bInterfaceNumber, 1);
  // Comes from the input header, not from the endpoint descriptor. The two agree here;
  // Streaming.InputHeader uses other values to tell them apart.
  EXPECT_EQ(vsi->bEndpointAddress, 0x81);
  EXPECT_EQ(vsi->bTerminalLink, 3);
  EXPECT_EQ(vsi->bStillCaptureMethod, 2);
  ASSERT_EQ(count(vsi->formats), 3u);
  expect_list_shape(vsi->formats);

  const zelvo_format_desc *yuyv = vsi->formats;
  EXPECT_EQ(yuyv->streaming_interface, vsi);
  EXPECT_EQ(yuyv->bDescriptorSubtype, ZELVO_VS_FORMAT_UNCOMPRESSED);
  EXPECT_EQ(yuyv->bFormatIndex, 1);
  EXPECT_EQ(yuyv->bNumFrameDescriptors, 2);
  EXPECT_EQ(0, std::memcmp(yuyv->guidFormat, guid_yuy2().data(), 16));
  EXPECT_EQ(yuyv->bBitsPerPixel, 16);
  EXPECT_EQ(yuyv->bDefaultFrameIndex, 2);
  EXPECT_EQ(yuyv->bAspectRatioX, 16);
  EXPECT_EQ(yuyv->bAspectRatioY, 9);
  EXPECT_EQ(yuyv->bmInterlaceFlags, 0x86);
  EXPECT_EQ(yuyv->bCopyProtect, 1);
  EXPECT_EQ(yuyv->bVariableSize, 0);
  ASSERT_EQ(count(yuyv->frames), 2u);

  const zelvo_frame_desc *discrete = yuyv->frames;
  EXPECT_EQ(discrete->format, yuyv);
  EXPECT_EQ(discrete->bDescriptorSubtype, ZELVO_VS_FRAME_UNCOMPRESSED);
  EXPECT_EQ(discrete->bFrameIndex, 1);
  EXPECT_EQ(discrete->bmCapabilities, 1);
  EXPECT_EQ(discrete->wWidth, 640);
  EXPECT_EQ(discrete->wHeight, 480);
  EXPECT_EQ(discrete->dwMinBitRate, 147456000u);
  EXPECT_EQ(discrete->dwMaxBitRate, 147456001u);
  EXPECT_EQ(discrete->dwMaxVideoFrameBufferSize, 614400u);
  EXPECT_EQ(discrete->dwDefaultFrameInterval, 333333u);
  EXPECT_EQ(discrete->bFrameIntervalType, 3);
  ASSERT_NE(discrete->discrete_intervals, nullptr);
  EXPECT_EQ(discrete->discrete_intervals[0], 333333u);
  EXPECT_EQ(discrete->discrete_intervals[1], 666666u);
  EXPECT_EQ(discrete->discrete_intervals[2], 1000000u);
  // The interval array ends with a 0 after the announced entries. With bFrameIntervalType 3 it has
  // four elements, so reading index 3 is within the array.
  EXPECT_EQ(discrete->discrete_intervals[3], 0u);
  // A frame with discrete intervals leaves the range fields at 0, and the continuous frame below
  // has a null array instead. Code that reads a frame has to look at which of the two forms it
  // got.
  EXPECT_EQ(discrete->dwMinFrameInterval, 0u);
  EXPECT_EQ(discrete->dwMaxFrameInterval, 0u);
  EXPECT_EQ(discrete->dwFrameIntervalStep, 0u);
  EXPECT_EQ(discrete->dwBytesPerLine, 0u);

  // Not null, since two frames were asserted above.
  const zelvo_frame_desc *continuous = discrete->next;
  EXPECT_EQ(continuous->bFrameIntervalType, 0);
  EXPECT_EQ(continuous->discrete_intervals, nullptr);
  EXPECT_EQ(continuous->dwMinFrameInterval, 166666u);
  EXPECT_EQ(continuous->dwMaxFrameInterval, 2000000u);
  EXPECT_EQ(continuous->dwFrameIntervalStep, 1u);

  ASSERT_EQ(count(yuyv->still_frames), 1u);
  const zelvo_still_frame_desc *still1 = yuyv->still_frames;
  EXPECT_EQ(still1->format, yuyv);
  EXPECT_EQ(still1->bDescriptorSubtype, ZELVO_VS_STILL_IMAGE_FRAME);
  ASSERT_EQ(count(still1->image_sizes), 1u);
  EXPECT_EQ(still1->bNumCompressionPattern, 0);
  // No compression patterns means a null pointer, not an empty array, so the count has to be
  // looked at before the pointer is used.
  EXPECT_EQ(still1->bCompression, nullptr);

  const zelvo_format_desc *mjpeg = yuyv->next;
  // An MJPEG format descriptor has no GUID field, so the build supplies this one: the four letters
  // followed by twelve zero bytes, which the initializer fills in.
  static const uint8_t mjpg_guid[16] = {'M', 'J', 'P', 'G'};
  EXPECT_EQ(mjpeg->bDescriptorSubtype, ZELVO_VS_FORMAT_MJPEG);
  EXPECT_EQ(mjpeg->bFormatIndex, 2);
  EXPECT_EQ(mjpeg->bNumFrameDescriptors, 1);
  EXPECT_EQ(0, std::memcmp(mjpeg->guidFormat, mjpg_guid, 16));
  EXPECT_EQ(mjpeg->bBitsPerPixel, 0);
  EXPECT_EQ(mjpeg->bVariableSize, 0);
  // The default frame index is stored as the descriptor gives it, even though this format has a
  // single frame and index 2 names none.
  EXPECT_EQ(mjpeg->bDefaultFrameIndex, 2);
  EXPECT_EQ(mjpeg->bAspectRatioX, 16);
  EXPECT_EQ(mjpeg->bAspectRatioY, 9);
  EXPECT_EQ(mjpeg->bmInterlaceFlags, 0x86);
  EXPECT_EQ(mjpeg->bCopyProtect, 1);
  ASSERT_EQ(count(mjpeg->frames), 1u);
  EXPECT_EQ(mjpeg->frames->bDescriptorSubtype, ZELVO_VS_FRAME_MJPEG);
  EXPECT_EQ(mjpeg->frames->dwMaxVideoFrameBufferSize, 614400u);
  EXPECT_EQ(mjpeg->frames->wWidth, 1280);
  ASSERT_EQ(count(mjpeg->still_frames), 1u);
  const zelvo_still_frame_desc *still2 = mjpeg->still_frames;
  EXPECT_EQ(still2->bEndpointAddress, 0x82);
  ASSERT_EQ(count(still2->image_sizes), 2u);
  expect_list_shape(still2->image_sizes);
  // Sizes are numbered from 1 in descriptor order, so 1280x720 is 1 and 640x480 is 2.
  EXPECT_EQ(still2->image_sizes->size_index, 1);
  EXPECT_EQ(still2->image_sizes->wWidth, 1280);
  EXPECT_EQ(still2->image_sizes->wHeight, 720);
  EXPECT_EQ(still2->image_sizes->next->size_index, 2);
  EXPECT_EQ(still2->image_sizes->next->wWidth, 640);
  EXPECT_EQ(still2->image_sizes->next->wHeight, 480);
  // An ASSERT, because the lines below read three entries of the array.
  ASSERT_EQ(still2->bNumCompressionPattern, 3);
  ASSERT_NE(still2->bCompression, nullptr);
  EXPECT_EQ(still2->bCompression[0], 0);
  EXPECT_EQ(still2->bCompression[1], 1);
  EXPECT_EQ(still2->bCompression[2], 2);

  const zelvo_format_desc *fb = mjpeg->next;
  EXPECT_EQ(fb->bDescriptorSubtype, ZELVO_VS_FORMAT_FRAME_BASED);
  EXPECT_EQ(fb->bFormatIndex, 3);
  EXPECT_EQ(0, std::memcmp(fb->guidFormat, guid_h264().data(), 16));
  EXPECT_EQ(fb->bVariableSize, 1);
  EXPECT_EQ(fb->bNumFrameDescriptors, 1);
  ASSERT_EQ(count(fb->frames), 1u);
  const zelvo_frame_desc *fbf = fb->frames;
  EXPECT_EQ(fbf->bDescriptorSubtype, ZELVO_VS_FRAME_FRAME_BASED);
  // The value at this place in a frame-based descriptor is not a buffer size, so the field stays 0
  // and dwBytesPerLine has its own value.
  EXPECT_EQ(fbf->dwMaxVideoFrameBufferSize, 0u);
  EXPECT_EQ(fbf->dwBytesPerLine, 1280u);
  EXPECT_EQ(fbf->dwDefaultFrameInterval, 333333u);
  EXPECT_EQ(fbf->bFrameIntervalType, 2);
  ASSERT_NE(fbf->discrete_intervals, nullptr);
  EXPECT_EQ(fbf->discrete_intervals[0], 333333u);
  EXPECT_EQ(fbf->discrete_intervals[1], 400000u);
  EXPECT_EQ(fbf->discrete_intervals[2], 0u);
  // The stills of the two earlier formats must not spill over to this one.
  EXPECT_EQ(fb->still_frames, nullptr);
}

TEST(Description, ListsKeepDescriptorOrder) {
  const bytes vc = cat({camera_terminal(1, {1}), camera_terminal(7, {2}), camera_terminal(9, {3}),
                        processing_unit(2, 1, {1}), processing_unit(6, 2, {1})});
  bytes vs = cat({vs_input_header(1, 0x81, 3, 0), format_mjpeg(1, 5)});
  // The width is derived from the index, 100 for frame 1 up to 500 for frame 5, so a swapped or
  // repeated record shows in both fields.
  for (uint8_t i = 1; i <= 5; ++i) append(vs, frame(0x07, i, uint16_t(100 * i), 100, {333333}));
  built b(camera(vc, vs));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  const zelvo_input_terminal *t = b.vc().input_terminals;
  expect_list_shape(t);
  ASSERT_EQ(count(t), 3u);
  EXPECT_EQ(t->bTerminalID, 1);
  EXPECT_EQ(t->next->bTerminalID, 7);
  // From the head, prev leads straight to the tail, here the third terminal with ID 9.
  EXPECT_EQ(t->prev->bTerminalID, 9);
  expect_list_shape(b.vc().processing_units);
  const zelvo_frame_desc *f = b.vs()->formats->frames;
  expect_list_shape(f);
  for (uint8_t i = 1; i <= 5; ++i, f = f->next) {
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bFrameIndex, i);
    EXPECT_EQ(f->wWidth, 100 * i);
  }
  // Five steps must end exactly at null. A sixth record would leave f pointing at it.
  EXPECT_EQ(f, nullptr);
}

// The bitmap rule: n bytes little-endian into 64 bits, bytes past the eighth dropped.
TEST(Description, ControlBitmaps) {
  struct bitmap_case {
    bytes bitmap;
    uint64_t expected;
  };
  // The cases run from no bytes, which gives 0, over {0x01, 0x02, 0x03}, which gives 0x030201, to
  // ten bytes, where 9 and 10 are dropped and the result equals that of the eight-byte case.
  const std::vector<bitmap_case> cases = {
      {{}, 0},
      {{0xA5}, 0xA5},
      {{0x01, 0x02, 0x03}, 0x030201},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201ull},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0x0807060504030201ull},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bitmap.size());
    // The same bytes go into a camera terminal, a processing unit and an extension unit, whose
    // bitmaps start at different offsets. All three must give the same number.
    built b(camera(cat({camera_terminal(1, c.bitmap), processing_unit(2, 1, c.bitmap),
                        extension_unit(3, guid_xu, {2, 1}, c.bitmap)}),
                   yuyv_stream()));
    ASSERT_EQ(b.rc, ZELVO_SUCCESS);
    ASSERT_NE(b.vc().input_terminals, nullptr);
    ASSERT_NE(b.vc().processing_units, nullptr);
    ASSERT_NE(b.vc().extension_units, nullptr);
    EXPECT_EQ(b.vc().input_terminals->bmControls, c.expected);
    EXPECT_EQ(b.vc().processing_units->bmControls, c.expected);
    EXPECT_EQ(b.vc().extension_units->bmControls, c.expected);
  }
}

// The bitmap sits behind the pin list: with 2 pins and 2 bitmap bytes at 25, 26.
TEST(Description, ExtensionUnitBitmapFollowsPins) {
  const bytes xu = extension_unit(9, guid_xu, {4, 5}, {0x34, 0x12});
  // Checks the builder before the parser. The GUID takes bytes 4 to 19, the control count 20, the
  // pin count 21 and the two pins 22 and 23, so the bitmap size is at 24 and the bitmap starts at
  // 25. If the layout were off, the failure would show here and not as a wrong bmControls.
  ASSERT_EQ(xu[21], 2);
  ASSERT_EQ(xu[24], 2);
  ASSERT_EQ(xu[25], 0x34);
  ASSERT_EQ(xu[26], 0x12);
  built b(camera(xu, yuyv_stream()));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  ASSERT_NE(b.vc().extension_units, nullptr);
  // A parser that ignored the pins would look for the size and the bitmap two bytes too early.
  EXPECT_EQ(b.vc().extension_units->bmControls, 0x1234u);
}

// The processing unit's bitmap size is the descriptor's own, whatever the version.
TEST(Description, ProcessingUnitBitmapSizeIsTheDescriptors) {
  // Three bitmap bytes, {0xFF, 0xFF, 0x07}, give 0x07FFFF. The second device below has two, {0xFF,
  // 0x05}, which give 0x05FF; no third byte may be taken from what follows.
  built v150(camera(processing_unit(2, 1, {0xFF, 0xFF, 0x07}, true), yuyv_stream(), 0x0150));
  ASSERT_EQ(v150.rc, ZELVO_SUCCESS);
  EXPECT_EQ(v150.vc().processing_units->bmControls, 0x07FFFFu);
  built v100(camera(processing_unit(2, 1, {0xFF, 0x05}), yuyv_stream(), 0x0100));
  ASSERT_EQ(v100.rc, ZELVO_SUCCESS);
  EXPECT_EQ(v100.vc().processing_units->bmControls, 0x05FFu);
}

TEST(Description, Versions) {
  struct version_case {
    uint16_t bcd;
    zelvo_error rc;
    uint32_t clock;
  };
  // Versions are matched as exact values and not as a range: 0x0101 lies between two accepted ones
  // and is still refused. The clock is kept for 0x0100 and 0x010A; for 0x0110 and 0x0150 the field
  // stays 0, although the header built by camera() holds 48000000 in each case.
  const std::vector<version_case> cases = {
      {0x0100, ZELVO_SUCCESS, 48000000}, {0x010A, ZELVO_SUCCESS, 48000000}, {0x0110, ZELVO_SUCCESS, 0},
      {0x0150, ZELVO_SUCCESS, 0},        {0x0200, ZELVO_ERROR_NOT_SUPPORTED, 0},
      {0x0101, ZELVO_ERROR_NOT_SUPPORTED, 0}, {0x0000, ZELVO_ERROR_NOT_SUPPORTED, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bcd);
    built b(camera(camera_terminal(1, {1}), yuyv_stream(), c.bcd));
    ASSERT_EQ(b.rc, c.rc);
    if (c.rc != ZELVO_SUCCESS) {
      EXPECT_EQ(b.info, nullptr);
      // A refused version has no description, so the checks below would dereference null.
      continue;
    }
    EXPECT_EQ(b.vc().bcdUVC, c.bcd);
    EXPECT_EQ(b.vc().dwClockFrequency, c.clock);
    EXPECT_EQ(count(b.info->streaming_interfaces), 1u);
  }
}

// Subtype 0 and everything after the encoding unit refuse the device.
TEST(Description, RefusedVideoControlSubtypes) {
  // Each array starts with its own true length, so the walk reaches the descriptor and the refusal
  // comes from the subtype, not from a bad length.
  const std::vector<bytes> refused = {{5, 0x24, 0x00, 0, 0}, {6, 0x24, 0x08, 1, 2, 3}, {4, 0x24, 0xFF, 0}};
  for (const auto &d : refused) {
    SCOPED_TRACE(int(d[2]));
    // The refused descriptor comes after a terminal and a processing unit that parse well. The
    // build still fails as a whole and hands out no partial description.
    built b(camera(cat({camera_terminal(1, {1}), processing_unit(2, 1, {1}), d}), yuyv_stream(), 0x0150));
    EXPECT_EQ(b.rc, ZELVO_ERROR_INVALID_DEVICE);
    EXPECT_EQ(b.info, nullptr);
  }
  // The same subtype in a descriptor of another type is not VideoControl's.
  built other(camera(bytes{13, 0x25, 0x07, 4, 2, 0, 3, 0, 0, 0, 0, 0, 0}, yuyv_stream(), 0x0150));
  // The 13 bytes have the encoding unit's subtype 0x07 but descriptor type 0x25, so the walk
  // passes over them and the build succeeds.
  EXPECT_EQ(other.rc, ZELVO_SUCCESS);
}

TEST(Description, HeaderLengthDecidesTheListedInterfaces) {
  // bLength 14 with bInCollection 1: both bytes are interface numbers.
  bytes header = vc_header(0x0100, 1, {1, 2});
  // Byte 11 is the announced count and the interface numbers start at byte 12. The parser takes
  // the number of entries from the length, 14 - 12 = 2, so lowering the count to 1 must not lose
  // interface 2.
  header[11] = 1;
  const bytes body = cat({vc_interface(0), header, endpoint(0x83, 3, 16), vs_interface(1), yuyv_stream(),
                          vs_interface(2), yuyv_stream()});
  built b(config(3, body));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  ASSERT_EQ(count(b.info->streaming_interfaces), 2u);
  EXPECT_EQ(b.vs(0)->bInterfaceNumber, 1);
  EXPECT_EQ(b.vs(1)->bInterfaceNumber, 2);
  expect_list_shape(b.info->streaming_interfaces);

  // bLength 12: no interface at all, and the build still succeeds.
  built none(config(2, cat({vc_interface(0), vc_header(0x0100, 1, {}), camera_terminal(1, {1}),
                            endpoint(0x83, 3, 16), vs_interface(1), yuyv_stream()})));
  ASSERT_EQ(none.rc, ZELVO_SUCCESS);
  // 12 - 12 leaves no interface numbers, so the stream of interface 1 is present in the
  // configuration but not described. The header itself and the camera terminal are still read.
  EXPECT_EQ(none.info->streaming_interfaces, nullptr);
  EXPECT_EQ(count(none.vc().input_terminals), 1u);
}

// Streaming interfaces are parsed when the header is met, in its order.
TEST(Description, StreamingInterfacesInHeaderOrder) {
  // The header names 2 before 1 while the configuration has them the other way round. The
  // different endpoint addresses, 0x82 and 0x81, show that each record was filled from its own
  // interface.
  const bytes body = cat({vc_interface(0), vc_header(0x0110, 0, {2, 1}), endpoint(0x83, 3, 16), vs_interface(1),
                          vs_input_header(1, 0x81, 3, 0), format_mjpeg(1, 0), vs_interface(2),
                          vs_input_header(1, 0x82, 3, 0), format_mjpeg(1, 0)});
  built b(config(3, body));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  ASSERT_EQ(count(b.info->streaming_interfaces), 2u);
  EXPECT_EQ(b.vs(0)->bInterfaceNumber, 2);
  EXPECT_EQ(b.vs(0)->bEndpointAddress, 0x82);
  EXPECT_EQ(b.vs(1)->bInterfaceNumber, 1);
}

TEST(Description, SecondHeaderIsParsedAgain) {
  // camera() puts its own 0x0100 header first, and the extra 0x0110 header follows as part of the
  // VideoControl body.
  built b(camera(vc_header(0x0110, 0, {1}), yuyv_stream(), 0x0100));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  EXPECT_EQ(b.vc().bcdUVC, 0x0110);
  // A 0x0110 header does not write the clock, so the earlier value survives while bcdUVC is
  // replaced.
  EXPECT_EQ(b.vc().dwClockFrequency, 48000000u);  // left from the first header
  // Each header scans the interfaces it lists, and interface 1 is listed by both. The result is
  // two records for one interface, each with its own list of formats.
  ASSERT_EQ(count(b.info->streaming_interfaces), 2u);
  EXPECT_EQ(b.vs(0)->bInterfaceNumber, 1);
  EXPECT_EQ(b.vs(1)->bInterfaceNumber, 1);
  EXPECT_EQ(count(b.vs(1)->formats), 1u);
}

TEST(Description, SkippedVideoControlDescriptors) {
  // None of these leaves a record: two input terminals that are not of the camera type, an output
  // terminal, and two descriptors whose type byte is not 0x24. The last one would otherwise read
  // as an input terminal.
  const bytes vc = cat({input_terminal(1, 0x0202), input_terminal(2, 0x0101), output_terminal(3, 1),
                        bytes{5, 0x25, 0x01, 0, 0}, bytes{9, 0x41, 0x02, 1, 0x01, 0x02, 0, 0, 0}});
  built b(camera(vc, yuyv_stream()));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  EXPECT_EQ(b.vc().input_terminals, nullptr);
  EXPECT_EQ(b.vc().processing_units, nullptr);
  // Passing over the descriptors above must not keep the header's streaming interface from being
  // read.
  EXPECT_EQ(count(b.info->streaming_interfaces), 1u);
}

TEST(Description, FindingTheVideoControlInterface) {
  // Position 2 of the interface array, whose descriptor says 5.
  const bytes at2 = config(4, cat({interface(0, 0, 0, 0x01, 0x01), interface(1, 0, 0, 0xFF, 0x00),
                                   interface(5, 0, 1, 0x0E, 0x01), vc_header(0x0100, 1, {3}),
                                   endpoint(0x87, 3, 16), vs_interface(3), yuyv_stream()}));
  built b(at2);
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  // The position in the interface array is reported, not the number 5 in the descriptor. The
  // numbers in the header's list are used as positions too, so 3 here means the fourth entry.
  EXPECT_EQ(b.vc().bInterfaceNumber, 2);
  EXPECT_EQ(b.vc().bEndpointAddress, 0x87);
  ASSERT_EQ(count(b.info->streaming_interfaces), 1u);
  EXPECT_EQ(b.vs()->bInterfaceNumber, 3);

  // No endpoint: no status endpoint.
  built no_ep(config(2, cat({vc_interface(0, 0), vc_header(0x0100, 1, {1}), vs_interface(1), yuyv_stream()})));
  ASSERT_EQ(no_ep.rc, ZELVO_SUCCESS);
  EXPECT_EQ(no_ep.vc().bEndpointAddress, 0);

  // The first qualifying interface wins; the protocol is not examined.
  built first(config(3, cat({interface(0, 0, 0, 0x0E, 0x02), interface(1, 0, 0, 0x0E, 0x01),
                             vc_header(0x0100, 1, {0}), interface(2, 0, 0, 0x0E, 0x01),
                             vc_header(0x0110, 1, {0})})));
  ASSERT_EQ(first.rc, ZELVO_SUCCESS);
  // Interface 0 has the video class but subclass 2, so it is passed over. Interfaces 1 and 2 both
  // qualify, and their headers carry different versions, so bcdUVC shows that the first one was
  // read.
  EXPECT_EQ(first.vc().bInterfaceNumber, 1);
  EXPECT_EQ(first.vc().bcdUVC, 0x0100);

  // No interface at all, and none that qualifies.
  built empty(config(0, {}));
  EXPECT_EQ(empty.rc, ZELVO_ERROR_INVALID_DEVICE);
  built audio(config(1, interface(0, 0, 0, 0x01, 0x01)));
  EXPECT_EQ(audio.rc, ZELVO_ERROR_INVALID_DEVICE);
  EXPECT_EQ(audio.info, nullptr);
}

// Class 0xFF subclass 1 is VideoControl only with the vendor exception.
TEST(Description, VendorSpecificControlInterface) {
  // The streaming interface has class 0xFF as well. It is found through the header's list, and the
  // successful build shows that its own class is not what decides.
  const bytes vendor = config(2, cat({interface(0, 0, 1, 0xFF, 0x01), vc_header(0x0100, 1, {1}),
                                      endpoint(0x81, 3, 16), interface(1, 0, 0, 0xFF, 0x02), yuyv_stream()}));
  built with(vendor, 1);
  ASSERT_EQ(with.rc, ZELVO_SUCCESS);
  EXPECT_EQ(with.vc().bcdUVC, 0x0100);
  EXPECT_EQ(count(with.info->streaming_interfaces), 1u);
  built without(vendor, 0);
  // The same bytes without the exception: no interface qualifies, so the build ends before any
  // header is read.
  EXPECT_EQ(without.rc, ZELVO_ERROR_INVALID_DEVICE);

  // A standard one later in the array qualifies without the exception.
  const bytes both = config(3, cat({interface(0, 0, 0, 0xFF, 0x01), vc_header(0x0110, 1, {}), vc_interface(1, 0),
                                    vc_header(0x0100, 1, {2}), vs_interface(2), yuyv_stream()}));
  // Interface 0 would qualify with the exception and carries a 0x0110 header. Without it the
  // search goes on to interface 1, which the version 0x0100 below confirms.
  built standard(both, 0);
  ASSERT_EQ(standard.rc, ZELVO_SUCCESS);
  EXPECT_EQ(standard.vc().bInterfaceNumber, 1);
  EXPECT_EQ(standard.vc().bcdUVC, 0x0100);
}

// -----------------------------------------------------------------------------
// VideoStreaming
// -----------------------------------------------------------------------------

TEST(Streaming, IntervalKinds) {
  // One discrete interval, a continuous range, and the longest discrete list. A frame has 26 bytes
  // before its intervals, so 57 of them make 26 + 4 * 57 = 254 bytes; one more would make 258,
  // which no longer fits the single length byte.
  const bytes vs = cat({vs_input_header(1, 0x81, 3, 0), format_uncompressed(1, 3, guid_yuy2(), 16),
                        frame(0x05, 1, 160, 120, {333333}), frame(0x05, 2, 320, 240, {}, {}, 100, 200, 10),
                        frame(0x05, 3, 640, 480, std::vector<uint32_t>(57, 400000))});
  built b(camera({}, vs));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  const zelvo_frame_desc *one = b.vs()->formats->frames;
  ASSERT_EQ(count(one), 3u);
  EXPECT_EQ(one->bFrameIntervalType, 1);
  ASSERT_NE(one->discrete_intervals, nullptr);
  EXPECT_EQ(one->discrete_intervals[0], 333333u);
  // Even a single interval is followed by the closing 0.
  EXPECT_EQ(one->discrete_intervals[1], 0u);
  const zelvo_frame_desc *cont = one->next;
  EXPECT_EQ(cont->discrete_intervals, nullptr);
  EXPECT_EQ(cont->dwMinFrameInterval, 100u);
  EXPECT_EQ(cont->dwMaxFrameInterval, 200u);
  EXPECT_EQ(cont->dwFrameIntervalStep, 10u);
  const zelvo_frame_desc *many = cont->next;
  // 57 intervals fill a descriptor of 254 bytes, the most a bLength can hold.
  EXPECT_EQ(many->bFrameIntervalType, 57);
  ASSERT_NE(many->discrete_intervals, nullptr);
  EXPECT_EQ(many->discrete_intervals[56], 400000u);
  // The closing 0 is extra to the announced count, so this array needs 58 elements.
  EXPECT_EQ(many->discrete_intervals[57], 0u);
}

// Frames and stills belong to the format before them; the kinds are not matched.
TEST(Streaming, FramesAttachToThePrecedingFormat) {
  // The last frame has the MJPEG subtype but follows the uncompressed format. It must go to that
  // format, since attachment goes by position alone.
  const bytes vs = cat({vs_input_header(2, 0x81, 3, 2), format_mjpeg(1, 1), frame(0x07, 1, 640, 480, {333333}),
                        format_uncompressed(2, 2, guid_yuy2(), 16), frame(0x05, 1, 320, 240, {333333}),
                        frame(0x07, 2, 160, 120, {333333}), still_frame(0, {{320, 240}}, {})});
  built b(camera({}, vs));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  const zelvo_format_desc *first = b.vs()->formats;
  const zelvo_format_desc *second = first->next;
  EXPECT_EQ(count(first->frames), 1u);
  EXPECT_EQ(first->still_frames, nullptr);
  ASSERT_EQ(count(second->frames), 2u);
  EXPECT_EQ(second->frames->format, second);
  // The frame keeps the subtype of its own descriptor, so this field can differ from the kind of
  // the format it hangs on.
  EXPECT_EQ(second->frames->next->bDescriptorSubtype, ZELVO_VS_FRAME_MJPEG);
  ASSERT_EQ(count(second->still_frames), 1u);
  EXPECT_EQ(second->still_frames->format, second);
}

// Every field of the codec descriptors lands in its record, each value unlike
// its neighbours so an offset that is one off shows; the formats carry their
// codec's GUID, so both H.264 styles look alike to lookups.
TEST(Streaming, CodecFormatsAndFramesKeepTheirFields) {
  // The fields are positional: default frame, configuration delay, slice modes, partition count,
  // sync frame types, resolution scaling, rate control modes and the macroblock rates. The
  // partition count is 0 here, and in v below the slice modes are 0, because the other codec has
  // no such field.
  codec_format_fields h{2, 3, 0x05, 0, 0x43, 0x07, 0x0D, {}};
  // An H.264 format has 20 of these words. They run from 0x0100 to 0x0113, all different, so a
  // shifted copy can't match.
  for (uint16_t i = 0; i < 20; ++i) h.max_mb_per_sec.push_back(uint16_t(0x100 + i));
  codec_format_fields v{1, 4, 0, 8, 0x21, 0x02, 0x11, {0x1234}};
  codec_frame_fields hf;
  hf.sar_width = 4;
  hf.sar_height = 3;
  hf.profile = 0x640C;
  hf.level = 41;
  hf.toolset = 0x0102;
  hf.usages = 0x00010203;
  hf.capabilities = 0x0A0B;
  hf.svc = 0x11223344;
  hf.mvc = 0x55667788;
  hf.min_bit_rate = 64000;
  hf.max_bit_rate = 22000000;
  // Differs from the first listed interval, 333333, so taking that one as the default would fail.
  hf.default_interval = 666666;
  codec_frame_fields vf;
  vf.usages = 0x00000005;
  vf.capabilities = 0x0C0D;
  vf.scalability = 0x99AABBCC;
  vf.min_bit_rate = 32000;
  vf.max_bit_rate = 8000000;
  vf.default_interval = 333333;
  // The two formats with frames come first, then the simulcast subtypes 0x15 and 0x18 of the same
  // layouts with no frames. The version is 0x0150, the one that defines these codec descriptors.
  const bytes vs = cat({vs_input_header(3, 0x81, 3, 0), format_h264(1, 2, h),
                        frame_h264(1, 1920, 1080, {333333, 666666}, hf), frame_h264(2, 640, 480, {}, hf, 100, 200, 10),
                        format_vp8(2, 1, v), frame_vp8(1, 1280, 720, {333333}, vf),
                        format_h264(3, 0, h, 0x15), format_vp8(4, 0, v, 0x18)});
  built b(camera({}, vs, 0x0150));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  const zelvo_format_desc *h264 = b.vs()->formats;
  ASSERT_EQ(count(h264), 4u);
  EXPECT_EQ(h264->bDescriptorSubtype, ZELVO_VS_FORMAT_H264);
  EXPECT_EQ(h264->bFormatIndex, 1);
  EXPECT_EQ(h264->bNumFrameDescriptors, 2);
  EXPECT_EQ(h264->bDefaultFrameIndex, 2);
  EXPECT_EQ(h264->bMaxCodecConfigDelay, 3);
  EXPECT_EQ(h264->bmSupportedSliceModes, 0x05);
  EXPECT_EQ(h264->bmSupportedSyncFrameTypes, 0x43);
  EXPECT_EQ(h264->bResolutionScaling, 0x07);
  EXPECT_EQ(h264->bmSupportedRateControlModes, 0x0D);
  // Compares all 20 words at once; the pointer pair covers the whole range the descriptor fills.
  EXPECT_EQ(std::vector<uint16_t>(h264->wMaxMBperSec, h264->wMaxMBperSec + 20), h.max_mb_per_sec);
  EXPECT_EQ(_format_from_guid(h264->guidFormat), ZELVO_FRAME_FORMAT_H264);
  EXPECT_EQ(0, std::memcmp(h264->guidFormat, guid_h264().data(), 16));
  EXPECT_EQ(h264->bBitsPerPixel, 0);

  ASSERT_EQ(count(h264->frames), 2u);
  const zelvo_frame_desc *f = h264->frames;
  EXPECT_EQ(f->format, h264);
  EXPECT_EQ(f->bDescriptorSubtype, ZELVO_VS_FRAME_H264);
  EXPECT_EQ(f->bFrameIndex, 1);
  EXPECT_EQ(f->wWidth, 1920);
  EXPECT_EQ(f->wHeight, 1080);
  EXPECT_EQ(f->wSARwidth, 4);
  EXPECT_EQ(f->wSARheight, 3);
  EXPECT_EQ(f->wProfile, 0x640C);
  EXPECT_EQ(f->bLevelIDC, 41);
  EXPECT_EQ(f->wConstrainedToolset, 0x0102);
  EXPECT_EQ(f->bmSupportedUsages, 0x00010203u);
  EXPECT_EQ(f->bmCodecCapabilities, 0x0A0B);
  // Codec frames report their capabilities in bmCodecCapabilities, which is wider. The one-byte
  // field of the older frame kinds stays 0.
  EXPECT_EQ(f->bmCapabilities, 0);
  EXPECT_EQ(f->bmSVCCapabilities, 0x11223344u);
  EXPECT_EQ(f->bmMVCCapabilities, 0x55667788u);
  EXPECT_EQ(f->dwMinBitRate, 64000u);
  EXPECT_EQ(f->dwMaxBitRate, 22000000u);
  EXPECT_EQ(f->dwDefaultFrameInterval, 666666u);
  EXPECT_EQ(f->dwMaxVideoFrameBufferSize, 0u);
  ASSERT_EQ(f->bFrameIntervalType, 2);
  EXPECT_EQ(f->discrete_intervals[0], 333333u);
  EXPECT_EQ(f->discrete_intervals[1], 666666u);
  EXPECT_EQ(f->discrete_intervals[2], 0u);
  // The second H.264 frame was built without a list, so its range of 100, 200 and 10 must appear
  // and the array must be null, as with the uncompressed kind.
  const zelvo_frame_desc *cont = f->next;
  EXPECT_EQ(cont->discrete_intervals, nullptr);
  EXPECT_EQ(cont->dwMinFrameInterval, 100u);
  EXPECT_EQ(cont->dwMaxFrameInterval, 200u);
  EXPECT_EQ(cont->dwFrameIntervalStep, 10u);

  const zelvo_format_desc *vp8 = h264->next;
  EXPECT_EQ(vp8->bDescriptorSubtype, ZELVO_VS_FORMAT_VP8);
  EXPECT_EQ(vp8->bDefaultFrameIndex, 1);
  EXPECT_EQ(vp8->bMaxCodecConfigDelay, 4);
  EXPECT_EQ(vp8->bSupportedPartitionCount, 8);
  EXPECT_EQ(vp8->bmSupportedSyncFrameTypes, 0x21);
  EXPECT_EQ(vp8->bResolutionScaling, 0x02);
  EXPECT_EQ(vp8->bmSupportedRateControlModes, 0x11);
  // A VP8 format has a single macroblock rate. It goes into the first element, and the rest of the
  // array stays 0.
  EXPECT_EQ(vp8->wMaxMBperSec[0], 0x1234);
  EXPECT_EQ(vp8->wMaxMBperSec[1], 0);
  EXPECT_EQ(_format_from_guid(vp8->guidFormat), ZELVO_FRAME_FORMAT_VP8);
  ASSERT_EQ(count(vp8->frames), 1u);
  // f is reused and now points at the VP8 frame.
  f = vp8->frames;
  EXPECT_EQ(f->bDescriptorSubtype, ZELVO_VS_FRAME_VP8);
  EXPECT_EQ(f->wWidth, 1280);
  EXPECT_EQ(f->wHeight, 720);
  EXPECT_EQ(f->bmSupportedUsages, 5u);
  EXPECT_EQ(f->bmCodecCapabilities, 0x0C0D);
  EXPECT_EQ(f->bmScalabilityCapabilities, 0x99AABBCCu);
  EXPECT_EQ(f->dwMinBitRate, 32000u);
  EXPECT_EQ(f->dwMaxBitRate, 8000000u);
  EXPECT_EQ(f->dwDefaultFrameInterval, 333333u);
  // Profile is an H.264 field. A value here would mean the VP8 frame had been read with the H.264
  // layout.
  EXPECT_EQ(f->wProfile, 0);

  // The simulcast forms, read as their single-stream formats.
  const zelvo_format_desc *h264s = vp8->next, *vp8s = h264s->next;
  EXPECT_EQ(h264s->bDescriptorSubtype, ZELVO_VS_FORMAT_H264_SIMULCAST);
  EXPECT_EQ(h264s->bmSupportedSliceModes, 0x05);
  EXPECT_EQ(_format_from_guid(h264s->guidFormat), ZELVO_FRAME_FORMAT_H264);
  EXPECT_EQ(vp8s->bDescriptorSubtype, ZELVO_VS_FORMAT_VP8_SIMULCAST);
  EXPECT_EQ(vp8s->bSupportedPartitionCount, 8);
  EXPECT_EQ(_format_from_guid(vp8s->guidFormat), ZELVO_FRAME_FORMAT_VP8);
}

// Encoding units: bControlSize decides both bitmaps' widths; more than 8
// bytes keep their first 8.
TEST(Description, EncodingUnits) {
  // The units cover three widths. Three bytes, {0xCD, 0x3E, 0x01}, give 0x013ECD; nine bytes
  // exceed the 64-bit field; and width 0 leaves both bitmaps at 0.
  const bytes vc = cat({camera_terminal(1, {1}), processing_unit(2, 1, {1}), encoding_unit(7, 2, {0xCD, 0x3E, 0x01}, {0xC0, 0x07, 0x00}),
                        encoding_unit(8, 7, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1}),
                        encoding_unit(9, 8, {}, {})});
  built b(camera(vc, yuyv_stream(), 0x0150));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  const zelvo_encoding_unit *eu = b.vc().encoding_units;
  ASSERT_EQ(count(eu), 3u);
  expect_list_shape(eu);
  EXPECT_EQ(eu->bUnitID, 7);
  EXPECT_EQ(eu->bSourceID, 2);
  EXPECT_EQ(eu->bmControls, 0x013ECDu);
  EXPECT_EQ(eu->bmControlsRuntime, 0x0007C0u);
  EXPECT_EQ(eu->next->bmControls, 0x0807060504030201u);
  // The second bitmap starts after all nine bytes of the first, although only eight of those are
  // kept. Stepping by the kept eight would read the leftover 9 first and give 0x0304050607080909.
  EXPECT_EQ(eu->next->bmControlsRuntime, 0x0203040506070809u);
  EXPECT_EQ(eu->next->next->bmControls, 0u);
  // Encoding units have their own list, so the one processing unit stays alone in its list.
  EXPECT_EQ(count(b.vc().processing_units), 1u);
}

TEST(Streaming, InputHeader) {
  // The address byte 0xF1 has bits 4 to 6 set, which are not part of an endpoint address. They
  // must be dropped: 0xF1 becomes 0x81, direction bit and endpoint number.
  built b(camera({}, cat({vs_input_header(1, 0xF1, 7, 2), format_mjpeg(1, 0)})));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  EXPECT_EQ(b.vs()->bEndpointAddress, 0x81);
  EXPECT_EQ(b.vs()->bTerminalLink, 7);
  EXPECT_EQ(b.vs()->bStillCaptureMethod, 2);

  // A second header overwrites; none leaves the fields 0.
  built twice(camera({}, cat({vs_input_header(1, 0x81, 3, 1), vs_input_header(1, 0x02, 4, 2)})));
  ASSERT_EQ(twice.rc, ZELVO_SUCCESS);
  EXPECT_EQ(twice.vs()->bEndpointAddress, 0x02);
  EXPECT_EQ(twice.vs()->bTerminalLink, 4);
  built none(camera({}, format_mjpeg(1, 0)));
  ASSERT_EQ(none.rc, ZELVO_SUCCESS);
  EXPECT_EQ(none.vs()->bEndpointAddress, 0);
  // Formats are read even when no input header came before them.
  EXPECT_EQ(count(none.vs()->formats), 1u);
}

// Unhandled subtypes are skipped; counts that descriptors announce are kept, not followed.
TEST(Streaming, SkippedSubtypesAndAnnouncedCounts) {
  bytes h264 = format_frame_based(1, 1, guid_h264(), 0, 1);
  // Byte 2 is the subtype. The body is still that of a frame-based format, 28 bytes, while an
  // H.264 format needs 52, so no format comes of it.
  h264[2] = 0x13;  // VS_FORMAT_H264
  bytes h264_frame = frame(0x11, 1, 1920, 1080, {333333});
  // Relabelled the same way as an H.264 frame. With its single interval it is also shorter than
  // that layout needs, and there is no format it could attach to.
  h264_frame[2] = 0x14;
  const bytes skipped = cat({vs_input_header(1, 0x81, 3, 0), h264, h264_frame, bytes{4, 0x24, 0x02, 0},
                             bytes{7, 0x24, 0x0A, 1, 0, 0, 0}, color_format(), bytes{5, 0x24, 0x12, 1, 0}});
  built only_h264(camera({}, skipped));
  ASSERT_EQ(only_h264.rc, ZELVO_SUCCESS);
  ASSERT_EQ(count(only_h264.info->streaming_interfaces), 1u);
  // The streaming interface is still recorded, just without formats.
  EXPECT_EQ(only_h264.vs()->formats, nullptr);

  // The header announces nine formats and two follow; the formats announce seven and four frames
  // and one follows each. A parser that counted on these numbers would run past the data.
  built announced(camera({}, cat({vs_input_header(9, 0x81, 3, 0), format_frame_based(1, 7, guid_h264(), 0, 1),
                                  frame(0x11, 1, 640, 480, {333333}), format_mjpeg(2, 4),
                                  frame(0x07, 1, 640, 480, {333333})})));
  ASSERT_EQ(announced.rc, ZELVO_SUCCESS);
  ASSERT_EQ(count(announced.vs()->formats), 2u);
  EXPECT_EQ(announced.vs()->formats->bNumFrameDescriptors, 7);
  EXPECT_EQ(count(announced.vs()->formats->frames), 1u);
  EXPECT_EQ(announced.vs()->formats->next->bNumFrameDescriptors, 4);
}

// Bulk cameras put their streaming descriptors behind the endpoint, where libusb
// files them under the endpoint; companions and associations there are not video.
TEST(Streaming, DescriptorsBehindTheEndpoint) {
  // Both interfaces have class-specific descriptors after an endpoint: the processing unit behind
  // the interrupt endpoint and the whole stream behind the bulk one. In a companion descriptor
  // byte 2 is the burst size, so with 7 it looks like an MJPEG frame to code that checks the
  // subtype without the type.
  const bytes body = cat({iad(0, 2), vc_interface(0), vc_header(0x0100, 1, {1}), camera_terminal(1, {1}),
                          endpoint(0x83, 3, 16), ss_companion(0), vc_interrupt_endpoint(16),
                          processing_unit(2, 1, {1}), vs_interface(1, 0, 1), endpoint(0x81, 0x02, 512),
                          ss_companion(7), vs_input_header(1, 0x81, 3, 0), format_mjpeg(1, 1),
                          frame(0x07, 1, 640, 480, {333333}), ss_companion(7), iad(2, 2),
                          bytes{9, 0x41, 0x07, 1, 2, 3, 4, 5, 6}});
  built b(config(2, body));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  EXPECT_EQ(count(b.vc().input_terminals), 1u);
  EXPECT_EQ(count(b.vc().processing_units), 1u);  // behind the interrupt endpoint
  ASSERT_EQ(count(b.info->streaming_interfaces), 1u);
  const zelvo_streaming_interface *vs = b.vs();
  EXPECT_EQ(vs->bEndpointAddress, 0x81);
  // The trailing companion, association and 0x41 descriptor follow a valid format, so a wrong
  // match would find a place to attach and show up in these counts.
  ASSERT_EQ(count(vs->formats), 1u);
  ASSERT_EQ(count(vs->formats->frames), 1u);  // bMaxBurst 7 is not an MJPEG frame
  EXPECT_EQ(vs->formats->frames->wWidth, 640);
}

// From an endpoint's bytes only class-specific interface descriptors count,
// however well another type's bytes would read as a frame or format.
TEST(Streaming, EndpointBytesOfOtherTypesAreNotVideo) {
  const bytes lookalike_frame = frame(0x07, 2, 320, 240, {333333});
  bytes vendor_frame = lookalike_frame;
  // Byte 1 is the descriptor type. All other bytes stay those of a valid MJPEG frame, so the type
  // is the one thing that can exclude it.
  vendor_frame[1] = 0x41;
  bytes vendor_format = format_mjpeg(2, 1);
  vendor_format[1] = 0x25;
  // The second pass is the control: the same descriptors with their proper type must be taken,
  // which shows that the first pass fails on type and not on position or content.
  for (bool cs_interface : {false, true}) {
    SCOPED_TRACE(cs_interface);
    const bytes tail = cs_interface ? cat({format_mjpeg(2, 1), lookalike_frame}) : cat({vendor_format, vendor_frame});
    const bytes body = cat({vc_interface(0, 0), vc_header(0x0100, 1, {1}), vs_interface(1, 0, 1),
                            vs_input_header(1, 0x81, 3, 0), format_mjpeg(1, 1), frame(0x07, 1, 640, 480, {333333}),
                            endpoint(0x81, 0x02, 512), ss_companion(7), tail});
    built b(config(2, body));
    ASSERT_EQ(b.rc, ZELVO_SUCCESS);
    const zelvo_format_desc *f = b.vs()->formats;
    ASSERT_EQ(count(f), cs_interface ? 2u : 1u);
    // If the frame were accepted and the format before it not, the frame would land on format 1
    // and make this 2.
    EXPECT_EQ(count(f->frames), 1u);
    if (cs_interface) {
      EXPECT_EQ(count(f->next->frames), 1u);
    }
  }
}

// The interface's own bytes come before its endpoints'.
TEST(Streaming, InterfaceBytesThenEndpointBytes) {
  // The current format carries over from one byte range to the next. The 640x480 frame behind
  // endpoint 0x81 belongs to format 1 from the interface's own bytes, and the 320x240 frame to
  // format 2, which comes just before it behind endpoint 0x82.
  const bytes body = cat({vc_interface(0, 0), vc_header(0x0100, 1, {1}), vs_interface(1, 0, 2),
                          vs_input_header(1, 0x81, 3, 0), format_mjpeg(1, 1), endpoint(0x81, 0x02, 512),
                          frame(0x07, 1, 640, 480, {333333}), endpoint(0x82, 0x02, 512), format_mjpeg(2, 1),
                          frame(0x07, 1, 320, 240, {333333})});
  built b(config(2, body));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  const zelvo_format_desc *f = b.vs()->formats;
  ASSERT_EQ(count(f), 2u);
  ASSERT_EQ(count(f->frames), 1u);
  EXPECT_EQ(f->frames->wWidth, 640);
  ASSERT_EQ(count(f->next->frames), 1u);
  EXPECT_EQ(f->next->frames->wWidth, 320);
}

// Only the first alternate setting of a streaming interface is walked.
TEST(Streaming, OnlyTheFirstAlternateSetting) {
  // The MJPEG format sits behind the endpoint of alternate setting 1. A walk over all settings
  // would find it and count two formats.
  const bytes body = cat({vc_interface(0, 0), vc_header(0x0100, 1, {1}), vs_interface(1, 0, 0), yuyv_stream(),
                          vs_interface(1, 1, 1), endpoint(0x81, 5, 1024), format_mjpeg(2, 0)});
  built b(config(2, body));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  EXPECT_EQ(count(b.vs()->formats), 1u);
}

// -----------------------------------------------------------------------------
// Malformed descriptors
// -----------------------------------------------------------------------------

// A number beyond the interface array is skipped; the others stay usable.
TEST(Malformed, ListedInterfaceBeyondTheArray) {
  // The configuration has two interfaces, so positions 0 and 1 exist. Both 7 and 200 are out of
  // range, and 1 stands between them to show that the loop goes on after a bad entry.
  const bytes body = cat({vc_interface(0, 0), vc_header(0x0100, 1, {7, 1, 200}), vs_interface(1), yuyv_stream()});
  built b(config(2, body));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  ASSERT_EQ(count(b.info->streaming_interfaces), 1u);
  EXPECT_EQ(b.vs()->bInterfaceNumber, 1);
  // Calls the scan directly with the positions on either side of the array, -1 and 2. Both report
  // success and add nothing, as the count below confirms. The description holds its configuration,
  // so no device is needed.
  EXPECT_EQ(zelvo_scan_streaming(nullptr, b.info, -1), ZELVO_SUCCESS);
  EXPECT_EQ(zelvo_scan_streaming(nullptr, b.info, 2), ZELVO_SUCCESS);
  EXPECT_EQ(count(b.info->streaming_interfaces), 1u);
}

TEST(Malformed, FramesAndStillsBeforeAnyFormat) {
  // Three descriptors come before the first format and have nothing to attach to. They are
  // dropped, not kept for later, so the MJPEG format ends up with its own 320-wide frame and no
  // stills.
  const bytes vs = cat({vs_input_header(1, 0x81, 3, 2), frame(0x05, 1, 640, 480, {333333}),
                        still_frame(0, {{640, 480}}, {1}), frame(0x11, 1, 640, 480, {333333}), format_mjpeg(1, 1),
                        frame(0x07, 1, 320, 240, {333333})});
  built b(camera({}, vs));
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  ASSERT_EQ(count(b.vs()->formats), 1u);
  ASSERT_EQ(count(b.vs()->formats->frames), 1u);
  EXPECT_EQ(b.vs()->formats->frames->wWidth, 320);
  EXPECT_EQ(b.vs()->formats->still_frames, nullptr);
}

// A bLength of 0 or past the remaining bytes ends the walk of that range;
// what came before stays. Descriptors of 1 or 2 bytes are stepped over.
TEST(Malformed, WalkEndsOnBadLengths) {
  struct walk_case {
    const char *name;
    bytes tail;
    // Frames expected on the single format: 1 when the walk ends at the tail, 2 when it gets
    // through to `good`.
    size_t frames;
  };
  const bytes good = frame(0x07, 2, 320, 240, {333333});
  bytes overlong = good;
  // Claims 200 bytes where the range ends after the frame's real length. The frame is otherwise
  // valid, so the length alone has to stop it.
  overlong[0] = 200;
  // A length of 0 can't advance the walk, so it has to end there even though a good frame follows.
  // Lengths 1 and 2 can be stepped over, since they do advance, but are too short to have a
  // subtype that could be read. In the last case 3 bytes are claimed and 2 remain.
  const std::vector<walk_case> cases = {
      {"zero length", cat({bytes{0, 0x24, 0x07, 9, 9}, good}), 1},
      {"longer than the rest", overlong, 1},
      {"one byte", cat({bytes{1}, good}), 2},
      {"two bytes", cat({bytes{2, 0x24}, good}), 2},
      {"two trailing bytes", bytes{3, 0x24}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes vs = cat({vs_input_header(1, 0x81, 3, 0), format_mjpeg(1, 2), frame(0x07, 1, 640, 480, {333333}),
                          c.tail});
    // Parsed straight from the alternate setting's bytes: libusb itself
    // refuses configurations with such lengths.
    zelvo_test::usb_config cfg;
    ASSERT_TRUE(cfg.parse(config(2, cat({vc_interface(0, 0), vc_header(0x0100, 1, {1}), vs_interface(1)}))));
    // A shallow copy. The interface array and the alternate setting are copied as well before they
    // are changed, so what cfg owns stays as libusb made it and is released normally.
    libusb_config_descriptor patched = *cfg.get();
    std::vector<libusb_interface> ifaces(patched.interface, patched.interface + patched.bNumInterfaces);
    libusb_interface_descriptor alt = ifaces[1].altsetting[0];
    alt.extra = vs.data();
    // The walk is bounded by this length, so vs must stay alive and unchanged until the
    // description is freed.
    alt.extra_length = int(vs.size());
    ifaces[1].altsetting = &alt;
    patched.interface = ifaces.data();
    zelvo_device_info *info = nullptr;
    ASSERT_EQ(_zelvo_describe_config(&patched, 0, &info), ZELVO_SUCCESS);
    ASSERT_NE(info->streaming_interfaces, nullptr);
    ASSERT_NE(info->streaming_interfaces->formats, nullptr);
    EXPECT_EQ(count(info->streaming_interfaces->formats->frames), c.frames);
    // Freed inside the loop body, while patched, ifaces, alt and vs, which the description refers
    // to, still exist.
    _zelvo_free_described_config(info);
  }
}

// A descriptor cut short of what its layout and its own counts require is
// skipped whole and never read past its end. Each is parsed from a heap copy
// of exactly its bytes, at every length from 3 to one short of complete.
TEST(Malformed, ShortDescriptorsAreSkipped) {
  struct short_case {
    const char *name;
    bytes full;
    // Can be less than the size of the full descriptor, since trailing fields that are not read
    // don't count. For the selector unit 4 is enough, because its ID is the last field read.
    size_t required;  // the length that holds every field read
  };
  // Where a descriptor has variable parts, the length follows from its own counts: the extension
  // unit needs 23 bytes plus 2 pins plus 2 bitmap bytes, 27. The header lists no interface, so
  // accepting it adds no streaming record and the result stays at one.
  const std::vector<short_case> vc_cases = {
      {"header", vc_header(0x0100, 1, {}), 12},
      {"camera terminal", camera_terminal(1, {1, 2, 3}), 18},
      {"selector unit", selector_unit(4, {1}), 4},
      {"processing unit", processing_unit(2, 1, {1, 2}), 10},
      {"extension unit", extension_unit(3, guid_xu, {1, 2}, {1, 2}), 27},
      {"encoding unit", encoding_unit(5, 2, {1, 2, 3}, {4, 5, 6}), 13},
  };
  // Frames need a fixed part plus 4 bytes for each discrete interval, or 12 for a range: 26 + 3 *
  // 4 = 38 and 26 + 12 = 38 for the uncompressed and MJPEG kinds, 44 + 2 * 4 = 52 for H.264 and 31
  // + 12 = 43 for VP8. The still frame needs 5 + 2 * 4 for its sizes, then 1 + 2 for its
  // compression list, 16 in all.
  const std::vector<short_case> vs_cases = {
      {"input header", vs_input_header(1, 0x81, 3, 0), 10},
      {"uncompressed format", format_uncompressed(2, 1, guid_yuy2(), 16), 27},
      {"mjpeg format", format_mjpeg(2, 1), 11},
      {"frame-based format", format_frame_based(2, 1, guid_h264(), 0, 1), 28},
      {"discrete frame", frame(0x05, 1, 640, 480, {1, 2, 3}), 38},
      {"continuous frame", frame(0x07, 1, 640, 480, {}, {}, 1, 2, 3), 38},
      {"frame-based frame", frame(0x11, 1, 640, 480, {1, 2}), 34},
      {"still frame", still_frame(0, {{640, 480}, {320, 240}}, {1, 2}), 16},
      {"h264 format", format_h264(2, 1), 52},
      {"h264 simulcast format", format_h264(2, 1, {}, 0x15), 52},
      {"vp8 format", format_vp8(2, 1), 13},
      {"vp8 simulcast format", format_vp8(2, 1, {}, 0x18), 13},
      {"discrete h264 frame", frame_h264(1, 640, 480, {1, 2}), 52},
      {"continuous h264 frame", frame_h264(1, 640, 480, {}, {}, 1, 2, 3), 56},
      {"discrete vp8 frame", frame_vp8(1, 640, 480, {1, 2, 3}), 43},
      {"continuous vp8 frame", frame_vp8(1, 640, 480, {}, {}, 1, 2, 3), 43},
  };
  // Headers fill fields and add no list element, so a nonzero bcdUVC or bEndpointAddress counts as
  // one record for them. Sizes and intervals inside a record are not counted.
  auto records = [](const zelvo_device_info &i) {
    const zelvo_control_interface &c = i.control_interface;
    size_t n = count(c.input_terminals) + count(c.processing_units) + count(c.selector_units) +
               count(c.extension_units) + count(c.encoding_units) + (c.bcdUVC ? 1 : 0);
    for (auto *vs = i.streaming_interfaces; vs; vs = vs->next) {
      n += vs->bEndpointAddress ? 1 : 0;
      for (auto *f = vs->formats; f; f = f->next) n += 1 + count(f->frames) + count(f->still_frames);
    }
    return n;
  };
  // Records that one descriptor of `length` bytes adds to a description
  // with an empty streaming interface whose last format is an MJPEG one.
  auto added = [&](const bytes &full, bool vc, size_t length) {
    usb_config cfg;
    // The starting point has no input header, so the streaming endpoint address is 0 and setting
    // it later counts as new. The MJPEG format gives frames and stills something to attach to;
    // without it they would be dropped at any length.
    EXPECT_TRUE(cfg.parse(config(2, cat({vc_interface(0, 0), vc_header(0x0110, 0, {1}), vs_interface(1),
                                         format_mjpeg(1, 1)}))));
    zelvo_device_info *info = nullptr;
    EXPECT_EQ(_zelvo_describe_config(cfg.get(), 0, &info), ZELVO_SUCCESS);
    // A value that matches neither expected count, so a failed setup can't pass for a skipped
    // descriptor.
    if (!info || !info->streaming_interfaces) return size_t(1000);
    // The setup needed a header to find the streaming interface. Clearing its version lets the
    // header case below count as an added record.
    info->control_interface.bcdUVC = 0;
    const size_t before = records(*info);
    // A heap block of exactly `length` bytes, so a read past it is caught by
    // the sanitizer builds.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length]);
    std::memcpy(exact.get(), full.data(), length);
    // The length byte is made to agree with the cut. Left as it was, it would point past the block
    // and test the walk's length check instead of the descriptor's own layout check.
    exact[0] = uint8_t(length);
    // Hands the single descriptor to the parser of its side, without a walk around it. A skipped
    // descriptor returns success like an accepted one, so the count is what tells them apart.
    const zelvo_error rc = vc ? zelvo_parse_vc(nullptr, info, exact.get(), length)
                              : zelvo_parse_vs(nullptr, info, info->streaming_interfaces, exact.get(), length);
    EXPECT_EQ(rc, ZELVO_SUCCESS);
    const size_t n = records(*info) - before;
    _zelvo_free_described_config(info);
    return n;
  };
  for (bool vc : {true, false}) {
    for (const auto &c : vc ? vc_cases : vs_cases) {
      SCOPED_TRACE(c.name);
      // Makes sure the builder produced enough bytes; otherwise the lengths at which the
      // descriptor must be accepted would never be reached.
      ASSERT_LE(c.required, c.full.size());
      // Starts at 3, the shortest length that has a subtype. With the extension unit, lengths 3 to
      // 26 must add nothing, and from 27 on one record.
      for (size_t length = 3; length <= c.full.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(added(c.full, vc, length), length < c.required ? 0u : 1u);
      }
    }
  }
}

// Every allocation of the build may fail: the build reports NO_MEM and
// nothing stays allocated; once none fails, it succeeds.
TEST(Malformed, AllocationFailures) {
  const bytes vc = cat({camera_terminal(1, {1}), selector_unit(4, {1}), processing_unit(2, 1, {1}),
                        extension_unit(3, guid_xu, {2}, {1}), encoding_unit(5, 3)});
  const bytes vs = cat({vs_input_header(2, 0x81, 3, 2), format_uncompressed(1, 2, guid_yuy2(), 16),
                        frame(0x05, 1, 640, 480, {333333, 666666}), frame(0x05, 2, 320, 240, {}, {}, 1, 2, 3),
                        still_frame(0, {{640, 480}, {320, 240}}, {0, 1}), format_mjpeg(2, 1),
                        frame(0x07, 1, 640, 480, {333333}), format_h264(3, 1),
                        frame_h264(1, 1280, 720, {333333})});
  usb_config cfg;
  ASSERT_TRUE(cfg.parse(camera(vc, vs)));
  auto &probe = zelvo::desc_alloc_probe;
  // Compared as a difference, not with 0, so anything still allocated before the loop doesn't
  // matter.
  const long baseline = probe.live.load();
  long n = 0;
  for (;; ++n) {
    SCOPED_TRACE(n);
    // Keeps the loop finite should the build never get through without a failed allocation.
    ASSERT_LT(n, 100);
    // Counts down with the allocations: at 0 the first one fails, at 1 the second, and the value
    // goes below 0 once a failure has happened.
    probe.fail_after = n;
    zelvo_device_info *info = nullptr;
    const zelvo_error rc = _zelvo_describe_config(cfg.get(), 0, &info);
    // Has to be read before the probe is switched off in the next line, because -1 would look like
    // a failure that has happened.
    const bool failed_one = probe.fail_after.load() < 0;
    probe.fail_after = -1;
    // The countdown was not used up, so n equals the number of allocations in a full build and
    // there is nothing more to try.
    if (!failed_one) {
      ASSERT_EQ(rc, ZELVO_SUCCESS);
      ASSERT_NE(info, nullptr);
      _zelvo_free_described_config(info);
      break;
    }
    EXPECT_EQ(rc, ZELVO_ERROR_NO_MEM);
    EXPECT_EQ(info, nullptr);
    // Whatever was built before the failing allocation, from a lone device info to nearly the
    // whole description, must have been released by the build itself.
    EXPECT_EQ(probe.live.load(), baseline);
  }
  // device info, 5 VC records, 1 streaming interface, 3 formats, 4 frames,
  // 3 interval arrays, 1 still, 2 sizes, 1 compression array.
  EXPECT_EQ(n, 21);
  EXPECT_EQ(probe.live.load(), baseline);
}

// Passes by returning: freeing a null description must do nothing.
TEST(Description, ReleaseOfNothing) { zelvo_free_device_info(nullptr); }

// -----------------------------------------------------------------------------
// Through libusb, on emulated devices
// -----------------------------------------------------------------------------

namespace {

// Adds devices that libusb sees as real ones. The tests add their devices first, then call init(),
// and after that look them up by the name given here.
class EmulatedDescription : public device_fixture::EmulatedCameras {
 protected:
  void add_device(const bytes &config_bytes, uint16_t vendor, uint16_t product, const char *name) {
    // Only the two IDs are set. The vendor exception depends on them, and the remaining fields
    // keep their defaults.
    zelvo_emu::DeviceDescriptor dd;
    dd.idVendor = vendor;
    dd.idProduct = product;
    add_spec(zelvo_emu::DeviceSpec::from_bytes(dd.bytes(), config_bytes), name);
  }
};

// A vendor-class camera: VideoControl class 0xFF subclass 1, and a streaming
// interface of class `vs_class`.
bytes vendor_class_camera(uint8_t vs_class) {
  // The control interface has its interrupt endpoint at 0x81 and the stream its bulk endpoint at
  // 0x82, so the two addresses can't be mixed up in the checks.
  return config(2, cat({interface(0, 0, 1, 0xFF, 0x01), vc_header(0x0100, 1, {1}), camera_terminal(1, {1}),
                        endpoint(0x81, 3, 16), interface(1, 0, 1, vs_class, 0x02), vs_input_header(1, 0x82, 1, 0),
                        format_mjpeg(1, 1), frame(0x07, 1, 640, 480, {333333}), endpoint(0x82, 2, 512)}));
}

}  // namespace

// The vendor exception comes from the device summary: 0x199E with 0x8101 or
// 0x8102 only.
TEST_F(EmulatedDescription, VendorExceptionFromTheDeviceSummary) {
  add_device(vendor_class_camera(0xFF), 0x199E, 0x8102, "imaging source 8102");
  add_device(vendor_class_camera(0xFF), 0x199E, 0x8101, "imaging source 8101");
  // Has one of the two product numbers but a different vendor, so the product alone must not bring
  // the exception.
  add_device(vendor_class_camera(0x0E), 0x1234, 0x8102, "another vendor");
  init();
  // Both product numbers have to give a full description, down to the frame, from a control
  // interface that has no standard class.
  for (const char *name : {"imaging source 8102", "imaging source 8101"}) {
    SCOPED_TRACE(name);
    zelvo_device *dev = find(name);
    ASSERT_NE(dev, nullptr);
    zelvo_device_info *info = nullptr;
    ASSERT_EQ(zelvo_get_device_info(dev, &info), ZELVO_SUCCESS);
    EXPECT_EQ(info->control_interface.bcdUVC, 0x0100);
    EXPECT_EQ(info->control_interface.bEndpointAddress, 0x81);
    ASSERT_NE(info->streaming_interfaces, nullptr);
    EXPECT_EQ(info->streaming_interfaces->bEndpointAddress, 0x82);
    ASSERT_NE(info->streaming_interfaces->formats, nullptr);
    EXPECT_EQ(count(info->streaming_interfaces->formats->frames), 1u);
    // The caller owns both the description and the device reference that find() returned, and
    // gives back each of them.
    zelvo_free_device_info(info);
    zelvo_unref_device(dev);
  }
  zelvo_device *other = find("another vendor");
  ASSERT_NE(other, nullptr);
  zelvo_device_info *info = nullptr;
  // Without the exception the vendor-class control interface doesn't qualify, and this device has
  // no other.
  EXPECT_EQ(zelvo_get_device_info(other, &info), ZELVO_ERROR_INVALID_DEVICE);
  EXPECT_EQ(info, nullptr);
  zelvo_unref_device(other);
}

// Every allocation of a build through libusb may fail; nothing stays behind
// and the result is never written.
TEST_F(EmulatedDescription, AllocationFailuresThroughLibusb) {
  add_device(camera(cat({camera_terminal(1, {1}), processing_unit(2, 1, {1})}), yuyv_stream()), 0x1234, 0x5678,
               "cam");
  init();
  zelvo_device *dev = find("cam");
  ASSERT_NE(dev, nullptr);
  auto &probe = zelvo::desc_alloc_probe;
  const long baseline = probe.live.load();
  // Works like Malformed.AllocationFailures, but reads the configuration through libusb, so that
  // path's clean-up is covered as well.
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 50);
    // An address that is no real object. It is never followed, only compared, and would show any
    // write to the result, even one of null.
    zelvo_device_info *info = reinterpret_cast<zelvo_device_info *>(0x1);
    probe.fail_after = n;
    const zelvo_error rc = zelvo_get_device_info(dev, &info);
    const bool failed_one = probe.fail_after.load() < 0;
    probe.fail_after = -1;
    // On this last round the build succeeds and the marker has been replaced by a real
    // description, so info can be followed and freed.
    if (!failed_one) {
      ASSERT_EQ(rc, ZELVO_SUCCESS);
      EXPECT_EQ(count(info->control_interface.input_terminals), 1u);
      zelvo_free_device_info(info);
      break;
    }
    EXPECT_EQ(rc, ZELVO_ERROR_NO_MEM);
    EXPECT_EQ(info, reinterpret_cast<zelvo_device_info *>(0x1));
    // Checked after each failed round, so a leak is reported with the n that caused it.
    EXPECT_EQ(probe.live.load(), baseline);
  }
  EXPECT_EQ(probe.live.load(), baseline);
  zelvo_unref_device(dev);
}

// A configuration descriptor that can't be read is ZELVO_ERROR_IO whatever
// libusb said; a device summary that can't be read ends the build with its
// error, since without it the vendor exception can't be judged. Neither
// leaves anything allocated or writes the result.
TEST_F(EmulatedDescription, UnreadableConfigurationEndsTheBuild) {
  // The streaming interface announces an endpoint that isn't there: libusb
  // enumerates the device but can't parse its configuration, so discovery
  // leaves it out and the test makes the device record itself.
  add_device(config(1, interface(0, 0, 1, 0x0E, 0x01)), 0x1234, 0x5678, "broken");
  init();
  libusb_device **usb_list = nullptr;
  // Exactly one device is expected, the broken one, so usb_list[0] below is known to be it.
  ASSERT_EQ(libusb_get_device_list(ctx_->usb_context, &usb_list), 1);
  zelvo_device dev{ctx_, 0, usb_list[0], nullptr};
  // Has to come before the list is freed: the 1 passed there drops the list's own references, and
  // the device must still be held by then.
  zelvo_ref_device(&dev);
  libusb_free_device_list(usb_list, 1);
  libusb_config_descriptor *probe_config = nullptr;
  // Confirms the premise. If libusb could read this configuration, the error expected below would
  // have to come from something else.
  ASSERT_NE(libusb_get_config_descriptor(dev.usb_device, 0, &probe_config), LIBUSB_SUCCESS);

  const long baseline = zelvo::desc_alloc_probe.live.load();
  zelvo_device_info *info = reinterpret_cast<zelvo_device_info *>(0x1);
  EXPECT_EQ(zelvo_get_device_info(&dev, &info), ZELVO_ERROR_IO);
  // The marker is untouched, so a caller's pointer keeps its old value on this error.
  EXPECT_EQ(info, reinterpret_cast<zelvo_device_info *>(0x1));
  EXPECT_EQ(zelvo::desc_alloc_probe.live.load(), baseline);
  // The record is a local variable, so the test gives back the libusb reference directly instead
  // of releasing the record.
  libusb_unref_device(dev.usb_device);
}
