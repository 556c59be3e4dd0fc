// Packed 4:2:2 YUV (YUYV, UYVY) to 24-bit RGB/BGR, luma and chroma split,
// and the two dispatchers. The integer formula is exact; the vector paths
// (SSE2 here, AVX2 in convert_avx2.cpp, picked at run time) produce the same
// bytes as the portable one.
#include "convert_kernels.h"
#include "internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// ---------------------------------------------------------------------------
// Portable path: four pairs (8 pixels) per pass, then pair by pair.

template <bool UYVY, bool BGR>
void scalar_rgb(const uint8_t *__restrict src, uint8_t *__restrict dst, size_t pixels) {
  const int y0 = UYVY ? 1 : 0, u = UYVY ? 0 : 1, y1 = UYVY ? 3 : 2, v = UYVY ? 2 : 3;
  size_t i = 0;
  for (; i + 8 <= pixels; i += 8) {
    const uint8_t *s = src + 2 * i;
    uint8_t *d = dst + 3 * i;
    zelvo_convert_pair(s[y0], s[y1], s[u], s[v], d, BGR);
    zelvo_convert_pair(s[4 + y0], s[4 + y1], s[4 + u], s[4 + v], d + 6, BGR);
    zelvo_convert_pair(s[8 + y0], s[8 + y1], s[8 + u], s[8 + v], d + 12, BGR);
    zelvo_convert_pair(s[12 + y0], s[12 + y1], s[12 + u], s[12 + v], d + 18, BGR);
  }
  zelvo_convert_tail<UYVY, BGR>(src, dst, i, pixels);
}

template <unsigned OFFSET>
void scalar_split(const uint8_t *src, uint8_t *dst, size_t pixels) {
  zelvo_split_tail(src, dst, 0, pixels, OFFSET);
}

const zelvo_convert_kernels scalar_kernels = {
    scalar_rgb<false, false>, scalar_rgb<false, true>, scalar_rgb<true, false>,
    scalar_rgb<true, true>,   scalar_split<0>,         scalar_split<1>,
};

// ---------------------------------------------------------------------------
// SSE2 path: 16 pixels per pass.

#if defined(__SSE2__)

// Eight pixels (16 input bytes) to R, G, B as 16-bit lanes. Products are
// formed so that each result equals the scalar formula bit for bit:
// mulhi(4c, k) is floor(4ck / 2^16) = floor(ck / 2^14), and the green term
// sums both products in 32 bits before its one shift.
template <bool UYVY>
inline void sse2_rgb8(__m128i x, __m128i *r, __m128i *g, __m128i *b) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  const __m128i y = UYVY ? _mm_srli_epi16(x, 8) : _mm_and_si128(x, low);
  __m128i c = UYVY ? _mm_and_si128(x, low) : _mm_srli_epi16(x, 8);  // u0 v0 u1 v1 ...
  c = _mm_sub_epi16(c, _mm_set1_epi16(128));
  const __m128i dbr = _mm_mulhi_epi16(_mm_slli_epi16(c, 2), _mm_set1_epi32((ZELVO_YUV_VR << 16) | ZELVO_YUV_UB));
  __m128i dg = _mm_srai_epi32(
      _mm_madd_epi16(c, _mm_set1_epi32(int32_t(uint32_t(ZELVO_YUV_VG) << 16) | (ZELVO_YUV_UG & 0xFFFF))),
      ZELVO_YUV_SHIFT);
  dg = _mm_packs_epi32(dg, dg);
  dg = _mm_unpacklo_epi16(dg, dg);
  __m128i db = _mm_shufflehi_epi16(_mm_shufflelo_epi16(dbr, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 2, 0, 0));
  __m128i dr = _mm_shufflehi_epi16(_mm_shufflelo_epi16(dbr, _MM_SHUFFLE(3, 3, 1, 1)), _MM_SHUFFLE(3, 3, 1, 1));
  *r = _mm_add_epi16(y, dr);
  *g = _mm_add_epi16(y, dg);
  *b = _mm_add_epi16(y, db);
}

