// Packed 4:2:2 YUV in limited range (Y 16..235, U and V 16..240), as cameras
// send it, to RGB and BGR with the BT.601 or BT.709 matrix. The full-range
// formula of convert.cpp stays the default of every other conversion. The
// SSE2 pass gives the portable formula's bytes; pairs behind it go one by one.
#include "convert_kernels.h"
#include "internal.h"

namespace {

// Fixed-point factors (14 fractional bits): 255/219 for luma, and the
// matrix's chroma terms scaled by 255/224.
struct limited_matrix {
  int y, vr, vg, ug, ub;
};
constexpr int kShift = 14, kHalf = 1 << (kShift - 1);
constexpr limited_matrix kBt601 = {19077, 26149, -13320, -6419, 33050};
constexpr limited_matrix kBt709 = {19077, 29372, -8731, -3494, 34610};

inline void pair(const limited_matrix &m, int y0, int y1, int u, int v, uint8_t *d, bool bgr) {
  u -= 128;
  v -= 128;
  const int dr = m.vr * v, dg = m.vg * v + m.ug * u, db = m.ub * u;
  const int l0 = m.y * (y0 - 16) + kHalf, l1 = m.y * (y1 - 16) + kHalf;
  const int first = bgr ? 2 : 0, last = bgr ? 0 : 2;
  d[first] = zelvo_clamp_sample((l0 + dr) >> kShift);
  d[1] = zelvo_clamp_sample((l0 + dg) >> kShift);
  d[last] = zelvo_clamp_sample((l0 + db) >> kShift);
  d[3 + first] = zelvo_clamp_sample((l1 + dr) >> kShift);
  d[4] = zelvo_clamp_sample((l1 + dg) >> kShift);
  d[3 + last] = zelvo_clamp_sample((l1 + db) >> kShift);
}

#if defined(__SSE2__)
// Eight pixels (16 input bytes) to R, G, B as 16-bit lanes, each equal to the
// scalar formula's sum before the clamp: every product is a 16 x 16-bit madd
// into 32 bits (U's blue factor is over 16 bits, so twice U meets half of it).
template <bool UYVY>
inline void sse2_limited8(const limited_matrix &m, __m128i x, __m128i *r, __m128i *g, __m128i *b) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  const __m128i y = _mm_sub_epi16(UYVY ? _mm_srli_epi16(x, 8) : _mm_and_si128(x, low), _mm_set1_epi16(16));
  const __m128i c = _mm_sub_epi16(UYVY ? _mm_and_si128(x, low) : _mm_srli_epi16(x, 8), _mm_set1_epi16(128));
  const __m128i ky = _mm_set1_epi32((kHalf << 16) | m.y);
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i l0 = _mm_madd_epi16(_mm_unpacklo_epi16(y, ones), ky);  // pixels 0..3
  const __m128i l1 = _mm_madd_epi16(_mm_unpackhi_epi16(y, ones), ky);  // pixels 4..7
  const __m128i dr = _mm_madd_epi16(c, _mm_set1_epi32(m.vr << 16));  // one per pair
  const __m128i dg = _mm_madd_epi16(c, _mm_set1_epi32(int32_t(uint32_t(m.vg) << 16) | (m.ug & 0xFFFF)));
  const __m128i db = _mm_madd_epi16(_mm_slli_epi16(c, 1), _mm_set1_epi32(m.ub / 2));
  auto channel = [&](__m128i d) {
    const __m128i lo = _mm_srai_epi32(_mm_add_epi32(l0, _mm_shuffle_epi32(d, _MM_SHUFFLE(1, 1, 0, 0))), kShift);
    const __m128i hi = _mm_srai_epi32(_mm_add_epi32(l1, _mm_shuffle_epi32(d, _MM_SHUFFLE(3, 3, 2, 2))), kShift);
    return _mm_packs_epi32(lo, hi);
  };
  *r = channel(dr);
  *g = channel(dg);
  *b = channel(db);
}

