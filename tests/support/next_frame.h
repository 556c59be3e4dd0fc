// Polls a running stream for its next frame, or for its end, for suites that
// stream from the emulated camera.
#pragma once

#include <chrono>

#include "libzelvo/libzelvo.h"
#include "wait.h"

namespace zelvo_test {

// The next frame, polled in short waits (a wake-up without a frame, as a
// released transfer sends, is waited through) until `limit` passed; null
// when none came or the poll failed.
inline zelvo_frame *next_frame(zelvo_stream_handle *strmh, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    zelvo_frame *f = nullptr;
    zelvo_error r = zelvo_stream_get_frame(strmh, &f, 100000);
    if (r == ZELVO_SUCCESS && f) return f;
    if (r != ZELVO_SUCCESS && r != ZELVO_ERROR_TIMEOUT) return nullptr;
  } while (std::chrono::steady_clock::now() < end);
  return nullptr;
}

// Polls with `timeout_us` until a poll fails, as every poll of a stream
// whose transfers are all gone must, or `limit` passed; returns the last
// result, with the pointer the last poll stored in *frame.
inline zelvo_error poll_until_failure(zelvo_stream_handle *strmh, zelvo_frame **frame, int32_t timeout_us = 0,
                                      std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  zelvo_error r;
  do {
    r = zelvo_stream_get_frame(strmh, frame, timeout_us);
  } while (r == ZELVO_SUCCESS && std::chrono::steady_clock::now() < end);
  return r;
}

}  // namespace zelvo_test