template <bool UYVY, bool BGR>
void sse2_rgb(const uint8_t *src, uint8_t *dst, size_t pixels) {
  size_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i + 16));
    __m128i r0, g0, b0, r1, g1, b1;
    sse2_rgb8<UYVY>(x0, &r0, &g0, &b0);
    sse2_rgb8<UYVY>(x1, &r1, &g1, &b1);
    // Saturating packs clamp to 0..255, as the formula does.
    const __m128i r = _mm_packus_epi16(r0, r1), g = _mm_packus_epi16(g0, g1), b = _mm_packus_epi16(b0, b1);
    if (BGR)
      sse2_store3(dst + 3 * i, b, g, r);
    else
      sse2_store3(dst + 3 * i, r, g, b);
  }
  zelvo_convert_tail<UYVY, BGR>(src, dst, i, pixels);
}

template <unsigned OFFSET>
void sse2_split(const uint8_t *src, uint8_t *dst, size_t pixels) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  size_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i));
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i + 16));
    x0 = OFFSET ? _mm_srli_epi16(x0, 8) : _mm_and_si128(x0, low);
    x1 = OFFSET ? _mm_srli_epi16(x1, 8) : _mm_and_si128(x1, low);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(x0, x1));
  }
  zelvo_split_tail(src, dst, i, pixels, OFFSET);
}

const zelvo_convert_kernels sse2_kernels = {
    sse2_rgb<false, false>, sse2_rgb<false, true>, sse2_rgb<true, false>,
    sse2_rgb<true, true>,   sse2_split<0>,         sse2_split<1>,
};

#endif  // __SSE2__

bool cpu_has_avx2() {
#if defined(ZELVO_HAVE_AVX2_KERNELS)
  // The feature bit is only set when the operating system also saves the
  // YMM state. The init call makes the check safe however early it runs.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

const zelvo_convert_kernels *best_kernels() {
  if (cpu_has_avx2()) return _zelvo_convert_kernels_avx2();
#if defined(__SSE2__)
  return &sse2_kernels;
#else
  return &scalar_kernels;
#endif
}

// The choice is made once; later conversions read it without any check.
const zelvo_convert_kernels *chosen_kernels() {
  static const zelvo_convert_kernels *const kernels = best_kernels();
  return kernels;
}

// The kernel over the whole run of pixels, after the shared steps.
zelvo_error convert_packed(zelvo_frame *in, zelvo_frame *out, zelvo_frame_format in_format,
                           zelvo_frame_format out_format, size_t out_bytes_per_pixel,
                           zelvo_pixel_kernel *zelvo_convert_kernels::*kernel) {
  size_t pixels = 0;
  const zelvo_error err = _zelvo_prepare_packed(in, out, in_format, out_format, out_bytes_per_pixel, &pixels);
  if (err != ZELVO_SUCCESS) return err;
  if (pixels != 0)
    (chosen_kernels()->*kernel)(static_cast<const uint8_t *>(in->data), static_cast<uint8_t *>(out->data), pixels);
  return ZELVO_SUCCESS;
}

}  // namespace

// Steps shared by every converter: format check, input bounds, output sizing
// and labelling.
zelvo_error _zelvo_prepare_packed(zelvo_frame *in, zelvo_frame *out, zelvo_frame_format in_format,
                                  zelvo_frame_format out_format, size_t out_bytes_per_pixel, size_t *pixels) {
  if (!in || !out || zelvo::enum_bits(in->frame_format) != in_format) return ZELVO_ERROR_INVALID_PARAM;
  size_t in_bytes;
  if (__builtin_mul_overflow(size_t(in->width), size_t(in->height), pixels) ||
      __builtin_mul_overflow(*pixels, size_t(2), &in_bytes))
    return ZELVO_ERROR_INVALID_PARAM;
  // A short (truncated) frame is refused rather than converted in part: the
  // output would otherwise hold stale bytes where the image is missing.
  if (in->data_size < in_bytes || (in_bytes != 0 && !in->data)) return ZELVO_ERROR_INVALID_PARAM;
  return _zelvo_prepare_output(in, in_bytes, out, out_format, out_bytes_per_pixel);
}

