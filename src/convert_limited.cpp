// Packed 4:2:2 YUV in limited range (Y 16..235, U and V 16..240), as cameras
// send it, to RGB and BGR with the BT.601 or BT.709 matrix. The full-range
// formula of convert.cpp stays the default of every other conversion.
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
  size_t i = 0;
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
