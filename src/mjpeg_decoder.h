// A libjpeg decompressor kept across frames: decoding threads make one each
// and decode frame after frame with it, so no decompressor is built and torn
// down per frame. A one-off decode (zelvo_mjpeg2rgb) makes one on its stack.
#pragma once

#include <csetjmp>
#include <cstdio>  // before jpeglib.h

#include <jpeglib.h>

#include "libzelvo/libzelvo.h"

namespace zelvo {

class mjpeg_decoder {
 public:
  mjpeg_decoder();
  ~mjpeg_decoder();
  mjpeg_decoder(const mjpeg_decoder &) = delete;
  mjpeg_decoder &operator=(const mjpeg_decoder &) = delete;

  // False when libjpeg could not make the decompressor (out of memory).
  bool usable() const { return created_; }

  // Decodes `in` (an MJPEG frame) into `out`, which the caller has sized and
  // labelled as RGB, BGR or GRAY8 at the input's width and height, with its
  // row_stride. ZELVO_ERROR_OTHER when libjpeg fails or the JPEG's own size
  // or components do not match `out` (nothing is written beyond its rows);
  // warnings about the scan data set ZELVO_FRAME_FLAG_INCOMPLETE on `out`.
  // A decode depends on nothing an earlier frame left behind: tables that a
  // frame does not define are never taken from the frame before.
  zelvo_error decode(const zelvo_frame *in, zelvo_frame *out);

  // libjpeg's error manager followed by the return point of the decoding
  // call and what the warnings said about the image.
  struct error_manager {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    bool damaged;
  };

 private:
  zelvo_error decode_below_return_point(const zelvo_frame *in, zelvo_frame *out);
  void forget_tables();
  bool tables_complete();
  jpeg_decompress_struct cinfo_;
  error_manager err_;
  bool created_ = false;
};

}  // namespace zelvo