extern "C" {

const zelvo_convert_kernels *_zelvo_convert_kernels(zelvo_convert_path path) {
  switch (path) {
    case ZELVO_CONVERT_SCALAR:
      return &scalar_kernels;
    case ZELVO_CONVERT_SSE2:
#if defined(__SSE2__)
      return &sse2_kernels;
#else
      return nullptr;
#endif
    case ZELVO_CONVERT_AVX2:
      return cpu_has_avx2() ? _zelvo_convert_kernels_avx2() : nullptr;
    case ZELVO_CONVERT_BEST:
      return chosen_kernels();
  }
  return nullptr;
}

ZELVO_API zelvo_error zelvo_yuyv2rgb(zelvo_frame *in, zelvo_frame *out) {
  return convert_packed(in, out, ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_RGB, 3, &zelvo_convert_kernels::yuyv2rgb);
}

ZELVO_API zelvo_error zelvo_yuyv2bgr(zelvo_frame *in, zelvo_frame *out) {
  return convert_packed(in, out, ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_BGR, 3, &zelvo_convert_kernels::yuyv2bgr);
}

ZELVO_API zelvo_error zelvo_uyvy2rgb(zelvo_frame *in, zelvo_frame *out) {
  return convert_packed(in, out, ZELVO_FRAME_FORMAT_UYVY, ZELVO_FRAME_FORMAT_RGB, 3, &zelvo_convert_kernels::uyvy2rgb);
}

ZELVO_API zelvo_error zelvo_uyvy2bgr(zelvo_frame *in, zelvo_frame *out) {
  return convert_packed(in, out, ZELVO_FRAME_FORMAT_UYVY, ZELVO_FRAME_FORMAT_BGR, 3, &zelvo_convert_kernels::uyvy2bgr);
}

ZELVO_API zelvo_error zelvo_yuyv2y(zelvo_frame *in, zelvo_frame *out) {
  return convert_packed(in, out, ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_GRAY8, 1, &zelvo_convert_kernels::yuyv2y);
}

ZELVO_API zelvo_error zelvo_yuyv2uv(zelvo_frame *in, zelvo_frame *out) {
  return convert_packed(in, out, ZELVO_FRAME_FORMAT_YUYV, ZELVO_FRAME_FORMAT_GRAY8, 1,
                        &zelvo_convert_kernels::yuyv2uv);
}

ZELVO_API zelvo_error zelvo_any2rgb(zelvo_frame *in, zelvo_frame *out) {
  if (!in || !out) return ZELVO_ERROR_INVALID_PARAM;
  switch (zelvo::enum_bits(in->frame_format)) {
    case ZELVO_FRAME_FORMAT_YUYV:
      return zelvo_yuyv2rgb(in, out);
    case ZELVO_FRAME_FORMAT_UYVY:
      return zelvo_uyvy2rgb(in, out);
    case ZELVO_FRAME_FORMAT_RGB:
      return zelvo_duplicate_frame(in, out);
    case ZELVO_FRAME_FORMAT_MJPEG:
      return zelvo_mjpeg2rgb(in, out);
    default:
      return ZELVO_ERROR_NOT_SUPPORTED;
  }
}

ZELVO_API zelvo_error zelvo_any2bgr(zelvo_frame *in, zelvo_frame *out) {
  if (!in || !out) return ZELVO_ERROR_INVALID_PARAM;
  switch (zelvo::enum_bits(in->frame_format)) {
    case ZELVO_FRAME_FORMAT_YUYV:
      return zelvo_yuyv2bgr(in, out);
    case ZELVO_FRAME_FORMAT_UYVY:
      return zelvo_uyvy2bgr(in, out);
    case ZELVO_FRAME_FORMAT_BGR:
      return zelvo_duplicate_frame(in, out);
    default:
      return ZELVO_ERROR_NOT_SUPPORTED;
  }
}

}  // extern "C"
