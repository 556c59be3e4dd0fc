// The transfer engine of a stream (transfers.cpp): the choice of alternate
// setting and the transfer layout (with bandwidth.h), allocation,
// submission, completion, retries and stall recovery.
#pragma once

#include <cstdint>

#include "assembler.h"
#include "internal.h"

namespace zelvo {

inline bool is_running(const zelvo_stream_handle *strmh) {
  return __atomic_load_n(&strmh->running, __ATOMIC_ACQUIRE) != 0;
}

// Sets up the transfers of a committed stream on its interface entry and
// sends them; `running` is set. A stream stopped during the set-up counts as
// started.
zelvo_error start_transfers(zelvo_stream_handle *strmh, const libusb_interface &entry);
// Cancels every transfer in flight; each comes back through its completion.
void cancel_transfers(zelvo_stream_handle *strmh) REQUIRES(strmh->lock);
// Whether no transfer is in flight or waiting for its completion.
bool transfers_gone(const zelvo_stream_handle *strmh) REQUIRES(strmh->lock);
// Returns the stream's interface to zero bandwidth (setting 0) after an
// isochronous run, when the device is still there.
void release_bandwidth(zelvo_stream_handle *strmh);
// Retries and stall recovery start afresh (a new run).
void reset_recovery(zelvo_stream_handle *strmh);
// The payloads of a completed transfer to the assembler, with the time they
// arrived: the transfer's completion at `completed_ns`, each isochronous
// packet `service_interval_ns` apart. Failed packets are lost to the frame.
void feed_transfer(frame_assembler &assembly, const libusb_transfer &transfer, int64_t completed_ns,
                   int64_t service_interval_ns);
// The service interval of an isochronous endpoint in ns: bInterval (1..16)
// counts microframes at high speed and above, frames at full speed.
int64_t iso_service_interval_ns(int libusb_speed, uint8_t bInterval);

}  // namespace zelvo
