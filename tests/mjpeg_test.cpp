// MJPEG decoding: frames with and without Huffman tables, partial tables,
// grey output, refusals and libjpeg errors. Test JPEGs come from libjpeg's
// compressor at test time; the DHT segments are edited as needed. The
// reference decoder is libjpeg itself with the same settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "caller_frame.h"
#include "internal.h"
#include "jpeg_fixtures.h"

namespace {

using namespace zelvo_test;

const HuffTable &find(const std::vector<HuffTable> &tables, int cls, int slot) {
  for (const HuffTable &t : tables)
    if (t.cls == cls && t.slot == slot) return t;
  static const HuffTable none{};
  ADD_FAILURE() << "no table " << cls << "/" << slot;
  return none;
}

// Plain libjpeg decode with the same settings as the library's, as a reference.
Bytes reference_decode(const Bytes &jpg, J_COLOR_SPACE space) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  err.emit_message = [](j_common_ptr, int) {};  // corrupt-data warnings of the tampered frames
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpg.data(), jpg.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = space;
  d.dct_method = JDCT_IFAST;
  jpeg_start_decompress(&d);
  const size_t stride = size_t(d.output_width) * size_t(d.output_components);
  Bytes out(stride * d.output_height);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.data() + stride * d.output_scanline;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// An MJPEG input frame over a heap copy of exactly the JPEG's bytes.
struct Mjpeg {
  zelvo_frame frame{};
  Mjpeg(const Bytes &jpg, uint32_t w, uint32_t h) {
    frame.data = jpg.empty() ? nullptr : std::malloc(jpg.size());
    if (!jpg.empty()) std::memcpy(frame.data, jpg.data(), jpg.size());
    frame.data_size = jpg.size();
    frame.width = w;
    frame.height = h;
    frame.frame_format = ZELVO_FRAME_FORMAT_MJPEG;
    frame.sequence = 5;
    frame.completed_time = {6, 7};
    frame.user_time = {8, 9};
    frame.user_ref = 10;
  }
  ~Mjpeg() { std::free(frame.data); }
};

Bytes decode(const Bytes &jpg, uint32_t w, uint32_t h, bool grey = false, zelvo_error *result = nullptr) {
  Mjpeg in(jpg, w, h);
  zelvo_frame *out = zelvo_allocate_frame(0);
  const zelvo_error err = grey ? zelvo_mjpeg2gray(&in.frame, out) : zelvo_mjpeg2rgb(&in.frame, out);
  if (result)
    *result = err;
  else
    EXPECT_EQ(err, ZELVO_SUCCESS);
  Bytes pixels;
  if (err == ZELVO_SUCCESS) pixels.assign(static_cast<uint8_t *>(out->data), static_cast<uint8_t *>(out->data) + out->data_size);
  zelvo_free_frame(out);
  return pixels;
}

const int W = 96, H = 48;

TEST(MjpegTest, TheLibrarysStandardTablesAreTheStandardOnes) {
  const std::vector<HuffTable> want = standard_tables();
  ASSERT_EQ(want.size(), 4u);
  const Bytes jpg = with_tables(compress(W, H, 2, 1, false), {});
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpg.data(), jpg.size());
  jpeg_read_header(&d, TRUE);
  ASSERT_EQ(d.dc_huff_tbl_ptrs[0], nullptr);
  _zelvo_insert_std_huff_tables(&d);
  for (int cls = 0; cls < 2; ++cls) {
    for (int slot = 0; slot < 2; ++slot) {
      const JHUFF_TBL *t = (cls ? d.ac_huff_tbl_ptrs : d.dc_huff_tbl_ptrs)[slot];
      ASSERT_NE(t, nullptr);
      const HuffTable &s = find(want, cls, slot);
      EXPECT_EQ(t->bits[0], 0);
      EXPECT_EQ(Bytes(t->bits + 1, t->bits + 17), s.bits) << cls << "/" << slot;
      EXPECT_EQ(Bytes(t->huffval, t->huffval + s.values.size()), s.values) << cls << "/" << slot;
      for (size_t i = s.values.size(); i < 256; ++i) ASSERT_EQ(t->huffval[i], 0);
    }
  }
  jpeg_destroy_decompress(&d);
}

TEST(MjpegTest, FrameWithoutDhtDecodesLikeTheSameFrameWithStandardTables) {
  for (int v_samp : {1, 2}) {  // 4:2:2 and 4:2:0
    const Bytes full = compress(W, H, 2, v_samp, false);
    const Bytes bare = with_tables(full, {});
    ASSERT_LT(bare.size(), full.size());
    const Bytes want = reference_decode(full, JCS_RGB);
    EXPECT_EQ(decode(full, W, H), want);
    EXPECT_EQ(decode(bare, W, H), want);
    EXPECT_EQ(decode(bare, W, H, true), reference_decode(full, JCS_GRAYSCALE));
  }
}

