// The status interrupt endpoint: the transfer kept in flight while a handle is
// open, the parsing of status packets and the status and button callbacks.
#include <ctime>

#include "internal.h"
#include "list.h"
#include "monotonic.h"

namespace {

constexpr int kControlStatusMin = 5;  // bStatusType .. bAttribute
constexpr int kButtonEventMin = 3;    // up to bEvent
constexpr int kButtonStatusMin = 4;   // up to bValue

// How long close keeps waiting for the cancelled completion. Cancellations
// complete within milliseconds; this only bounds a device that vanished or a
// cancel that failed, after which libusb_close detaches the transfer.
constexpr int64_t kStopWaitLimitNs = 2000000000;
// One wait for events while stopping, so the limit above is checked.
constexpr long kStopWaitRoundUs = 100000;

bool in_flight(const zelvo_device_handle *devh) {
  return __atomic_load_n(&devh->status_in_flight, __ATOMIC_ACQUIRE) != 0;
}

void mark_idle(zelvo_device_handle *devh) { __atomic_store_n(&devh->status_in_flight, 0, __ATOMIC_RELEASE); }

// One round of waiting for completions. The library's event thread delivers
// them when it runs (it holds libusb's event lock, so this thread waits as an
// event waiter and is woken each time the thread releases the lock); without
// it, this thread handles the events itself.
void wait_one_round(zelvo_device_handle *devh) {
  zelvo_context *ctx = devh->device->context;
  timeval tv{0, kStopWaitRoundUs};
  if (zelvo::event_thread_running(ctx)) {
    libusb_lock_event_waiters(ctx->usb_context);
    if (in_flight(devh)) libusb_wait_for_event(ctx->usb_context, &tv);
    libusb_unlock_event_waiters(ctx->usb_context);
  } else {
    libusb_handle_events_timeout_completed(ctx->usb_context, &tv, nullptr);
  }
}

// The entity that reported a control change, from the description: camera
// terminals first, then processing units. False for anything else.
bool classify_originator(const zelvo_device_info *info, uint8_t id, zelvo_status_origin *origin) {
  if (!info) return false;
  for (auto *it : zelvo::list_range<zelvo_input_terminal>(info->control_interface.input_terminals)) {
    if (it->bTerminalID == id) {
      *origin = ZELVO_STATUS_ORIGIN_CAMERA_TERMINAL;
      return true;
    }
  }
  for (auto *pu : zelvo::list_range<zelvo_processing_unit>(info->control_interface.processing_units)) {
    if (pu->bUnitID == id) {
      *origin = ZELVO_STATUS_ORIGIN_PROCESSING_UNIT;
      return true;
    }
  }
  return false;
}

}  // namespace

namespace zelvo {

bool status_transfer_resubmits(int transfer_status) {
  switch (transfer_status) {
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_NO_DEVICE:
      return false;
    default:  // completed, timed out, failed, stalled, overflowed, anything unknown
      return true;
  }
}

int submit_status_transfer(zelvo_device_handle *devh) {
  // Marked first: the completion may run on the event thread before the
  // submit call has returned here.
  __atomic_store_n(&devh->status_in_flight, 1, __ATOMIC_RELEASE);
  int rc = libusb_submit_transfer(devh->status_transfer);
  if (rc != LIBUSB_SUCCESS) mark_idle(devh);
  return rc;
}

void stop_status_transfer(zelvo_device_handle *devh) {
  if (!devh->status_transfer) return;
  __atomic_store_n(&devh->status_closing, 1, __ATOMIC_RELEASE);
  const int64_t start = zelvo::monotonic_ns();
  while (in_flight(devh)) {
    // Cancelled again each round: a completion that was being processed when
    // the flag was raised may have resubmitted. A transfer already being
    // cancelled answers NOT_FOUND, which is harmless.
    libusb_cancel_transfer(devh->status_transfer);
    if (zelvo::monotonic_ns() - start > kStopWaitLimitNs) break;
    wait_one_round(devh);
  }
}

}  // namespace zelvo

