// Stall recovery of a stream's transfers: a halted endpoint is cleared, with
// pauses between the clears that the event thread waits out on a deadline,
// and given up after kMaxStallClears clears without a transfer getting
// through. Event thread only, but for a stop's hastening of the pause.
#include <ctime>

#include "monotonic.h"
#include "transfers.h"

namespace zelvo {

namespace {

// First pause after a clear of the halted endpoint; doubled after each clear.
constexpr int64_t kStallBackoffNs = 8000000;

zelvo_context *context_of(const zelvo_stream_handle *strmh) {
  const zelvo_device_handle *devh = strmh->device_handle;
  return devh && devh->device ? devh->device->context : nullptr;
}

// Clears the halted endpoint and starts the next, longer pause; false when
// it has been cleared kMaxStallClears times without a transfer getting
// through.
bool clear_halt(zelvo_stream_handle *strmh, libusb_transfer *transfer) {
  transfer_recovery &r = strmh->recovery;
  if (r.stall_clears_in_row >= kMaxStallClears) return false;
  libusb_clear_halt(transfer->dev_handle, transfer->endpoint);
  count(strmh->counters.stall_clears);
  r.stall_clears_in_row++;
  r.stalls_since_clear = 0;
  r.next_clear_ns = monotonic_ns() + (kStallBackoffNs << (r.stall_clears_in_row - 1));
  return true;
}

// The end of a pause: the transfers that waited for it go again after one
// clear (none when a clear came meanwhile), or go for good. On the event
// thread, which runs the stream's completions; the parked transfers keep
// the stream from being closed until they are back.
void resume_parked(void *owner) {
  auto *strmh = static_cast<zelvo_stream_handle *>(owner);
  transfer_recovery &r = strmh->recovery;
  libusb_transfer *waiting[ZELVO_STREAM_TRANSFERS];
  const int n = r.parked_count;
  for (int i = 0; i < n; ++i) waiting[i] = r.parked[i];
  r.parked_count = 0;
  if (n == 0) return;
  const bool go = is_running(strmh) && (monotonic_ns() < r.next_clear_ns || clear_halt(strmh, waiting[0]));
  const zelvo_error lost = is_running(strmh) ? ZELVO_ERROR_PIPE : ZELVO_ERROR_IO;
  // The stream may be gone once its last transfer is released: nothing of
  // it is touched after the loop.
  for (int i = 0; i < n; ++i) {
    int rc = LIBUSB_SUCCESS;
    if (!go) {
      release_transfer(strmh, waiting[i], lost);
    } else if (!submit_while_running(strmh, waiting[i], &rc)) {
      release_transfer(strmh, waiting[i], ZELVO_ERROR_IO);
    } else if (rc != LIBUSB_SUCCESS) {
      release_transfer(strmh, waiting[i], rc == LIBUSB_ERROR_NO_DEVICE ? ZELVO_ERROR_NO_DEVICE : ZELVO_ERROR_IO);
    }
  }
}

}  // namespace

// A transfer came back stalled. The first stall clears the halt at once.
// Stalls that follow within the pause after a clear are taken as transfers
// that were already in flight when the endpoint halted (at most one round of
// them) and go again without a clear; after that they wait for the end of
// the pause, when the halt is cleared again. The library's event thread
// waits on a deadline, never in a sleep, so the context's other cameras go
// on meanwhile; only an event loop of the application's own, which fires no
// deadlines, sleeps out the pause. When the endpoint has been cleared
// kMaxStallClears times without a transfer getting through, the transfers
// are given up: the stream ends as one whose transfers are gone, never
// spinning on resubmits.
stall_step recover_from_stall(zelvo_stream_handle *strmh, libusb_transfer *transfer) {
  transfer_recovery &r = strmh->recovery;
  const int64_t now = monotonic_ns();
  if (r.stalls_since_clear < ZELVO_STREAM_TRANSFERS && now < r.next_clear_ns) {
    r.stalls_since_clear++;
    return stall_step::resubmit;
  }
  if (r.stall_clears_in_row >= kMaxStallClears) return stall_step::give_up;
  if (now < r.next_clear_ns) {
    zelvo_context *ctx = context_of(strmh);
    if (ctx && on_event_thread(ctx)) {
      r.resume.fire = resume_parked;
      r.resume.owner = strmh;
      r.parked[r.parked_count++] = transfer;
      arm_deadline(ctx->deadlines, r.resume, r.next_clear_ns);
      return stall_step::parked;
    }
    const int64_t wait = r.next_clear_ns - now;
    timespec pause{time_t(wait / 1000000000), long(wait % 1000000000)};
    nanosleep(&pause, nullptr);
  }
  clear_halt(strmh, transfer);
  return stall_step::resubmit;
}


void hasten_parked(zelvo_stream_handle *strmh) {
  zelvo_context *ctx = context_of(strmh);
  if (ctx && hasten_deadline(ctx->deadlines, strmh->recovery.resume)) libusb_interrupt_event_handler(ctx->usb_context);
}

void reset_recovery(zelvo_stream_handle *strmh) {
  transfer_recovery &r = strmh->recovery;
  r.failures_in_row = 0;
  r.stall_clears_in_row = 0;
  r.stalls_since_clear = 0;
  r.next_clear_ns = 0;
}

}  // namespace zelvo
