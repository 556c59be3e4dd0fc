// Packed YUV conversion: the integer formula (checked against a reference
// written here with explicit floor division), every kernel path against it
// over all (Y, U, V) and every pixel count around the vector sizes, and the
// frame-level rules of the converters and dispatchers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "caller_frame.h"
#include "convert_kernels.h"
#include "internal.h"

namespace {

// ---------------------------------------------------------------------------
// Reference formula.

int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// The first test already catches 255, which maps to itself, so the cast only ever sees 0 to 254.
uint8_t clamp(int c) { return c > 254 ? 255 : c < 0 ? 0 : uint8_t(c); }

struct Rgb {
  uint8_t r, g, b;
};

// Both pixels share one U and V, so the three chroma offsets are computed once and only the luma
// differs. The offsets are floored before luma is added, and clamping comes last. For Y 255, U 0,
// V 255 the offsets are 178, -47 and -227, giving 433 clamped to 255, then 208 and 28.
void reference_pair(int y0, int y1, int u, int v, Rgb *p) {
  u -= 128;
  v -= 128;
  const int dr = floor_div(22987 * v, 16384);
  // The two chroma terms are summed before the single floor; flooring them separately could give a
  // result one lower. At U 0, V 255 the sum is -764238, which floors to -47.
  const int dg = floor_div(-11698 * v - 5636 * u, 16384);
  const int db = floor_div(29049 * u, 16384);
  p[0] = {clamp(y0 + dr), clamp(y0 + dg), clamp(y0 + db)};
  p[1] = {clamp(y1 + dr), clamp(y1 + dg), clamp(y1 + db)};
}

// Reference conversion of a run of packed pixels; the lone last pixel of an
// odd run is grey at its own luma.
std::vector<uint8_t> reference_rgb(const uint8_t *src, size_t pixels, bool uyvy, bool bgr) {
  // Byte positions inside the four-byte group that carries two pixels: Y0 U Y1 V, or U Y0 V Y1
  // when uyvy is set.
  const int y0 = uyvy ? 1 : 0, u = uyvy ? 0 : 1, y1 = uyvy ? 3 : 2, v = uyvy ? 2 : 3;
  std::vector<uint8_t> out(pixels * 3);
  // Writing the bound as i + 1 < pixels keeps an empty run out of the loop, since pixels - 1 would
  // wrap around for a size_t of zero. It also stops before a lone last pixel.
  for (size_t i = 0; i + 1 < pixels; i += 2) {
    const uint8_t *s = src + 2 * i;
    Rgb p[2];
    reference_pair(s[y0], s[y1], s[u], s[v], p);
    for (int k = 0; k < 2; ++k) {
      uint8_t *d = &out[3 * (i + k)];
      d[0] = bgr ? p[k].b : p[k].r;
      d[1] = p[k].g;
      d[2] = bgr ? p[k].r : p[k].b;
    }
  }
  if (pixels % 2) {
    // The lone pixel has just two bytes, so only its luma is taken. For three UYVY pixels the
    // index is 2 * 2 + 1 = 5, the last byte of the run.
    const uint8_t y = src[2 * (pixels - 1) + y0];
    std::memset(&out[3 * (pixels - 1)], y, 3);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Kernel paths.

struct Path {
  const char *name;
  zelvo_convert_path id;
};
// ZELVO_CONVERT_BEST is left out because it selects one of these paths rather than naming a
// further one; the run-time choice test covers it.
const Path kPaths[] = {{"scalar", ZELVO_CONVERT_SCALAR}, {"sse2", ZELVO_CONVERT_SSE2}, {"avx2", ZELVO_CONVERT_AVX2}};

// Describes one colour kernel by a pointer to member, so the same row can be applied to the table
// of any path. The two flags tell reference_rgb which input byte order and output channel order to
// use.
struct RgbKernel {
  const char *name;
  zelvo_pixel_kernel *zelvo_convert_kernels::*kernel;
  bool uyvy, bgr;
};
const RgbKernel kRgbKernels[] = {
    {"yuyv2rgb", &zelvo_convert_kernels::yuyv2rgb, false, false},
    {"yuyv2bgr", &zelvo_convert_kernels::yuyv2bgr, false, true},
    {"uyvy2rgb", &zelvo_convert_kernels::uyvy2rgb, true, false},
    {"uyvy2bgr", &zelvo_convert_kernels::uyvy2bgr, true, true},
};

// Collects the kernel tables this machine can run. A path whose lookup returns null is skipped, so
// its tests shrink rather than fail. Names are pushed together with tables, which keeps names[p]
// the label of paths[p] even when a path in the middle is absent.
std::vector<const zelvo_convert_kernels *> available_paths(std::vector<std::string> *names) {
  std::vector<const zelvo_convert_kernels *> out;
  for (const Path &p : kPaths) {
    if (const zelvo_convert_kernels *k = _zelvo_convert_kernels(p.id)) {
      out.push_back(k);
      names->push_back(p.name);
    }
  }
  return out;
}

TEST(ConvertKernelTest, RunTimeChoiceFollowsTheCpu) {
  const zelvo_convert_kernels *best = _zelvo_convert_kernels(ZELVO_CONVERT_BEST);
  // Fatal, unlike the checks below, because a null choice would leave nothing meaningful to
  // compare.
  ASSERT_NE(best, nullptr);
  EXPECT_NE(_zelvo_convert_kernels(ZELVO_CONVERT_SCALAR), nullptr);
#if defined(__x86_64__)
  // SSE2 is part of x86-64, so that path always exists there.
  EXPECT_NE(_zelvo_convert_kernels(ZELVO_CONVERT_SSE2), nullptr);
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_NE(_zelvo_convert_kernels(ZELVO_CONVERT_AVX2), nullptr);
    // The best choice is compared by table address, so each lookup must hand back the same table
    // every time it is asked for that path.
    EXPECT_EQ(best, _zelvo_convert_kernels(ZELVO_CONVERT_AVX2));
  } else {
    EXPECT_EQ(_zelvo_convert_kernels(ZELVO_CONVERT_AVX2), nullptr);
    EXPECT_EQ(best, _zelvo_convert_kernels(ZELVO_CONVERT_SSE2));
  }
#endif
}

// Every (Y, U, V): for each (U, V) 256 pairs with Y0 = k and Y1 = 255 - k, so
// every luma value sits in both positions of a pair. Done one U at a time.
TEST(ConvertKernelTest, EveryPathMatchesTheFormulaOnAllYuvCombinations) {
  std::vector<std::string> names;
  const auto paths = available_paths(&names);
  // One buffer holds all V and k for a fixed U: 65536 pairs, or 131072 pixels. Covering every U at
  // once would need 256 times the memory.
  const size_t pairs = 256 * 256, pixels = 2 * pairs;
  std::vector<uint8_t> yuyv(pixels * 2), uyvy(pixels * 2), out(pixels * 3);
  for (int u = 0; u < 256; ++u) {
    for (int v = 0; v < 256; ++v) {
      for (int k = 0; k < 256; ++k) {
        // Pairs are laid out by V first and then k, four bytes each. The failure message below
        // inverts this layout, so the two must change together.
        const size_t at = (size_t(v) * 256 + size_t(k)) * 4;
        const uint8_t y0 = uint8_t(k), y1 = uint8_t(255 - k);
        const uint8_t q[4] = {y0, uint8_t(u), y1, uint8_t(v)};
        const uint8_t p[4] = {uint8_t(u), y0, uint8_t(v), y1};
        std::memcpy(&yuyv[at], q, 4);
        std::memcpy(&uyvy[at], p, 4);
      }
    }
    // The reference is computed once per kernel and shared by all paths, since it is the slow part
    // of this loop.
    for (const RgbKernel &rk : kRgbKernels) {
      const uint8_t *src = rk.uyvy ? uyvy.data() : yuyv.data();
      const std::vector<uint8_t> want = reference_rgb(src, pixels, rk.uyvy, rk.bgr);
      for (size_t p = 0; p < paths.size(); ++p) {
        // Refilling the output keeps bytes left by the previous path from passing as this path's
        // result.
        std::fill(out.begin(), out.end(), 0x77);
        (paths[p]->*rk.kernel)(src, out.data(), pixels);
        if (out != want) {
          size_t i = 0;
          while (out[i] == want[i]) ++i;
          // Turns the first differing byte back into its inputs: three bytes per pixel, 512 pixels
          // per V, two per k. Byte 3093 is pixel 1031, so V is 2, the pair is 3 and it is the
          // second pixel. The locals v and k hide nothing still needed here.
          const size_t px = i / 3, v = px / 512, k = (px % 512) / 2;
          FAIL() << names[p] << " " << rk.name << " differs at U=" << u << " V=" << v << " pair " << k
                 << " pixel " << px % 2 << ": got " << int(out[i]) << " want " << int(want[i]);
        }
      }
    }
  }
}

// Random images of every pixel count from 0 to 300 and a few larger ones,
// at unaligned offsets: each path gives the reference bytes and writes
// nothing behind the output.
TEST(ConvertKernelTest, EveryPathMatchesAtEveryLengthAndOffset) {
  std::vector<std::string> names;
  const auto paths = available_paths(&names);
  // A fixed seed makes a failing length reproducible from run to run.
  std::mt19937 rng(1234);
  std::vector<size_t> counts;
  for (size_t n = 0; n <= 300; ++n) counts.push_back(n);
  // These add one pixel either side of 1024 and a long odd run of 5767 pixels, so the main loop of
  // a vector path repeats many times before its tail.
  for (size_t n : {1023u, 1024u, 1025u, 1920u * 3 + 7})
    counts.push_back(n);
  const size_t guard = 64;
  for (size_t n : counts) {
    // Input and output start at the same shift of 0 to 4 bytes, so a kernel that assumed aligned
    // addresses would be exposed.
    const size_t offset = n % 5;
    // The input ends exactly at its last pixel with no slack, so a kernel reading a whole vector
    // too far leaves the heap block.
    std::vector<uint8_t> in(offset + 2 * n);
    for (auto &b : in) b = uint8_t(rng());
    const uint8_t *src = in.data() + offset;
    for (size_t p = 0; p < paths.size(); ++p) {
      for (const RgbKernel &rk : kRgbKernels) {
        const std::vector<uint8_t> want = reference_rgb(src, n, rk.uyvy, rk.bgr);
        // The layout is offset bytes, the image, then the guard, all preset to 0xC3. The offset
        // bytes reveal writes before the start and the guard reveals a vector store that runs past
        // the end.
        std::vector<uint8_t> out(offset + 3 * n + guard, 0xC3);
        (paths[p]->*rk.kernel)(src, out.data() + offset, n);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin() + long(offset)))
            << names[p] << " " << rk.name << " pixels " << n;
        for (size_t i = 0; i < offset; ++i) ASSERT_EQ(out[i], 0xC3);
        for (size_t i = offset + 3 * n; i < out.size(); ++i)
          ASSERT_EQ(out[i], 0xC3) << names[p] << " " << rk.name << " wrote past the end, pixels " << n;
      }
      // The single-channel kernels copy every second byte: which = 0 takes the lumas and which = 1
      // the chroma bytes, U and V alternating. Output i therefore comes from source byte 2 * i +
      // which, also at odd lengths.
      for (unsigned which = 0; which < 2; ++which) {
        std::vector<uint8_t> out(offset + n + guard, 0xC3);
        (paths[p]->*(which ? &zelvo_convert_kernels::yuyv2uv : &zelvo_convert_kernels::yuyv2y))(
            src, out.data() + offset, n);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[offset + i], src[2 * i + which]) << names[p] << " " << n;
        for (size_t i = offset + n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xC3) << names[p] << " " << n;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Frame-level behaviour.

// An input frame whose bytes sit in a heap block of exactly data_size bytes,
// so the sanitizer build catches any read past it.
struct Input {
  // Zeroed first, so fields the constructor doesn't set, such as owns_data and the metadata
  // pointer, stay zero.
  zelvo_frame frame{};
  explicit Input(const std::vector<uint8_t> &bytes, uint32_t w, uint32_t h,
                 zelvo_frame_format format = ZELVO_FRAME_FORMAT_YUYV) {
    // An empty byte list gives a null pointer instead of malloc(0), and the copy is skipped to
    // match.
    frame.data = bytes.empty() ? nullptr : std::malloc(bytes.size());
    if (!bytes.empty()) std::memcpy(frame.data, bytes.data(), bytes.size());
    frame.data_size = bytes.size();
    frame.width = w;
    frame.height = h;
    frame.frame_format = format;
    frame.row_stride = w * 2;
    // These values are arbitrary but distinct and non-zero, so the header test can tell a copied
    // field from one left at zero or swapped with another.
    frame.sequence = 99;
    frame.user_time = {1, 2};
    frame.completed_time = {3, 4};
    frame.user_ref = 0xabc;
  }
  // Frees the pixel block only. Tests that attach metadata to the frame point it at a local array,
  // which must not be freed here.
  ~Input() { std::free(frame.data); }
};

std::vector<uint8_t> repeat(const std::vector<uint8_t> &unit, size_t times) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// A function type shared by converters and dispatchers, taking input and then output, so that test
// tables can hold either kind.
typedef zelvo_error ConvertFn(zelvo_frame *, zelvo_frame *);

struct Golden {
  const char *what;
  ConvertFn *fn;
  std::vector<uint8_t> in;     // one pixel pair
  std::vector<uint8_t> pixels; // its two output pixels
};

// The formula's known values, each as a single pair and repeated over 256
// pixels so that the vector paths see them as well.
TEST(ConvertTest, GoldenValues) {
  // The expected bytes are written out by hand rather than taken from reference_pair, so they also
  // guard against a mistake in the reference. In the floor cases V = 127 gives a red offset of
  // -22987 / 16384, floored to -2, so luma 100 becomes 98; truncation would give 99.
  const Golden cases[] = {
      {"black and white", zelvo_yuyv2rgb, {0, 128, 255, 128}, {0, 0, 0, 255, 255, 255}},
      {"full chroma rgb", zelvo_yuyv2rgb, {0, 0, 255, 255}, {178, 0, 0, 255, 208, 28}},
      {"full chroma bgr", zelvo_yuyv2bgr, {0, 0, 255, 255}, {0, 0, 178, 28, 208, 255}},
      {"V one below centre floors", zelvo_yuyv2rgb, {100, 128, 100, 127}, {98, 100, 100, 98, 100, 100}},
      {"U one below centre floors", zelvo_yuyv2rgb, {100, 127, 100, 128}, {100, 100, 98, 100, 100, 98}},
      {"uyvy black and white", zelvo_uyvy2rgb, {128, 0, 128, 255}, {0, 0, 0, 255, 255, 255}},
      {"uyvy full chroma bgr", zelvo_uyvy2bgr, {0, 0, 255, 255}, {0, 0, 178, 28, 208, 255}},
  };
  for (const Golden &g : cases) {
    for (size_t pairs : {size_t(1), size_t(128)}) {
      // The input format follows from the converter, because a converter refuses a frame labelled
      // with another format.
      const zelvo_frame_format fmt =
          (g.fn == zelvo_uyvy2rgb || g.fn == zelvo_uyvy2bgr) ? ZELVO_FRAME_FORMAT_UYVY : ZELVO_FRAME_FORMAT_YUYV;
      Input in(repeat(g.in, pairs), uint32_t(2 * pairs), 1, fmt);
      zelvo_frame *out = zelvo_allocate_frame(0);
      ASSERT_EQ(g.fn(&in.frame, out), ZELVO_SUCCESS) << g.what;
      ASSERT_EQ(out->data_size, 6 * pairs);
      const std::vector<uint8_t> got(static_cast<uint8_t *>(out->data), static_cast<uint8_t *>(out->data) + 6 * pairs);
      EXPECT_EQ(got, repeat(g.pixels, pairs)) << g.what << ", " << pairs << " pairs";
      zelvo_free_frame(out);
    }
  }
}

TEST(ConvertTest, OutputHeaderAndSizes) {
  struct Case {
    ConvertFn *fn;
    zelvo_frame_format in_format, out_format;
    size_t bytes_per_pixel;
  };
  const Case cases[] = {
      {zelvo_yuyv2rgb, ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_RGB, 3},
      {zelvo_yuyv2bgr, ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_BGR, 3},
      {zelvo_uyvy2rgb, ZELVO_FRAME_FORMAT_UYVY, ZELVO_FRAME_FORMAT_RGB, 3},
      {zelvo_uyvy2bgr, ZELVO_FRAME_FORMAT_UYVY, ZELVO_FRAME_FORMAT_BGR, 3},
      {zelvo_yuyv2y, ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_GRAY8, 1},
      {zelvo_yuyv2uv, ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_GRAY8, 1},
      {zelvo_any2rgb, ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_RGB, 3},
      {zelvo_any2rgb, ZELVO_FRAME_FORMAT_UYVY, ZELVO_FRAME_FORMAT_RGB, 3},
      {zelvo_any2bgr, ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_BGR, 3},
      {zelvo_any2bgr, ZELVO_FRAME_FORMAT_UYVY, ZELVO_FRAME_FORMAT_BGR, 3},
  };
  for (const Case &c : cases) {
    // A 6 x 5 image at two bytes per pixel. The pixel values don't matter here, only the header
    // and the sizes.
    Input in(std::vector<uint8_t>(6 * 5 * 2, 100), 6, 5, c.in_format);
    zelvo_frame *out = zelvo_allocate_frame(0);
    uint8_t meta[3] = {1, 2, 3};
    out->metadata = meta;  // a conversion leaves the output's metadata alone
    out->metadata_size = 0;
    ASSERT_EQ(c.fn(&in.frame, out), ZELVO_SUCCESS);
    EXPECT_EQ(out->frame_format, c.out_format);
    EXPECT_EQ(out->width, 6u);
    EXPECT_EQ(out->height, 5u);
    EXPECT_EQ(out->row_stride, 6 * c.bytes_per_pixel);
    EXPECT_EQ(out->data_size, 30 * c.bytes_per_pixel);
    EXPECT_EQ(out->sequence, 99u);
    EXPECT_EQ(out->user_time.tv_sec, 1);
    EXPECT_EQ(out->user_time.tv_nsec, 2);
    EXPECT_EQ(out->completed_time.tv_sec, 3);
    EXPECT_EQ(out->completed_time.tv_nsec, 4);
    EXPECT_EQ(out->user_ref, 0xabcu);
    EXPECT_EQ(out->owns_data, 1);
    EXPECT_EQ(out->metadata, meta);
    // The array lives on the stack, so it is detached before zelvo_free_frame could try to release
    // it.
    out->metadata = nullptr;
    zelvo_free_frame(out);
  }
}

TEST(ConvertTest, LumaAndChromaSplit) {
  Input in({10, 20, 30, 40}, 2, 1);
  zelvo_frame *out = zelvo_allocate_frame(0);
  ASSERT_EQ(zelvo_yuyv2uv(&in.frame, out), ZELVO_SUCCESS);
  ASSERT_EQ(out->data_size, 2u);
  EXPECT_EQ(static_cast<uint8_t *>(out->data)[0], 20);
  EXPECT_EQ(static_cast<uint8_t *>(out->data)[1], 40);
  EXPECT_EQ(out->frame_format, ZELVO_FRAME_FORMAT_GRAY8);
  EXPECT_EQ(out->row_stride, 2u);
  // The same output frame is converted into again, so this also checks that a library-owned frame
  // can be reused.
  ASSERT_EQ(zelvo_yuyv2y(&in.frame, out), ZELVO_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t *>(out->data)[0], 10);
  EXPECT_EQ(static_cast<uint8_t *>(out->data)[1], 30);
  zelvo_free_frame(out);
}

// A caller-owned output larger than the image keeps its capacity and every
// byte behind the image (2 x 2 pixels: exactly 12 bytes written).
TEST(ConvertTest, LargerCallerOutputKeepsBytesBeyondTheImage) {
  // The widths give 4, 128 and 134 pixels, from a run too short for wide vectors to one that
  // leaves a tail after whole vectors.
  for (uint32_t w : {2u, 64u, 67u}) {
    const uint32_t h = 2;
    std::vector<uint8_t> src(size_t(w) * h * 2);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 31 + 5);
    Input in(src, w, h);
    const size_t image = size_t(w) * h * 3, capacity = image + 40;
    std::vector<uint8_t> buffer(capacity, 0xD7);
    zelvo_frame *out = zelvo_test::caller_frame(buffer.data(), capacity);
    ASSERT_EQ(zelvo_yuyv2rgb(&in.frame, out), ZELVO_SUCCESS);
    // For a caller-owned buffer data_size states the capacity and must stay that way, whereas a
    // library-owned frame reports the image size.
    EXPECT_EQ(out->data_size, capacity);
    EXPECT_EQ(out->data, buffer.data());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + long(image)),
              reference_rgb(src.data(), size_t(w) * h, false, false));
    for (size_t i = image; i < capacity; ++i) ASSERT_EQ(buffer[i], 0xD7) << "width " << w << " byte " << i;
    // The pixel memory belongs to the vector, so this call must release only the frame itself.
    zelvo_free_frame(out);
  }
}

