// Stream negotiation: the frame format table, frame descriptor lookup, the
// probe/commit block codec and interval choice (pure), then probe, commit,
// the format search and still images against the emulated camera.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "description_builder.h"
#include "emu.h"
#include "emu_frames.h"
#include "open_camera.h"
#include "setup_text.h"
#include "internal.h"

using zelvo_test::description_builder;
using zelvo_test::fourcc_guid;

namespace {

// Wrapping the sixteen bytes in a struct lets the helpers return a GUID by value and lets the case
// tables initialise it inline, which a bare array would not allow. An empty initialiser gives
// sixteen zero bytes, and the family rows below rely on that.
struct guid16 {
  uint8_t b[16];
};

// The parameter is really a pointer, so the 4 is not checked by the compiler. Codes shorter than
// four characters must be padded with blanks by the caller, as in "Y16 " and "BY8 ", because the
// blank is part of the GUID.
guid16 fourcc(const char code[4]) {
  guid16 g{};
  fourcc_guid(g.b, code);
  return g;
}

// MJPEG needs its own helper because its expected GUID is the four letters followed by twelve zero
// bytes, without the fixed tail that GUID_GRBG further down shows after its letters.
guid16 mjpeg_guid() {
  guid16 g{};
  std::memcpy(g.b, "MJPG", 4);
  return g;
}

// BGR is spelled out byte by byte because this GUID does not start with a readable four-character
// code, so fourcc() cannot build it.
guid16 bgr_guid() {
  return guid16{{0x7d, 0xeb, 0x36, 0xe4, 0x4f, 0x52, 0xce, 0x11, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
}

// ---------------------------------------------------------------------------
// Frame format table
// ---------------------------------------------------------------------------

TEST(FormatTable, RowsAreFoundByValueAndRgbHasNone) {
  // Walks the whole enum, so a format added before ZELVO_FRAME_FORMAT_COUNT without a table row
  // fails here. RGB is the one value inside the range that must have no row.
  for (int v = 0; v < ZELVO_FRAME_FORMAT_COUNT; ++v) {
    const zelvo_format_table_entry *e = _get_format_entry(zelvo_frame_format(v));
    if (v == ZELVO_FRAME_FORMAT_RGB) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr) << v;
    EXPECT_EQ(e->frame_format, v);
    // This leans on the enum order: ANY, UNCOMPRESSED and COMPRESSED must be the lowest values. A
    // new family placed after COMPRESSED would be taken for a plain format here, and the two
    // checks on children below would fail for it.
    bool family = v <= ZELVO_FRAME_FORMAT_COMPRESSED;
    EXPECT_EQ(e->child_count != 0, family) << v;
    EXPECT_EQ(e->children != nullptr, family) << v;
  }
  // The first value past the end, a negative value and a huge one must all give null, so the
  // lookup has to check its range at both ends before it touches the table.
  EXPECT_EQ(_get_format_entry(ZELVO_FRAME_FORMAT_COUNT), nullptr);
  EXPECT_EQ(_get_format_entry(zelvo_frame_format(-1)), nullptr);
  EXPECT_EQ(_get_format_entry(zelvo_frame_format(0x7fffffff)), nullptr);

  const zelvo_format_table_entry *any = _get_format_entry(ZELVO_FRAME_FORMAT_ANY);
  ASSERT_EQ(any->child_count, 2);
  EXPECT_EQ(any->children[0], ZELVO_FRAME_FORMAT_UNCOMPRESSED);
  EXPECT_EQ(any->children[1], ZELVO_FRAME_FORMAT_COMPRESSED);
  const zelvo_format_table_entry *unc = _get_format_entry(ZELVO_FRAME_FORMAT_UNCOMPRESSED);
  // Copying the child array into a vector makes one comparison check the number of members, their
  // values and their order together.
  std::vector<zelvo_frame_format> members(unc->children, unc->children + unc->child_count);
  EXPECT_EQ(members, (std::vector<zelvo_frame_format>{ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_UYVY,
                                                      ZELVO_FRAME_FORMAT_GRAY8, ZELVO_FRAME_FORMAT_GRAY16,
                                                      ZELVO_FRAME_FORMAT_NV12, ZELVO_FRAME_FORMAT_BGR}));
  const zelvo_format_table_entry *comp = _get_format_entry(ZELVO_FRAME_FORMAT_COMPRESSED);
  members.assign(comp->children, comp->children + comp->child_count);
  EXPECT_EQ(members, (std::vector<zelvo_frame_format>{ZELVO_FRAME_FORMAT_MJPEG, ZELVO_FRAME_FORMAT_H264,
                                                      ZELVO_FRAME_FORMAT_VP8, ZELVO_FRAME_FORMAT_HEVC}));
}

TEST(FormatTable, GuidsByteForByte) {
  // The three families are expected to hold sixteen zero bytes, since they stand for groups and
  // have no GUID of their own. RGB is left out because it has no row to compare.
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
      {ZELVO_FRAME_FORMAT_NV12, fourcc("NV12")}, {ZELVO_FRAME_FORMAT_VP8, fourcc("VP80")},
      {ZELVO_FRAME_FORMAT_HEVC, fourcc("HEVC")},
  };
  for (const auto &row : rows) {
    const zelvo_format_table_entry *e = _get_format_entry(row.format);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(0, std::memcmp(e->guid, row.guid.b, 16)) << row.format;
  }
}

// A request covers a GUID either through its own row or through its children, and ANY has to go
// down two levels: ANY to UNCOMPRESSED to YUYV for a YUY2 GUID. The Bayer formats, BY8 and BA81
// are in no child list, so ANY misses them and they match when named directly, as GRBG does in the
// table.
TEST(FormatTable, CoveringRules) {
  guid16 zero{};
  guid16 unknown = fourcc("ABCD");
  guid16 yuy2_last_byte = fourcc("YUY2");
  // Flips the lowest bit of the last byte. The first fifteen bytes still equal the real YUY2 GUID,
  // so a comparison of just the four letters, or one that stops a byte early, would wrongly accept
  // it.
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
      {ZELVO_FRAME_FORMAT_COMPRESSED, fourcc("VP80"), true, "VP8 is compressed"},
      {ZELVO_FRAME_FORMAT_COMPRESSED, fourcc("HEVC"), true, "HEVC is compressed"},
      {ZELVO_FRAME_FORMAT_H264, fourcc("HEVC"), false, "another codec"},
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
  // A null GUID is answered with "not covered" and must not be dereferenced, even for ANY, the
  // widest request.
  EXPECT_EQ(_format_covers_guid(ZELVO_FRAME_FORMAT_ANY, nullptr), 0);
}

TEST(FormatTable, FormatFromGuid) {
  // Every row without members maps back to its own format.
  for (int v = 0; v < ZELVO_FRAME_FORMAT_COUNT; ++v) {
    const zelvo_format_table_entry *e = _get_format_entry(zelvo_frame_format(v));
    // RGB has no row, hence the null check. Rows with children are skipped because they share the
    // all-zero GUID, which maps back to ANY and so could not return UNCOMPRESSED or COMPRESSED.
    if (!e || e->child_count) continue;
    EXPECT_EQ(_format_from_guid(e->guid), v);
  }
  EXPECT_EQ(_format_from_guid(bgr_guid().b), ZELVO_FRAME_FORMAT_BGR);
  EXPECT_EQ(_format_from_guid(fourcc("Y16 ").b), ZELVO_FRAME_FORMAT_GRAY16);
  EXPECT_EQ(_format_from_guid(mjpeg_guid().b), ZELVO_FRAME_FORMAT_MJPEG);
  guid16 zero{};
  // ANY doubles as the "not recognised" answer of this function. A caller cannot tell an all-zero
  // GUID from an unknown one by the result.
  EXPECT_EQ(_format_from_guid(zero.b), ZELVO_FRAME_FORMAT_ANY);
  EXPECT_EQ(_format_from_guid(fourcc("ABCD").b), ZELVO_FRAME_FORMAT_ANY);
  guid16 near = fourcc("NV12");
  // Changes the top bit of the last byte, so the GUID differs from NV12 in that single bit and
  // must fall back to ANY.
  near.b[15] ^= 0x80;
  EXPECT_EQ(_format_from_guid(near.b), ZELVO_FRAME_FORMAT_ANY);
}

// ---------------------------------------------------------------------------
// Frame descriptor lookup
// ---------------------------------------------------------------------------

TEST(FrameLookup, FirstMatchAcrossInterfacesAndFormats) {
  // The layout is built so that each wrong lookup would hit a real frame instead of missing:
  // format 0 exists to catch truncated indexes, format index 1 occurs twice on interface 1 and
  // once more on interface 2, and frame index 1 occurs in every format. Results are compared by
  // address, so the builder's descriptors must stay where they are as more are added.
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

  // A zeroed handle with just a description is enough, because the lookups tested here need no
  // open device. The description comes from the builder, so d has to outlive the handle's use.
  zelvo_device_handle devh{};
  devh.description = d.info();

  EXPECT_EQ(zelvo_find_frame_desc(&devh, 0, 1), f0_1);
  EXPECT_EQ(zelvo_find_frame_desc(&devh, 1, 1), f1_1) << "first interface, first format wins";
  EXPECT_EQ(zelvo_find_frame_desc(&devh, 1, 2), f1b_2) << "a later format with the same index";
  EXPECT_EQ(zelvo_find_frame_desc(&devh, 1, 3), g1_3) << "a later interface";
  EXPECT_EQ(zelvo_find_frame_desc(&devh, 1, 9), nullptr) << "existing format, missing frame";
  // The index arguments are wider than the descriptor's byte. Cut down to eight bits, 256 would
  // become 0 and 257 would become 1, and both calls would return f0_1, so the comparison must be
  // made at full width.
  EXPECT_EQ(zelvo_find_frame_desc(&devh, 256, 1), nullptr) << "256 never equals format 0";
  EXPECT_EQ(zelvo_find_frame_desc(&devh, 0, 257), nullptr) << "257 never equals frame 1";
  EXPECT_EQ(zelvo_find_frame_desc(nullptr, 1, 1), nullptr);

  // The per-interface lookup stays inside its interface.
  EXPECT_EQ(_zelvo_find_frame_desc_in_interface(vs2, 1, 1), g1_1);
  // Frame 3 of format 1 exists on interface 2 alone. The device-wide search above finds it, while
  // the search limited to interface 1 must not.
  EXPECT_EQ(_zelvo_find_frame_desc_in_interface(vs1, 1, 3), nullptr);
  EXPECT_EQ(_zelvo_find_frame_desc_in_interface(vs1, 1, 2), f1b_2);
  EXPECT_EQ(_zelvo_find_frame_desc_in_interface(nullptr, 1, 1), nullptr);
  (void)f1b_1;

  EXPECT_EQ(_zelvo_find_streaming_interface(&devh, 2), vs2);
  EXPECT_EQ(_zelvo_find_streaming_interface(&devh, 1), vs1);
  EXPECT_EQ(_zelvo_find_streaming_interface(&devh, 3), nullptr);
  // 257 cut to a byte would be 1 and would find vs1, so interface numbers need the same full-width
  // comparison as format and frame indexes.
  EXPECT_EQ(_zelvo_find_streaming_interface(&devh, 256 + 1), nullptr);
}

// ---------------------------------------------------------------------------
// Probe/commit block codec
// ---------------------------------------------------------------------------

TEST(StreamCtrlCodec, LengthFollowsVersion) {
  // The cases sit on both sides of each step: 0x010F still gives 26 bytes and 0x0110 gives 34,
  // 0x014F still gives 34 and 0x0150 gives 48. Versions above the last step, up to 0xFFFF, keep
  // the longest form.
  struct {
    uint16_t bcd;
    size_t length;
  } cases[] = {{0x0000, 26}, {0x0100, 26}, {0x010A, 26}, {0x010F, 26}, {0x0110, 34},
               {0x0140, 34}, {0x014F, 34}, {0x0150, 48}, {0x0200, 48}, {0xFFFF, 48}};
  for (const auto &c : cases) EXPECT_EQ(zelvo::stream_ctrl_length(c.bcd), c.length) << std::hex << c.bcd;
}

// Each field is chosen so that its little-endian bytes equal their offset plus one. For example
// dwFrameInterval sits at offset 4 and 0x08070605 is sent as 05 06 07 08, and bMaxVersion at
// offset 33 is 0x22, which is 34. A swapped byte or shifted field therefore shows up at its exact
// offset.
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
  // The interface number is not part of the wire block. A value outside the counting pattern makes
  // it easy to spot if it ever leaks into the encoding.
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

// Compares the interface number as well, although the codec does not carry it, so callers have to
// set it on both blocks beforehand.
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
    // Prefilling with a non-zero byte exposes anything the encoder leaves unwritten. The loop
    // below checks the whole buffer and not just the first length bytes, so the encoder must also
    // clear what lies past the length.
    std::memset(buf, 0xee, sizeof buf);
    zelvo::encode_stream_ctrl(sample_block(), buf, length);
    // The named fields end at offset 34 even in the 48-byte form, so bytes 34 to 47 must be sent
    // as zero. In the 26-byte form the clock, framing and version fields are dropped.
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
    // The last argument is the fallback clock for the short form. Here the block carries its own
    // clock at offset 26, so the expected value is the sample's 0x1e1d1c1b and 12345 must be
    // ignored.
    zelvo::decode_stream_ctrl(got, wire, length, 12345);
    expect.bInterfaceNumber = 5;  // never decoded
    expect_same_block(got, expect, length == 34 ? "34 bytes" : "48 bytes");
  }

  // 26 bytes: the clock comes from the VideoControl header, the version bytes stay.
  zelvo_stream_ctrl_block got{};
  // Distinct presets show whether the decoder touches fields that the 26-byte form does not carry.
  // With zeros here, a decoder that cleared them would go unnoticed.
  got.bmFramingInfo = 0xa1;
  got.bPreferedVersion = 0xa2;
  got.bMinVersion = 0xa3;
  got.bMaxVersion = 0xa4;
  got.bInterfaceNumber = 9;
  zelvo::decode_stream_ctrl(got, wire, 26, 48000000);
  EXPECT_EQ(got.bmHint, expect.bmHint);
  EXPECT_EQ(got.dwFrameInterval, expect.dwFrameInterval);
  // This is the last field of the short form, at offsets 22 to 25, so a decoder that stopped a few
  // bytes early would be caught here.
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
  // The wire form is three single bytes and two 32-bit values, 3 + 8 = 11. The values again count
  // up from 1, so byte k must equal k + 1, and the interface number 0x55 must not appear.
  uint8_t buf[ZELVO_STILL_CTRL_BYTES] = {0};
  zelvo::encode_still_ctrl(s, buf);
  for (size_t k = 0; k < sizeof buf; ++k) EXPECT_EQ(buf[k], k + 1) << k;
  zelvo_still_ctrl_block back{};
  // Set by hand because decoding does not supply it; without this the comparison with s would fail
  // on the interface number.
  back.bInterfaceNumber = 0x55;
  zelvo::decode_still_ctrl(back, buf);
  expect_same_still(back, s);
}

