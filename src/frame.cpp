// Frame records: allocation, sizing, duplication and release, for frames
// whose buffers belong to the library (owns_data set) and for frames that
// wrap a buffer of the caller's.
#include <cstring>

#include "internal.h"

namespace {

// An owned frame without image buffer: what an empty image has, and what a
// failed resize leaves rather than a buffer whose size no longer matches
// data_size (the next call allocates afresh).
void drop_data(zelvo_frame *frame) {
  std::free(frame->data);
  frame->data = nullptr;
  frame->data_size = 0;
}

}  // namespace

// What a copy or a conversion carries over besides the image.
void _zelvo_copy_frame_stamps(const zelvo_frame *in, zelvo_frame *out) {
  out->sequence = in->sequence;
  out->user_time = in->user_time;
  out->completed_time = in->completed_time;
  out->user_ref = in->user_ref;
  out->flags = in->flags;
  out->capture_time = in->capture_time;
  out->pts = in->pts;
}

extern "C" {

ZELVO_API zelvo_frame *zelvo_allocate_frame(size_t data_bytes) {
  zelvo_frame *frame = zelvo::calloc_record<zelvo_frame>();
  if (!frame) return nullptr;
  frame->owns_data = 1;
  if (data_bytes == 0) return frame;
  frame->data = std::malloc(data_bytes);
  if (!frame->data) {
    std::free(frame);
    return nullptr;
  }
  frame->data_size = data_bytes;
  return frame;
}

ZELVO_API void zelvo_free_frame(zelvo_frame *frame) {
  if (!frame) return;
  if (frame->owns_data) {
    if (frame->data_size != 0) std::free(frame->data);
    if (frame->metadata_size != 0) std::free(frame->metadata);
  }
  std::free(frame);
}

ZELVO_API zelvo_error zelvo_ensure_frame_size(zelvo_frame *frame, size_t need_bytes) {
  if (!frame) return ZELVO_ERROR_INVALID_PARAM;
  if (!frame->owns_data) {
    // A caller's buffer is only checked, never resized: data_size is its capacity.
    if (!frame->data || frame->data_size < need_bytes) return ZELVO_ERROR_NO_MEM;
    return ZELVO_SUCCESS;
  }
  if (frame->data && frame->data_size == need_bytes) return ZELVO_SUCCESS;
  if (need_bytes == 0) {
    // Not realloc(p, 0), which may free p and return null.
    drop_data(frame);
    return ZELVO_SUCCESS;
  }
  void *grown = std::realloc(frame->data, need_bytes);
  if (!grown) {
    drop_data(frame);
    return ZELVO_ERROR_NO_MEM;
  }
  frame->data = grown;
  frame->data_size = need_bytes;
  return ZELVO_SUCCESS;
}

zelvo_error _zelvo_prepare_output(const zelvo_frame *in, size_t in_bytes, zelvo_frame *out,
                                  zelvo_frame_format format, size_t bytes_per_pixel) {
  // Converting a frame onto itself, or into a caller's buffer that holds the
  // input, would overwrite input bytes before they are read.
  if (in == out) return ZELVO_ERROR_INVALID_PARAM;
  if (!out->owns_data && out->data && in->data && in_bytes != 0) {
    const uintptr_t a = uintptr_t(in->data), b = uintptr_t(out->data);
    if (a < b + out->data_size && b < a + in_bytes) return ZELVO_ERROR_INVALID_PARAM;
  }
  size_t pixels, bytes, stride;
  if (__builtin_mul_overflow(size_t(in->width), size_t(in->height), &pixels) ||
      __builtin_mul_overflow(pixels, bytes_per_pixel, &bytes) ||
      __builtin_mul_overflow(size_t(in->width), bytes_per_pixel, &stride))
    return ZELVO_ERROR_INVALID_PARAM;
  if (zelvo_ensure_frame_size(out, bytes) != ZELVO_SUCCESS) return ZELVO_ERROR_NO_MEM;
  out->width = in->width;
  out->height = in->height;
  out->frame_format = format;
  out->row_stride = stride;
  _zelvo_copy_frame_stamps(in, out);
  return ZELVO_SUCCESS;
}

ZELVO_API zelvo_error zelvo_duplicate_frame(zelvo_frame *in, zelvo_frame *out) {
  if (!in || !out) return ZELVO_ERROR_INVALID_PARAM;
  if (in == out) return ZELVO_SUCCESS;
  if (in->data_size != 0 && !in->data) return ZELVO_ERROR_INVALID_PARAM;
  if (zelvo_ensure_frame_size(out, in->data_size) != ZELVO_SUCCESS) return ZELVO_ERROR_NO_MEM;

  out->width = in->width;
  out->height = in->height;
  std::memcpy(&out->frame_format, &in->frame_format, sizeof out->frame_format);  // whatever value it holds
  out->row_stride = in->row_stride;
  _zelvo_copy_frame_stamps(in, out);
  if (in->data_size != 0) std::memcpy(out->data, in->data, in->data_size);

  if (in->metadata && in->metadata_size > 0) {
    // The metadata buffer only grows; its recorded size follows the copy.
    if (out->metadata_size < in->metadata_size) {
      void *grown = std::realloc(out->metadata, in->metadata_size);
      if (!grown) return ZELVO_ERROR_NO_MEM;
      out->metadata = grown;
    }
    out->metadata_size = in->metadata_size;
    std::memcpy(out->metadata, in->metadata, in->metadata_size);
  } else if (out->owns_data) {
    // The copy has no metadata, as its input: none of an earlier copy stays.
    // metadata_size is also the buffer's recorded size, so the buffer goes
    // with it rather than stay behind unreleased.
    std::free(out->metadata);
    out->metadata = nullptr;
    out->metadata_size = 0;
  } else {
    // A caller's frame keeps its buffer, which is the caller's to release.
    out->metadata_size = 0;
  }
  return ZELVO_SUCCESS;
}

}  // extern "C"
