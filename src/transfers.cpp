// The transfer engine of a stream: which alternate setting and which
// transfers, their submission, their completions, retries and stall
// recovery. The completions run on the USB event thread; the set-up on the
// starting thread; the cancel on the stopping one.
#include "transfers.h"

#include <cstdlib>
#include <ctime>
#include <memory>

#include "bandwidth.h"
#include "monotonic.h"

namespace bw = zelvo::bandwidth;

namespace zelvo {

namespace {

void free_transfer(libusb_transfer *transfer) {
  uint8_t *buffer = transfer->buffer;
  libusb_free_transfer(transfer);
  std::free(buffer);
}

// A transfer comes back for good: free it, clear its slot and wake stop and
// pollers. `reason` says why when it happens on a running stream, so that a
// poller learns that no frame can come once the last one is gone, and the
// application's end callback is told once, outside the lock.
void release_transfer(zelvo_stream_handle *strmh, libusb_transfer *transfer, zelvo_error reason) {
  zelvo_stream_end_callback *tell = nullptr;
  void *user_data = nullptr;
  zelvo_error why = ZELVO_SUCCESS;
  {
    scoped_lock guard(strmh->lock);
    for (auto &slot : strmh->slots.transfers) {
      if (slot == transfer) {
        free_transfer(transfer);
        slot = nullptr;
        break;
      }
    }
    zelvo_error &lost = strmh->slots.lost_error;
    if (is_running(strmh) && lost != ZELVO_ERROR_NO_DEVICE) lost = reason;
    zelvo::stream_end &end = strmh->end;
    if (is_running(strmh) && transfers_gone(strmh) && !end.reported) {
      end.reported = 1;
      tell = end.callback;
      user_data = end.user_data;
      why = lost;
      // A stop racing this must not let the stream be closed under the callback.
      end.notifying = tell != nullptr;
    }
    pthread_cond_broadcast(&strmh->frame_cond);
  }
  if (!tell) return;
  {
    callback_scope in_callback;  // stops there are deferred, closes refused
    tell(strmh, why, user_data);
  }
  scoped_lock guard(strmh->lock);
  strmh->end.notifying = 0;
  pthread_cond_broadcast(&strmh->frame_cond);
}

// Frees the transfers of slots [first, ZELVO_STREAM_TRANSFERS) that were never
// submitted. Under the lock, since a completion of an earlier slot may be
// scanning the slots at the same time.
void free_unsubmitted(zelvo_stream_handle *strmh, int first) {
  scoped_lock guard(strmh->lock);
  for (int i = first; i < ZELVO_STREAM_TRANSFERS; ++i) {
    libusb_transfer *&slot = strmh->slots.transfers[i];
    if (slot) {
      free_transfer(slot);
      slot = nullptr;
    }
  }
}

// The streaming endpoint of one alternate setting for the bandwidth
// arithmetic: the SuperSpeed companion of its first endpoint that has one,
// else the streaming endpoint itself; not present when neither is there.
bw::alt_endpoint describe_alt(libusb_context *usb_ctx, const libusb_interface_descriptor &alt, uint8_t endpoint) {
  bw::alt_endpoint out{alt.bAlternateSetting, false, 0, 0, -1};
  for (int e = 0; e < alt.bNumEndpoints; ++e) {
    const libusb_endpoint_descriptor &ep = alt.endpoint[e];
    libusb_ss_endpoint_companion_descriptor *companion = nullptr;
    if (libusb_get_ss_endpoint_companion_descriptor(usb_ctx, &ep, &companion) == LIBUSB_SUCCESS && companion) {
      out = {alt.bAlternateSetting, true, ep.wMaxPacketSize, ep.bInterval, int32_t(companion->wBytesPerInterval)};
      libusb_free_ss_endpoint_companion_descriptor(companion);
      return out;
    }
    if (ep.bEndpointAddress == endpoint) {
      out = {alt.bAlternateSetting, true, ep.wMaxPacketSize, ep.bInterval, -1};
      return out;
    }
  }
  return out;
}

// Time per packet of the alternate setting's streaming endpoint.
int64_t service_interval(zelvo_device_handle *devh, const libusb_interface_descriptor &alt, uint8_t endpoint) {
  libusb_device *dev = devh->usb_handle ? libusb_get_device(devh->usb_handle) : nullptr;
  int speed = dev ? libusb_get_device_speed(dev) : LIBUSB_SPEED_UNKNOWN;
  for (int e = 0; e < alt.bNumEndpoints; ++e)
    if (alt.endpoint[e].bEndpointAddress == endpoint) return iso_service_interval_ns(speed, alt.endpoint[e].bInterval);
  return iso_service_interval_ns(speed, 1);
}

bw::bus_speed speed_of(zelvo_device_handle *devh) {
  libusb_device *dev = devh->device ? devh->device->usb_device : nullptr;
  switch (dev ? libusb_get_device_speed(dev) : int(LIBUSB_SPEED_UNKNOWN)) {
    case LIBUSB_SPEED_LOW:
      return bw::bus_speed::low;
    case LIBUSB_SPEED_FULL:
      return bw::bus_speed::full;
    case LIBUSB_SPEED_HIGH:
      return bw::bus_speed::high;
    case LIBUSB_SPEED_SUPER:
    case LIBUSB_SPEED_SUPER_PLUS:
      return bw::bus_speed::super;
    default:
      return bw::bus_speed::unknown;
  }
}

// Creates the layout's transfers in slots 0..transfers-1, under the lock as
// zelvo_stream_get_info counts the slots there; on failure none is left.
zelvo_error allocate_transfers(zelvo_stream_handle *strmh, const bw::transfer_layout &layout, unsigned char type) {
  for (int i = 0; i < layout.transfers; ++i) {
    libusb_transfer *transfer = libusb_alloc_transfer(layout.packets);
    auto *buffer = static_cast<uint8_t *>(std::malloc(layout.length));
    if (!transfer || !buffer) {
      if (transfer) libusb_free_transfer(transfer);
      std::free(buffer);
      free_unsubmitted(strmh, 0);
      return ZELVO_ERROR_NO_MEM;
    }
    transfer->dev_handle = strmh->device_handle->usb_handle;
    transfer->endpoint = strmh->streaming_interface->bEndpointAddress;
    transfer->type = type;
    transfer->timeout = ZELVO_STREAM_TIMEOUT_MS;
    transfer->buffer = buffer;
    transfer->length = int(layout.length);
    transfer->callback = _zelvo_stream_callback;
    transfer->user_data = strmh;
    transfer->num_iso_packets = layout.packets;
    if (layout.packets) libusb_set_iso_packet_lengths(transfer, unsigned(layout.packet_bytes));
    scoped_lock guard(strmh->lock);
    strmh->slots.transfers[i] = transfer;
  }
  return ZELVO_SUCCESS;
}

// Submits a transfer of a running stream. Under the lock, as the first half
// of a stop clears `running` and cancels under it: the transfer is either in
// flight when the stop cancels, or not sent again. False (and nothing sent)
// when the stream no longer runs; else *result holds the submit's code.
bool submit_while_running(zelvo_stream_handle *strmh, libusb_transfer *transfer, int *result) {
  scoped_lock guard(strmh->lock);
  if (!is_running(strmh)) return false;
  *result = libusb_submit_transfer(transfer);
  return true;
}

libusb_transfer *slot(zelvo_stream_handle *strmh, int i) {
  scoped_lock guard(strmh->lock);
  return strmh->slots.transfers[i];
}

// How the submits of a transfer set went.
struct submission {
  int sent;     // transfers in flight
  int refusal;  // libusb's code for the first refusal
  bool stopped; // the stream was stopped meanwhile
  bool started() const { return sent > 0 || stopped; }
};

// Submits the allocated transfers in slot order, each only while the stream
// runs, and frees those after the first refusal. A stream stopped meanwhile
// (by a status callback, say) sends no more: what went out is cancelled and
// comes back by itself, the rest is freed here.
submission submit_transfers(zelvo_stream_handle *strmh, int count) {
  submission out{0, LIBUSB_SUCCESS, false};
  for (; out.sent < count; ++out.sent) {
    int r = LIBUSB_SUCCESS;
    if (!submit_while_running(strmh, slot(strmh, out.sent), &r)) {
      out.stopped = true;
      break;
    }
    if (r != LIBUSB_SUCCESS) {
      out.refusal = r;
      break;
    }
  }
  if (out.sent < count) free_unsubmitted(strmh, out.sent);
  return out;
}

// Records what the stream holds; under the lock, as zelvo_stream_get_info
// reads it there.
void hold(zelvo_stream_handle *strmh, const bw::alt_endpoint *alt, const bw::transfer_layout &layout, size_t need) {
  scoped_lock guard(strmh->lock);
  zelvo_stream_info &info = strmh->slots.info;
  info.interface_number = strmh->streaming_interface->bInterfaceNumber;
  info.altsetting = alt ? alt->alt_setting : 0;
  info.isochronous = alt ? 1 : 0;
  info.bytes_per_interval = uint32_t(layout.packet_bytes);
  info.packets_per_transfer = uint32_t(layout.packets);
  info.transfer_bytes = uint32_t(layout.length);
  info.need_per_interval = uint32_t(need);
}

// What a try on one alternate setting came to.
struct attempt {
  enum { started, next_setting, failed } outcome;
  zelvo_error error;
};

// Transfers on a selected alternate setting, ever smaller on the last one
// the plan has. A first submit refused with an I/O error (the kernel's
// ENOSPC or ENOMEM) moves on; once a transfer is in flight the stream runs.
attempt try_setting(zelvo_stream_handle *strmh, const bw::alt_endpoint &alt, const libusb_interface_descriptor &desc,
                    size_t need, bool last) {
  const zelvo_stream_ctrl_block &ctrl = strmh->committed_ctrl;
  bw::transfer_layout layout{};
  bw::iso_layout(bw::bytes_per_interval(alt), ctrl.dwMaxVideoFrameSize, layout);
  // Read by the completions, so set before the first submit.
  strmh->recovery.service_interval_ns =
      service_interval(strmh->device_handle, desc, strmh->streaming_interface->bEndpointAddress);
  for (;;) {
    zelvo_error e = allocate_transfers(strmh, layout, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS);
    if (e != ZELVO_SUCCESS) return {attempt::failed, e};
    // Before the submits: a callback may ask as soon as a frame is in.
    hold(strmh, &alt, layout, need);
    const submission sent = submit_transfers(strmh, layout.transfers);
    if (sent.started()) return {attempt::started, ZELVO_SUCCESS};
    if (sent.refusal != LIBUSB_ERROR_IO && sent.refusal != LIBUSB_ERROR_NO_MEM)
      return {attempt::failed, zelvo_error(sent.refusal)};
    if (!last) return {attempt::next_setting, ZELVO_ERROR_NO_BANDWIDTH};  // the smaller setting first
    if (!bw::shrink(layout))
      return {attempt::failed, sent.refusal == LIBUSB_ERROR_NO_MEM ? ZELVO_ERROR_NO_MEM : ZELVO_ERROR_NO_BANDWIDTH};
  }
}

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};

// Isochronous set-up: the planned settings in turn. A set-interface refused
// with LIBUSB_ERROR_OTHER (the kernel's ENOSPC) moves on to the next one. A
// stream stopped during the set-up counts as started: the stop's second half
// (on the next stop, start, commit or close) returns the setting to 0.
zelvo_error start_iso(zelvo_stream_handle *strmh, const libusb_interface &entry) {
  zelvo_device_handle *devh = strmh->device_handle;
  zelvo_context *ctx = devh->device ? devh->device->context : nullptr;
  libusb_context *usb_ctx = ctx ? ctx->usb_context : nullptr;
  const zelvo_stream_ctrl_block &ctrl = strmh->committed_ctrl;
  const size_t n = size_t(entry.num_altsetting);
  std::unique_ptr<bw::alt_endpoint[], free_deleter> eps(
      static_cast<bw::alt_endpoint *>(std::calloc(n, sizeof(bw::alt_endpoint))));
  if (!eps) return ZELVO_ERROR_NO_MEM;
  for (size_t a = 0; a < n; ++a)
    eps[a] = describe_alt(usb_ctx, entry.altsetting[a], strmh->streaming_interface->bEndpointAddress);
  const bw::alt_plan plan = bw::plan_alternates(eps.get(), n, ctrl.dwMaxPayloadTransferSize, speed_of(devh),
                                                ctrl.dwMaxVideoFrameSize, ctrl.dwFrameInterval);
  if (plan.count == 0) return ZELVO_ERROR_INVALID_MODE;
  const int iface = strmh->streaming_interface->bInterfaceNumber;
  zelvo_error err = ZELVO_ERROR_NO_BANDWIDTH;
  for (int p = 0; p < plan.count; ++p) {
    const int index = plan.order[p];
    const int r = libusb_set_interface_alt_setting(devh->usb_handle, iface, eps[index].alt_setting);
    if (r == LIBUSB_ERROR_OTHER) continue;  // no room for this setting
    if (r != LIBUSB_SUCCESS) {
      err = zelvo_error(r);
      break;
    }
    const attempt tried = try_setting(strmh, eps[index], entry.altsetting[index], plan.need[p], p + 1 == plan.count);
    if (tried.outcome == attempt::started) return ZELVO_SUCCESS;
    err = tried.error;
    if (tried.outcome == attempt::failed) break;
  }
  // Nothing is held: back to zero bandwidth, so other cameras keep the room.
  if (err != ZELVO_ERROR_NO_DEVICE && device_still_attached(devh))
    libusb_set_interface_alt_setting(devh->usb_handle, iface, 0);
  return err;
}

// Bulk set-up: one payload per transfer, fewer transfers when memory runs out.
zelvo_error start_bulk(zelvo_stream_handle *strmh, const libusb_interface &entry) {
  const zelvo_stream_ctrl_block &ctrl = strmh->committed_ctrl;
  bw::alt_endpoint ep = describe_alt(nullptr, entry.altsetting[0], strmh->streaming_interface->bEndpointAddress);
  bw::transfer_layout layout{};
  if (!bw::bulk_layout(ctrl.dwMaxPayloadTransferSize, ctrl.dwMaxVideoFrameSize, uint16_t(ep.wMaxPacketSize & 0x07FF),
                       layout))
    return ZELVO_ERROR_INVALID_MODE;
  strmh->recovery.service_interval_ns = 0;
  zelvo_error err = allocate_transfers(strmh, layout, LIBUSB_TRANSFER_TYPE_BULK);
  if (err != ZELVO_SUCCESS) return err;
  hold(strmh, nullptr, layout, 0);
  const submission sent = submit_transfers(strmh, layout.transfers);
  return sent.started() ? ZELVO_SUCCESS : zelvo_error(sent.refusal);
}

// First pause after a clear of the halted endpoint; doubled after each clear.
constexpr int64_t kStallBackoffNs = 8000000;

// A transfer came back stalled: whether it may be submitted again. The first
// stall clears the halt at once. Stalls that follow within the pause after a
// clear are taken as transfers that were already in flight when the endpoint
// halted (at most one round of them) and go again without a clear; after that
// the event thread waits out the pause and clears again. When the endpoint
// has been cleared kMaxStallClears times without a transfer getting through,
// the transfers are given up: the stream ends as one whose transfers are gone,
// never spinning on resubmits.
bool recover_from_stall(zelvo_stream_handle *strmh, libusb_transfer *transfer) {
  transfer_recovery &r = strmh->recovery;
  int64_t now = monotonic_ns();
  if (r.stalls_since_clear < ZELVO_STREAM_TRANSFERS && now < r.next_clear_ns) {
    r.stalls_since_clear++;
    return true;
  }
  if (r.stall_clears_in_row >= kMaxStallClears) return false;
  if (now < r.next_clear_ns) {
    const int64_t wait = r.next_clear_ns - now;
    timespec pause{time_t(wait / 1000000000), long(wait % 1000000000)};
    nanosleep(&pause, nullptr);
  }
  libusb_clear_halt(transfer->dev_handle, transfer->endpoint);
  count(strmh->counters.stall_clears);
  r.stall_clears_in_row++;
  r.stalls_since_clear = 0;
  r.next_clear_ns = monotonic_ns() + (kStallBackoffNs << (r.stall_clears_in_row - 1));
  return true;
}

}  // namespace

