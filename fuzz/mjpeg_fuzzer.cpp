// MJPEG decoding of arbitrary bytes. The first four bytes are the frame's
// width and height (as the stream's frame descriptor would state them,
// limited to 1023 so that outputs stay small), the fifth picks RGB or grey,
// the rest is the frame.
#include "bytes.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  // Kept across inputs, as a stream's output frame is: it only grows.
  static zelvo_frame *out = zelvo_allocate_frame(0);
  zelvo_fuzz::Bytes jpeg(data + 5, data + size);

  zelvo_frame in;
  std::memset(&in, 0, sizeof in);
  in.data = jpeg.empty() ? nullptr : jpeg.data();
  in.data_size = jpeg.size();
  in.width = zelvo::get_le16(data) & 0x3FF;
  in.height = zelvo::get_le16(data + 2) & 0x3FF;
  in.frame_format = ZELVO_FRAME_FORMAT_MJPEG;

  const zelvo_error rc = (data[4] & 1) ? zelvo_mjpeg2gray(&in, out) : zelvo_mjpeg2rgb(&in, out);
  if (rc == ZELVO_SUCCESS) {
    // A decoded frame fills exactly the rows it claims.
    if (out->width != in.width || out->height != in.height) __builtin_trap();
    if (out->data_size < size_t(out->row_stride) * out->height) __builtin_trap();
  }
  return 0;
}