// ---------------------------------------------------------------------------
// Interval choice
// ---------------------------------------------------------------------------

TEST(IntervalChoice, DiscreteAndContinuous) {
  // Intervals are in units of 100 ns, so a rate is 10000000 divided by the interval, rounded down.
  // For continuous frames the numbers after the size are minimum, maximum and step, then
  // optionally the default. Discrete frames are matched by comparing each listed interval's rate;
  // continuous ones by turning the rate into an interval and checking it against the range and the
  // step grid.
  description_builder d;
  auto *fmt = d.format(d.interface(1), 1, "YUY2");
  // 333334 is listed before 333333 on purpose: 10000000 / 333334 is 29 and 10000000 / 333333 is 30
  // after truncation. Asking for 29 or 30 therefore picks different entries, and rate 0 takes the
  // first listed one, not the shortest.
  auto *discrete = d.frame(fmt, 1, 640, 480, {333334, 333333, 666666, 1000000});
  // The grid has two points, 333333 and 333333 + 333333 = 666666. Rate 20 asks for 500000, which
  // is 166667 above the minimum and so no whole step; rate 10 asks for 1000000, past the maximum.
  auto *stepped = d.continuous_frame(fmt, 2, 640, 480, 333333, 666666, 333333);
  auto *fine = d.continuous_frame(fmt, 3, 640, 480, 333333, 1000000, 1, 400000);
  // A step of 0 must not end in a division by zero. It is read as a range offering its minimum
  // alone, so the default of 500000 does not count as valid and rate 0 falls back to 333333.
  auto *only_min = d.continuous_frame(fmt, 4, 640, 480, 333333, 1000000, 0, 500000);
  // The default 333333 lies below the minimum 400000. A default is used for rate 0 when it is
  // itself a legal interval, otherwise the minimum takes its place.
  auto *bad_default = d.continuous_frame(fmt, 5, 640, 480, 400000, 1000000, 100000, 333333);
  auto *inverted = d.continuous_frame(fmt, 6, 640, 480, 1000000, 333333, 1);
  // With a minimum of 0, a rate of 20000000 computes 10000000 / 20000000 = 0, which would pass the
  // range check. An interval of 0 has to be refused separately, both when computed and when it
  // comes from the default or minimum.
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
    // The marker goes in before the call, so comparing it afterwards also checks that a refused
    // choice leaves the caller's interval untouched.
    uint32_t interval = none;
    bool found = zelvo::choose_frame_interval(*c.frame, c.fps, interval);
    EXPECT_EQ(found, c.expect != none) << c.why;
    EXPECT_EQ(interval, c.expect) << c.why;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Against the emulated camera
// ---------------------------------------------------------------------------

namespace {

using zelvo_emu::Bytes;
using zelvo_emu::ConfigBuilder;
using zelvo_emu::Reply;
using zelvo_test::continuous_spec;
using zelvo_test::discrete_spec;
using zelvo_test::open_camera;

// These are the bytes the emulated camera announces for its Bayer format. They must agree with the
// library's GRBG row, or the search for ZELVO_FRAME_FORMAT_GRBG below would find nothing on
// interface 2.
const zelvo_emu::uvc::Guid GUID_GRBG = {'G', 'R', 'B', 'G', 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

// Announced in the emulated VideoControl header. It comes back in the tests as the clock of blocks
// read in the 26-byte form, which has no clock field.
constexpr uint32_t VC_CLOCK = 48000000;

// Two streaming interfaces that name their formats and frames alike:
//   interface 1 (still method 2): YUY2 #1 {640x480 30/15, 800x600 15, 1024x768
//     continuous 333333..666666 step 333333}, with still sizes 640x480,
//     1280x960, 2592x1944; MJPEG #2 {640x480 30} with still size 320x240.
//   interface 2 (still method 0): GRBG #1 {640x480 30, 307200 bytes}, YUY2 #2
//     {800x600 30}, frame-based H264 #3 {1280x720 30}.
zelvo_emu::DeviceSpec two_interface_camera(uint16_t bcdUVC, bool serial = true) {
  using namespace zelvo_emu;
  // The call order is the descriptor order, and the search tests depend on it: the first fitting
  // entry wins. Both interfaces have a 640x480 frame at format 1, frame 1, but YUY2 needs 640 *
  // 480 * 2 = 614400 bytes and GRBG 307200, so a lookup on the wrong interface gives a visibly
  // wrong size. Alternate setting 0 of each streaming interface has no endpoint; setting 1 carries
  // the isochronous one.
  ConfigBuilder c;
  c.config()
      .iad(0, 3)
      .vc_interface(0)
      .vc_header(bcdUVC, VC_CLOCK, {1, 2})
      .camera_terminal(1, {0, 0, 0})
      .output_terminal(3, 1)
      .vs_interface(1, 0)
      .vs_input_header(0x81, 3, 2)
      .format_uncompressed(1, uvc::GUID_YUY2, 16, 1)
      .frame(discrete_spec(1, 640, 480, {333333, 666666}))
      .frame(discrete_spec(2, 800, 600, {666666}))
      .frame(continuous_spec(3, 1024, 768, 333333, 666666, 333333))
      .still_frame(0, {{640, 480}, {1280, 960}, {2592, 1944}})
      .format_mjpeg(2, 1)
      .frame(discrete_spec(1, 640, 480, {333333}))
      .still_frame(0, {{320, 240}})
      .vs_interface(1, 1)
      .iso_endpoint(0x81, 0x0400)
      .vs_interface(2, 0)
      .vs_input_header(0x82, 3, 0)
      .format_uncompressed(1, GUID_GRBG, 8, 1)
      .frame(discrete_spec(1, 640, 480, {333333}, 307200))
      .format_uncompressed(2, uvc::GUID_YUY2, 16, 1)
      .frame(discrete_spec(1, 800, 600, {333333}))
      .format_frame_based(3, uvc::GUID_H264, 16, 1)
      .frame(discrete_spec(1, 1280, 720, {333333}))
      .vs_interface(2, 1)
      .iso_endpoint(0x82, 0x0400);
  DeviceDescriptor dd;
  // A string index of 0 means in USB that the device has no such string, so the strings set below
  // then stop at number 2.
  if (!serial) dd.iSerialNumber = 0;
  DeviceSpec s = DeviceSpec::from_bytes(dd.bytes(), c.build());
  if (serial) {
    s.with_strings("Zelvo", "Two Interfaces", "NEG0001");
  } else {
    s.strings[1] = "Zelvo";
    s.strings[2] = "Two Interfaces";
  }
  return s;
}

// These are wValue words: UVC puts the control selector in the high byte and leaves the low byte
// zero, so 0x0300 is selector 3.
constexpr uint16_t PROBE = 0x0100, COMMIT = 0x0200;
constexpr uint16_t STILL_PROBE = 0x0300, STILL_COMMIT = 0x0400, STILL_TRIGGER = 0x0500;

// One expected class request: type, request, wValue, wIndex, wLength.
struct req {
  uint8_t type, request;
  // For streaming controls wIndex is the plain interface number, because the entity id in its high
  // byte is 0.
  uint16_t value, index, length;
};

::testing::AssertionResult same_requests(const std::vector<zelvo_emu::ControlRecord> &log,
                                         const std::vector<req> &expect) {
  // Both lists are turned into text and compared whole, so a missing, extra or reordered request
  // fails, and the message shows the two sequences next to each other. The data bytes are not
  // compared; tests that care look at the log records themselves.
  std::string got, want;
  for (auto &r : log) got += zelvo_test::setup_text(r.setup) + ", ";
  for (auto &r : expect) want += zelvo_test::setup_text(r.type, r.request, r.value, r.index, r.length) + ", ";
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "requests\n  got:  " << got << "\n  want: " << want;
}

// A stalled control transfer reaches the caller as ZELVO_ERROR_PIPE, which is what the tests using
// this responder expect.
zelvo_emu::Responder stalls() {
  return [](const zelvo_emu::Setup &, const Bytes &) { return Reply::stall(); };
}
// The lambda keeps its own copy of the reply, so the caller's buffer may go away, and it gives the
// same answer each time. A reply shorter than the requested length is how the short and empty
// reads are produced.
zelvo_emu::Responder answers(Bytes reply) {
  return [reply](const zelvo_emu::Setup &, const Bytes &) { return Reply::bytes(reply); };
}

// Matches sample_block(): decoding the first 34 bytes gives its field values. In the 48-byte form
// the tail counts on and is not zero, so a read also shows that the decoder ignores those bytes.
Bytes counting_block(size_t length) {
  Bytes b(length);
  for (size_t k = 0; k < length; ++k) b[k] = uint8_t(k + 1);
  return b;
}

// Each test opens a fresh emulated camera, once for each version in the list below. Tests set
// responders on cam(), call the library with devh() and then read camera.class_requests(), so
// replies and the log do not carry over between tests, but they do between steps inside one test.
class NegotiationEmu : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies can use
    // the handle without checking it.
    if (!zelvo_emu::Bench::available()) GTEST_SKIP() << "needs the umockdev preload";
    ASSERT_TRUE(camera.open(two_interface_camera(GetParam())));
    // Worked out here and not taken from zelvo::stream_ctrl_length, so an error in the library's
    // rule cannot hide itself. 0x010A gives 26, 0x0110 gives 34 and 0x0150 gives 48.
    length = GetParam() < 0x0110 ? 26 : GetParam() < 0x0150 ? 34 : 48;
  }
  zelvo_device_handle *devh() { return camera.devh(); }
  zelvo_emu::Device &cam() { return camera.cam(); }
  zelvo_streaming_interface *interface(int n) { return _zelvo_find_streaming_interface(devh(), n); }

  open_camera camera;
  uint16_t length = 0;
};

INSTANTIATE_TEST_SUITE_P(Versions, NegotiationEmu, ::testing::Values(0x0100, 0x010A, 0x0110, 0x0150),
                         [](const ::testing::TestParamInfo<uint16_t> &info) {
                           // Test names may hold letters, digits and underscores, so the version
                           // is printed as plain hex. The longest result, such as bcdUVC_010a, is
                           // 11 characters and fits with its terminator.
                           char name[16];
                           snprintf(name, sizeof name, "bcdUVC_%04x", info.param);
                           return std::string(name);
                         });

TEST_P(NegotiationEmu, WritesTheBlockInTheVersionsLength) {
  zelvo_stream_ctrl_block c = sample_block();
  c.bInterfaceNumber = 2;
  // The third argument chooses the control: 1 addresses the probe, 0 on the next call the commit.
  // The block's own interface number becomes wIndex.
  ASSERT_EQ(zelvo_query_stream_ctrl(devh(), &c, 1, ZELVO_SET_CUR), ZELVO_SUCCESS);
  ASSERT_EQ(zelvo_query_stream_ctrl(devh(), &c, 0, ZELVO_SET_CUR), ZELVO_SUCCESS);
  auto log = camera.class_requests();
  ASSERT_TRUE(same_requests(log, {{0x21, 0x01, PROBE, 2, length}, {0x21, 0x01, COMMIT, 2, length}}));
  for (auto &r : log) {
    ASSERT_EQ(r.data.size(), length);
    size_t fields_end = length == 26 ? 26 : 34;
    // In the 48-byte form, offsets 34 to 47 have no named field and must go out as zero.
    for (size_t k = 0; k < length; ++k) EXPECT_EQ(r.data[k], k < fields_end ? k + 1 : 0) << "offset " << k;
  }
}

TEST_P(NegotiationEmu, ReadsTheBlockByVersion) {
  Bytes reply = counting_block(length);
  reply[18] = 0x99;  // dwMaxVideoFrameSize is not 0, so it is taken as sent
  for (uint8_t request : {ZELVO_GET_CUR, ZELVO_GET_MIN, ZELVO_GET_MAX, ZELVO_GET_DEF})
    cam().on_request(0xa1, request, PROBE, 1, answers(reply));

  for (zelvo_req_code request : {ZELVO_GET_CUR, ZELVO_GET_MIN, ZELVO_GET_MAX, ZELVO_GET_DEF}) {
    zelvo_stream_ctrl_block c{};
    c.bInterfaceNumber = 1;
    // These presets matter for the two 26-byte versions, where they must survive the read. In the
    // longer forms the reply overwrites them with the sample's values.
    c.bmFramingInfo = 0xa1;
    c.bPreferedVersion = 0xa2;
    c.bMinVersion = 0xa3;
    c.bMaxVersion = 0xa4;
    ASSERT_EQ(zelvo_query_stream_ctrl(devh(), &c, 1, request), ZELVO_SUCCESS);
    zelvo_stream_ctrl_block expect = sample_block();
    // Offset 18 is the lowest byte of the little-endian frame size, so replacing 0x13 by 0x99
    // turns 0x16151413 into 0x16151499. Any non-zero size must be kept and not replaced by the
    // descriptor's.
    expect.dwMaxVideoFrameSize = 0x16151499;
    expect.bInterfaceNumber = 1;
    if (length == 26) {
      expect.dwClockFrequency = VC_CLOCK;  // from the VideoControl header
      expect.bmFramingInfo = 0xa1;
      expect.bPreferedVersion = 0xa2;
      expect.bMinVersion = 0xa3;
      expect.bMaxVersion = 0xa4;
    }
    expect_same_block(c, expect, "decoded read");
  }
  // Exactly one request for each read: completing the clock from the header causes no extra
  // traffic.
  auto log = camera.class_requests();
  ASSERT_TRUE(same_requests(log, {{0xa1, ZELVO_GET_CUR, PROBE, 1, length},
                                  {0xa1, ZELVO_GET_MIN, PROBE, 1, length},
                                  {0xa1, ZELVO_GET_MAX, PROBE, 1, length},
                                  {0xa1, ZELVO_GET_DEF, PROBE, 1, length}}));
}

TEST_P(NegotiationEmu, ShortEmptyAndFailedReads) {
  zelvo_stream_ctrl_block before = sample_block();
  before.bInterfaceNumber = 1;

  // A stalled read fails with the USB error and leaves the block as it was.
  cam().on_request(0xa1, ZELVO_GET_CUR, COMMIT, 1, stalls());
  zelvo_stream_ctrl_block c = before;
  EXPECT_EQ(zelvo_query_stream_ctrl(devh(), &c, 0, ZELVO_GET_CUR), ZELVO_ERROR_PIPE);
  expect_same_block(c, before, "after a stall");

  // A read of zero bytes succeeds and decodes nothing.
  cam().on_request(0xa1, ZELVO_GET_DEF, PROBE, 1, answers({}));
  EXPECT_EQ(zelvo_query_stream_ctrl(devh(), &c, 1, ZELVO_GET_DEF), ZELVO_SUCCESS);
  expect_same_block(c, before, "after a zero-length read");

  // A short read: the bytes not sent read as zero.
  Bytes eight = counting_block(8);
  cam().on_request(0xa1, ZELVO_GET_MIN, PROBE, 1, answers(eight));
  EXPECT_EQ(zelvo_query_stream_ctrl(devh(), &c, 1, ZELVO_GET_MIN), ZELVO_SUCCESS);
  EXPECT_EQ(c.bmHint, 0x0201);
  EXPECT_EQ(c.dwFrameInterval, 0x08070605u);
  // The block still held the sample's 0x0a09 here before this read, so a zero proves that the
  // bytes the device did not send were cleared and not left over from earlier. Eight bytes reach
  // just to the end of dwFrameInterval.
  EXPECT_EQ(c.wKeyFrameRate, 0);
  EXPECT_EQ(c.dwMaxPayloadTransferSize, 0u);
  EXPECT_EQ(c.bInterfaceNumber, 1);
}

// A probe reply without a frame size takes the frame descriptor's, looked up
// in the block's own interface: both interfaces have format 1, frame 1.
TEST_P(NegotiationEmu, ZeroFrameSizeIsCompletedFromTheBlocksInterface) {
  // Builds a reply whose bytes are zero apart from the indexes and the interval, so
  // dwMaxVideoFrameSize is 0 in each form and the library has to fill it in.
  auto reply_for = [](uint8_t format, uint8_t frame, size_t length) {
    Bytes b(length, 0);
    b[2] = format;
    b[3] = frame;
    b[4] = 0x15;  // 333333 = 0x051615
    b[5] = 0x16;
    b[6] = 0x05;
    return b;
  };
  // Interfaces 1 and 2 send the same indexes, 1 and 1. On interface 2, format 3 is the frame-based
  // H264 and format 4 does not exist, which gives the two cases where no size can be found.
  Bytes r1 = reply_for(1, 1, length), r2 = reply_for(1, 1, length), r3 = reply_for(3, 1, length),
        r_missing = reply_for(4, 1, length);
  cam().on_request(0xa1, ZELVO_GET_CUR, PROBE, 1, answers(r1));
  cam().on_request(0xa1, ZELVO_GET_CUR, PROBE, 2, answers(r2));
  cam().on_request(0xa1, ZELVO_GET_MAX, PROBE, 2, answers(r3));
  cam().on_request(0xa1, ZELVO_GET_MIN, PROBE, 2,
                   answers(r_missing));

  zelvo_stream_ctrl_block c{};
  c.bInterfaceNumber = 1;
  ASSERT_EQ(zelvo_query_stream_ctrl(devh(), &c, 1, ZELVO_GET_CUR), ZELVO_SUCCESS);
  EXPECT_EQ(c.dwMaxVideoFrameSize, 640u * 480 * 2) << "interface 1: YUY2 640x480";
  // Clears the 614400 from the first read, so the next size can come from nothing but the second
  // one.
  c = zelvo_stream_ctrl_block{};
  c.bInterfaceNumber = 2;
  ASSERT_EQ(zelvo_query_stream_ctrl(devh(), &c, 1, ZELVO_GET_CUR), ZELVO_SUCCESS);
  EXPECT_EQ(c.dwMaxVideoFrameSize, 307200u) << "interface 2: GRBG 640x480, not interface 1's frame";
  ASSERT_EQ(zelvo_query_stream_ctrl(devh(), &c, 1, ZELVO_GET_MAX), ZELVO_SUCCESS);
  // The block held 307200 from the read before, so 0 shows that the reply's own zero was stored
  // when no descriptor size was available.
  EXPECT_EQ(c.dwMaxVideoFrameSize, 0u) << "frame-based frames state no buffer size";
  ASSERT_EQ(zelvo_query_stream_ctrl(devh(), &c, 1, ZELVO_GET_MIN), ZELVO_SUCCESS);
  EXPECT_EQ(c.dwMaxVideoFrameSize, 0u) << "no such format";
}

TEST_P(NegotiationEmu, ProbeReportsTheFirstFailure) {
  zelvo_stream_ctrl_block c{};
  c.bInterfaceNumber = 1;
  c.bFormatIndex = 1;
  c.bFrameIndex = 1;
  c.dwFrameInterval = 333333;

  // Just the write stalls; the read-back is still answered normally. The error must survive that
  // later success, so the probe has to remember its first failure.
  cam().on_request(0x21, ZELVO_SET_CUR, PROBE, 1, stalls());
  EXPECT_EQ(zelvo_probe_stream_ctrl(devh(), &c), ZELVO_ERROR_PIPE);
  // The read-back still goes out, so the block shows what the device holds.
  EXPECT_TRUE(same_requests(camera.class_requests(),
                            {{0x21, 0x01, PROBE, 1, length}, {0xa1, ZELVO_GET_CUR, PROBE, 1, length}}));

  // The search returns the probe's failure too.
  camera.cam().clear_control_log();
  EXPECT_EQ(zelvo_get_stream_ctrl_format_size(devh(), &c, ZELVO_FRAME_FORMAT_YUYV, 640, 480, 30), ZELVO_ERROR_PIPE);

  // Removing the first responder lets the write succeed again, so this half tests a failure of the
  // read-back alone.
  cam().clear_responders();
  cam().on_request(0xa1, ZELVO_GET_CUR, PROBE, 1, stalls());
  EXPECT_EQ(zelvo_probe_stream_ctrl(devh(), &c), ZELVO_ERROR_PIPE);
  EXPECT_EQ(zelvo_get_stream_ctrl_format_size(devh(), &c, ZELVO_FRAME_FORMAT_YUYV, 640, 480, 30), ZELVO_ERROR_PIPE);
}

TEST_P(NegotiationEmu, SearchIsFirstFitInDescriptionOrder) {
  // Among several fits the first in descriptor order wins: interfaces, then formats, then frames.
  // 640x480 exists as YUY2 and MJPEG on interface 1 and as GRBG on interface 2, so the format
  // asked for decides which is reached. For refused cases the index and interval columns are
  // fillers that are not checked.
  struct {
    zelvo_frame_format format;
    int width, height, fps;
    zelvo_error result;
    uint8_t interface, format_index, frame_index;
    uint32_t interval;
    const char *why;
  } cases[] = {
      {ZELVO_FRAME_FORMAT_ANY, 640, 480, 30, ZELVO_SUCCESS, 1, 1, 1, 333333, "first interface, first format"},
      {ZELVO_FRAME_FORMAT_ANY, 640, 480, 15, ZELVO_SUCCESS, 1, 1, 1, 666666, "second interval"},
      {ZELVO_FRAME_FORMAT_ANY, 640, 480, 0, ZELVO_SUCCESS, 1, 1, 1, 333333, "rate 0: first interval"},
      {ZELVO_FRAME_FORMAT_UNCOMPRESSED, 640, 480, 30, ZELVO_SUCCESS, 1, 1, 1, 333333, "YUY2 is uncompressed"},
      {ZELVO_FRAME_FORMAT_COMPRESSED, 640, 480, 30, ZELVO_SUCCESS, 1, 2, 1, 333333, "MJPEG after YUY2"},
      {ZELVO_FRAME_FORMAT_MJPEG, 640, 480, 0, ZELVO_SUCCESS, 1, 2, 1, 333333, "by its own code"},
      {ZELVO_FRAME_FORMAT_GRBG, 640, 480, 30, ZELVO_SUCCESS, 2, 1, 1, 333333, "Bayer asked for by code"},
      {ZELVO_FRAME_FORMAT_ANY, 800, 600, 15, ZELVO_SUCCESS, 1, 1, 2, 666666, "interface 1 has 800x600 at 15"},
      {ZELVO_FRAME_FORMAT_ANY, 800, 600, 30, ZELVO_SUCCESS, 2, 2, 1, 333333, "only interface 2 has it at 30"},
      {ZELVO_FRAME_FORMAT_ANY, 1280, 720, 30, ZELVO_SUCCESS, 2, 3, 1, 333333, "ANY reaches H264"},
      {ZELVO_FRAME_FORMAT_ANY, 1024, 768, 30, ZELVO_SUCCESS, 1, 1, 3, 333333, "continuous minimum"},
      {ZELVO_FRAME_FORMAT_ANY, 1024, 768, 15, ZELVO_SUCCESS, 1, 1, 3, 666666, "continuous, one step up"},
      {ZELVO_FRAME_FORMAT_ANY, 1024, 768, 0, ZELVO_SUCCESS, 1, 1, 3, 333333, "continuous, rate 0: default"},
      {ZELVO_FRAME_FORMAT_ANY, 1024, 768, 20, ZELVO_ERROR_INVALID_MODE, 0, 0, 0, 0, "500000 is off the grid"},
      {ZELVO_FRAME_FORMAT_ANY, 640, 480, -30, ZELVO_ERROR_INVALID_MODE, 0, 0, 0, 0, "negative rate"},
      {ZELVO_FRAME_FORMAT_ANY, 1024, 768, -30, ZELVO_ERROR_INVALID_MODE, 0, 0, 0, 0, "negative rate, continuous"},
      {ZELVO_FRAME_FORMAT_ANY, 641, 480, 30, ZELVO_ERROR_INVALID_MODE, 0, 0, 0, 0, "no such size"},
      {ZELVO_FRAME_FORMAT_COMPRESSED, 800, 600, 30, ZELVO_ERROR_INVALID_MODE, 0, 0, 0, 0, "no such format"},
      {ZELVO_FRAME_FORMAT_RGB, 640, 480, 30, ZELVO_ERROR_INVALID_MODE, 0, 0, 0, 0, "RGB covers nothing"},
      {ZELVO_FRAME_FORMAT_BGGR, 640, 480, 30, ZELVO_ERROR_INVALID_MODE, 0, 0, 0, 0, "another Bayer pattern"},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.why);
    cam().clear_control_log();
    zelvo_stream_ctrl_block c{};
    ASSERT_EQ(zelvo_get_stream_ctrl_format_size(devh(), &c, t.format, t.width, t.height, t.fps), t.result);
    auto log = camera.class_requests();
    if (t.result != ZELVO_SUCCESS) {
      // A refused search may still have read the maxima of formats whose size fitted, so the log
      // need not be empty. What must not appear is a write.
      for (auto &r : log) EXPECT_NE(r.setup.bRequest, ZELVO_SET_CUR) << "nothing is probed";
      continue;
    }
    EXPECT_EQ(c.bInterfaceNumber, t.interface);
    ASSERT_FALSE(log.empty());
    // The probe sent: hint "keep the interval", the chosen indexes and interval.
    const auto &set = log[log.size() - 2];
    // The log is read from its end because the number of maxima reads before the probe varies with
    // how many candidates fitted in size. The last two records are the probe write and its
    // read-back.
    ASSERT_EQ(set.setup.bmRequestType, 0x21);
    ASSERT_EQ(set.setup.wValue, PROBE);
    EXPECT_EQ(set.setup.wIndex, t.interface);
    ASSERT_GE(set.data.size(), 8u);
    EXPECT_EQ(set.data[0] | set.data[1] << 8, 0x0001);
    EXPECT_EQ(set.data[2], t.format_index);
    EXPECT_EQ(set.data[3], t.frame_index);
    // The interval is checked in the bytes sent, since the block returned to the caller holds what
    // the device answered.
    EXPECT_EQ(zelvo::get_le32(&set.data[4]), t.interval);
    EXPECT_EQ(log.back().setup.bRequest, ZELVO_GET_CUR);
    EXPECT_TRUE(cam().claimed(t.interface));
  }
}

