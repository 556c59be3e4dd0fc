// Capture times of a stream's frames (capture_time.cpp): the payload
// headers' PTS and source clock, the estimator (clock.h) fed with them, and
// what a completed and a delivered frame carry. It hooks into the frame
// assembler for every parsed header; the stream moves its state along when
// a frame completes and when one is delivered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "assembler.h"
#include "clock.h"
#include "libzelvo/libzelvo.h"

namespace zelvo {

// The frame in progress: its PTS and its header log, and the estimator.
// Event thread only (set up by the starting thread before the first submit);
// header_log_max is set while the stream does not run.
struct capture_fill {
  clock_estimator clock;
  uint8_t has_pts;
  uint32_t pts;
  size_t header_log_max;  // the opt-in log of payload headers: at most this many per frame
  zelvo_payload_header *headers;
  size_t header_count;
};

// The completed frame's: under the stream's lock.
struct capture_ready {
  uint8_t has_pts, has_capture;
  uint32_t pts;
  zelvo_timespec capture_time;
  zelvo_clock_state clock;
  zelvo_payload_header *headers;
  size_t header_count;
};

// The delivered frame's header log: written by its deliverer, read by the
// thread that received the frame.
struct capture_delivered {
  zelvo_payload_header *headers;
  size_t header_count;
};

// The hook the assembler calls with every header and dropped frame.
capture_hook capture_hook_into(capture_fill &fill);
// A fresh estimate for a run at `frequency` ticks per second.
void capture_restart(capture_fill &fill, capture_ready &ready, uint32_t frequency);
// The frame in progress completed at `completed_ns`: its capture time and
// PTS, the estimator's state and its header log move to `ready`.
void capture_complete(capture_fill &fill, capture_ready &ready, int64_t completed_ns);
// The completed frame's times and header log go out with `frame`.
void capture_deliver(const capture_ready &ready, capture_delivered &out, zelvo_frame &frame);
// The header logs of all three sides (max 0: none); false when out of memory,
// with no log left.
bool capture_set_header_log(capture_fill &fill, capture_ready &ready, capture_delivered &out, size_t max);
// dwClockFrequency of the first VideoControl header among class-specific
// descriptors (a VideoControl interface's extra bytes); 0 when none.
uint32_t vc_header_clock_in(const uint8_t *bytes, size_t length);
// The device clock frequency a stream of this handle counts its timestamps in.
uint32_t stream_clock_frequency(const zelvo_device_handle *devh, const zelvo_stream_ctrl_block &committed);

}  // namespace zelvo