TEST(ConvertTest, RefusalsLeaveTheOutputUntouched) {
  struct Case {
    const char *what;
    ConvertFn *fn;
    zelvo_frame_format in_format;
    size_t in_bytes;  // of a 4 x 2 image, which needs 16
    size_t out_capacity;  // 0: library-owned output
    zelvo_error want;
  };
  // The sizes sit at the limits where possible: 15 input bytes is one short of 16, 23 is one short
  // of the 24 bytes of RGB, and 7 is one short of the 8 bytes of a single channel. A converter
  // given the wrong format reports an invalid parameter, while a dispatcher with no route for a
  // format reports it as not supported.
  const Case cases[] = {
      {"yuyv2rgb on UYVY", zelvo_yuyv2rgb, ZELVO_FRAME_FORMAT_UYVY, 16, 0, ZELVO_ERROR_INVALID_PARAM},
      {"uyvy2bgr on YUYV", zelvo_uyvy2bgr, ZELVO_FRAME_FORMAT_YUYV, 16, 0, ZELVO_ERROR_INVALID_PARAM},
      {"yuyv2y on MJPEG", zelvo_yuyv2y, ZELVO_FRAME_FORMAT_MJPEG, 16, 0, ZELVO_ERROR_INVALID_PARAM},
      {"truncated input", zelvo_yuyv2rgb, ZELVO_FRAME_FORMAT_YUYV, 15, 0, ZELVO_ERROR_INVALID_PARAM},
      {"truncated input to luma", zelvo_yuyv2y, ZELVO_FRAME_FORMAT_YUYV, 8, 0, ZELVO_ERROR_INVALID_PARAM},
      {"truncated input, dispatcher", zelvo_any2rgb, ZELVO_FRAME_FORMAT_UYVY, 2, 0, ZELVO_ERROR_INVALID_PARAM},
      {"caller output too small", zelvo_yuyv2rgb, ZELVO_FRAME_FORMAT_YUYV, 16, 23, ZELVO_ERROR_NO_MEM},
      {"caller output too small for luma", zelvo_yuyv2uv, ZELVO_FRAME_FORMAT_YUYV, 16, 7, ZELVO_ERROR_NO_MEM},
      {"any2rgb on GRAY8", zelvo_any2rgb, ZELVO_FRAME_FORMAT_GRAY8, 16, 0, ZELVO_ERROR_NOT_SUPPORTED},
      {"any2rgb on BGR", zelvo_any2rgb, ZELVO_FRAME_FORMAT_BGR, 16, 0, ZELVO_ERROR_NOT_SUPPORTED},
      {"any2bgr on MJPEG", zelvo_any2bgr, ZELVO_FRAME_FORMAT_MJPEG, 16, 0, ZELVO_ERROR_NOT_SUPPORTED},
      {"any2bgr on RGB", zelvo_any2bgr, ZELVO_FRAME_FORMAT_RGB, 16, 0, ZELVO_ERROR_NOT_SUPPORTED},
      {"any2bgr on NV12", zelvo_any2bgr, ZELVO_FRAME_FORMAT_NV12, 16, 0, ZELVO_ERROR_NOT_SUPPORTED},
  };
  for (const Case &c : cases) {
    Input in(std::vector<uint8_t>(c.in_bytes, 50), 4, 2, c.in_format);
    // The library-owned cases don't use this buffer, but it keeps one byte so that the check at
    // the end runs over something in every case.
    std::vector<uint8_t> buffer(c.out_capacity ? c.out_capacity : 1, 0x3C);
    zelvo_frame *out =
        c.out_capacity ? zelvo_test::caller_frame(buffer.data(), c.out_capacity) : zelvo_allocate_frame(0);
    // A marker that differs from the input's 99, so a header copied before the refusal would show.
    out->sequence = 7;
    EXPECT_EQ(c.fn(&in.frame, out), c.want) << c.what;
    EXPECT_EQ(out->sequence, 7u) << c.what;
    EXPECT_EQ(out->width, 0u) << c.what;
    EXPECT_EQ(out->frame_format, ZELVO_FRAME_FORMAT_ANY) << c.what;
    // One check serves both kinds of output: the capacity for a caller's buffer, and zero for a
    // library-owned frame that must not have been allocated.
    EXPECT_EQ(out->data_size, c.out_capacity) << c.what;
    for (uint8_t b : buffer) ASSERT_EQ(b, 0x3C) << c.what;
    zelvo_free_frame(out);
  }
}

