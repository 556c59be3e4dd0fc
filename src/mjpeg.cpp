// MJPEG frames to RGB or grey through libjpeg. Many cameras leave the
// Huffman tables out of their frames and rely on the standard ones of
// ITU-T T.81 Annex K.3, which are put in before decoding.
//
// Only errors fail a decode. Warnings (corrupt or truncated scan data, as
// when packets were lost) let libjpeg fill in what is missing, and the frame
// is delivered marked ZELVO_FRAME_FLAG_INCOMPLETE. libjpeg's messages go
// nowhere: the library does not log.
//
// libjpeg reports errors by calling error_exit, which must not return; it
// jumps back to the decoding call instead. Nothing between setjmp and
// longjmp holds a C++ object with a destructor, so the jump skips nothing.
//
// One decompressor serves many frames (mjpeg_decoder): libjpeg keeps the
// Huffman and quantisation tables of the frame before in it, so before each
// frame they are marked as not defined, and a table the frame leaves out is
// never taken from an earlier frame.
#include "mjpeg_decoder.h"

#include <algorithm>

#include <cstring>

#include <jerror.h>

#include "internal.h"

namespace {

struct std_huff_table {
  UINT8 bits[17];
  UINT8 huffval[162];
  int count;
};

// Table K.3: luminance DC.
const std_huff_table dc_luminance = {
    {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12};

// Table K.4: chrominance DC.
const std_huff_table dc_chrominance = {
    {0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12};

// Table K.5: luminance AC.
const std_huff_table ac_luminance = {
    {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
     0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
     0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
     0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
     0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
     0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
     0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
     0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
    162};

// Table K.6: chrominance AC.
const std_huff_table ac_chrominance = {
    {0, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
     0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
     0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
     0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
     0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
     0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
     0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
     0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
    162};

using zelvo_jpeg_error = zelvo::mjpeg_decoder::error_manager;

void fill_huff_table(j_decompress_ptr cinfo, JHUFF_TBL **slot, const std_huff_table &table) {
  if (!*slot) *slot = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(cinfo));
  std::memcpy((*slot)->bits, table.bits, sizeof table.bits);
  std::memset((*slot)->huffval, 0, sizeof (*slot)->huffval);
  std::memcpy((*slot)->huffval, table.huffval, size_t(table.count));
}

// Jumps back to the decoding call; never returns to libjpeg.
[[noreturn]] void _zelvo_jpeg_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<zelvo_jpeg_error *>(cinfo->err)->jump, 1);
}

// Nothing is printed.
void quiet_output_message(j_common_ptr) {}

// Warnings (level -1) about the scan data mean pixels were made up: the data
// ended early, a marker cut a segment short, a code was bad. Bytes between
// segments that libjpeg skips leave the image whole. Trace messages
// (levels 0 and up) say nothing about the image.
void note_message(j_common_ptr cinfo, int msg_level) {
  if (msg_level >= 0) return;
  cinfo->err->num_warnings++;
  if (cinfo->err->msg_code != JWRN_EXTRANEOUS_DATA) reinterpret_cast<zelvo_jpeg_error *>(cinfo->err)->damaged = true;
}

// Decodes into a buffer of its own and hands the result to `out` only when
// the decode succeeded, so a failed conversion leaves `out` as it was: an
// owned output takes over the buffer, a caller's buffer gets a copy.
zelvo_error mjpeg_convert(zelvo_frame *in, zelvo_frame *out, zelvo_frame_format format, size_t bytes_per_pixel) {
  if (!in || !out || zelvo::enum_bits(in->frame_format) != ZELVO_FRAME_FORMAT_MJPEG) return ZELVO_ERROR_INVALID_PARAM;
  if (in == out || (in->data_size != 0 && !in->data)) return ZELVO_ERROR_INVALID_PARAM;
  zelvo_frame scratch{};
  scratch.owns_data = 1;
  zelvo_error err = _zelvo_prepare_output(in, in->data_size, &scratch, format, bytes_per_pixel);
  if (err == ZELVO_SUCCESS) err = _zelvo_mjpeg_decode(in, &scratch);
  if (err == ZELVO_SUCCESS && !out->owns_data) {
    // Checks the caller's buffer (size, overlap with the input) and labels it.
    err = _zelvo_prepare_output(in, in->data_size, out, format, bytes_per_pixel);
    if (err == ZELVO_SUCCESS) {
      if (scratch.data_size != 0) std::memcpy(out->data, scratch.data, scratch.data_size);
      out->flags = scratch.flags;
    }
  } else if (err == ZELVO_SUCCESS) {
    std::free(out->data);
    out->data = scratch.data;
    out->data_size = scratch.data_size;
    scratch.data = nullptr;
    out->width = scratch.width;
    out->height = scratch.height;
    out->frame_format = scratch.frame_format;
    out->row_stride = scratch.row_stride;
    _zelvo_copy_frame_stamps(&scratch, out);
  }
  std::free(scratch.data);
  return err;
}

}  // namespace

extern "C" {

void _zelvo_insert_std_huff_tables(j_decompress_ptr cinfo) {
  fill_huff_table(cinfo, &cinfo->dc_huff_tbl_ptrs[0], dc_luminance);
  fill_huff_table(cinfo, &cinfo->dc_huff_tbl_ptrs[1], dc_chrominance);
  fill_huff_table(cinfo, &cinfo->ac_huff_tbl_ptrs[0], ac_luminance);
  fill_huff_table(cinfo, &cinfo->ac_huff_tbl_ptrs[1], ac_chrominance);
}

zelvo_error _zelvo_mjpeg_decode(zelvo_frame *in, zelvo_frame *out) {
  zelvo::mjpeg_decoder decoder;
  if (!decoder.usable()) return ZELVO_ERROR_OTHER;
  return decoder.decode(in, out);
}

ZELVO_API zelvo_error zelvo_mjpeg2rgb(zelvo_frame *in, zelvo_frame *out) {
  return mjpeg_convert(in, out, ZELVO_FRAME_FORMAT_RGB, 3);
}

ZELVO_API zelvo_error zelvo_mjpeg2gray(zelvo_frame *in, zelvo_frame *out) {
  return mjpeg_convert(in, out, ZELVO_FRAME_FORMAT_GRAY8, 1);
}

}  // extern "C"

// ---------------------------------------------------------------- the reusable decompressor

namespace zelvo {

namespace {

// A table that the coming frame has not defined: bits[0], which a real table
// always has at 0, says so, and the counts make libjpeg refuse it (more than
// 256 codes) should a scan use it anyway. A DQT may not hold a zero step, so
// a zero first step marks a quantisation table as not defined.
void mark_undefined(JHUFF_TBL *t) {
  if (!t) return;
  t->bits[0] = 1;
  for (int i = 1; i <= 16; ++i) t->bits[i] = 255;
}
bool undefined(const JHUFF_TBL *t) { return !t || t->bits[0] != 0; }

}  // namespace

mjpeg_decoder::mjpeg_decoder() {
  // Zero-filled so that tearing down after an early error (even one raised
  // while the object is being created) sees no stale pointers.
  std::memset(&cinfo_, 0, sizeof cinfo_);
  std::memset(&err_, 0, sizeof err_);
  cinfo_.err = jpeg_std_error(&err_.mgr);
  err_.mgr.error_exit = _zelvo_jpeg_error_exit;
  err_.mgr.output_message = quiet_output_message;
  err_.mgr.emit_message = note_message;
  if (setjmp(err_.jump)) {
    jpeg_destroy_decompress(&cinfo_);
    return;
  }
  jpeg_create_decompress(&cinfo_);
  created_ = true;
}

mjpeg_decoder::~mjpeg_decoder() {
  if (created_) jpeg_destroy_decompress(&cinfo_);
}

void mjpeg_decoder::forget_tables() {
  for (int i = 0; i < NUM_HUFF_TBLS; ++i) {
    mark_undefined(cinfo_.dc_huff_tbl_ptrs[i]);
    mark_undefined(cinfo_.ac_huff_tbl_ptrs[i]);
  }
  for (JQUANT_TBL *q : cinfo_.quant_tbl_ptrs)
    if (q) q->quantval[0] = 0;
}

// After the header: the standard Huffman tables when the frame defines no DC
// table 0, and in the first two slots of each class that it leaves out (as a
// fresh libjpeg-turbo decompressor does); false when a component's
// quantisation table was not defined by this frame.
bool mjpeg_decoder::tables_complete() {
  if (undefined(cinfo_.dc_huff_tbl_ptrs[0])) {
    _zelvo_insert_std_huff_tables(&cinfo_);
  } else {
    if (undefined(cinfo_.dc_huff_tbl_ptrs[1])) fill_huff_table(&cinfo_, &cinfo_.dc_huff_tbl_ptrs[1], dc_chrominance);
    if (undefined(cinfo_.ac_huff_tbl_ptrs[0])) fill_huff_table(&cinfo_, &cinfo_.ac_huff_tbl_ptrs[0], ac_luminance);
    if (undefined(cinfo_.ac_huff_tbl_ptrs[1])) fill_huff_table(&cinfo_, &cinfo_.ac_huff_tbl_ptrs[1], ac_chrominance);
  }
  for (int c = 0; c < cinfo_.num_components; ++c) {
    const int slot = cinfo_.comp_info[c].quant_tbl_no;
    if (slot < 0 || slot >= NUM_QUANT_TBLS) return false;
    const JQUANT_TBL *q = cinfo_.quant_tbl_ptrs[slot];
    if (!q || q->quantval[0] == 0) return false;
  }
  return true;
}

// Everything that may fail inside libjpeg, run below the return point.
// Returns ZELVO_ERROR_OTHER (the decompressor reset for the next frame) for
// a JPEG whose own size or component count does not match the output frame,
// so nothing is written beyond the output's rows or past a row's stride.
zelvo_error mjpeg_decoder::decode_below_return_point(const zelvo_frame *in, zelvo_frame *out) {
  forget_tables();
  jpeg_mem_src(&cinfo_, static_cast<const unsigned char *>(in->data), static_cast<unsigned long>(in->data_size));
  jpeg_read_header(&cinfo_, TRUE);
  const zelvo_frame_format format = out->frame_format;
  const bool gray = format == ZELVO_FRAME_FORMAT_GRAY8;
  if (!tables_complete()) {
    jpeg_abort_decompress(&cinfo_);
    return ZELVO_ERROR_OTHER;
  }
  cinfo_.out_color_space = gray ? JCS_GRAYSCALE : format == ZELVO_FRAME_FORMAT_BGR ? JCS_EXT_BGR : JCS_RGB;
  cinfo_.dct_method = JDCT_IFAST;

  jpeg_calc_output_dimensions(&cinfo_);
  if (cinfo_.output_width != in->width || cinfo_.output_height != in->height ||
      cinfo_.out_color_components != (gray ? 1 : 3)) {
    jpeg_abort_decompress(&cinfo_);
    return ZELVO_ERROR_OTHER;
  }

  jpeg_start_decompress(&cinfo_);
  uint8_t *const base = static_cast<uint8_t *>(out->data);
  // Several rows a call, as many as libjpeg's row groups hold: fewer calls,
  // and it writes whole groups straight into the frame.
  constexpr JDIMENSION kBatch = 16;
  JSAMPROW rows[kBatch];
  while (cinfo_.output_scanline < cinfo_.output_height) {
    const JDIMENSION first = cinfo_.output_scanline;
    const JDIMENSION n = std::min(kBatch, cinfo_.output_height - first);
    for (JDIMENSION i = 0; i < n; ++i) rows[i] = base + out->row_stride * (first + i);
    if (jpeg_read_scanlines(&cinfo_, rows, n) == 0) break;  // suspended: no more data
  }
  jpeg_finish_decompress(&cinfo_);
  return ZELVO_SUCCESS;
}

zelvo_error mjpeg_decoder::decode(const zelvo_frame *in, zelvo_frame *out) {
  if (!created_) return ZELVO_ERROR_OTHER;
  err_.damaged = false;
  err_.mgr.num_warnings = 0;
  if (setjmp(err_.jump)) {
    // Ready for the next frame; the decompressor itself stays.
    jpeg_abort_decompress(&cinfo_);
    return ZELVO_ERROR_OTHER;
  }
  const zelvo_error result = decode_below_return_point(in, out);
  if (result == ZELVO_SUCCESS && err_.damaged) out->flags |= ZELVO_FRAME_FLAG_INCOMPLETE;
  return result;
}

}  // namespace zelvo