TEST_P(NegotiationEmu, SearchMovesOnAndKeepsEarlierClaims) {
  zelvo_stream_ctrl_block c{};
  // Interface 1 offers 800x600 with 666666 alone, which is 15 frames a second, so the size fits
  // and the rate does not. The maxima read before the probes shows that the size is matched first
  // and the rate afterwards.
  ASSERT_EQ(zelvo_get_stream_ctrl_format_size(devh(), &c, ZELVO_FRAME_FORMAT_ANY, 800, 600, 30), ZELVO_SUCCESS);
  // Interface 1's 800x600 fitted in size only: its maxima were read, then
  // interface 2 was probed. Both stay claimed.
  EXPECT_TRUE(same_requests(camera.class_requests(), {{0xa1, ZELVO_GET_MAX, PROBE, 1, length},
                                                      {0xa1, ZELVO_GET_MAX, PROBE, 2, length},
                                                      {0x21, 0x01, PROBE, 2, length},
                                                      {0xa1, ZELVO_GET_CUR, PROBE, 2, length}}));
  EXPECT_TRUE(cam().claimed(1));
  EXPECT_TRUE(cam().claimed(2));
  EXPECT_EQ(c.bInterfaceNumber, 2);
  // Format 2 and not 1: on interface 2 the first format is GRBG, which ANY does not cover.
  EXPECT_EQ(c.bFormatIndex, 2);
  EXPECT_EQ(c.bFrameIndex, 1);
  EXPECT_EQ(c.dwFrameInterval, 333333u);
}