zelvo_error start_transfers(zelvo_stream_handle *strmh, const libusb_interface &entry) {
  return entry.num_altsetting > 1 ? start_iso(strmh, entry) : start_bulk(strmh, entry);
}

void cancel_transfers(zelvo_stream_handle *strmh) {
  // A transfer whose cancel fails is still owned by libusb (a vanished
  // device, say, makes its cancel fail and its completion follow later with
  // LIBUSB_TRANSFER_NO_DEVICE); freeing it here would leave libusb with a
  // dangling transfer, so every slot is left to its completion.
  for (auto *transfer : strmh->slots.transfers)
    if (transfer) libusb_cancel_transfer(transfer);
}

bool transfers_gone(const zelvo_stream_handle *strmh) {
  for (auto *transfer : strmh->slots.transfers)
    if (transfer) return false;
  return true;
}

void release_bandwidth(zelvo_stream_handle *strmh) {
  bool isochronous;
  {
    scoped_lock guard(strmh->lock);
    isochronous = strmh->slots.info.isochronous != 0;
  }
  zelvo_device_handle *devh = strmh->device_handle;
  if (isochronous && device_still_attached(devh))
    libusb_set_interface_alt_setting(devh->usb_handle, strmh->streaming_interface->bInterfaceNumber, 0);
}