// Converting onto the input itself would overwrite pixels before they are
// read; such calls are refused and change nothing.
TEST(ConvertTest, OutputOverTheInputIsRefused) {
  const std::vector<uint8_t> src = {0, 0, 255, 255, 0, 128, 255, 128};
  Input in(src, 4, 1);
  // The input's 8 bytes would also be too few for 12 bytes of RGB, yet the expected error is the
  // one for overlap, not the one for lack of room.
  EXPECT_EQ(zelvo_yuyv2rgb(&in.frame, &in.frame), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_any2bgr(&in.frame, &in.frame), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(in.frame.frame_format, ZELVO_FRAME_FORMAT_YUYV);
  EXPECT_EQ(in.frame.data_size, src.size());
  EXPECT_EQ(std::memcmp(in.frame.data, src.data(), src.size()), 0);

  // A caller's output buffer that shares bytes with the input.
  std::vector<uint8_t> shared(64, 0);
  std::memcpy(shared.data() + 8, src.data(), src.size());
  zelvo_frame view{};
  view.data = shared.data() + 8;
  view.data_size = src.size();
  view.width = 4;
  view.height = 1;
  view.frame_format = ZELVO_FRAME_FORMAT_YUYV;
  // The input fills bytes 8 to 15 and this output starts at byte 12, so they share four bytes
  // although their start addresses differ. Comparing pointers for equality would miss it.
  zelvo_frame *out = zelvo_test::caller_frame(shared.data() + 12, 40);
  EXPECT_EQ(zelvo_yuyv2rgb(&view, out), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(std::memcmp(shared.data() + 8, src.data(), src.size()), 0);
  out->data = shared.data() + 16;  // right behind the input: fine
  // Exactly the 12 bytes that four RGB pixels need, at bytes 16 to 27. Ranges that merely touch do
  // not count as overlapping.
  out->data_size = 12;
  EXPECT_EQ(zelvo_yuyv2rgb(&view, out), ZELVO_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(shared.begin() + 16, shared.begin() + 28), reference_rgb(src.data(), 4, false, false));
  zelvo_free_frame(out);
}

// An odd pixel count: the pairs convert as usual, the lone last pixel (which
// has a U but no V) comes out grey at its luma; its neighbour row is not read.
TEST(ConvertTest, OddPixelCountEndsWithAGreyPixel) {
  // 3 x 1 YUYV: one full pair, then Y=77 with U=0 and nothing after it.
  Input in({0, 0, 255, 255, 77, 0}, 3, 1);
  zelvo_frame *out = zelvo_allocate_frame(0);
  ASSERT_EQ(zelvo_yuyv2rgb(&in.frame, out), ZELVO_SUCCESS);
  ASSERT_EQ(out->data_size, 9u);
  const std::vector<uint8_t> got(static_cast<uint8_t *>(out->data), static_cast<uint8_t *>(out->data) + 9);
  EXPECT_EQ(got, (std::vector<uint8_t>{178, 0, 0, 255, 208, 28, 77, 77, 77}));

  // One pixel wide and three high: pairs run across row boundaries, so rows 0 and 1 share chroma
  // and only row 2 is left alone. Pairing depends on the total pixel count, not on the width.
  Input uyvy({128, 0, 128, 255, 0, 66}, 1, 3, ZELVO_FRAME_FORMAT_UYVY);
  ASSERT_EQ(zelvo_uyvy2bgr(&uyvy.frame, out), ZELVO_SUCCESS);
  const std::vector<uint8_t> got2(static_cast<uint8_t *>(out->data), static_cast<uint8_t *>(out->data) + 9);
  EXPECT_EQ(got2, (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 66, 66, 66}));

  // The chroma split has no special last pixel: it copies byte 5, the lone U of 0. The size also
  // drops from 9 to 3 in the reused frame.
  ASSERT_EQ(zelvo_yuyv2uv(&in.frame, out), ZELVO_SUCCESS);
  ASSERT_EQ(out->data_size, 3u);
  EXPECT_EQ(static_cast<uint8_t *>(out->data)[2], 0);
  zelvo_free_frame(out);
}

TEST(ConvertTest, EmptyImageAndOversizedDimensions) {
  // A zero width with a non-zero height needs no bytes, so the null data pointer is acceptable and
  // the height is still carried over.
  Input empty({}, 0, 480);
  zelvo_frame *out = zelvo_allocate_frame(0);
  ASSERT_EQ(zelvo_yuyv2rgb(&empty.frame, out), ZELVO_SUCCESS);
  EXPECT_EQ(out->data_size, 0u);
  EXPECT_EQ(out->height, 480u);

  // Dimensions whose byte count overflows are refused, not wrapped around.
  Input huge({1, 2, 3, 4}, 0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(zelvo_yuyv2rgb(&huge.frame, out), ZELVO_ERROR_INVALID_PARAM);
  // The zero width comes from the empty conversion above, so it shows that the refused call left
  // the header as it was.
  EXPECT_EQ(out->width, 0u);
  zelvo_free_frame(out);
}

TEST(ConvertTest, DispatchersDuplicateTheirOwnFormat) {
  for (zelvo_frame_format fmt : {ZELVO_FRAME_FORMAT_RGB, ZELVO_FRAME_FORMAT_BGR}) {
    Input in({1, 2, 3, 4, 5, 6}, 2, 1, fmt);
    // The constructor assumes two bytes per pixel and set 4; two pixels of three bytes need 6.
    in.frame.row_stride = 6;
    uint8_t meta[4] = {9, 8, 7, 6};
    in.frame.metadata = meta;
    in.frame.metadata_size = 4;
    zelvo_frame *out = zelvo_allocate_frame(0);
    ASSERT_EQ((fmt == ZELVO_FRAME_FORMAT_RGB ? zelvo_any2rgb : zelvo_any2bgr)(&in.frame, out), ZELVO_SUCCESS);
    EXPECT_EQ(out->frame_format, fmt);
    ASSERT_EQ(out->data_size, 6u);
    EXPECT_EQ(std::memcmp(out->data, in.frame.data, 6), 0);
    ASSERT_EQ(out->metadata_size, 4u);  // unlike a conversion, the copy takes the metadata
    EXPECT_EQ(std::memcmp(out->metadata, meta, 4), 0);
    EXPECT_EQ(out->sequence, 99u);
    zelvo_free_frame(out);
  }
}

TEST(ConvertTest, DispatchersMatchTheConverters) {
  std::vector<uint8_t> src(40 * 3 * 2);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 13 + 7);
  for (zelvo_frame_format fmt : {ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_UYVY}) {
    Input in(src, 40, 3, fmt);
    const bool uyvy = fmt == ZELVO_FRAME_FORMAT_UYVY;
    zelvo_frame *out = zelvo_allocate_frame(0);
    ASSERT_EQ(zelvo_any2rgb(&in.frame, out), ZELVO_SUCCESS);
    // The expected size is 40 * 3 pixels at three bytes each, 360 bytes. The rows are compared as
    // one run of 120 pixels, since they are packed without padding.
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(out->data), static_cast<uint8_t *>(out->data) + 360),
              reference_rgb(src.data(), 120, uyvy, false));
    // Converts into the frame that still holds the RGB result, so leftover red and blue bytes
    // would show up as a mismatch.
    ASSERT_EQ(zelvo_any2bgr(&in.frame, out), ZELVO_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(out->data), static_cast<uint8_t *>(out->data) + 360),
              reference_rgb(src.data(), 120, uyvy, true));
    zelvo_free_frame(out);
  }
}

}  // namespace
