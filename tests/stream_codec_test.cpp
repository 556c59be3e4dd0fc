// Cameras that encode on board, end to end on the emulated UVC 1.5 camera:
// its encoding unit and codec formats as the library describes and prints
// them, the negotiation of codec modes with the block's UVC 1.5 fields, the
// encoding unit's typed controls, and H.264 streams whose frames are whole
// access units: written as an Annex B file, ffprobe counts them and ffmpeg
// decodes them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "emu.h"
#include "internal.h"
#include "open_camera.h"
#include "setup_text.h"
#include "wait.h"

namespace {

using zelvo_emu::Bytes;
namespace uvc = zelvo_emu::uvc;
using zelvo_test::setup_text;

// Drives an emulated camera through the library and compares both ends: what the library returns,
// and what the camera logged or stored. Uvc15Camera opens a new camera for each test, and
// CodecStreams adds a full stream run whose frames a callback copies out under a lock. A test that
// walks a table of cases does so on one open camera, so those that inspect the control log clear
// it before the requests they check. Descriptor lists are turned into vectors and printed output
// into strings, so that plain comparisons can follow.
constexpr uint8_t kEu = zelvo_emu::UVC15_EU_ID;
constexpr uint8_t kVs = zelvo_emu::DEFAULT_VS_IF;

// Follows the `next` links and keeps only pointers, so the vector is valid no longer than the
// library's descriptors. A null head gives an empty vector.
template <typename T>
std::vector<const T *> as_vector(const T *head) {
  std::vector<const T *> out;
  for (; head; head = head->next) out.push_back(head);
  return out;
}

// Runs `print` on a memory stream. `text` and `size` can be relied on only after the fclose, so
// the string is built behind it; the buffer is malloc'd by open_memstream and is freed here.
// `print` must leave the stream open.
template <typename Print>
std::string printed(Print print) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  print(out);
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

std::string printed_diag(zelvo_device_handle *devh) {
  return printed([devh](FILE *out) { zelvo_print_diag(devh, out); });
}

class Uvc15Camera : public testing::Test {
 protected:
  void SetUp() override {
    ::testing::AssertionResult r = cam_.open(zelvo_emu::uvc15_camera());
    // The skip needs both conditions: a failed open where the bench is available falls through to
    // the ASSERT and counts as a real failure. Either way out leaves the test body unrun, so tests
    // can use `devh` without a null check.
    if (!r && !zelvo_emu::Bench::available()) GTEST_SKIP() << "needs the umockdev preload";
    ASSERT_TRUE(r);
    devh = cam_.devh();
  }
  zelvo_emu::Device &cam() { return cam_.cam(); }

  // The data stage of the last probe SET_CUR the camera saw.
  Bytes last_probe_set() {
    // Each match overwrites the one before, so the last one stays. Without a match the result is
    // empty, which callers notice by checking the size. The match is on a class request to an
    // interface (0x21) with selector 1, the probe control, in the high byte of wValue.
    Bytes data;
    for (const auto &r : cam().control_log())
      if (r.setup.bmRequestType == 0x21 && r.setup.bRequest == uvc::SET_CUR && r.setup.wValue == 0x0100 &&
          r.setup.wIndex == kVs)
        data = r.data;
    return data;
  }