void reset_recovery(zelvo_stream_handle *strmh) {
  transfer_recovery &r = strmh->recovery;
  r.failures_in_row = 0;
  r.stall_clears_in_row = 0;
  r.stalls_since_clear = 0;
  r.next_clear_ns = 0;
}

void feed_transfer(frame_assembler &assembly, const libusb_transfer &transfer, int64_t completed_ns,
                   int64_t service_interval_ns) {
  payload_arrival at{completed_ns, 0, 0, 0, service_interval_ns};
  if (transfer.num_iso_packets == 0) {
    assembly.process(transfer.buffer, size_t(transfer.actual_length), at);
    return;
  }
  const size_t stride = transfer.iso_packet_desc[0].length;
  const size_t total = size_t(transfer.length);
  for (int k = 0; k < transfer.num_iso_packets; ++k) {
    const libusb_iso_packet_descriptor &packet = transfer.iso_packet_desc[k];
    if (packet.status != LIBUSB_TRANSFER_COMPLETED) {
      assembly.packet_lost();
      continue;
    }
    const size_t offset = size_t(k) * stride;
    const size_t length = packet.actual_length < packet.length ? packet.actual_length : packet.length;
    if (offset > total || length > total - offset) continue;
    // Packet k went out (count - 1 - k) service intervals before the last.
    at.index = uint32_t(k);
    at.count = uint32_t(transfer.num_iso_packets);
    at.before_ns = int64_t(transfer.num_iso_packets - 1 - k) * service_interval_ns;
    assembly.process(transfer.buffer + offset, length, at);
  }
}