TEST(MjpegTest, FrameWithItsOwnTablesKeepsThem) {
  const Bytes own = compress(W, H, 2, 1, true);  // optimised, non-standard tables
  const std::vector<HuffTable> tables = tables_of(parse(own));
  ASSERT_NE(find(tables, 1, 0).values, find(standard_tables(), 1, 0).values);
  EXPECT_EQ(decode(own, W, H), reference_decode(own, JCS_RGB));
}

// A frame whose DHT lacks DC slot 0 gets all four standard tables, its own
// ones overwritten. The frames here are coded with the standard tables but
// carry wrong tables (slots swapped), so keeping them would garble the image.
TEST(MjpegTest, PartialTablesAreAllReplacedByTheStandardOnes) {
  const Bytes full = compress(W, H, 2, 1, false);
  const Bytes want = reference_decode(full, JCS_RGB);
  const std::vector<HuffTable> std_tables = standard_tables();
  HuffTable ac0 = find(std_tables, 1, 1), ac1 = find(std_tables, 1, 0);  // swapped
  ac0.slot = 0;
  ac1.slot = 1;
  HuffTable dc1 = find(std_tables, 0, 0);  // luminance DC in the chrominance slot
  dc1.slot = 1;
  struct Case {
    const char *what;
    std::vector<HuffTable> tables;
  };
  const Case cases[] = {{"only AC tables", {ac0, ac1}}, {"only DC slot 1", {dc1}}, {"AC and DC 1", {dc1, ac0, ac1}}};
  for (const Case &c : cases) {
    const Bytes jpg = with_tables(full, c.tables);
    EXPECT_EQ(decode(jpg, W, H), want) << c.what;
  }
  // The swapped tables do matter: decoding with them changes the picture.
  const Bytes bad = with_tables(full, {find(std_tables, 0, 0), find(std_tables, 0, 1), ac0, ac1});
  EXPECT_NE(reference_decode(bad, JCS_RGB), want);
}

TEST(MjpegTest, GreyOutputIsTheLumaPlane) {
  const Bytes jpg = compress(W, H, 2, 1, false);
  Mjpeg in(jpg, W, H);
  zelvo_frame *out = zelvo_allocate_frame(0);
  ASSERT_EQ(zelvo_mjpeg2gray(&in.frame, out), ZELVO_SUCCESS);
  EXPECT_EQ(out->frame_format, ZELVO_FRAME_FORMAT_GRAY8);
  EXPECT_EQ(out->row_stride, size_t(W));
  ASSERT_EQ(out->data_size, size_t(W * H));
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(out->data), static_cast<uint8_t *>(out->data) + W * H),
            reference_decode(jpg, JCS_GRAYSCALE));
  zelvo_free_frame(out);
}

TEST(MjpegTest, OutputHeaderComesFromTheInput) {
  const Bytes jpg = compress(W, H, 2, 1, false);
  Mjpeg in(jpg, W, H);
  zelvo_frame *out = zelvo_allocate_frame(0);
  ASSERT_EQ(zelvo_any2rgb(&in.frame, out), ZELVO_SUCCESS);
  EXPECT_EQ(out->frame_format, ZELVO_FRAME_FORMAT_RGB);
  EXPECT_EQ(out->width, uint32_t(W));
  EXPECT_EQ(out->height, uint32_t(H));
  EXPECT_EQ(out->row_stride, size_t(W * 3));
  EXPECT_EQ(out->data_size, size_t(W * H * 3));
  EXPECT_EQ(out->sequence, 5u);
  EXPECT_EQ(out->completed_time.tv_sec, 6);
  EXPECT_EQ(out->completed_time.tv_nsec, 7);
  EXPECT_EQ(out->user_time.tv_sec, 8);
  EXPECT_EQ(out->user_ref, 10u);
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(out->data), static_cast<uint8_t *>(out->data) + out->data_size),
            reference_decode(jpg, JCS_RGB));
  zelvo_free_frame(out);
}