// The callback fields are written by the application while the event thread
// may read them; single-field atomic accesses keep that free of data races
// without a lock (an event may still pair a new callback with old user data).
void zelvo_set_status_callback(zelvo_device_handle *devh, zelvo_status_callback *cb, void *user_ptr) {
  if (!devh) return;
  __atomic_store_n(&devh->status_user_data, user_ptr, __ATOMIC_RELEASE);
  __atomic_store_n(&devh->status_callback, cb, __ATOMIC_RELEASE);
}

void zelvo_set_button_callback(zelvo_device_handle *devh, zelvo_button_callback *cb, void *user_ptr) {
  if (!devh) return;
  __atomic_store_n(&devh->button_user_data, user_ptr, __ATOMIC_RELEASE);
  __atomic_store_n(&devh->button_callback, cb, __ATOMIC_RELEASE);
}

void _zelvo_status_callback(struct libusb_transfer *transfer) {
  if (!transfer || !transfer->user_data) return;
  auto *devh = static_cast<zelvo_device_handle *>(transfer->user_data);
  if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
    devh->status_failures = 0;
    zelvo_process_status_xfer(devh, transfer);
  }
  if (!zelvo::status_transfer_resubmits(transfer->status) ||
      __atomic_load_n(&devh->status_closing, __ATOMIC_ACQUIRE)) {
    mark_idle(devh);
    return;
  }
  // A transient failure is retried, within a budget: an endpoint that fails
  // every transfer at once must not keep the event thread busy.
  if (transfer->status != LIBUSB_TRANSFER_COMPLETED && transfer->status != LIBUSB_TRANSFER_TIMED_OUT) {
    if (++devh->status_failures > zelvo::kStatusRetryBudget) {
      mark_idle(devh);
      return;
    }
    if (transfer->status == LIBUSB_TRANSFER_STALL) libusb_clear_halt(transfer->dev_handle, transfer->endpoint);
  }
  // A failed resubmit leaves the endpoint silent for the rest of the handle.
  if (libusb_submit_transfer(transfer) != LIBUSB_SUCCESS) mark_idle(devh);
}

void zelvo_process_status_xfer(zelvo_device_handle *devh, struct libusb_transfer *transfer) {
  if (!devh || !transfer) return;
  int len = transfer->actual_length;
  // libusb never reports more than was asked for; a transfer that claims so
  // is not trusted past its buffer.
  if (len > transfer->length) len = transfer->length;
  if (len <= 0 || !transfer->buffer) return;
  switch (transfer->buffer[0] & 0x0F) {
    case 1:
      zelvo_process_control_status(devh, transfer->buffer, len);
      break;
    case 2:
      zelvo_process_streaming_status(devh, transfer->buffer, len);
      break;
    default:
      break;
  }
}

void zelvo_process_control_status(zelvo_device_handle *devh, unsigned char *data, int len) {
  if (!devh || !data || len < kControlStatusMin) return;
  const uint8_t originator = data[1], event = data[2], selector = data[3], attribute = data[4];
  if (event != 0 || originator == 0) return;
  zelvo_status_origin origin;
  if (!classify_originator(devh->description, originator, &origin)) return;
  zelvo_status_callback *cb = __atomic_load_n(&devh->status_callback, __ATOMIC_ACQUIRE);
  if (cb) {
    zelvo::callback_scope in_callback;
    cb(origin, event, selector, attribute, data + kControlStatusMin, size_t(len - kControlStatusMin),
       __atomic_load_n(&devh->status_user_data, __ATOMIC_ACQUIRE));
  }
}

void zelvo_process_streaming_status(zelvo_device_handle *devh, unsigned char *data, int len) {
  if (!devh || !data || len < kButtonEventMin) return;
  if (data[2] != 0) return;
  if (len < kButtonStatusMin) return;
  zelvo_button_callback *cb = __atomic_load_n(&devh->button_callback, __ATOMIC_ACQUIRE);
  if (cb) {
    zelvo::callback_scope in_callback;
    cb(data[1], data[3], __atomic_load_n(&devh->button_user_data, __ATOMIC_ACQUIRE));
  }
}
