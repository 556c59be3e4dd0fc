/* zelvosrc's colorimetry (see zelvo_colorimetry.h). */
#include "zelvo_colorimetry.h"

#include <gst/video/video.h>
#include <string.h>

/* Code 0 and codes above 5 give UNKNOWN. Each of the three descriptor bytes has its own numbering,
   hence three switches: 2 is FCC here but GAMMA22 in transfer_of. */
static GstVideoColorMatrix matrix_of(uint8_t code) {
  switch (code) {
    case 1: return GST_VIDEO_COLOR_MATRIX_BT709;
    case 2: return GST_VIDEO_COLOR_MATRIX_FCC;
    case 3: /* BT.470-2 (B, G): the BT.601 matrix */
    case 4: return GST_VIDEO_COLOR_MATRIX_BT601;
    case 5: return GST_VIDEO_COLOR_MATRIX_SMPTE240M;
    default: return GST_VIDEO_COLOR_MATRIX_UNKNOWN;
  }
}

static GstVideoTransferFunction transfer_of(uint8_t code) {
  switch (code) {
    case 1: return GST_VIDEO_TRANSFER_BT709;
    case 2: return GST_VIDEO_TRANSFER_GAMMA22;
    case 3: return GST_VIDEO_TRANSFER_GAMMA28;
    case 4: return GST_VIDEO_TRANSFER_BT601;
    case 5: return GST_VIDEO_TRANSFER_SMPTE240M;
    case 6: return GST_VIDEO_TRANSFER_GAMMA10;
    case 7: return GST_VIDEO_TRANSFER_SRGB;
    default: return GST_VIDEO_TRANSFER_UNKNOWN;
  }
}

static GstVideoColorPrimaries primaries_of(uint8_t code) {
  switch (code) {
    case 1: return GST_VIDEO_COLOR_PRIMARIES_BT709;
    case 2: return GST_VIDEO_COLOR_PRIMARIES_BT470M;
    case 3: return GST_VIDEO_COLOR_PRIMARIES_BT470BG;
    case 4: return GST_VIDEO_COLOR_PRIMARIES_SMPTE170M;
    case 5: return GST_VIDEO_COLOR_PRIMARIES_SMPTE240M;
    default: return GST_VIDEO_COLOR_PRIMARIES_UNKNOWN;
  }
}

void zelvo_gst_set_colorimetry(GstStructure *s, const zelvo_format_desc *format, const char *raw_format) {
  static const char *const yuv[] = {"YUY2", "UYVY", "NV12"};
  gboolean is_yuv = FALSE;
  /* A NULL raw_format skips the loop and so counts as not YUV; the comparison is case-sensitive. */
  for (size_t i = 0; raw_format && i < G_N_ELEMENTS(yuv); i++) is_yuv |= strcmp(raw_format, yuv[i]) == 0;
  if (!is_yuv) return;
  uint8_t primaries = 0, transfer = 0, matrix = 0;
  /* On failure the structure keeps whatever colorimetry it had, rather than getting one built from
     zeros. */
  if (zelvo_get_color_matching(format, &primaries, &transfer, &matrix) < 0) return;
  /* The initialiser follows the struct's order (range, matrix, transfer, primaries), while the
     getter fills the last three in reverse. Codes 1, 1, 1 give the text bt709. */
  GstVideoColorimetry c = {GST_VIDEO_COLOR_RANGE_16_235, matrix_of(matrix), transfer_of(transfer),
                           primaries_of(primaries)};
  gchar *text = gst_video_colorimetry_to_string(&c);
  /* The structure copies the string, so text still has to be freed here; g_free accepts NULL. */
  if (text) gst_structure_set(s, "colorimetry", G_TYPE_STRING, text, NULL);
  g_free(text);
}