TEST_P(NegotiationEmu, SearchIgnoresAFailingMaximumRead) {
  // Reading the maxima is optional for the search: a device that refuses GET_MAX must still be
  // probed and give a usable result.
  cam().on_request(0xa1, ZELVO_GET_MAX, PROBE, 1, stalls());
  zelvo_stream_ctrl_block c{};
  EXPECT_EQ(zelvo_get_stream_ctrl_format_size(devh(), &c, ZELVO_FRAME_FORMAT_YUYV, 640, 480, 30), ZELVO_SUCCESS);
  EXPECT_EQ(c.bFormatIndex, 1);
  EXPECT_EQ(c.bFrameIndex, 1);
}

// ---------------------------------------------------------------------------
// Still images
// ---------------------------------------------------------------------------

zelvo_stream_ctrl_block negotiated(uint8_t interface, uint8_t format, uint8_t frame) {
  // Makes a block that looks negotiated without any traffic, so the request log in the still image
  // tests holds still requests alone. The interval is filled in the same for each frame.
  zelvo_stream_ctrl_block c{};
  c.bInterfaceNumber = interface;
  c.bFormatIndex = format;
  c.bFrameIndex = frame;
  c.dwFrameInterval = 333333;
  return c;
}

TEST_P(NegotiationEmu, StillNegotiationPicksTheSizeIndex) {
  zelvo_stream_ctrl_block c = negotiated(1, 1, 1);
  zelvo_still_ctrl_block s{};
  // The frame index of the still block is the position, counted from 1, in the format's list of
  // still sizes, and not a video frame index: 640x480 is 1, 1280x960 is 2 and 2592x1944 is 3.
  ASSERT_EQ(zelvo_get_still_ctrl_format_size(devh(), &c, &s, 1280, 960), ZELVO_SUCCESS);
  auto log = camera.class_requests();
  // 11 bytes whatever the version: maxima, probe, read-back, commit.
  ASSERT_TRUE(same_requests(log, {{0xa1, ZELVO_GET_MAX, STILL_PROBE, 1, 11},
                                  {0x21, 0x01, STILL_PROBE, 1, 11},
                                  {0xa1, ZELVO_GET_CUR, STILL_PROBE, 1, 11},
                                  {0x21, 0x01, STILL_COMMIT, 1, 11}}));
  ASSERT_EQ(log[1].data.size(), 11u);
  EXPECT_EQ(log[1].data[0], 1) << "format index";
  EXPECT_EQ(log[1].data[1], 2) << "second still size";
  EXPECT_EQ(log[1].data[2], 0) << "compression index";
  EXPECT_EQ(s.bInterfaceNumber, 1);
  // The commit sends what the read-back gave.
  ASSERT_EQ(log[3].data.size(), 11u);
  EXPECT_EQ(log[3].data, log[2].data);

  cam().clear_control_log();
  ASSERT_EQ(zelvo_get_still_ctrl_format_size(devh(), &c, &s, 2592, 1944), ZELVO_SUCCESS);
  // Record 1 is the probe write, after the maxima read, and its byte 1 is the frame index. The
  // same stream block serves a second negotiation, so the first one must not have used it up.
  EXPECT_EQ(camera.class_requests().at(1).data.at(1), 3);
}