TEST(MjpegTest, WrongInputFormatIsRefused) {
  Mjpeg in(compress(16, 8, 2, 1, false), 16, 8);
  in.frame.frame_format = ZELVO_FRAME_FORMAT_YUYV;
  zelvo_frame *out = zelvo_allocate_frame(0);
  EXPECT_EQ(zelvo_mjpeg2rgb(&in.frame, out), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_mjpeg2gray(&in.frame, out), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(out->data, nullptr);
  EXPECT_EQ(out->width, 0u);
  zelvo_free_frame(out);

  // Decoding onto the input frame itself is refused as well.
  in.frame.frame_format = ZELVO_FRAME_FORMAT_MJPEG;
  const size_t size = in.frame.data_size;
  EXPECT_EQ(zelvo_mjpeg2rgb(&in.frame, &in.frame), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(in.frame.frame_format, ZELVO_FRAME_FORMAT_MJPEG);
  EXPECT_EQ(in.frame.data_size, size);
}

// Empty, corrupt and truncated inputs fail without a word on the standard
// error stream, and the output frame (owned, or a caller's buffer) is left
// as it was; the sanitizer build checks that nothing leaks.
TEST(MjpegTest, BrokenInputFailsQuietlyAndLeavesTheOutputAlone) {
  const Bytes good = compress(W, H, 2, 1, false);
  const Parsed parts = parse(good);
  Bytes no_sof;
  {
    Parsed p = parts;
    std::vector<Segment> head;
    for (const Segment &s : p.head)
      if (s.marker != 0xC0) head.push_back(s);
    p.head = head;
    no_sof = build(p);
  }
  Bytes bad_dqt_ref = good;  // the frame refers to a quantisation table it never defines
  for (size_t i = 0; i + 1 < bad_dqt_ref.size(); ++i)
    if (bad_dqt_ref[i] == 0xFF && bad_dqt_ref[i + 1] == 0xC0) {
      bad_dqt_ref[i + 2 + 2 + 1 + 4 + 1 + 1 + 1] = 3;  // component 1's Tq
      break;
    }
  struct Case {
    const char *what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"not a JPEG", Bytes(200, 0x42)},
      {"SOI only", {0xFF, 0xD8}},
      {"cut inside the header", Bytes(good.begin(), good.begin() + 100)},
      {"no frame header", no_sof},
      {"undefined quantisation table", bad_dqt_ref},
  };
  for (const Case &c : cases) {
    Mjpeg in(c.bytes, W, H);
    in.frame.sequence = 77;
    for (bool gray : {false, true}) {
      // An owned output holding an earlier, smaller picture.
      zelvo_frame *out = zelvo_allocate_frame(48);
      std::memset(out->data, 0xA5, 48);
      void *const old_data = out->data;
      out->width = 4;
      out->height = 4;
      out->frame_format = ZELVO_FRAME_FORMAT_GRAY8;
      out->row_stride = 4;
      out->sequence = 5;
      testing::internal::CaptureStderr();
      const zelvo_error err = gray ? zelvo_mjpeg2gray(&in.frame, out) : zelvo_mjpeg2rgb(&in.frame, out);
      const std::string message = testing::internal::GetCapturedStderr();
      EXPECT_EQ(err, ZELVO_ERROR_OTHER) << c.what;
      EXPECT_EQ(message, "") << c.what;
      EXPECT_EQ(out->data, old_data) << c.what;
      EXPECT_EQ(out->data_size, 48u) << c.what;
      EXPECT_EQ(out->width, 4u) << c.what;
      EXPECT_EQ(out->frame_format, ZELVO_FRAME_FORMAT_GRAY8) << c.what;
      EXPECT_EQ(out->row_stride, 4u) << c.what;
      EXPECT_EQ(out->sequence, 5u) << c.what;
      for (size_t i = 0; i < 48; ++i) ASSERT_EQ(static_cast<uint8_t *>(out->data)[i], 0xA5) << c.what;
      zelvo_free_frame(out);

      // A caller's buffer keeps its bytes.
      const size_t image = size_t(W) * H * 3;
      std::vector<uint8_t> buffer(image, 0x3C);
      zelvo_frame *mine = caller_frame(buffer.data(), image);
      EXPECT_EQ(gray ? zelvo_mjpeg2gray(&in.frame, mine) : zelvo_mjpeg2rgb(&in.frame, mine), ZELVO_ERROR_OTHER);
      EXPECT_EQ(mine->width, 0u) << c.what;
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0x3C; })) << c.what;
      zelvo_free_frame(mine);
    }
  }
}

