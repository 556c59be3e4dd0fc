// AVX2 kernels of the packed 4:2:2 conversions: 32 pixels per pass. This
// file alone is compiled with -mavx2 and is only entered after a run-time
// check of the CPU, so it includes nothing but the kernel header (whose
// helpers have internal linkage) and the intrinsics.
#include "convert_kernels.h"

#if defined(ZELVO_HAVE_AVX2_KERNELS)

#include <immintrin.h>

namespace {

inline __m256i load_halves(const uint8_t *lo, const uint8_t *hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lo))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi)), 1);
}

// Sixteen pixels (8 per 128-bit lane) to R, G, B as 16-bit lanes; same
// arithmetic as the SSE2 path, exact against the scalar formula.
template <bool UYVY>
inline void rgb16(__m256i x, __m256i *r, __m256i *g, __m256i *b) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  const __m256i y = UYVY ? _mm256_srli_epi16(x, 8) : _mm256_and_si256(x, low);
  __m256i c = UYVY ? _mm256_and_si256(x, low) : _mm256_srli_epi16(x, 8);  // u0 v0 u1 v1 ...
  c = _mm256_sub_epi16(c, _mm256_set1_epi16(128));
  const __m256i dbr =
      _mm256_mulhi_epi16(_mm256_slli_epi16(c, 2), _mm256_set1_epi32((ZELVO_YUV_VR << 16) | ZELVO_YUV_UB));
  const __m256i dg32 = _mm256_srai_epi32(
      _mm256_madd_epi16(c, _mm256_set1_epi32(int32_t(uint32_t(ZELVO_YUV_VG) << 16) | (ZELVO_YUV_UG & 0xFFFF))),
      ZELVO_YUV_SHIFT);
  // Spread each pair's term over both of its pixels.
  const __m256i dup_low = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13,  //
                                           0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
  const __m256i dup_high = _mm256_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15,  //
                                            2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
  *r = _mm256_add_epi16(y, _mm256_shuffle_epi8(dbr, dup_high));
  *g = _mm256_add_epi16(y, _mm256_shuffle_epi8(dg32, dup_low));
  *b = _mm256_add_epi16(y, _mm256_shuffle_epi8(dbr, dup_low));
}

// Thirty-two pixels as three byte planes to 96 interleaved bytes. Within each
// 128-bit lane, plane k's byte i goes to position (3i + k) mod 16 of block
// floor((3i + k) / 16); shuffles put every byte at its position, blends pick
// the plane per position, and the lane swaps order the six blocks.
inline void store3(uint8_t *d, __m256i a, __m256i b, __m256i c) {
  const __m256i sh_a = _mm256_setr_epi8(0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10, 5,  //
                                        0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10, 5);
  const __m256i sh_b = _mm256_setr_epi8(5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10,  //
                                        5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10);
  const __m256i sh_c = _mm256_setr_epi8(10, 5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15,  //
                                        10, 5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15);
  const __m256i m1 = _mm256_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0,  //
                                      0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0);
  const __m256i m2 = _mm256_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0,  //
                                      0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0);
  const __m256i a0 = _mm256_shuffle_epi8(a, sh_a);
  const __m256i b0 = _mm256_shuffle_epi8(b, sh_b);
  const __m256i c0 = _mm256_shuffle_epi8(c, sh_c);
  const __m256i p0 = _mm256_blendv_epi8(_mm256_blendv_epi8(a0, b0, m1), c0, m2);
  const __m256i p1 = _mm256_blendv_epi8(_mm256_blendv_epi8(b0, c0, m1), a0, m2);
  const __m256i p2 = _mm256_blendv_epi8(_mm256_blendv_epi8(c0, a0, m1), b0, m2);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), _mm256_permute2x128_si256(p0, p1, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + 32), _mm256_permute2x128_si256(p2, p0, 0x30));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + 64), _mm256_permute2x128_si256(p1, p2, 0x31));
}

template <bool UYVY, bool BGR>
void avx2_rgb(const uint8_t *src, uint8_t *dst, size_t pixels) {
  size_t i = 0;
  for (; i + 32 <= pixels; i += 32) {
    const uint8_t *s = src + 2 * i;
    // Pixels 0-7 and 16-23 in one register, 8-15 and 24-31 in the other, so
    // that the in-lane packs below come out in pixel order.
    __m256i r0, g0, b0, r1, g1, b1;
    rgb16<UYVY>(load_halves(s, s + 32), &r0, &g0, &b0);
    rgb16<UYVY>(load_halves(s + 16, s + 48), &r1, &g1, &b1);
    // Saturating packs clamp to 0..255, as the formula does.
    const __m256i r = _mm256_packus_epi16(r0, r1);
    const __m256i g = _mm256_packus_epi16(g0, g1);
    const __m256i b = _mm256_packus_epi16(b0, b1);
    if (BGR)
      store3(dst + 3 * i, b, g, r);
    else
      store3(dst + 3 * i, r, g, b);
  }
  zelvo_convert_tail<UYVY, BGR>(src, dst, i, pixels);
}

template <unsigned OFFSET>
void avx2_split(const uint8_t *src, uint8_t *dst, size_t pixels) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  size_t i = 0;
  for (; i + 32 <= pixels; i += 32) {
    const uint8_t *s = src + 2 * i;
    __m256i x0 = load_halves(s, s + 32);
    __m256i x1 = load_halves(s + 16, s + 48);
    x0 = OFFSET ? _mm256_srli_epi16(x0, 8) : _mm256_and_si256(x0, low);
    x1 = OFFSET ? _mm256_srli_epi16(x1, 8) : _mm256_and_si256(x1, low);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_packus_epi16(x0, x1));
  }
  zelvo_split_tail(src, dst, i, pixels, OFFSET);
}

const zelvo_convert_kernels avx2_kernels = {
    avx2_rgb<false, false>, avx2_rgb<false, true>, avx2_rgb<true, false>,
    avx2_rgb<true, true>,   avx2_split<0>,         avx2_split<1>,
};

}  // namespace

extern "C" const zelvo_convert_kernels *_zelvo_convert_kernels_avx2(void) { return &avx2_kernels; }

#else

// No AVX2 kernels in this build (another CPU family): the run-time check
// never picks this path, but the reference to it must still link.
extern "C" const zelvo_convert_kernels *_zelvo_convert_kernels_avx2(void) { return nullptr; }

#endif  // ZELVO_HAVE_AVX2_KERNELS