TEST_P(NegotiationEmu, StillNegotiationRefusals) {
  zelvo_still_ctrl_block s{};
  // The order of the checks shows in what is sent. A missing interface, a wrong still method or an
  // unknown format ends the call before any request. For 320x240 the format exists, so its maxima
  // are read first and the size list is searched after that.
  struct {
    zelvo_stream_ctrl_block ctrl;
    int width, height;
    zelvo_error result;
    bool sends_something;
    const char *why;
  } cases[] = {
      {negotiated(2, 1, 1), 640, 480, ZELVO_ERROR_NOT_SUPPORTED, false, "interface 2 has still method 0"},
      {negotiated(5, 1, 1), 640, 480, ZELVO_ERROR_NOT_SUPPORTED, false, "no interface 5"},
      {negotiated(1, 1, 1), 320, 240, ZELVO_ERROR_INVALID_MODE, true, "only the MJPEG format lists 320x240"},
      {negotiated(1, 9, 1), 640, 480, ZELVO_ERROR_INVALID_MODE, false, "no format 9"},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.why);
    cam().clear_control_log();
    zelvo_stream_ctrl_block c = t.ctrl;
    EXPECT_EQ(zelvo_get_still_ctrl_format_size(devh(), &c, &s, t.width, t.height), t.result);
    auto log = camera.class_requests();
    if (t.sends_something) {
      // Only the maxima are read; nothing is probed or committed.
      EXPECT_TRUE(same_requests(log, {{0xa1, ZELVO_GET_MAX, STILL_PROBE, 1, 11}}));
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
}

TEST_P(NegotiationEmu, StillProbeFailuresStopBeforeTheCommit) {
  zelvo_stream_ctrl_block c = negotiated(1, 1, 1);
  zelvo_still_ctrl_block s{};

  // Without a good read-back there are no agreed values to commit, so the sequence must end after
  // the third request.
  cam().on_request(0xa1, ZELVO_GET_CUR, STILL_PROBE, 1, stalls());
  EXPECT_EQ(zelvo_get_still_ctrl_format_size(devh(), &c, &s, 640, 480), ZELVO_ERROR_PIPE);
  EXPECT_TRUE(same_requests(camera.class_requests(), {{0xa1, ZELVO_GET_MAX, STILL_PROBE, 1, 11},
                                                      {0x21, 0x01, STILL_PROBE, 1, 11},
                                                      {0xa1, ZELVO_GET_CUR, STILL_PROBE, 1, 11}}));

  EXPECT_EQ(s.bInterfaceNumber, 0) << "the failed search left the block as it was";
  cam().clear_responders();
  cam().clear_control_log();
  // With the write stalled, the still probe stops at once and sends no read-back. The stream probe
  // differs: it still reads back after a failed write.
  cam().on_request(0x21, ZELVO_SET_CUR, STILL_PROBE, 1, stalls());
  s.bInterfaceNumber = 1;
  EXPECT_EQ(zelvo_probe_still_ctrl(devh(), &s), ZELVO_ERROR_PIPE);
  EXPECT_TRUE(same_requests(camera.class_requests(), {{0x21, 0x01, STILL_PROBE, 1, 11}}));
}

// A failed search or probe leaves the caller's block as it was: no block
// that looks negotiated and would open a stream at another rate.
TEST_P(NegotiationEmu, FailuresLeaveTheBlocksAsTheyWere) {
  zelvo_stream_ctrl_block sentinel;
  // Filling by memset gives the padding known bytes too, which the memcmp checks below need. Each
  // case starts from a fresh copy, so an earlier case cannot mask a later change.
  std::memset(&sentinel, 0xEE, sizeof sentinel);
  struct {
    zelvo_frame_format format;
    int width, height, fps;
    bool stall_probe;
    zelvo_error result;
    const char *why;
  } cases[] = {
      {ZELVO_FRAME_FORMAT_YUYV, 640, 480, 60, false, ZELVO_ERROR_INVALID_MODE, "the size exists, the rate doesn't"},
      {ZELVO_FRAME_FORMAT_ANY, 800, 600, 60, false, ZELVO_ERROR_INVALID_MODE, "on neither interface"},
      {ZELVO_FRAME_FORMAT_YUYV, 640, 480, 30, true, ZELVO_ERROR_PIPE, "the probe stalls"},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.why);
    // Responders stay in force until cleared, so a stall set for one case must be removed before
    // the next.
    cam().clear_responders();
    if (t.stall_probe) cam().on_request(0x21, ZELVO_SET_CUR, PROBE, 1, stalls());
    zelvo_stream_ctrl_block c = sentinel;
    EXPECT_EQ(zelvo_get_stream_ctrl_format_size(devh(), &c, t.format, t.width, t.height, t.fps), t.result);
    EXPECT_EQ(std::memcmp(&c, &sentinel, sizeof c), 0);
  }

  // Still images: a commit that stalls after a good probe.
  cam().clear_responders();
  zelvo_stream_ctrl_block c = negotiated(1, 1, 1);
  zelvo_still_ctrl_block still_sentinel;
  std::memset(&still_sentinel, 0xEE, sizeof still_sentinel);
  // Probe and read-back succeed here and the commit alone fails. By then the library already has
  // new values from the device, so they must be kept apart from the caller's block until the
  // commit has gone through.
  cam().on_request(0x21, ZELVO_SET_CUR, STILL_COMMIT, 1, stalls());
  zelvo_still_ctrl_block s = still_sentinel;
  EXPECT_EQ(zelvo_get_still_ctrl_format_size(devh(), &c, &s, 1280, 960), ZELVO_ERROR_PIPE);
  EXPECT_EQ(std::memcmp(&s, &still_sentinel, sizeof s), 0);
  s = still_sentinel;
  s.bInterfaceNumber = 1;
  s.bFormatIndex = 1;
  s.bFrameIndex = 1;
  const zelvo_still_ctrl_block before = s;
  // The commit is still the one stalled request, so the error shows that this call sends the
  // commit itself after a good probe. The block must then keep the caller's values, not those read
  // back.
  EXPECT_EQ(zelvo_probe_still_ctrl(devh(), &s), ZELVO_ERROR_PIPE);
  EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
}

