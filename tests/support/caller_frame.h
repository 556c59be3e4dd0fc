// A frame over a buffer of the caller's, made as an application makes one: a
// record allocated with size 0 that is given the buffer and left owns_data
// clear, so the library checks its capacity and never frees or resizes it.
#pragma once

#include <cstddef>

#include <libzelvo/libzelvo.h>

namespace zelvo_test {

// Released with zelvo_free_frame, which leaves the buffer alone.
inline zelvo_frame *caller_frame(void *data, size_t capacity) {
  zelvo_frame *frame = zelvo_allocate_frame(0);
  if (!frame) return nullptr;
  frame->owns_data = 0;
  frame->data = data;
  frame->data_size = capacity;
  return frame;
}

}  // namespace zelvo_test