  zelvo_test::open_camera cam_;
  // A copy of the handle that `cam_` holds, set only once the open has succeeded.
  zelvo_device_handle *devh = nullptr;
};

// ---------------------------------------------------------------- description

TEST_F(Uvc15Camera, OpensAndDescribesItsEncodingUnitAndCodecFormats) {
  const auto eus = as_vector(zelvo_get_encoding_units(devh));
  ASSERT_EQ(eus.size(), 1u);
  EXPECT_EQ(eus[0]->bUnitID, kEu);
  EXPECT_EQ(eus[0]->bSourceID, zelvo_emu::DEFAULT_PU_ID);
  EXPECT_EQ(eus[0]->bmControls, zelvo_emu::UVC15_EU_CONTROLS);
  EXPECT_EQ(eus[0]->bmControlsRuntime, zelvo_emu::UVC15_EU_RUNTIME);
  // Binary-coded decimal: 0x0150 reads as version 1.50.
  EXPECT_EQ(devh->description->control_interface.bcdUVC, 0x0150);

  struct want_format {
    zelvo_vs_desc_subtype subtype;
    zelvo_frame_format format;
    std::vector<std::pair<uint16_t, uint16_t>> sizes;
  };
  // In descriptor order, since the loop below expects entry i to have format index i + 1. Two
  // entries share the frame-based subtype, and only the GUID tells H.264 from HEVC there.
  const std::vector<want_format> want = {
      {ZELVO_VS_FORMAT_H264, ZELVO_FRAME_FORMAT_H264, {{320, 240}, {640, 480}}},
      {ZELVO_VS_FORMAT_FRAME_BASED, ZELVO_FRAME_FORMAT_H264, {{320, 180}, {640, 360}}},
      {ZELVO_VS_FORMAT_VP8, ZELVO_FRAME_FORMAT_VP8, {{320, 240}}},
      {ZELVO_VS_FORMAT_H264_SIMULCAST, ZELVO_FRAME_FORMAT_H264, {{320, 240}}},
      {ZELVO_VS_FORMAT_FRAME_BASED, ZELVO_FRAME_FORMAT_HEVC, {{320, 240}}},
  };
  const auto formats = as_vector(zelvo_get_format_descs(devh));
  ASSERT_EQ(formats.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(formats[i]->bFormatIndex, i + 1);
    EXPECT_EQ(formats[i]->bDescriptorSubtype, want[i].subtype);
    EXPECT_EQ(_format_from_guid(formats[i]->guidFormat), want[i].format);
    const auto frames = as_vector(formats[i]->frames);
    // Has to be fatal: the loop behind it indexes both vectors by the same k.
    ASSERT_EQ(frames.size(), want[i].sizes.size());
    for (size_t k = 0; k < frames.size(); ++k) {
      EXPECT_EQ(frames[k]->wWidth, want[i].sizes[k].first);
      EXPECT_EQ(frames[k]->wHeight, want[i].sizes[k].second);
      // The type is the number of discrete intervals, so 2 makes index 1 below readable. Intervals
      // count 100 ns units: 666666 is about 66.7 ms, or 15 frames a second.
      ASSERT_EQ(frames[k]->bFrameIntervalType, 2);
      EXPECT_EQ(frames[k]->discrete_intervals[1], 666666u);
    }
  }
  // The codec fields of the H.264 and VP8 descriptors.
  EXPECT_EQ(formats[0]->bmSupportedRateControlModes, 0x03);
  EXPECT_EQ(formats[0]->bmSupportedSyncFrameTypes, 0x03);
  // In thousands of macroblocks a second, so 245 stands for 245,000. A 640x480 picture has 40 x 30
  // = 1200 macroblocks and needs 36,000 a second at 30 fps.
  EXPECT_EQ(formats[0]->wMaxMBperSec[0], 245);
  EXPECT_EQ(formats[2]->bSupportedPartitionCount, 1);
  EXPECT_EQ(formats[2]->wMaxMBperSec[0], 245);
  // The second frame, 640x480. The size check in the loop has already shown that this format has
  // two frames, so `next` is not null.
  const zelvo_frame_desc *high = formats[0]->frames->next;
  // The high byte is the profile number, 0x64 = 100 (High), and the low byte the constraint flags,
  // here none. The diagnostics test expects the same value printed as "100 (constraints 00)".
  EXPECT_EQ(high->wProfile, 0x6400);
  EXPECT_EQ(high->bLevelIDC, 31);
  EXPECT_EQ(high->bmSupportedUsages, 0x00010003u);
  EXPECT_EQ(high->dwMaxBitRate, 4000000u);
  EXPECT_EQ(high->wSARwidth, 1);
  EXPECT_EQ(high->bmCapabilities, 0);
}

TEST_F(Uvc15Camera, DiagnosticsPrintTheEncodingUnitAndTheCodecFields) {
  const std::string text = printed_diag(devh);
  // Each text is searched for on its own, so the order of the blocks is not checked. Within one
  // text the lines must follow each other exactly, tabs and spaces included.
  for (const char *line : {
           "\tbcdUVC: 0x0150\n\tEncodingUnit(4)\n\t\t  source: 2\n\t\t  controls: 0fffff\n"
           "\t\t  runtime controls: 0007c0\n",
           "\tH264Format(1)\n",
           "\t\t  rate control modes: 03\n\t\t  slice modes: 01\n"
           "\t\t  max MB/s (x1000): 245 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
           "\t\t\t  size: 640x480\n\t\t\t  bit rate: 100000-4000000\n",
           "\t\t\t  profile: 100 (constraints 00)\n\t\t\t  level: 3.1\n\t\t\t  sample aspect ratio: 1:1\n",
           "\t\t\t  usages: 00010003\n",
           "\tFrameFormat(2)\n",
           "\tVP8Format(3)\n",
           "\t\t  partitions: 1\n\t\t  max MB/s (x1000): 245\n",
           "\tH264SimulcastFormat(4)\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing:\n" << line << "\nin:\n" << text;
  }
  // Catches a format that parses but has no name in the printer, which the searches above would
  // not notice.
  EXPECT_EQ(text.find("UnknownFormat"), std::string::npos) << text;
}

// ---------------------------------------------------------------- negotiation

TEST_F(Uvc15Camera, CodecModesNegotiateWithTheirUvc15Fields) {
  // The device's maximum allows 3 reference frames: a codec mode asks for that many.
  Bytes max(48, 0);
  // Byte 37 is the fourth of the fields that start at byte 34, bMaxNumberOfRefFramesPlus1. The
  // field holds the count plus one, so 3 frames are written as 4; the same 4 comes back as
  // `ref_frames` in the cases below.
  max[37] = 4;
  cam().uvc().set_probe_limit(kVs, uvc::GET_MAX, max);
  struct negotiation_case {
    const char *name;
    zelvo_frame_format format;
    int width, height;
    uint8_t format_index, frame_index;
    uint8_t usage, bit_depth, ref_frames;
    uint16_t rate_control;
  };
  const negotiation_case cases[] = {
      // Usages 0x00010003: real-time (1) first; rate control modes 0x03: mode 1 (VBR).
      {"h264 640x480", ZELVO_FRAME_FORMAT_H264, 640, 480, 1, 2, 1, 8, 4, 1},
      {"h264 320x240", ZELVO_FRAME_FORMAT_H264, 320, 240, 1, 1, 1, 8, 4, 1},
      // Frame-based: no 1.5 fields.
      {"frame-based h264", ZELVO_FRAME_FORMAT_H264, 640, 360, 2, 2, 0, 0, 0, 0},
      // VP8 rate control modes 0x02: mode 2 (CBR).
      {"vp8", ZELVO_FRAME_FORMAT_VP8, 320, 240, 3, 1, 1, 8, 4, 2},
      {"compressed family finds h264 first", ZELVO_FRAME_FORMAT_COMPRESSED, 320, 240, 1, 1, 1, 8, 4, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a case that sent no probe would be judged by the probe of the case before it.
    cam().clear_control_log();
    zelvo_stream_ctrl_block ctrl{};
    ASSERT_EQ(zelvo_get_stream_ctrl_format_size(devh, &ctrl, c.format, c.width, c.height, 30), ZELVO_SUCCESS);
    const Bytes sent = last_probe_set();
    // A UVC 1.5 probe block is 48 bytes long. The check is fatal because the lines below read
    // fixed offsets, and it also catches the empty result of a probe that was never sent.
    ASSERT_EQ(sent.size(), 48u);
    // The 1.5 part, bytes 34 to 47: usage, luma bit depth, settings, reference frames plus one,
    // two bytes of rate control modes and eight of layout, 14 in all. Settings and layout stay
    // zero. The rate control modes are little-endian and at most 2 here, so the low byte alone
    // carries them.
    Bytes want(14, 0);
    want[0] = c.usage;
    want[1] = c.bit_depth;
    want[3] = c.ref_frames;
    want[4] = uint8_t(c.rate_control);
    EXPECT_EQ(sent[0], 0x01);  // bmHint: the frame interval is fixed
    EXPECT_EQ(sent[2], c.format_index);
    EXPECT_EQ(sent[3], c.frame_index);
    // The low three bytes of the little-endian frame interval. 30 frames a second is 10,000,000 /
    // 30 = 333333 units of 100 ns, or 0x051615, which fits in them.
    EXPECT_EQ(sent[4] | sent[5] << 8 | sent[6] << 16, 333333);
    EXPECT_EQ(Bytes(sent.begin() + 34, sent.end()), want);
    // The camera keeps them; the block shows what it said.
    EXPECT_EQ(ctrl.bFormatIndex, c.format_index);
    EXPECT_EQ(ctrl.bFrameIndex, c.frame_index);
    EXPECT_EQ(ctrl.bUsage, c.usage);
    EXPECT_EQ(ctrl.bBitDepthLuma, c.bit_depth);
    EXPECT_EQ(ctrl.bMaxNumberOfRefFramesPlus1, c.ref_frames);
    EXPECT_EQ(ctrl.bmRateControlModes, c.rate_control);
    EXPECT_EQ(ctrl.bmLayoutPerStream, 0u);
    // The printed block shows the 1.5 part only when a codec mode has one.
    const std::string text = printed([&ctrl](FILE *out) { zelvo_print_stream_ctrl(&ctrl, out); });
    // The literal 8 and 4 suit every case with a nonzero usage. "000" plus one digit gives the
    // four-digit form, 0002 for VP8; a mode of 10 or more would need real hex formatting.
    const std::string tail = "bUsage: " + std::to_string(c.usage) + "\nbBitDepthLuma: 8\nbmSettings: 00\n" +
                             "bMaxNumberOfRefFramesPlus1: 4\nbmRateControlModes: 000" +
                             std::to_string(c.rate_control) + "\nbmLayoutPerStream: 0000000000000000\n";
    if (c.usage)
      EXPECT_NE(text.find("bInterfaceNumber: 1\n" + tail), std::string::npos) << text;
    else
      EXPECT_EQ(text.find("bUsage"), std::string::npos) << text;
  }
}

// ---------------------------------------------------------------- encoding unit controls

TEST_F(Uvc15Camera, EncodingUnitControlsByTheirTypedFunctions) {
  // One control as the same value in two forms: `wire` holds the bytes of the data stage, `values`
  // the numbers of the typed functions. `get` and `set` wrap those functions, whose parameters
  // differ in number and width, into one shape the loop can call.
  struct eu_case {
    const char *name;
    uint8_t selector;
    Bytes wire;
    std::vector<int64_t> values;
    std::function<zelvo_error(std::vector<int64_t> &, zelvo_req_code)> get;
    std::function<zelvo_error(const std::vector<int64_t> &)> set;
  };
  // A lambda cannot capture a member by name, so the handle is copied into a local that each
  // lambda captures by value.
  zelvo_device_handle *d = devh;
  // Multi-byte fields are little-endian on the wire: 00 09 3D 00 reads as 0x003D0900 = 4000000,
  // and 00 12 7A 00 as 0x007A1200 = 8000000.
  const std::vector<eu_case> cases = {
      {"average bitrate", 0x07, {0x00, 0x09, 0x3D, 0x00}, {4000000},
       [d](auto &v, zelvo_req_code r) {
         uint32_t a = 0;
         zelvo_error e = zelvo_get_eu_average_bitrate(d, &a, r);
         v = {a};
         return e;
       },
       [d](const auto &v) { return zelvo_set_eu_average_bitrate(d, uint32_t(v[0])); }},
      {"peak bitrate", 0x09, {0x00, 0x12, 0x7A, 0x00}, {8000000},
       [d](auto &v, zelvo_req_code r) {
         uint32_t a = 0;
         zelvo_error e = zelvo_get_eu_peak_bitrate(d, &a, r);
         v = {a};
         return e;
       },
       [d](const auto &v) { return zelvo_set_eu_peak_bitrate(d, uint32_t(v[0])); }},
      {"qp range", 0x11, {10, 51}, {10, 51},
       [d](auto &v, zelvo_req_code r) {
         // Two separate bytes, minimum first. As 10 and 51 differ, swapped arguments would show.
         uint8_t lo = 0, hi = 0;
         zelvo_error e = zelvo_get_eu_qp_range(d, &lo, &hi, r);
         v = {lo, hi};
         return e;
       },
       [d](const auto &v) { return zelvo_set_eu_qp_range(d, uint8_t(v[0]), uint8_t(v[1])); }},
      {"sync frame request: IDR, every 30, no gradual refresh", 0x0B, {0x01, 0x1E, 0x00, 0x00}, {1, 30, 0},
       [d](auto &v, zelvo_req_code r) {
         uint8_t type = 0, gdr = 0;
         // Only the interval is two bytes wide, so 1, 30, 0 travels as 01, 1E 00, 00.
         uint16_t interval = 0;
         zelvo_error e = zelvo_get_eu_sync_ref_frame(d, &type, &interval, &gdr, r);
         v = {type, interval, gdr};
         return e;
       },
       [d](const auto &v) {
         return zelvo_set_eu_sync_ref_frame(d, uint8_t(v[0]), uint16_t(v[1]), uint8_t(v[2]));
       }},
      {"profile and toolset: high", 0x02, {0x00, 0x64, 0x00, 0x00, 0x00}, {0x6400, 0, 0},
       [d](auto &v, zelvo_req_code r) {
         // The profile 0x6400 travels low byte first as 00 64, followed by two bytes of toolset
         // and one of settings: five bytes.
         uint16_t profile = 0, toolset = 0;
         uint8_t settings = 0;
         zelvo_error e = zelvo_get_eu_profile_toolset(d, &profile, &toolset, &settings, r);
         v = {profile, toolset, settings};
         return e;
       },
       [d](const auto &v) {
         return zelvo_set_eu_profile_toolset(d, uint16_t(v[0]), uint16_t(v[1]), uint8_t(v[2]));
       }},
      {"resolution", 0x03, {0x80, 0x02, 0xE0, 0x01}, {640, 480},
       [d](auto &v, zelvo_req_code r) {
         // 640 is 0x0280 and 480 is 0x01E0, hence 80 02 E0 01.
         uint16_t w = 0, h = 0;
         zelvo_error e = zelvo_get_eu_video_resolution(d, &w, &h, r);
         v = {w, h};
         return e;
       },
       [d](const auto &v) { return zelvo_set_eu_video_resolution(d, uint16_t(v[0]), uint16_t(v[1])); }},
      {"rate control mode: CBR", 0x06, {0x02}, {2},
       [d](auto &v, zelvo_req_code r) {
         uint8_t m = 0;
         zelvo_error e = zelvo_get_eu_rate_control_mode(d, &m, r);
         v = {m};
         return e;
       },
       [d](const auto &v) { return zelvo_set_eu_rate_control_mode(d, uint8_t(v[0])); }},
      {"level limit 4.1", 0x0F, {41}, {41},
       [d](auto &v, zelvo_req_code r) {
         uint8_t l = 0;
         zelvo_error e = zelvo_get_eu_level_idc_limit(d, &l, r);
         v = {l};
         return e;
       },
       [d](const auto &v) { return zelvo_set_eu_level_idc_limit(d, uint8_t(v[0])); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t length = uint16_t(c.wire.size());
    // wValue carries the selector in its high byte and wIndex the unit, so the average bitrate
    // asks with wValue 0x0700 and, for unit 4, wIndex 0x0400. The low byte of wIndex is the
    // interface number, 0.
    const std::string get_setup = setup_text(0xA1, uvc::GET_MAX, uint16_t(c.selector << 8), uint16_t(kEu << 8), length);
    const std::string set_setup = setup_text(0x21, uvc::SET_CUR, uint16_t(c.selector << 8), uint16_t(kEu << 8), length);
    // Read: the camera's answer to GET_MAX, decoded.
    cam().uvc().set(kEu, c.selector, uvc::GET_MAX, c.wire);
    cam().clear_control_log();
    std::vector<int64_t> got;
    // Asking for the maximum rather than the current value also shows that the request code given
    // to the getter reaches the camera.
    ASSERT_EQ(c.get(got, ZELVO_GET_MAX), ZELVO_SUCCESS);
    EXPECT_EQ(got, c.values);
    auto log = cam().control_log();
    // Exactly one request: a length query or a retry by the library would fail here.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(setup_text(log[0].setup), get_setup);
    // Write: the values encoded, which the camera then reads back as current.
    cam().clear_control_log();
    ASSERT_EQ(c.set(c.values), ZELVO_SUCCESS);
    // `log` is a copy, so it has to be fetched again to see the write.
    log = cam().control_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(setup_text(log[0].setup), set_setup);
    EXPECT_EQ(log[0].data, c.wire);
    // Reads the emulator's own store, not the library, so an encoding error cannot be hidden by a
    // matching decoding error.
    EXPECT_EQ(cam().uvc().get(kEu, c.selector, uvc::GET_CUR), c.wire);
  }
}

// ---------------------------------------------------------------- streaming

std::string temp_path(const char *name) {
  // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp replaces the six X's in place, so
  // it needs the string's writable buffer. The result is a path inside a new directory, or an
  // empty string on failure; the caller removes both file and directory.
  const char *base = std::getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/zelvo-codec-XXXXXX";
  if (!mkdtemp(&t[0])) return std::string();
  return t + "/" + name;
}

// What the frame callback saw, copied out of the frames.
struct received {
  // Guards the vectors below, which the callback fills while the test is polling count(). They
  // grow together by one entry per frame, so index i means the same frame in each of them.
  std::mutex lock;
  std::vector<Bytes> data;
  std::vector<uint32_t> sequences;
  std::vector<zelvo_frame_format> formats;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  std::vector<uint32_t> bad_flags;
  std::vector<size_t> strides;
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return data.size();
  }
  // Static, so that it can be passed as a plain function pointer; `self` is the `received` object
  // given to zelvo_stream_start.
  static void callback(zelvo_frame *f, void *self) {
    auto *r = static_cast<received *>(self);
    std::lock_guard<std::mutex> g(r->lock);
    const auto *p = static_cast<const uint8_t *>(f->data);
    r->data.emplace_back(p, p + f->data_size);
    r->sequences.push_back(f->sequence);
    r->formats.push_back(f->frame_format);
    r->sizes.push_back({f->width, f->height});
    // Keeps just the two damage flags, so a good frame stores 0 whatever other flags it carries.
    r->bad_flags.push_back(f->flags & (ZELVO_FRAME_FLAG_ERROR | ZELVO_FRAME_FLAG_INCOMPLETE));
    r->strides.push_back(f->row_stride);
  }
};

class CodecStreams : public Uvc15Camera {
 protected:
  // Streams the mode negotiated for (format, w, h) with `content` as the
  // camera's frames, paced at the negotiated rate so that the callback sees
  // every one; checks what every frame says of itself and returns their bytes.
  std::vector<Bytes> stream(zelvo_frame_format format, int w, int h, const std::vector<Bytes> &content,
                            zelvo_frame_format want_format) {
    zelvo_stream_ctrl_block ctrl{};
    // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void. Execution
    // goes on after a failure, which is why the handle is tested for null below.
    EXPECT_EQ(zelvo_get_stream_ctrl_format_size(devh, &ctrl, format, w, h, 30), ZELVO_SUCCESS);
    zelvo_stream_handle *strmh = nullptr;
    EXPECT_EQ(zelvo_stream_open_ctrl(devh, &strmh, &ctrl), ZELVO_SUCCESS);
    if (!strmh) return {};
    // Set before the stream starts, so that the first frame already comes from `content`. The
    // lambda holds its own copy and does not depend on the caller's vector. `content` must not be
    // empty, because its size is the divisor.
    cam().video().restart().fps(-1).frames(int64_t(content.size())).content([content](uint32_t n) {
      return content[n % content.size()];
    });
    received got;
    EXPECT_EQ(zelvo_stream_start(strmh, &received::callback, &got, 0), ZELVO_SUCCESS);
    // A timeout only marks the test as failed; the stream is still closed and the frames that did
    // arrive are checked and returned.
    EXPECT_TRUE(zelvo_test::wait_until([&] { return got.count() >= content.size(); }));
    // Has to come before `got` goes out of scope, because the callback writes through a pointer to
    // it.
    zelvo_stream_close(strmh);
    std::lock_guard<std::mutex> g(got.lock);
    for (size_t i = 0; i < got.data.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      // Sequence numbers start at 1. If the third frame were lost, entry 2 would hold sequence 4
      // instead of 3.
      EXPECT_EQ(got.sequences[i], i + 1) << "a frame was skipped";
      EXPECT_EQ(got.formats[i], want_format);
      EXPECT_EQ(got.sizes[i], std::make_pair(uint32_t(w), uint32_t(h)));
      // Compressed data has no rows of a fixed length, so the stride is zero.
      EXPECT_EQ(got.strides[i], 0u);
      EXPECT_EQ(got.bad_flags[i], 0u);
    }
    return got.data;
  }
};

TEST_F(CodecStreams, H264AndHevcStreamsAreWholeAccessUnitsThatRealDecodersRead) {
  using encoder = std::vector<Bytes> (*)(uint16_t, uint16_t, int, int, std::string *);
  struct codec_case {
    const char *name;
    zelvo_frame_format format;
    encoder encode;
    const char *codec_name;  // ffprobe's
    int width, height;
    uint8_t format_index;
  };
  const codec_case cases[] = {
      {"H.264 format descriptor", ZELVO_FRAME_FORMAT_H264, zelvo_emu::h264_access_units, "h264", 320, 240, 1},
      {"frame-based H.264", ZELVO_FRAME_FORMAT_H264, zelvo_emu::h264_access_units, "h264", 320, 180, 2},
      {"frame-based HEVC", ZELVO_FRAME_FORMAT_HEVC, zelvo_emu::hevc_access_units, "hevc", 320, 240, 5},
  };
  // Used as the encoded length, as the expected size of the list and as the count ffprobe must
  // report.
  constexpr int kFrames = 12;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::vector<Bytes> units = c.encode(uint16_t(c.width), uint16_t(c.height), kFrames, 6, &error);
    ASSERT_EQ(units.size(), size_t(kFrames)) << error;
    const std::vector<Bytes> frames = stream(c.format, c.width, c.height, units, c.format);
    // Byte 2 of the committed block is the format index. Formats 1 and 2 are both H.264, so the
    // size decides: 320x240 exists only in the first and 320x180 only in the second.
    EXPECT_EQ(cam().uvc().commit(kVs)[2], c.format_index);
    ASSERT_EQ(frames.size(), units.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints the unit's number and not the bytes of
    // both buffers.
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(frames[i] == units[i]) << "access unit " << i;

    // The frames as they came, one after another: an Annex B elementary stream.
    const std::string path = temp_path((std::string("capture.") + c.codec_name).c_str());
    ASSERT_FALSE(path.empty());
    {
      // The inner block closes the file, which flushes it before ffprobe opens it by name.
      std::ofstream out(path, std::ios::binary);
      for (const Bytes &f : frames) out.write(reinterpret_cast<const char *>(f.data()), std::streamsize(f.size()));
    }
    // -count_frames makes ffprobe decode the stream and count what comes out; a raw elementary
    // stream has no container that could state the number.
    const zelvo_emu::ProgramResult probe =
        zelvo_emu::run_program({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1",
                                path});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, std::string("codec_name=") + c.codec_name + "\nwidth=" + std::to_string(c.width) + "\nheight=" +
                             std::to_string(c.height) + "\nnb_read_frames=" + std::to_string(kFrames) + "\n")
        << probe.err;
    // -xerror turns a decoding error into a nonzero exit status, and at this log level stderr
    // stays empty unless something is reported, so both are checked. -nostdin keeps ffmpeg from
    // reading the test's input.
    const zelvo_emu::ProgramResult decode =
        zelvo_emu::run_program({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"});
    EXPECT_EQ(decode.status, 0) << decode.err;
    EXPECT_EQ(decode.err, "");
    std::remove(path.c_str());
    // rmdir removes only an empty directory, so the capture file has to go first.
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
}

// Frames of the other codecs come whole, labelled by their format.
TEST_F(CodecStreams, Vp8AndHevcFramesComeLabelledByTheirCodec) {
  struct codec_case {
    zelvo_frame_format format;
    uint8_t format_index;
  };
  for (const codec_case &c : {codec_case{ZELVO_FRAME_FORMAT_VP8, 3}, codec_case{ZELVO_FRAME_FORMAT_HEVC, 5}}) {
    SCOPED_TRACE(c.format);
    std::vector<Bytes> content;
    // The arguments change with each frame, the second one through 1500, 1900 and 2300. Nothing
    // decodes these bytes; they are only compared, so no encoder is needed.
    for (uint8_t i = 0; i < 3; ++i) content.push_back(zelvo_emu::VideoSource::pattern(i + c.format, 1500 + 400 * i));
    const std::vector<Bytes> frames = stream(c.format, 320, 240, content, c.format);
    EXPECT_EQ(cam().uvc().commit(kVs)[2], c.format_index);
    // One comparison covers the number of frames, their order and every byte.
    EXPECT_EQ(frames, content);
  }
}

}  // namespace