TEST_P(NegotiationEmu, StillReadDecodesElevenBytes) {
  Bytes reply = counting_block(11);
  cam().on_request(0xa1, ZELVO_GET_DEF, STILL_COMMIT, 1, answers(reply));
  zelvo_still_ctrl_block s{};
  // Needed to address the request, as it becomes wIndex. The eleven bytes do not contain it, so it
  // must read the same afterwards.
  s.bInterfaceNumber = 1;
  ASSERT_EQ(zelvo_query_still_ctrl(devh(), &s, 0, ZELVO_GET_DEF), ZELVO_SUCCESS);
  EXPECT_EQ(s.bFormatIndex, 1);
  EXPECT_EQ(s.bFrameIndex, 2);
  EXPECT_EQ(s.bCompressionIndex, 3);
  EXPECT_EQ(s.dwMaxVideoFrameSize, 0x07060504u);
  EXPECT_EQ(s.dwMaxPayloadTransferSize, 0x0b0a0908u);
  EXPECT_EQ(s.bInterfaceNumber, 1);
}

TEST_P(NegotiationEmu, TriggerNeedsARunningStreamWithMethod2) {
  zelvo_still_ctrl_block s{};
  s.bInterfaceNumber = 1;
  EXPECT_EQ(zelvo_trigger_still(devh(), &s), ZELVO_ERROR_NOT_SUPPORTED) << "no stream open";
  {
    // Each fake stream lives in its own block and is destroyed at its end, before the next one is
    // made. The last argument says whether the stream counts as running.
    zelvo_test::fake_open_stream stopped(devh(), interface(1), false);
    EXPECT_EQ(zelvo_trigger_still(devh(), &s), ZELVO_ERROR_NOT_SUPPORTED) << "open but stopped";
  }
  {
    zelvo_test::fake_open_stream other(devh(), interface(2), true);
    EXPECT_EQ(zelvo_trigger_still(devh(), &s), ZELVO_ERROR_NOT_SUPPORTED) << "the running stream is elsewhere";
    // Here the stream is on the right interface and running, so the still method is the one
    // remaining reason to refuse.
    zelvo_still_ctrl_block s2{};
    s2.bInterfaceNumber = 2;
    EXPECT_EQ(zelvo_trigger_still(devh(), &s2), ZELVO_ERROR_NOT_SUPPORTED) << "interface 2 has still method 0";
  }
  // The refusals have to come from the library's own checks before any transfer. The emulator's
  // trigger count on the next line confirms it from the device's side.
  EXPECT_TRUE(camera.class_requests().empty()) << "nothing is sent";
  EXPECT_EQ(cam().uvc().still_triggers(1), 0);
}

TEST_P(NegotiationEmu, TriggerSendsOneByte) {
  zelvo_test::fake_open_stream running(devh(), interface(1), true);
  zelvo_still_ctrl_block s{};
  s.bInterfaceNumber = 1;
  ASSERT_EQ(zelvo_trigger_still(devh(), &s), ZELVO_SUCCESS);
  auto log = camera.class_requests();
  ASSERT_TRUE(same_requests(log, {{0x21, 0x01, STILL_TRIGGER, 1, 1}}));
  // The payload is the single byte 1; nothing of the still block is sent apart from its interface
  // number, used as wIndex.
  EXPECT_EQ(log[0].data, Bytes{0x01});
  EXPECT_EQ(cam().uvc().still_triggers(1), 1);

  // With the same stream still running, a refused trigger must reach the caller as an error and
  // not be swallowed.
  cam().on_request(0x21, ZELVO_SET_CUR, STILL_TRIGGER, 1, stalls());
  EXPECT_EQ(zelvo_trigger_still(devh(), &s), ZELVO_ERROR_PIPE);
}

}  // namespace