// Sixteen pixels per pass; returns how many pixels it did.
template <bool UYVY, bool BGR>
size_t sse2_limited(const limited_matrix &m, const uint8_t *src, uint8_t *dst, size_t pixels) {
  size_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    __m128i r0, g0, b0, r1, g1, b1;
    sse2_limited8<UYVY>(m, _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i)), &r0, &g0, &b0);
    sse2_limited8<UYVY>(m, _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i + 16)), &r1, &g1, &b1);
    // Saturating packs clamp to 0..255, as the formula does.
    const __m128i r = _mm_packus_epi16(r0, r1), g = _mm_packus_epi16(g0, g1), b = _mm_packus_epi16(b0, b1);
    if (BGR)
      sse2_store3(dst + 3 * i, b, g, r);
    else
      sse2_store3(dst + 3 * i, r, g, b);
  }
  return i;
}

size_t vector_part(const limited_matrix &m, bool uyvy, bool bgr, const uint8_t *src, uint8_t *dst, size_t pixels) {
  if (uyvy) return bgr ? sse2_limited<true, true>(m, src, dst, pixels) : sse2_limited<true, false>(m, src, dst, pixels);
  return bgr ? sse2_limited<false, true>(m, src, dst, pixels) : sse2_limited<false, false>(m, src, dst, pixels);
}
#else
size_t vector_part(const limited_matrix &, bool, bool, const uint8_t *, uint8_t *, size_t) { return 0; }
#endif

zelvo_error convert(zelvo_frame *in, zelvo_frame *out, const limited_matrix &m, bool bgr) {
  const bool uyvy = zelvo::enum_bits(in->frame_format) == ZELVO_FRAME_FORMAT_UYVY;
  size_t pixels = 0;
  const zelvo_error err =
      _zelvo_prepare_packed(in, out, uyvy ? ZELVO_FRAME_FORMAT_UYVY : ZELVO_FRAME_FORMAT_YUYV,
                            bgr ? ZELVO_FRAME_FORMAT_BGR : ZELVO_FRAME_FORMAT_RGB, 3, &pixels);
  if (err != ZELVO_SUCCESS) return err;
  const int y0 = uyvy ? 1 : 0, u = uyvy ? 0 : 1, y1 = uyvy ? 3 : 2, v = uyvy ? 2 : 3;
  const uint8_t *src = static_cast<const uint8_t *>(in->data);
  uint8_t *dst = static_cast<uint8_t *>(out->data);
  size_t i = vector_part(m, uyvy, bgr, src, dst, pixels);
  for (; i + 2 <= pixels; i += 2) {
    const uint8_t *s = src + 2 * i;
    pair(m, s[y0], s[y1], s[u], s[v], dst + 3 * i, bgr);
  }
  // A lone last pixel has its U but not its V: grey at its own luma.
  if (i < pixels) {
    const uint8_t grey = zelvo_clamp_sample((m.y * (src[2 * i + y0] - 16) + kHalf) >> kShift);
    dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = grey;
  }
  return ZELVO_SUCCESS;
}

zelvo_error convert_encoded(zelvo_frame *in, zelvo_frame *out, zelvo_yuv_encoding encoding, bool bgr) {
  if (!in || !out) return ZELVO_ERROR_INVALID_PARAM;
  const uint32_t format = zelvo::enum_bits(in->frame_format);
  const bool packed = format == ZELVO_FRAME_FORMAT_YUYV || format == ZELVO_FRAME_FORMAT_UYVY;
  switch (zelvo::enum_bits(encoding)) {
    case ZELVO_YUV_FULL_RANGE:
      return bgr ? zelvo_any2bgr(in, out) : zelvo_any2rgb(in, out);
    case ZELVO_YUV_LIMITED_BT601:
      return packed ? convert(in, out, kBt601, bgr) : bgr ? zelvo_any2bgr(in, out) : zelvo_any2rgb(in, out);
    case ZELVO_YUV_LIMITED_BT709:
      return packed ? convert(in, out, kBt709, bgr) : bgr ? zelvo_any2bgr(in, out) : zelvo_any2rgb(in, out);
  }
  return ZELVO_ERROR_INVALID_PARAM;
}

}  // namespace

extern "C" {

ZELVO_API zelvo_error zelvo_any2rgb_encoded(zelvo_frame *in, zelvo_frame *out, zelvo_yuv_encoding encoding) {
  return convert_encoded(in, out, encoding, false);
}

ZELVO_API zelvo_error zelvo_any2bgr_encoded(zelvo_frame *in, zelvo_frame *out, zelvo_yuv_encoding encoding) {
  return convert_encoded(in, out, encoding, true);
}

}  // extern "C"
