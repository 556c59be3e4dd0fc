// The stream record, as sub-records, one per owner. Each says which threads
// touch it and under which lock; Clang's thread-safety analysis checks the
// fields that `lock` guards.
//
// Threads: the application opens, starts, stops and closes (the "starting"
// and "stopping" threads; a stop may begin on any thread, see stream.cpp);
// the USB event thread runs the completions and the assembly; the callback
// thread, or a polling caller, copies completed frames out.
#pragma once

#include <pthread.h>

#include "assembler.h"
#include "capture_time.h"
#include "counters.h"
#include "deadlines.h"
#include "decode_workers.h"
#include "frame_pool.h"
#include "libzelvo/libzelvo.h"
#include "lock.h"

namespace zelvo {

// The transfers in flight and what the running stream holds. Filled by the
// starting thread, emptied by completions, cancelled by the stopping thread.
struct transfer_slots {
  libusb_transfer *transfers[ZELVO_STREAM_TRANSFERS];
  zelvo_error lost_error;  // why transfers of the running stream came back for good
  zelvo_stream_info info;  // its transfer count is counted when asked
};

// Retries and stall recovery. Event thread only (reset by the starting
// thread before the first submit).
struct transfer_recovery {
  int64_t service_interval_ns;  // of the isochronous endpoint; 0 for bulk
  uint32_t failures_in_row;     // transient failures in a row
  uint32_t stall_clears_in_row;
  uint32_t stalls_since_clear;
  int64_t next_clear_ns;
  // Transfers that came back stalled during a pause: they wait for its end,
  // when the halt is cleared and they go again, on a deadline of the event
  // thread (armed and fired under the context's deadline lock).
  libusb_transfer *parked[ZELVO_STREAM_TRANSFERS];
  int parked_count;
  deadline resume;
};

// The completed-frame slot. Written by the event thread when a frame
// completes, read by the callback thread and pollers. The frame is a buffer
// of the stream's frame pool (`frame`; `buf` and `meta_buf` are its image
// and metadata), or none.
struct completed_frame {
  pooled_frame *frame;
  uint8_t *buf;
  size_t bytes;
  uint8_t *meta_buf;
  size_t meta_bytes;
  uint32_t sequence;
  uint32_t flags;  // ZELVO_FRAME_FLAG_* damage
  zelvo_timespec time;
  capture_ready capture;
};

// The delivered frame. Written by its deliverer (the callback thread or a
// poller) under the lock; the receiver reads it outside the lock until the
// next delivery. `frame` shows the buffer `held` (a reference of the
// stream's on a frame of its pool), without a copy.
struct delivered_frame {
  zelvo_frame frame;
  pooled_frame *held;
  capture_delivered capture;
  uint32_t polled_sequence;  // the latest frame a poller took
};

// The callback thread: set by the starting thread before it creates the
// thread, joined and cleared by the stopping thread; `callback` is read
// atomically by pollers (who are refused while there is one).
struct callback_thread {
  zelvo_frame_callback *callback;
  void *arg;
  pthread_t thread;
};

// The stop and the end of a run.
struct stream_end {
  // A stop began (running cleared, transfers cancelled) on a thread that
  // could not wait for its end: the wait for the transfers and the join of
  // the callback thread are left to the next stop, start, commit or close
  // on an ordinary thread.
  uint8_t stop_pending;
  // Told once per run when the stream ends for good.
  zelvo_stream_end_callback *callback;
  void *user_data;
  uint8_t reported;
  uint8_t notifying;  // the end callback runs; stop waits for it
};

// Lent frames and the decoding threads. The settings: the application's
// thread while the stream does not run. The pool and the decoder: made at
// open or start, ended by the stopping thread (decoder) and at close (pool),
// used by the event thread and the deliverers between. `fill`: the buffer
// the assembler fills (event thread; the starting thread before the first
// submit).
struct frame_lending {
  uint32_t kept_frames;              // frames the application may keep at once
  zelvo_frame_format decode_format;  // RGB, BGR, GRAY8; 0 or MJPEG: no decoding
  uint32_t decode_threads;
  uint8_t decode_drop_failed;
  frame_pool *pool;
  pooled_frame *fill;
  decode_workers *decoder;
};

}  // namespace zelvo

struct zelvo_stream_handle {
  // Fixed while the stream is open: any thread, no lock.
  zelvo_device_handle *device_handle;
  zelvo_streaming_interface *streaming_interface;
  // The device handle's list of streams: under the device handle's lock.
  zelvo_stream_handle *prev, *next;
  zelvo::mutex lock;
  // Signalled under `lock`: a frame completed, a transfer came back, a stop.
  pthread_cond_t frame_cond;
  // Written by the starting and stopping threads, read by all: atomic.
  uint8_t running;
  // The application's thread while the stream does not run; read by all
  // while it runs.
  zelvo_stream_ctrl_block committed_ctrl;
  zelvo_frame_format stream_format;
  // Event thread only while the stream runs; set up by the starting thread
  // before the first submit.
  zelvo::frame_assembler assembly;
  zelvo::capture_fill capture;
  zelvo::transfer_recovery recovery;
  // Any thread, atomically.
  zelvo_stream_counters counters;
  // Shared by the event, callback, polling and stopping threads: under `lock`.
  zelvo::transfer_slots slots GUARDED_BY(lock);
  zelvo::completed_frame ready GUARDED_BY(lock);
  zelvo::delivered_frame delivered GUARDED_BY(lock);
  zelvo::stream_end end GUARDED_BY(lock);
  // The starting and stopping threads, and the callback thread itself.
  zelvo::callback_thread caller;
  zelvo::frame_lending lending;
};
