// The colour-matching descriptor of a VideoStreaming format: its parse, the
// standard's defaults when a camera sends none, the names of its codes, and
// the YUV encoding that follows from it.
#include "internal.h"

extern "C" {

ZELVO_API zelvo_error zelvo_parse_vs_color_format(zelvo_streaming_interface *vs_interface,
                                                  const unsigned char *descriptor, size_t length) {
  if (!vs_interface || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  // bLength, bDescriptorType, bDescriptorSubtype, then the three codes.
  if (length < 6 || descriptor[0] < 6) return ZELVO_SUCCESS;
  // It describes the format it follows: the interface's last one so far.
  zelvo_format_desc *format = vs_interface->formats ? vs_interface->formats->prev : nullptr;
  if (!format) return ZELVO_SUCCESS;
  format->bColorPrimaries = descriptor[3];
  format->bTransferCharacteristics = descriptor[4];
  format->bMatrixCoefficients = descriptor[5];
  format->has_color_matching = 1;
  return ZELVO_SUCCESS;
}

ZELVO_API int zelvo_get_color_matching(const zelvo_format_desc *format, uint8_t *primaries, uint8_t *transfer,
                                       uint8_t *matrix) {
  if (!format || !primaries || !transfer || !matrix) return ZELVO_ERROR_INVALID_PARAM;
  if (!format->has_color_matching) {
    // The standard's defaults: BT.709 primaries and transfer, the SMPTE 170M matrix.
    *primaries = 1;
    *transfer = 1;
    *matrix = 4;
    return 0;
  }
  *primaries = format->bColorPrimaries;
  *transfer = format->bTransferCharacteristics;
  *matrix = format->bMatrixCoefficients;
  return 1;
}

ZELVO_API const char *zelvo_color_matching_name(zelvo_color_aspect aspect, uint8_t code) {
  static const char *const primaries[] = {"Unspecified", "BT.709, sRGB", "BT.470-2 (M)", "BT.470-2 (B, G)",
                                          "SMPTE 170M", "SMPTE 240M"};
  static const char *const transfer[] = {"Unspecified",     "BT.709",     "BT.470-2 (M)", "BT.470-2 (B, G)",
                                         "SMPTE 170M",      "SMPTE 240M", "Linear",       "sRGB"};
  static const char *const matrix[] = {"Unspecified", "BT.709", "FCC", "BT.470-2 (B, G)", "SMPTE 170M (BT.601)",
                                       "SMPTE 240M"};
  switch (aspect) {
    case ZELVO_COLOR_PRIMARIES:
      return code < sizeof primaries / sizeof *primaries ? primaries[code] : "Reserved";
    case ZELVO_COLOR_TRANSFER:
      return code < sizeof transfer / sizeof *transfer ? transfer[code] : "Reserved";
    case ZELVO_COLOR_MATRIX:
      return code < sizeof matrix / sizeof *matrix ? matrix[code] : "Reserved";
  }
  return "Reserved";
}

ZELVO_API zelvo_yuv_encoding zelvo_format_yuv_encoding(const zelvo_format_desc *format) {
  uint8_t primaries = 0, transfer = 0, matrix = 4;
  if (format) zelvo_get_color_matching(format, &primaries, &transfer, &matrix);
  return matrix == 1 ? ZELVO_YUV_LIMITED_BT709 : ZELVO_YUV_LIMITED_BT601;
}

}  // extern "C"