// A frame cut inside its scan data (packets lost at the end) is a libjpeg
// warning, not an error: the rows that are there decode as they would in the
// whole frame, the rest is filled, and nothing is written past the image.
TEST(MjpegTest, FrameCutInsideTheScanDecodesWhatIsThere) {
  const Bytes whole = compress(W, H, 2, 1, false);
  const Bytes cut(whole.begin(), whole.begin() + long(whole.size() * 2 / 3));
  const size_t image = size_t(W) * H * 3;
  std::vector<uint8_t> buffer(image + 32, 0x99);
  Mjpeg in(cut, W, H);
  zelvo_frame *out = caller_frame(buffer.data(), image);
  testing::internal::CaptureStderr();
  EXPECT_EQ(zelvo_mjpeg2rgb(&in.frame, out), ZELVO_SUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the library prints nothing";
  // The application can tell the picture is partly made up.
  EXPECT_EQ(out->flags & ZELVO_FRAME_FLAG_INCOMPLETE, ZELVO_FRAME_FLAG_INCOMPLETE);
  const Bytes want = reference_decode(whole, JCS_RGB);
  const size_t first_rows = size_t(W) * 3 * 8;  // the first MCU row is complete
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + long(first_rows), buffer.begin()));
  for (size_t i = image; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0x99);
  zelvo_free_frame(out);

  // The whole frame, into an owned output that had the mark from the cut
  // one: not marked, and quiet as well.
  Mjpeg full(whole, W, H);
  zelvo_frame *owned = zelvo_allocate_frame(0);
  owned->flags = ZELVO_FRAME_FLAG_INCOMPLETE;
  testing::internal::CaptureStderr();
  EXPECT_EQ(zelvo_mjpeg2gray(&full.frame, owned), ZELVO_SUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(owned->flags & ZELVO_FRAME_FLAG_INCOMPLETE, 0u);
  // Cut, into the owned output: marked.
  EXPECT_EQ(zelvo_mjpeg2gray(&in.frame, owned), ZELVO_SUCCESS);
  EXPECT_EQ(owned->flags & ZELVO_FRAME_FLAG_INCOMPLETE, ZELVO_FRAME_FLAG_INCOMPLETE);
  zelvo_free_frame(owned);
}

// A JPEG whose own size differs from the frame's is refused before any
// scanline is written: no row past the frame's height, no byte past a row.
TEST(MjpegTest, JpegOfAnotherSizeIsRefused) {
  const Bytes jpg = compress(W, H, 2, 1, false);
  struct Case {
    uint32_t w, h;
  };
  const Case cases[] = {{W - 16, H}, {W, H - 8}, {W + 16, H}, {W, H + 8}, {W / 2, H * 2}, {0, 0}};
  for (const Case &c : cases) {
    Mjpeg in(jpg, c.w, c.h);
    const size_t image = size_t(c.w) * c.h * 3;
    std::vector<uint8_t> buffer(image + 64, 0x5E);
    zelvo_frame *out = caller_frame(buffer.data(), image);  // capacity exactly the frame's image
    EXPECT_EQ(zelvo_mjpeg2rgb(&in.frame, out), ZELVO_ERROR_OTHER) << c.w << "x" << c.h;
    for (size_t i = image; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0x5E) << c.w << "x" << c.h;
    zelvo_free_frame(out);

    // Library-owned output of exactly the frame's size (the sanitizer build
    // would see a write past it).
    zelvo_error err;
    decode(jpg, c.w, c.h, false, &err);
    EXPECT_EQ(err, ZELVO_ERROR_OTHER);
    decode(jpg, c.w, c.h, true, &err);
    EXPECT_EQ(err, ZELVO_ERROR_OTHER);
  }
}

TEST(MjpegTest, GreyJpegToRgbAndLargerCallerOutput) {
  const Bytes jpg = compress(W, H, 1, 1, false, 90, true);
  const Bytes want = reference_decode(jpg, JCS_RGB);
  const size_t image = size_t(W) * H * 3;
  std::vector<uint8_t> buffer(image + 100, 0x21);
  Mjpeg in(jpg, W, H);
  zelvo_frame *out = caller_frame(buffer.data(), buffer.size());
  ASSERT_EQ(zelvo_mjpeg2rgb(&in.frame, out), ZELVO_SUCCESS);
  EXPECT_EQ(out->data_size, buffer.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + long(image)), want);
  for (size_t i = image; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0x21);
  zelvo_free_frame(out);
}

// A real camera frame (AVI1, no DHT): decodes like the same frame with the
// standard tables put in front of its scan.
TEST(MjpegTest, RealCameraFrameWithoutDht) {
  const std::string path = std::string(ZELVO_SHARED_DIR) + "/realcams/mjpeg-frame-960x720-avi1-nodht.jpg";
  std::ifstream file(path, std::ios::binary);
  if (!file) GTEST_SKIP() << path << " is not there";
  const Bytes frame((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(tables_of(parse(frame)).empty());
  const Bytes with_dht = with_tables(frame, standard_tables());
  ASSERT_EQ(tables_of(parse(with_dht)).size(), 4u);

  const Bytes got = decode(frame, 960, 720);
  ASSERT_EQ(got.size(), size_t(960) * 720 * 3);
  EXPECT_EQ(got, reference_decode(with_dht, JCS_RGB));
  EXPECT_EQ(decode(frame, 960, 720, true), reference_decode(with_dht, JCS_GRAYSCALE));
}

}  // namespace