int64_t iso_service_interval_ns(int libusb_speed, uint8_t bInterval) {
  unsigned exponent = bInterval < 1 ? 0 : bInterval > 16 ? 15 : unsigned(bInterval - 1);
  // libusb's speeds: 1 low, 2 full, 3 high, 4 super, 5 super plus; unknown
  // speeds are taken for high speed, the usual case for cameras.
  int64_t unit = (libusb_speed == 1 || libusb_speed == 2) ? 1000000 : 125000;
  return unit << exponent;
}

}  // namespace zelvo

extern "C" void _zelvo_stream_callback(struct libusb_transfer *transfer) {
  auto *strmh = static_cast<zelvo_stream_handle *>(transfer->user_data);
  zelvo::transfer_recovery &recovery = strmh->recovery;
  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
      recovery.failures_in_row = 0;
      recovery.stall_clears_in_row = 0;
      recovery.stalls_since_clear = 0;
      zelvo::feed_transfer(strmh->assembly, *transfer, zelvo::monotonic_ns(), recovery.service_interval_ns);
      break;
    case LIBUSB_TRANSFER_CANCELLED:
      zelvo::release_transfer(strmh, transfer, ZELVO_ERROR_IO);
      return;
    case LIBUSB_TRANSFER_NO_DEVICE:
      zelvo::release_transfer(strmh, transfer, ZELVO_ERROR_NO_DEVICE);
      return;
    case LIBUSB_TRANSFER_TIMED_OUT:  // a quiet camera: each costs the transfer's time limit
      break;
    case LIBUSB_TRANSFER_STALL:
      if (!zelvo::is_running(strmh)) break;
      strmh->assembly.packet_lost();
      if (!zelvo::recover_from_stall(strmh, transfer)) {
        zelvo::release_transfer(strmh, transfer, ZELVO_ERROR_PIPE);
        return;
      }
      zelvo::count(strmh->counters.transfer_retries);
      break;
    default:  // errors (EPROTO, EILSEQ, ETIME...) and overflows: transient, within a budget
      if (!zelvo::is_running(strmh)) break;
      strmh->assembly.packet_lost();
      if (++recovery.failures_in_row > zelvo::kRetryBudget) {
        zelvo::release_transfer(strmh, transfer, ZELVO_ERROR_IO);
        return;
      }
      zelvo::count(strmh->counters.transfer_retries);
      break;
  }
  int r = LIBUSB_SUCCESS;
  if (!zelvo::submit_while_running(strmh, transfer, &r)) {
    zelvo::release_transfer(strmh, transfer, ZELVO_ERROR_IO);
    return;
  }
  if (r == LIBUSB_SUCCESS) return;
  zelvo::release_transfer(strmh, transfer, r == LIBUSB_ERROR_NO_DEVICE ? ZELVO_ERROR_NO_DEVICE : ZELVO_ERROR_IO);
}

extern "C" ZELVO_API zelvo_error zelvo_stream_get_info(zelvo_stream_handle *strmh, zelvo_stream_info *info) {
  if (!strmh || !info || !zelvo::is_running(strmh)) return ZELVO_ERROR_INVALID_PARAM;
  zelvo::scoped_lock guard(strmh->lock);
  *info = strmh->slots.info;
  uint32_t held = 0;
  for (auto *transfer : strmh->slots.transfers) held += transfer != nullptr;
  info->transfers = held;
  return ZELVO_SUCCESS;
}
