// Colours as the camera means them: the colour-matching descriptor parsed
// (and the standard's defaults without one), the limited-range BT.601 and
// BT.709 conversions beside the full-range default, and the emulated
// camera's colour bars, streamed through the real libusb, coming out as the
// emulator encoded them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "emu.h"
#include "internal.h"
#include "next_frame.h"
#include "open_camera.h"

namespace {

// ---------------------------------------------------------------- the descriptor

struct interface_with_formats {
  zelvo_streaming_interface vs{};
  std::vector<zelvo_format_desc> formats;
  explicit interface_with_formats(size_t n) : formats(n) {
    for (zelvo_format_desc &f : formats) zelvo::list_append(vs.formats, &f);
  }
};

TEST(ColorMatching, DescribesTheFormatItFollowsOrGivesTheDefaults) {
  interface_with_formats two(2);
  uint8_t p = 0, t = 0, m = 0;
  // Without a descriptor: BT.709 primaries and transfer, the SMPTE 170M matrix.
  EXPECT_EQ(zelvo_get_color_matching(&two.formats[0], &p, &t, &m), 0);
  EXPECT_EQ((std::array<int, 3>{p, t, m}), (std::array<int, 3>{1, 1, 4}));
  EXPECT_EQ(zelvo_format_yuv_encoding(&two.formats[0]), ZELVO_YUV_LIMITED_BT601);

  // It belongs to the last format so far.
  const unsigned char bt709[] = {6, 0x24, ZELVO_VS_COLORFORMAT, 1, 1, 1};
  ASSERT_EQ(zelvo_parse_vs(nullptr, nullptr, &two.vs, bt709, sizeof bt709), ZELVO_SUCCESS);
  EXPECT_EQ(zelvo_get_color_matching(&two.formats[1], &p, &t, &m), 1);
  EXPECT_EQ((std::array<int, 3>{p, t, m}), (std::array<int, 3>{1, 1, 1}));
  EXPECT_EQ(zelvo_format_yuv_encoding(&two.formats[1]), ZELVO_YUV_LIMITED_BT709);
  EXPECT_EQ(zelvo_get_color_matching(&two.formats[0], &p, &t, &m), 0) << "the first keeps the defaults";

  // Short ones, by their length or by their bLength, and one before any format, change nothing.
  const unsigned char other[] = {6, 0x24, ZELVO_VS_COLORFORMAT, 4, 4, 4};
  const unsigned char short_length[] = {5, 0x24, ZELVO_VS_COLORFORMAT, 4, 4, 4};
  EXPECT_EQ(zelvo_parse_vs_color_format(&two.vs, other, 5), ZELVO_SUCCESS);
  EXPECT_EQ(zelvo_parse_vs_color_format(&two.vs, short_length, sizeof short_length), ZELVO_SUCCESS);
  zelvo_get_color_matching(&two.formats[1], &p, &t, &m);
  EXPECT_EQ((std::array<int, 3>{p, t, m}), (std::array<int, 3>{1, 1, 1}));
  interface_with_formats none(0);
  EXPECT_EQ(zelvo_parse_vs_color_format(&none.vs, other, sizeof other), ZELVO_SUCCESS);
  EXPECT_EQ(zelvo_parse_vs_color_format(nullptr, other, sizeof other), ZELVO_ERROR_INVALID_PARAM);
}

TEST(ColorMatching, NamesOfTheCodes) {
  struct row {
    zelvo_color_aspect aspect;
    uint8_t code;
    const char *name;
  } rows[] = {
      {ZELVO_COLOR_PRIMARIES, 0, "Unspecified"},       {ZELVO_COLOR_PRIMARIES, 1, "BT.709, sRGB"},
      {ZELVO_COLOR_PRIMARIES, 4, "SMPTE 170M"},        {ZELVO_COLOR_PRIMARIES, 6, "Reserved"},
      {ZELVO_COLOR_TRANSFER, 1, "BT.709"},             {ZELVO_COLOR_TRANSFER, 7, "sRGB"},
      {ZELVO_COLOR_TRANSFER, 8, "Reserved"},           {ZELVO_COLOR_MATRIX, 1, "BT.709"},
      {ZELVO_COLOR_MATRIX, 4, "SMPTE 170M (BT.601)"},  {ZELVO_COLOR_MATRIX, 255, "Reserved"},
  };
  for (const row &r : rows) EXPECT_STREQ(zelvo_color_matching_name(r.aspect, r.code), r.name) << int(r.code);
}

// ---------------------------------------------------------------- the conversions

zelvo_frame packed(std::vector<uint8_t> &bytes, uint32_t w, uint32_t h, zelvo_frame_format format) {
  zelvo_frame f{};
  f.data = bytes.data();
  f.data_size = bytes.size();
  f.width = w;
  f.height = h;
  f.frame_format = format;
  f.row_stride = w * 2;
  return f;
}

std::vector<uint8_t> converted(zelvo_frame &in, zelvo_yuv_encoding e, bool bgr) {
  zelvo_frame *out = zelvo_allocate_frame(0);
  EXPECT_EQ(bgr ? zelvo_any2bgr_encoded(&in, out, e) : zelvo_any2rgb_encoded(&in, out, e), ZELVO_SUCCESS);
  const uint8_t *p = static_cast<const uint8_t *>(out->data);
  std::vector<uint8_t> rgb(p, p + out->data_size);
  EXPECT_EQ(out->frame_format, bgr ? ZELVO_FRAME_FORMAT_BGR : ZELVO_FRAME_FORMAT_RGB);
  zelvo_free_frame(out);
  return rgb;
}

TEST(LimitedRange, KnownSamplesOfBothMatrices) {
  // One pixel pair per row: Y0 U Y1 V, then R G B of the first pixel.
  struct row {
    zelvo_yuv_encoding encoding;
    std::array<uint8_t, 4> yuyv;
    std::array<int, 3> rgb;
  } rows[] = {
      {ZELVO_YUV_LIMITED_BT601, {16, 128, 16, 128}, {0, 0, 0}},        // black
      {ZELVO_YUV_LIMITED_BT601, {235, 128, 235, 128}, {255, 255, 255}},  // white
      {ZELVO_YUV_LIMITED_BT601, {180, 128, 180, 128}, {191, 191, 191}},  // 75 % grey
      {ZELVO_YUV_LIMITED_BT601, {81, 90, 81, 240}, {255, 0, 0}},         // red
      {ZELVO_YUV_LIMITED_BT601, {0, 128, 255, 128}, {0, 0, 0}},          // below black: clamped
      {ZELVO_YUV_LIMITED_BT709, {63, 102, 63, 240}, {255, 0, 0}},        // red
      {ZELVO_YUV_LIMITED_BT709, {173, 42, 173, 26}, {0, 255, 0}},        // green
      {ZELVO_YUV_LIMITED_BT709, {32, 240, 32, 118}, {0, 0, 255}},        // blue
  };
  for (const row &r : rows) {
    std::vector<uint8_t> bytes(r.yuyv.begin(), r.yuyv.end());
    zelvo_frame in = packed(bytes, 2, 1, ZELVO_FRAME_FORMAT_YUYV);
    const std::vector<uint8_t> rgb = converted(in, r.encoding, false);
    ASSERT_EQ(rgb.size(), 6u);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(rgb[k], r.rgb[k], 1) << int(r.yuyv[0]) << " channel " << k;
    // BGR is the same pixel in the other order; UYVY the same samples in the other order.
    const std::vector<uint8_t> bgr = converted(in, r.encoding, true);
    EXPECT_EQ((std::vector<uint8_t>{bgr[2], bgr[1], bgr[0]}), (std::vector<uint8_t>{rgb[0], rgb[1], rgb[2]}));
    std::vector<uint8_t> swapped = {r.yuyv[1], r.yuyv[0], r.yuyv[3], r.yuyv[2]};
    zelvo_frame uyvy = packed(swapped, 2, 1, ZELVO_FRAME_FORMAT_UYVY);
    EXPECT_EQ(converted(uyvy, r.encoding, false), rgb);
  }
}

// Every pixel of random frames, of every width up to two vector passes and
// one large one (vector pass, pairs behind it, a lone last pixel), within one
// step of the standard's real-number formula.
TEST(LimitedRange, EveryPixelOfEveryWidthFollowsTheStandardFormula) {
  struct matrix {
    zelvo_yuv_encoding encoding;
    double kr, kb;
  } matrices[] = {{ZELVO_YUV_LIMITED_BT601, 0.299, 0.114}, {ZELVO_YUV_LIMITED_BT709, 0.2126, 0.0722}};
  std::mt19937 rng(11);
  for (const matrix &mx : matrices)
    for (zelvo_frame_format format : {ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_UYVY})
      for (uint32_t w : {1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 34u, 47u, 641u}) {
        const uint32_t h = 3;
        std::vector<uint8_t> bytes(size_t(w) * h * 2);
        for (uint8_t &b : bytes) b = uint8_t(rng());
        zelvo_frame in = packed(bytes, w, h, format);
        for (bool bgr : {false, true}) {
          const std::vector<uint8_t> out = converted(in, mx.encoding, bgr);
          ASSERT_EQ(out.size(), size_t(w) * h * 3);
          const bool uyvy = format == ZELVO_FRAME_FORMAT_UYVY;
          for (size_t p = 0; p < size_t(w) * h; ++p) {
            const size_t pair = p & ~size_t(1);
            const uint8_t *s = &bytes[pair * 2];
            const double y = (s[uyvy ? 1 + 2 * (p - pair) : 2 * (p - pair)] - 16) * 255.0 / 219;
            // A lone last pixel has no V of its own: grey.
            const bool lone = pair + 1 >= size_t(w) * h;
            const double u = lone ? 0 : (s[uyvy ? 0 : 1] - 128) * 255.0 / 224;
            const double v = lone ? 0 : (s[uyvy ? 2 : 3] - 128) * 255.0 / 224;
            const double kg = 1 - mx.kr - mx.kb;
            const double rgb[3] = {y + 2 * (1 - mx.kr) * v,
                                   y - (2 * mx.kb * (1 - mx.kb) * u + 2 * mx.kr * (1 - mx.kr) * v) / kg,
                                   y + 2 * (1 - mx.kb) * u};
            for (int k = 0; k < 3; ++k) {
              const double want = rgb[k] < 0 ? 0 : rgb[k] > 255 ? 255 : rgb[k];
              ASSERT_NEAR(out[p * 3 + (bgr ? 2 - k : k)], want, 1.0)
                  << "width " << w << " pixel " << p << " channel " << k << (uyvy ? " uyvy" : " yuyv");
            }
          }
        }
      }
}

// The vector pass and the pair-by-pair path give the same bytes: each pair of
// a 32-pixel frame (all vector) against the same pair as a frame of its own.
TEST(LimitedRange, VectorPassAndPairsAgreeByteForByte) {
  std::mt19937 rng(5);
  for (zelvo_yuv_encoding e : {ZELVO_YUV_LIMITED_BT601, ZELVO_YUV_LIMITED_BT709})
    for (zelvo_frame_format format : {ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_UYVY})
      for (int round = 0; round < 64; ++round) {
        std::vector<uint8_t> bytes(32 * 2);
        for (uint8_t &b : bytes) b = uint8_t(rng());
        zelvo_frame whole = packed(bytes, 32, 1, format);
        const std::vector<uint8_t> all = converted(whole, e, false);
        for (size_t pair = 0; pair < 16; ++pair) {
          std::vector<uint8_t> one(bytes.begin() + long(pair * 4), bytes.begin() + long(pair * 4 + 4));
          zelvo_frame alone = packed(one, 2, 1, format);
          EXPECT_EQ(converted(alone, e, false), std::vector<uint8_t>(all.begin() + long(pair * 6),
                                                                     all.begin() + long(pair * 6 + 6)))
              << "pair " << pair;
        }
      }
}

TEST(LimitedRange, FullRangeStaysTheSpecifiedFormulaAndOtherFormatsPassThrough) {
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes(2 * 37 * 5);  // an odd width: a lone last pixel per frame
  for (uint8_t &b : bytes) b = uint8_t(rng());
  for (zelvo_frame_format format : {ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_UYVY}) {
    zelvo_frame in = packed(bytes, 37, 5, format);
    zelvo_frame *spec_rgb = zelvo_allocate_frame(0), *spec_bgr = zelvo_allocate_frame(0);
    ASSERT_EQ(zelvo_any2rgb(&in, spec_rgb), ZELVO_SUCCESS);
    ASSERT_EQ(zelvo_any2bgr(&in, spec_bgr), ZELVO_SUCCESS);
    const uint8_t *r = static_cast<const uint8_t *>(spec_rgb->data), *b = static_cast<const uint8_t *>(spec_bgr->data);
    EXPECT_EQ(converted(in, ZELVO_YUV_FULL_RANGE, false), std::vector<uint8_t>(r, r + spec_rgb->data_size));
    EXPECT_EQ(converted(in, ZELVO_YUV_FULL_RANGE, true), std::vector<uint8_t>(b, b + spec_bgr->data_size));
    zelvo_free_frame(spec_rgb);
    zelvo_free_frame(spec_bgr);
  }
  // A short frame, an RGB frame, an unknown encoding.
  zelvo_frame in = packed(bytes, 37, 6, ZELVO_FRAME_FORMAT_YUYV);
  zelvo_frame *out = zelvo_allocate_frame(0);
  EXPECT_EQ(zelvo_any2rgb_encoded(&in, out, ZELVO_YUV_LIMITED_BT601), ZELVO_ERROR_INVALID_PARAM);
  zelvo_frame rgb = packed(bytes, 10, 1, ZELVO_FRAME_FORMAT_RGB);
  EXPECT_EQ(zelvo_any2rgb_encoded(&rgb, out, ZELVO_YUV_LIMITED_BT709), ZELVO_SUCCESS);
  EXPECT_EQ(std::memcmp(out->data, bytes.data(), 30), 0) << "copied as zelvo_any2rgb copies";
  in = packed(bytes, 37, 5, ZELVO_FRAME_FORMAT_YUYV);
  EXPECT_EQ(zelvo_any2rgb_encoded(&in, out, zelvo_yuv_encoding(7)), ZELVO_ERROR_INVALID_PARAM);
  zelvo_free_frame(out);
}

// ---------------------------------------------------------------- the emulated camera's bars

// The 75 % bars the emulator paints, left to right, and where to look at them.
constexpr int kBars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                             {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};

struct streamed {
  zelvo_test::open_camera cam;
  std::vector<uint8_t> rgb;
  const zelvo_format_desc *format = nullptr;
  // One 640x480 YUYV frame of the test picture, converted with `encoding`.
  ::testing::AssertionResult take(bool full_range, zelvo_yuv_encoding encoding) {
    zelvo_emu::CameraOptions o;
    o.full_range_yuv = full_range;
    if (auto r = cam.open(zelvo_emu::default_camera(o)); !r) return r;
    cam.cam().video().picture().fps(0);
    zelvo_stream_ctrl_block ctrl{};
    zelvo_error e = zelvo_get_stream_ctrl_format_size(cam.devh(), &ctrl, ZELVO_FRAME_FORMAT_YUYV, 640, 480, 30);
    if (e) return ::testing::AssertionFailure() << "format " << e;
    for (const zelvo_format_desc *fd = zelvo_get_format_descs(cam.devh()); fd; fd = fd->next)
      if (fd->bFormatIndex == ctrl.bFormatIndex) format = fd;
    zelvo_stream_handle *strmh = nullptr;
    if ((e = zelvo_stream_open_ctrl(cam.devh(), &strmh, &ctrl))) return ::testing::AssertionFailure() << "open " << e;
    if ((e = zelvo_stream_start(strmh, nullptr, nullptr, 0))) return ::testing::AssertionFailure() << "start " << e;
    zelvo_frame *f = zelvo_test::next_frame(strmh);
    if (f) {
      zelvo_frame *out = zelvo_allocate_frame(0);
      e = zelvo_any2rgb_encoded(f, out, encoding);
      const uint8_t *p = static_cast<const uint8_t *>(out->data);
      if (e == ZELVO_SUCCESS) rgb.assign(p, p + out->data_size);
      zelvo_free_frame(out);
    }
    zelvo_stream_close(strmh);
    if (!f) return ::testing::AssertionFailure() << "no frame";
    return e ? ::testing::AssertionFailure() << "convert " << e : ::testing::AssertionSuccess();
  }
  const uint8_t *at(int bar) const { return &rgb[(size_t(100) * 640 + size_t(bar) * 80 + 40) * 3]; }
};

TEST(EmulatedColorBars, LimitedRangeByDefaultComeOutAsEncoded) {
  streamed s;
  ASSERT_TRUE(s.take(false, ZELVO_YUV_LIMITED_BT601));
  ASSERT_EQ(s.rgb.size(), 640u * 480 * 3);
  for (int bar = 0; bar < 8; ++bar)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.at(bar)[k], kBars[bar][k], 2) << "bar " << bar << " channel " << k;
  // The camera describes them (BT.601 matrix): the encoding the format says is the one used.
  ASSERT_NE(s.format, nullptr);
  EXPECT_EQ(s.format->has_color_matching, 1);
  EXPECT_EQ(zelvo_format_yuv_encoding(s.format), ZELVO_YUV_LIMITED_BT601);
}

TEST(EmulatedColorBars, TheFullRangeOptionWithTheSpecifiedConversion) {
  {
    streamed s;
    ASSERT_TRUE(s.take(true, ZELVO_YUV_FULL_RANGE));
    for (int bar = 0; bar < 8; ++bar)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.at(bar)[k], kBars[bar][k], 2) << "bar " << bar << " channel " << k;
  }
  // Limited-range input read with the full-range formula: the grey comes out too dark.
  streamed wrong;
  ASSERT_TRUE(wrong.take(false, ZELVO_YUV_FULL_RANGE));
  EXPECT_LT(wrong.at(0)[0], 185);
}

}  // namespace
