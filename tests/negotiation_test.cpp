// Stream negotiation: the frame format table, frame descriptor lookup, the
// probe/commit block codec and interval choice (pure), then probe, commit,
// the format search and still images against the emulated camera.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "description_builder.h"
#include "internal.h"

using zelvo_test::description_builder;
using zelvo_test::fourcc_guid;

namespace {

struct guid16 {
  uint8_t b[16];
};

guid16 fourcc(const char code[4]) {
  guid16 g{};
  fourcc_guid(g.b, code);
  return g;
}

guid16 mjpeg_guid() {
  guid16 g{};
  std::memcpy(g.b, "MJPG", 4);
  return g;
}

guid16 bgr_guid() {
  return guid16{{0x7d, 0xeb, 0x36, 0xe4, 0x4f, 0x52, 0xce, 0x11, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
}

// ---------------------------------------------------------------------------
// Frame format table
// ---------------------------------------------------------------------------

TEST(FormatTable, RowsAreFoundByValueAndRgbHasNone) {
  for (int v = 0; v < ZELVO_FRAME_FORMAT_COUNT; ++v) {
    const zelvo_format_table_entry *e = _get_format_entry(zelvo_frame_format(v));
    if (v == ZELVO_FRAME_FORMAT_RGB) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr) << v;
    EXPECT_EQ(e->frame_format, v);
    bool family = v <= ZELVO_FRAME_FORMAT_COMPRESSED;
    EXPECT_EQ(e->child_count != 0, family) << v;
    EXPECT_EQ(e->children != nullptr, family) << v;
  }
  EXPECT_EQ(_get_format_entry(zelvo_frame_format(18)), nullptr);
  EXPECT_EQ(_get_format_entry(zelvo_frame_format(-1)), nullptr);
  EXPECT_EQ(_get_format_entry(zelvo_frame_format(0x7fffffff)), nullptr);

  const zelvo_format_table_entry *any = _get_format_entry(ZELVO_FRAME_FORMAT_ANY);
  ASSERT_EQ(any->child_count, 2);
  EXPECT_EQ(any->children[0], ZELVO_FRAME_FORMAT_UNCOMPRESSED);
  EXPECT_EQ(any->children[1], ZELVO_FRAME_FORMAT_COMPRESSED);
  const zelvo_format_table_entry *unc = _get_format_entry(ZELVO_FRAME_FORMAT_UNCOMPRESSED);
  std::vector<zelvo_frame_format> members(unc->children, unc->children + unc->child_count);
  EXPECT_EQ(members, (std::vector<zelvo_frame_format>{ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_UYVY,
                                                      ZELVO_FRAME_FORMAT_GRAY8, ZELVO_FRAME_FORMAT_GRAY16,
                                                      ZELVO_FRAME_FORMAT_NV12, ZELVO_FRAME_FORMAT_BGR}));
  const zelvo_format_table_entry *comp = _get_format_entry(ZELVO_FRAME_FORMAT_COMPRESSED);
  members.assign(comp->children, comp->children + comp->child_count);
  EXPECT_EQ(members, (std::vector<zelvo_frame_format>{ZELVO_FRAME_FORMAT_MJPEG, ZELVO_FRAME_FORMAT_H264}));
}

TEST(FormatTable, GuidsByteForByte) {
  struct {
    zelvo_frame_format format;
    guid16 guid;
  } rows[] = {
      {ZELVO_FRAME_FORMAT_ANY, {}},          {ZELVO_FRAME_FORMAT_UNCOMPRESSED, {}},
      {ZELVO_FRAME_FORMAT_COMPRESSED, {}},   {ZELVO_FRAME_FORMAT_YUYV, fourcc("YUY2")},
      {ZELVO_FRAME_FORMAT_UYVY, fourcc("UYVY")}, {ZELVO_FRAME_FORMAT_BGR, bgr_guid()},
      {ZELVO_FRAME_FORMAT_MJPEG, mjpeg_guid()},  {ZELVO_FRAME_FORMAT_H264, fourcc("H264")},
      {ZELVO_FRAME_FORMAT_GRAY8, fourcc("Y800")}, {ZELVO_FRAME_FORMAT_GRAY16, fourcc("Y16 ")},
      {ZELVO_FRAME_FORMAT_BY8, fourcc("BY8 ")},  {ZELVO_FRAME_FORMAT_BA81, fourcc("BA81")},
      {ZELVO_FRAME_FORMAT_GRBG, fourcc("GRBG")}, {ZELVO_FRAME_FORMAT_GBRG, fourcc("GBRG")},
      {ZELVO_FRAME_FORMAT_RGGB, fourcc("RGGB")}, {ZELVO_FRAME_FORMAT_BGGR, fourcc("BGGR")},
      {ZELVO_FRAME_FORMAT_NV12, fourcc("NV12")},
  };
  for (const auto &row : rows) {
    const zelvo_format_table_entry *e = _get_format_entry(row.format);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(0, std::memcmp(e->guid, row.guid.b, 16)) << row.format;
  }
}

TEST(FormatTable, CoveringRules) {
  guid16 zero{};
  guid16 unknown = fourcc("ABCD");
  guid16 yuy2_last_byte = fourcc("YUY2");
  yuy2_last_byte.b[15] ^= 1;
  struct {
    zelvo_frame_format request;
    guid16 guid;
    bool covered;
    const char *why;
  } cases[] = {
      {ZELVO_FRAME_FORMAT_ANY, fourcc("YUY2"), true, "ANY through UNCOMPRESSED and YUYV"},
      {ZELVO_FRAME_FORMAT_ANY, mjpeg_guid(), true, "ANY through COMPRESSED and MJPEG"},
      {ZELVO_FRAME_FORMAT_ANY, bgr_guid(), true, "ANY through UNCOMPRESSED and BGR"},
      {ZELVO_FRAME_FORMAT_ANY, fourcc("H264"), true, "ANY through COMPRESSED and H264"},
      {ZELVO_FRAME_FORMAT_UNCOMPRESSED, fourcc("NV12"), true, "member of UNCOMPRESSED"},
      {ZELVO_FRAME_FORMAT_UNCOMPRESSED, fourcc("Y16 "), true, "member of UNCOMPRESSED"},
      {ZELVO_FRAME_FORMAT_UNCOMPRESSED, mjpeg_guid(), false, "compressed"},
      {ZELVO_FRAME_FORMAT_UNCOMPRESSED, fourcc("H264"), false, "compressed"},
      {ZELVO_FRAME_FORMAT_COMPRESSED, fourcc("NV12"), false, "uncompressed"},
      {ZELVO_FRAME_FORMAT_COMPRESSED, mjpeg_guid(), true, "member of COMPRESSED"},
      {ZELVO_FRAME_FORMAT_ANY, fourcc("GRBG"), false, "outside every family"},
      {ZELVO_FRAME_FORMAT_UNCOMPRESSED, fourcc("GRBG"), false, "outside every family"},
      {ZELVO_FRAME_FORMAT_ANY, fourcc("BY8 "), false, "outside every family"},
      {ZELVO_FRAME_FORMAT_ANY, fourcc("BA81"), false, "outside every family"},
      {ZELVO_FRAME_FORMAT_ANY, fourcc("GBRG"), false, "outside every family"},
      {ZELVO_FRAME_FORMAT_ANY, fourcc("RGGB"), false, "outside every family"},
      {ZELVO_FRAME_FORMAT_ANY, fourcc("BGGR"), false, "outside every family"},
      {ZELVO_FRAME_FORMAT_GRBG, fourcc("GRBG"), true, "asked for by its own code"},
      {ZELVO_FRAME_FORMAT_BGGR, fourcc("GRBG"), false, "a different pattern"},
      {ZELVO_FRAME_FORMAT_YUYV, fourcc("YUY2"), true, "own GUID"},
      {ZELVO_FRAME_FORMAT_YUYV, fourcc("UYVY"), false, "other GUID"},
      {ZELVO_FRAME_FORMAT_YUYV, yuy2_last_byte, false, "last byte differs"},
      {ZELVO_FRAME_FORMAT_RGB, fourcc("YUY2"), false, "RGB covers nothing"},
      {ZELVO_FRAME_FORMAT_RGB, zero, false, "RGB covers nothing"},
      {ZELVO_FRAME_FORMAT_ANY, zero, false, "families do not cover their all-zero GUID"},
      {ZELVO_FRAME_FORMAT_UNCOMPRESSED, zero, false, "families do not cover their all-zero GUID"},
      {ZELVO_FRAME_FORMAT_COMPRESSED, zero, false, "families do not cover their all-zero GUID"},
      {ZELVO_FRAME_FORMAT_YUYV, zero, false, "all-zero GUID"},
      {ZELVO_FRAME_FORMAT_ANY, unknown, false, "in no row"},
      {zelvo_frame_format(18), fourcc("YUY2"), false, "no such format"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(_format_covers_guid(c.request, c.guid.b) != 0, c.covered) << c.request << ": " << c.why;
  EXPECT_EQ(_format_covers_guid(ZELVO_FRAME_FORMAT_ANY, nullptr), 0);
}

TEST(FormatTable, FormatFromGuid) {
  // Every row without members maps back to its own format.
  for (int v = 0; v < ZELVO_FRAME_FORMAT_COUNT; ++v) {
    const zelvo_format_table_entry *e = _get_format_entry(zelvo_frame_format(v));
    if (!e || e->child_count) continue;
    EXPECT_EQ(_format_from_guid(e->guid), v);
  }
  EXPECT_EQ(_format_from_guid(bgr_guid().b), ZELVO_FRAME_FORMAT_BGR);
  EXPECT_EQ(_format_from_guid(fourcc("Y16 ").b), ZELVO_FRAME_FORMAT_GRAY16);
  EXPECT_EQ(_format_from_guid(mjpeg_guid().b), ZELVO_FRAME_FORMAT_MJPEG);
  guid16 zero{};
  EXPECT_EQ(_format_from_guid(zero.b), ZELVO_FRAME_FORMAT_ANY);
  EXPECT_EQ(_format_from_guid(fourcc("ABCD").b), ZELVO_FRAME_FORMAT_ANY);
  guid16 near = fourcc("NV12");
  near.b[15] ^= 0x80;
  EXPECT_EQ(_format_from_guid(near.b), ZELVO_FRAME_FORMAT_ANY);
}

// ---------------------------------------------------------------------------
// Frame descriptor lookup
// ---------------------------------------------------------------------------

TEST(FrameLookup, FirstMatchAcrossInterfacesAndFormats) {
  description_builder d;
  d.version(0x0110);
  auto *vs1 = d.interface(1);
  auto *f0 = d.format(vs1, 0, "YUY2");
  auto *f0_1 = d.frame(f0, 1, 160, 120, {333333});
  auto *f1 = d.format(vs1, 1, "YUY2");
  auto *f1_1 = d.frame(f1, 1, 640, 480, {333333});
  // A later format reusing index 1 is searched too, for frames the first lacks.
  auto *f1b = d.format(vs1, 1, "MJPG");
  auto *f1b_1 = d.frame(f1b, 1, 800, 600, {333333});
  auto *f1b_2 = d.frame(f1b, 2, 1280, 720, {333333});
  auto *vs2 = d.interface(2);
  auto *g1 = d.format(vs2, 1, "YUY2");
  auto *g1_1 = d.frame(g1, 1, 320, 240, {333333});
  auto *g1_3 = d.frame(g1, 3, 1920, 1080, {333333});

  zelvo_device_handle devh{};
  devh.description = d.info();

  EXPECT_EQ(zelvo_find_frame_desc(&devh, 0, 1), f0_1);
  EXPECT_EQ(zelvo_find_frame_desc(&devh, 1, 1), f1_1) << "first interface, first format wins";
  EXPECT_EQ(zelvo_find_frame_desc(&devh, 1, 2), f1b_2) << "a later format with the same index";
  EXPECT_EQ(zelvo_find_frame_desc(&devh, 1, 3), g1_3) << "a later interface";
  EXPECT_EQ(zelvo_find_frame_desc(&devh, 1, 9), nullptr) << "existing format, missing frame";
  EXPECT_EQ(zelvo_find_frame_desc(&devh, 256, 1), nullptr) << "256 never equals format 0";
  EXPECT_EQ(zelvo_find_frame_desc(&devh, 0, 257), nullptr) << "257 never equals frame 1";
  EXPECT_EQ(zelvo_find_frame_desc(nullptr, 1, 1), nullptr);

  // The per-interface lookup stays inside its interface.
  EXPECT_EQ(_zelvo_find_frame_desc_in_interface(vs2, 1, 1), g1_1);
  EXPECT_EQ(_zelvo_find_frame_desc_in_interface(vs1, 1, 3), nullptr);
  EXPECT_EQ(_zelvo_find_frame_desc_in_interface(vs1, 1, 2), f1b_2);
  EXPECT_EQ(_zelvo_find_frame_desc_in_interface(nullptr, 1, 1), nullptr);
  (void)f1b_1;

  EXPECT_EQ(_zelvo_find_streaming_interface(&devh, 2), vs2);
  EXPECT_EQ(_zelvo_find_streaming_interface(&devh, 1), vs1);
  EXPECT_EQ(_zelvo_find_streaming_interface(&devh, 3), nullptr);
  EXPECT_EQ(_zelvo_find_streaming_interface(&devh, 256 + 1), nullptr);
}

// ---------------------------------------------------------------------------
// Probe/commit block codec
// ---------------------------------------------------------------------------

TEST(StreamCtrlCodec, LengthFollowsVersion) {
  struct {
    uint16_t bcd;
    size_t length;
  } cases[] = {{0x0000, 26}, {0x0100, 26}, {0x010A, 26}, {0x010F, 26}, {0x0110, 34},
               {0x0140, 34}, {0x014F, 34}, {0x0150, 48}, {0x0200, 48}, {0xFFFF, 48}};
  for (const auto &c : cases) EXPECT_EQ(zelvo::stream_ctrl_length(c.bcd), c.length) << std::hex << c.bcd;
}

zelvo_stream_ctrl_block sample_block() {
  zelvo_stream_ctrl_block c{};
  c.bmHint = 0x0201;
  c.bFormatIndex = 3;
  c.bFrameIndex = 4;
  c.dwFrameInterval = 0x08070605;
  c.wKeyFrameRate = 0x0a09;
  c.wPFrameRate = 0x0c0b;
  c.wCompQuality = 0x0e0d;
  c.wCompWindowSize = 0x100f;
  c.wDelay = 0x1211;
  c.dwMaxVideoFrameSize = 0x16151413;
  c.dwMaxPayloadTransferSize = 0x1a191817;
  c.dwClockFrequency = 0x1e1d1c1b;
  c.bmFramingInfo = 0x1f;
  c.bPreferedVersion = 0x20;
  c.bMinVersion = 0x21;
  c.bMaxVersion = 0x22;
  c.bInterfaceNumber = 0x77;
  return c;
}

// Field by field: the records have padding, which memcmp would compare too.
void expect_same_block(const zelvo_stream_ctrl_block &a, const zelvo_stream_ctrl_block &b, const char *what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(a.bmHint, b.bmHint);
  EXPECT_EQ(a.bFormatIndex, b.bFormatIndex);
  EXPECT_EQ(a.bFrameIndex, b.bFrameIndex);
  EXPECT_EQ(a.dwFrameInterval, b.dwFrameInterval);
  EXPECT_EQ(a.wKeyFrameRate, b.wKeyFrameRate);
  EXPECT_EQ(a.wPFrameRate, b.wPFrameRate);
  EXPECT_EQ(a.wCompQuality, b.wCompQuality);
  EXPECT_EQ(a.wCompWindowSize, b.wCompWindowSize);
  EXPECT_EQ(a.wDelay, b.wDelay);
  EXPECT_EQ(a.dwMaxVideoFrameSize, b.dwMaxVideoFrameSize);
  EXPECT_EQ(a.dwMaxPayloadTransferSize, b.dwMaxPayloadTransferSize);
  EXPECT_EQ(a.dwClockFrequency, b.dwClockFrequency);
  EXPECT_EQ(a.bmFramingInfo, b.bmFramingInfo);
  EXPECT_EQ(a.bPreferedVersion, b.bPreferedVersion);
  EXPECT_EQ(a.bMinVersion, b.bMinVersion);
  EXPECT_EQ(a.bMaxVersion, b.bMaxVersion);
  EXPECT_EQ(a.bInterfaceNumber, b.bInterfaceNumber);
}

void expect_same_still(const zelvo_still_ctrl_block &a, const zelvo_still_ctrl_block &b) {
  EXPECT_EQ(a.bFormatIndex, b.bFormatIndex);
  EXPECT_EQ(a.bFrameIndex, b.bFrameIndex);
  EXPECT_EQ(a.bCompressionIndex, b.bCompressionIndex);
  EXPECT_EQ(a.dwMaxVideoFrameSize, b.dwMaxVideoFrameSize);
  EXPECT_EQ(a.dwMaxPayloadTransferSize, b.dwMaxPayloadTransferSize);
  EXPECT_EQ(a.bInterfaceNumber, b.bInterfaceNumber);
}

TEST(StreamCtrlCodec, EncodesAtWireOffsetsLittleEndian) {
  // The sample's field bytes count up from 1 in wire order, so the encoding
  // reads 01 02 03 ... up to the length in use.
  for (size_t length : {26u, 34u, 48u}) {
    uint8_t buf[ZELVO_STREAM_CTRL_MAX_BYTES];
    std::memset(buf, 0xee, sizeof buf);
    zelvo::encode_stream_ctrl(sample_block(), buf, length);
    size_t fields_end = length == 26 ? 26 : 34;
    for (size_t k = 0; k < ZELVO_STREAM_CTRL_MAX_BYTES; ++k)
      EXPECT_EQ(buf[k], k < fields_end ? k + 1 : 0) << "length " << length << " offset " << k;
  }
}

TEST(StreamCtrlCodec, DecodesPerLength) {
  uint8_t wire[ZELVO_STREAM_CTRL_MAX_BYTES];
  for (size_t k = 0; k < sizeof wire; ++k) wire[k] = uint8_t(k + 1);
  zelvo_stream_ctrl_block expect = sample_block();

  for (size_t length : {34u, 48u}) {
    zelvo_stream_ctrl_block got{};
    got.bInterfaceNumber = 5;
    zelvo::decode_stream_ctrl(got, wire, length, 12345);
    expect.bInterfaceNumber = 5;  // never decoded
    expect_same_block(got, expect, length == 34 ? "34 bytes" : "48 bytes");
  }

  // 26 bytes: the clock comes from the VideoControl header, the version bytes stay.
  zelvo_stream_ctrl_block got{};
  got.bmFramingInfo = 0xa1;
  got.bPreferedVersion = 0xa2;
  got.bMinVersion = 0xa3;
  got.bMaxVersion = 0xa4;
  got.bInterfaceNumber = 9;
  zelvo::decode_stream_ctrl(got, wire, 26, 48000000);
  EXPECT_EQ(got.bmHint, expect.bmHint);
  EXPECT_EQ(got.dwFrameInterval, expect.dwFrameInterval);
  EXPECT_EQ(got.dwMaxPayloadTransferSize, expect.dwMaxPayloadTransferSize);
  EXPECT_EQ(got.dwClockFrequency, 48000000u);
  EXPECT_EQ(got.bmFramingInfo, 0xa1);
  EXPECT_EQ(got.bPreferedVersion, 0xa2);
  EXPECT_EQ(got.bMinVersion, 0xa3);
  EXPECT_EQ(got.bMaxVersion, 0xa4);
  EXPECT_EQ(got.bInterfaceNumber, 9);
}

TEST(StillCtrlCodec, ElevenBytes) {
  zelvo_still_ctrl_block s{};
  s.bFormatIndex = 1;
  s.bFrameIndex = 2;
  s.bCompressionIndex = 3;
  s.dwMaxVideoFrameSize = 0x07060504;
  s.dwMaxPayloadTransferSize = 0x0b0a0908;
  s.bInterfaceNumber = 0x55;
  uint8_t buf[ZELVO_STILL_CTRL_BYTES] = {0};
  zelvo::encode_still_ctrl(s, buf);
  for (size_t k = 0; k < sizeof buf; ++k) EXPECT_EQ(buf[k], k + 1) << k;
  zelvo_still_ctrl_block back{};
  back.bInterfaceNumber = 0x55;
  zelvo::decode_still_ctrl(back, buf);
  expect_same_still(back, s);
}

// ---------------------------------------------------------------------------
// Interval choice
// ---------------------------------------------------------------------------

TEST(IntervalChoice, DiscreteAndContinuous) {
  description_builder d;
  auto *fmt = d.format(d.interface(1), 1, "YUY2");
  auto *discrete = d.frame(fmt, 1, 640, 480, {333334, 333333, 666666, 1000000});
  auto *stepped = d.continuous_frame(fmt, 2, 640, 480, 333333, 666666, 333333);
  auto *fine = d.continuous_frame(fmt, 3, 640, 480, 333333, 1000000, 1, 400000);
  auto *only_min = d.continuous_frame(fmt, 4, 640, 480, 333333, 1000000, 0, 500000);
  auto *bad_default = d.continuous_frame(fmt, 5, 640, 480, 400000, 1000000, 100000, 333333);
  auto *inverted = d.continuous_frame(fmt, 6, 640, 480, 1000000, 333333, 1);
  auto *zero_min = d.continuous_frame(fmt, 7, 640, 480, 0, 1000000, 1, 0);

  const uint32_t none = 0xdeadbeef;  // marks "no interval chosen"
  struct {
    zelvo_frame_desc *frame;
    int fps;
    uint32_t expect;
    const char *why;
  } cases[] = {
      {discrete, 0, 333334, "rate 0 takes the first listed interval"},
      {discrete, 30, 333333, "333334 gives 29, 333333 gives 30"},
      {discrete, 29, 333334, "first interval whose quotient matches"},
      {discrete, 15, 666666, "later interval"},
      {discrete, 10, 1000000, "last interval"},
      {discrete, 60, none, "no such rate"},
      {discrete, -30, none, "negative rate"},
      {stepped, 30, 333333, "range minimum"},
      {stepped, 15, 666666, "one step above the minimum"},
      {stepped, 20, none, "500000 is off the step grid"},
      {stepped, 10, none, "above the maximum"},
      {stepped, 60, none, "below the minimum"},
      {stepped, -15, none, "negative rate"},
      {stepped, 0, 333333, "rate 0: the default (here the minimum)"},
      {fine, 0, 400000, "rate 0: the default interval inside the range"},
      {fine, 25, 400000, "any interval with step 1"},
      {only_min, 30, 333333, "step 0 admits the minimum"},
      {only_min, 20, none, "step 0 admits nothing else"},
      {only_min, 0, 333333, "rate 0: default off the grid, so the minimum"},
      {bad_default, 0, 400000, "rate 0: default outside the range, so the minimum"},
      {inverted, 0, none, "an empty range offers nothing"},
      {inverted, 10, none, "an empty range offers nothing"},
      {zero_min, 20000000, none, "the division truncates to 0: never an interval"},
      {zero_min, 0, none, "rate 0: default and minimum are 0"},
      {zero_min, 20, 500000, "a range from 0 still admits real intervals"},
  };
  for (const auto &c : cases) {
    uint32_t interval = none;
    bool found = zelvo::choose_frame_interval(*c.frame, c.fps, interval);
    EXPECT_EQ(found, c.expect != none) << c.why;
    EXPECT_EQ(interval, c.expect) << c.why;
  }
}

}  // namespace
