// Pixel kernels of the packed 4:2:2 conversions, shared between the baseline
// source and the AVX2 source. Everything defined here has internal linkage on
// purpose: the AVX2 source is compiled with -mavx2, and an inline function
// with external linkage could be merged with its AVX2 copy and then run on a
// CPU without AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libzelvo/libzelvo.h"

// One kernel converts a run of `pixels` packed pixels (2 bytes each) at src
// into dst; it reads exactly 2 * pixels bytes and writes exactly the output
// size (3 or 1 bytes per pixel).
typedef void zelvo_pixel_kernel(const uint8_t *src, uint8_t *dst, size_t pixels);

struct zelvo_convert_kernels {
  zelvo_pixel_kernel *yuyv2rgb;
  zelvo_pixel_kernel *yuyv2bgr;
  zelvo_pixel_kernel *uyvy2rgb;
  zelvo_pixel_kernel *uyvy2bgr;
  zelvo_pixel_kernel *yuyv2y;
  zelvo_pixel_kernel *yuyv2uv;
};

enum zelvo_convert_path { ZELVO_CONVERT_SCALAR, ZELVO_CONVERT_SSE2, ZELVO_CONVERT_AVX2, ZELVO_CONVERT_BEST };

extern "C" {
// The kernels of one path, or null when this build or this CPU lacks it.
// ZELVO_CONVERT_BEST is the path the conversions use.
const zelvo_convert_kernels *_zelvo_convert_kernels(zelvo_convert_path path);
// Defined in the AVX2 source; only called once the CPU is known to have AVX2.
const zelvo_convert_kernels *_zelvo_convert_kernels_avx2(void);
}

// The checks and output sizing every packed conversion makes first
// (convert.cpp): the pixel count on success.
zelvo_error _zelvo_prepare_packed(zelvo_frame *in, zelvo_frame *out, zelvo_frame_format in_format,
                                  zelvo_frame_format out_format, size_t out_bytes_per_pixel, size_t *pixels);

// Fixed-point factors (14 fractional bits) of the YUV to RGB formula.
enum : int {
  ZELVO_YUV_SHIFT = 14,
  ZELVO_YUV_VR = 22987,
  ZELVO_YUV_VG = -11698,
  ZELVO_YUV_UG = -5636,
  ZELVO_YUV_UB = 29049
};

// The formula relies on >> of a negative value being an arithmetic shift.
static_assert((-22987 >> 14) == -2, "right shift of negative values must be arithmetic");

// Above 254 becomes 255, below 0 becomes 0. Without branches: on camera
// images the comparisons are unpredictable, and mispredictions cost more
// than the arithmetic.
static inline uint8_t zelvo_clamp_sample(int c) {
  c &= ~(c >> 31);         // negative: 0
  c |= (255 - c) >> 31;    // above 255: all ones, whose low byte is 255
  return uint8_t(c);
}

// One pixel pair: two luma values sharing one U and one V. Writes six bytes,
// R G B per pixel (B G R when bgr is set).
static inline void zelvo_convert_pair(int y0, int y1, int u, int v, uint8_t *d, bool bgr) {
  u -= 128;
  v -= 128;
  const int dr = (ZELVO_YUV_VR * v) >> ZELVO_YUV_SHIFT;
  const int dg = (ZELVO_YUV_VG * v + ZELVO_YUV_UG * u) >> ZELVO_YUV_SHIFT;
  const int db = (ZELVO_YUV_UB * u) >> ZELVO_YUV_SHIFT;
  const int first = bgr ? 2 : 0, last = bgr ? 0 : 2;
  d[first] = zelvo_clamp_sample(y0 + dr);
  d[1] = zelvo_clamp_sample(y0 + dg);
  d[last] = zelvo_clamp_sample(y0 + db);
  d[3 + first] = zelvo_clamp_sample(y1 + dr);
  d[4] = zelvo_clamp_sample(y1 + dg);
  d[3 + last] = zelvo_clamp_sample(y1 + db);
}

// Converts pixels [from, pixels) one pair at a time: the tail behind a vector
// loop. A lone last pixel (odd pixel count) has its U but not its V, so it
// gets no colour: it is written as grey at its own luma.
template <bool UYVY, bool BGR>
static inline void zelvo_convert_tail(const uint8_t *src, uint8_t *dst, size_t from, size_t pixels) {
  const int y0 = UYVY ? 1 : 0, u = UYVY ? 0 : 1, y1 = UYVY ? 3 : 2, v = UYVY ? 2 : 3;
  size_t i = from;
  for (; i + 2 <= pixels; i += 2) {
    const uint8_t *s = src + 2 * i;
    zelvo_convert_pair(s[y0], s[y1], s[u], s[v], dst + 3 * i, BGR);
  }
  if (i < pixels) {
    const uint8_t y = src[2 * i + y0];
    dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = y;
  }
}

// Byte i of the output is input byte 2i + offset (0: luma of YUYV, 1: chroma).
static inline void zelvo_split_tail(const uint8_t *src, uint8_t *dst, size_t from, size_t pixels,
                                    unsigned offset) {
  for (size_t i = from; i < pixels; ++i) dst[i] = src[2 * i + offset];
}

#if defined(__SSE2__)
#include <emmintrin.h>

// Four pixels as 32-bit lanes x y z 0 to 12 bytes at the low end.
static inline __m128i sse2_pack3(__m128i p) {
  const __m128i lo = _mm_and_si128(p, _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF));
  const __m128i hi = _mm_and_si128(_mm_srli_epi64(p, 8), _mm_set_epi32(0x0000FFFF, int32_t(0xFF000000), 0x0000FFFF,
                                                                        int32_t(0xFF000000)));
  const __m128i q = _mm_or_si128(lo, hi);  // 6 bytes in each 64-bit half
  return _mm_or_si128(_mm_move_epi64(q), _mm_srli_si128(_mm_unpackhi_epi64(_mm_setzero_si128(), q), 2));
}

// Sixteen pixels as three byte planes to 48 interleaved bytes.
static inline void sse2_store3(uint8_t *d, __m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ab_lo = _mm_unpacklo_epi8(a, b), ab_hi = _mm_unpackhi_epi8(a, b);
  const __m128i c_lo = _mm_unpacklo_epi8(c, zero), c_hi = _mm_unpackhi_epi8(c, zero);
  const __m128i z0 = sse2_pack3(_mm_unpacklo_epi16(ab_lo, c_lo));
  const __m128i z1 = sse2_pack3(_mm_unpackhi_epi16(ab_lo, c_lo));
  const __m128i z2 = sse2_pack3(_mm_unpacklo_epi16(ab_hi, c_hi));
  const __m128i z3 = sse2_pack3(_mm_unpackhi_epi16(ab_hi, c_hi));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_or_si128(z0, _mm_slli_si128(z1, 12)));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16), _mm_or_si128(_mm_srli_si128(z1, 4), _mm_slli_si128(z2, 8)));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 32), _mm_or_si128(_mm_srli_si128(z2, 8), _mm_slli_si128(z3, 4)));
}
#endif  // __SSE2__
