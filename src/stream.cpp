// Streaming engine: stream handles, transfer set-up, payload assembly and
// frame delivery.
//
// Threads: the application opens, starts, stops and closes; the USB event
// thread runs the transfer completions and the frame assembly; the callback
// thread (or a polling caller) copies completed frames out. `lock` guards
// everything the last two share; the assembly side is touched by the
// completions alone. The device handle's lock guards its list of streams.
//
// A stop has two halves: the first clears `running` and cancels the
// transfers, the second waits until every transfer is back and joins the
// callback thread. On a thread that the second half would wait for (the
// callback thread, the event thread), only the first runs; the stream is
// left with stop_pending and the next stop, start, commit or close on an
// ordinary thread runs the second.
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "bandwidth.h"
#include "internal.h"
#include "list.h"

namespace bw = zelvo::bandwidth;

int (*_zelvo_create_thread)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) = pthread_create;

namespace {

// `running` is written by the application's thread and read on the event and
// callback threads without the lock, so it is accessed atomically.
bool is_running(const zelvo_stream_handle *strmh) {
  return __atomic_load_n(&strmh->running, __ATOMIC_ACQUIRE) != 0;
}
void set_running(zelvo_stream_handle *strmh, bool on) {
  __atomic_store_n(&strmh->running, uint8_t(on ? 1 : 0), __ATOMIC_RELEASE);
}

using stream_lock = zelvo::record_lock<zelvo_stream_handle>;
using handle_lock = zelvo::record_lock<zelvo_device_handle>;

const uint8_t kIsightTag[12] = {0x11, 0x22, 0x33, 0x44, 0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xFA, 0xCE};

constexpr uint8_t kHeaderFid = 0x01;
constexpr uint8_t kHeaderEof = 0x02;
constexpr uint8_t kHeaderPts = 0x04;
constexpr uint8_t kHeaderScr = 0x08;
constexpr uint8_t kHeaderError = 0x40;

// Image bytes that would run past the assembly buffer spoil the whole frame:
// it is dropped at its boundary rather than delivered cut short.
void append_image(zelvo_stream_handle *strmh, const uint8_t *bytes, size_t count) {
  if (count == 0 || strmh->fill_overflow) return;
  if (count > ZELVO_FRAME_BUF_BYTES - strmh->fill_bytes) {
    strmh->fill_overflow = 1;
    return;
  }
  std::memcpy(strmh->fill_buf + strmh->fill_bytes, bytes, count);
  strmh->fill_bytes += count;
}

// Metadata is a side channel of the image: what does not fit is cut off and
// the frame itself still goes out.
void append_meta(zelvo_stream_handle *strmh, const uint8_t *bytes, size_t count) {
  size_t room = ZELVO_META_BUF_BYTES - strmh->fill_meta_bytes;
  if (count > room) count = room;
  if (count == 0) return;
  std::memcpy(strmh->fill_meta_buf + strmh->fill_meta_bytes, bytes, count);
  strmh->fill_meta_bytes += count;
}

bool frame_in_progress(const zelvo_stream_handle *strmh) {
  return strmh->fill_bytes != 0 || strmh->fill_overflow;
}

// A JPEG ends with its end-of-image marker; cameras may pad after it with zeros.
bool ends_with_eoi(const uint8_t *p, size_t n) {
  while (n > 0 && p[n - 1] == 0x00) --n;
  return n >= 2 && p[n - 2] == 0xFF && p[n - 1] == 0xD9;
}

// The damage of the frame in progress: what its payloads reported, and bytes
// that are visibly missing.
uint32_t damage_of_fill(const zelvo_stream_handle *strmh) {
  uint32_t flags = strmh->fill_flags;
  if (strmh->expected_frame_bytes && strmh->fill_bytes < strmh->expected_frame_bytes)
    flags |= ZELVO_FRAME_FLAG_INCOMPLETE;
  if (strmh->stream_format == ZELVO_FRAME_FORMAT_MJPEG && !ends_with_eoi(strmh->fill_buf, strmh->fill_bytes))
    flags |= ZELVO_FRAME_FLAG_INCOMPLETE;
  return flags;
}

// The frame in progress is not handed over. Its number stays used, so the
// consumer sees a gap where the frame was.
void discard_fill(zelvo_stream_handle *strmh) {
  zelvo::count(strmh->counters.frames_dropped);
  zelvo::timing_frame_dropped(strmh);
  strmh->fill_overflow = 0;
  strmh->fill_flags = 0;
  strmh->fill_sequence++;
  strmh->fill_bytes = 0;
  strmh->fill_meta_bytes = 0;
}

void end_frame(zelvo_stream_handle *strmh) {
  if (strmh->fill_overflow) {
    discard_fill(strmh);
    return;
  }
  const uint32_t damage = damage_of_fill(strmh);
  if (damage) {
    zelvo::count(strmh->counters.frames_flagged);
    if (__atomic_load_n(&strmh->drop_flagged, __ATOMIC_RELAXED)) {
      discard_fill(strmh);
      return;
    }
  }
  strmh->fill_flags = damage;
  _zelvo_swap_buffers(strmh);
}

// Parses a payload header of h >= 2 bytes (the caller checked that the payload
// holds them). Returns the header flags, or -1 when the payload is to be
// dropped for its error bit: its header is not trusted either, but the frame
// it belonged to is marked.
int parse_header(zelvo_stream_handle *strmh, const uint8_t *payload, size_t h) {
  uint8_t flags = payload[1];
  if (flags & kHeaderError) {
    zelvo::count(strmh->counters.error_payloads);
    strmh->fill_flags |= ZELVO_FRAME_FLAG_ERROR;
    zelvo::timing_header(strmh, payload, h);
    return -1;
  }
  uint8_t fid = flags & kHeaderFid;
  if (fid != strmh->last_fid && frame_in_progress(strmh)) end_frame(strmh);
  strmh->last_fid = fid;
  zelvo::timing_header(strmh, payload, h);
  size_t pos = 2;
  if (flags & kHeaderPts) pos = 6;
  if (flags & kHeaderScr) pos += 6;
  if (pos < h) append_meta(strmh, payload + pos, h - pos);
  return flags;
}

void process_isight_payload(zelvo_stream_handle *strmh, const uint8_t *payload, size_t n) {
  bool tagged = n >= 14 && (std::memcmp(payload + 2, kIsightTag, sizeof kIsightTag) == 0 ||
                            (n > 14 && std::memcmp(payload + 3, kIsightTag, sizeof kIsightTag) == 0));
  if (!tagged) {
    append_image(strmh, payload, n);
    return;
  }
  size_t h = payload[0];
  if (n < h || h < 2) return;
  parse_header(strmh, payload, h);  // header payloads carry no image, and their EOF means nothing
}

bool slots_empty(const zelvo_stream_handle *strmh) {
  for (auto *transfer : strmh->transfers)
    if (transfer) return false;
  return true;
}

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
    stream_lock guard(strmh);
    for (auto &slot : strmh->transfers) {
      if (slot == transfer) {
        free_transfer(transfer);
        slot = nullptr;
        break;
      }
    }
    if (is_running(strmh) && strmh->lost_error != ZELVO_ERROR_NO_DEVICE) strmh->lost_error = reason;
    if (is_running(strmh) && slots_empty(strmh) && !strmh->end_reported) {
      strmh->end_reported = 1;
      tell = strmh->end_callback;
      user_data = strmh->end_user_data;
      why = strmh->lost_error;
      // A stop racing this must not let the stream be closed under the callback.
      strmh->end_notifying = tell != nullptr;
    }
    pthread_cond_broadcast(&strmh->frame_cond);
  }
  if (!tell) return;
  {
    zelvo::callback_scope in_callback;  // stops there are deferred, closes refused
    tell(strmh, why, user_data);
  }
  stream_lock guard(strmh);
  strmh->end_notifying = 0;
  pthread_cond_broadcast(&strmh->frame_cond);
}

// Frees the transfers of slots [first, ZELVO_STREAM_TRANSFERS) that were never
// submitted. Under the lock, since a completion of an earlier slot may be
// scanning the slots at the same time.
void free_unsubmitted(zelvo_stream_handle *strmh, int first) {
  stream_lock guard(strmh);
  for (int i = first; i < ZELVO_STREAM_TRANSFERS; ++i) {
    if (strmh->transfers[i]) {
      free_transfer(strmh->transfers[i]);
      strmh->transfers[i] = nullptr;
    }
  }
}

// Grows a delivered buffer to hold `need` bytes; it never shrinks, so a stream
// of varying frame sizes stops reallocating once it has seen the largest.
bool grow(void *&buffer, size_t &capacity, size_t need) {
  if (need <= capacity && (buffer || need == 0)) return true;
  void *bigger = std::realloc(buffer, need);
  if (!bigger) return false;
  buffer = bigger;
  capacity = need;
  return true;
}

size_t row_stride_of(zelvo_frame_format format, uint32_t width) {
  switch (format) {
    case ZELVO_FRAME_FORMAT_BGR:
      return size_t(width) * 3;
    case ZELVO_FRAME_FORMAT_NV12:
      return width;
    case ZELVO_FRAME_FORMAT_YUYV:
      return size_t(width) * 2;
    default:
      return 0;
  }
}

// The configuration's interface entry for an interface number. Normally the
// entry at that position; devices that number their interfaces with gaps are
// searched, and a number beyond the array finds nothing.
const libusb_interface *find_usb_interface(const libusb_config_descriptor *config, uint8_t number) {
  if (!config) return nullptr;
  auto matches = [number](const libusb_interface &entry) {
    return entry.num_altsetting > 0 && entry.altsetting[0].bInterfaceNumber == number;
  };
  if (number < config->bNumInterfaces && matches(config->interface[number])) return &config->interface[number];
  for (int i = 0; i < config->bNumInterfaces; ++i)
    if (matches(config->interface[i])) return &config->interface[i];
  return nullptr;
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
    if (alt.endpoint[e].bEndpointAddress == endpoint)
      return zelvo::iso_service_interval_ns(speed, alt.endpoint[e].bInterval);
  return zelvo::iso_service_interval_ns(speed, 1);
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

// Creates the layout's transfers in slots 0..transfers-1; on failure none is left.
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
    strmh->transfers[i] = transfer;
  }
  return ZELVO_SUCCESS;
}

// Submits a transfer of a running stream. Under the lock, as the first half
// of a stop clears `running` and cancels under it: the transfer is either in
// flight when the stop cancels, or not sent again. False (and nothing sent)
// when the stream no longer runs; else *result holds the submit's code.
bool submit_while_running(zelvo_stream_handle *strmh, libusb_transfer *transfer, int *result) {
  stream_lock guard(strmh);
  if (!is_running(strmh)) return false;
  *result = libusb_submit_transfer(transfer);
  return true;
}

// Submits the allocated transfers in slot order, each only while the stream
// runs, and frees those after the first refusal: how many went in flight, and
// libusb's code for the refusal. A stream stopped meanwhile (by a status
// callback, say) sends no more and sets *stopped: what went out is cancelled
// and comes back by itself, the rest is freed here.
int submit_transfers(zelvo_stream_handle *strmh, int count, int *refusal, bool *stopped) {
  *refusal = LIBUSB_SUCCESS;
  *stopped = false;
  for (int i = 0; i < count; ++i) {
    int r = LIBUSB_SUCCESS;
    if (!submit_while_running(strmh, strmh->transfers[i], &r)) {
      *stopped = true;
      free_unsubmitted(strmh, i);
      return i;
    }
    if (r == LIBUSB_SUCCESS) continue;
    *refusal = r;
    free_unsubmitted(strmh, i);
    return i;
  }
  return count;
}

// Records what the stream holds; under the lock, as zelvo_stream_get_info
// reads it there.
void hold(zelvo_stream_handle *strmh, const bw::alt_endpoint *alt, const bw::transfer_layout &layout, size_t need) {
  stream_lock guard(strmh);
  zelvo_stream_info &info = strmh->info;
  info.interface_number = strmh->streaming_interface->bInterfaceNumber;
  info.altsetting = alt ? alt->alt_setting : 0;
  info.isochronous = alt ? 1 : 0;
  info.bytes_per_interval = uint32_t(layout.packet_bytes);
  info.packets_per_transfer = uint32_t(layout.packets);
  info.transfer_bytes = uint32_t(layout.length);
  info.need_per_interval = uint32_t(need);
}

// Isochronous set-up: the planned settings in turn, then ever smaller
// transfers on the last one. A set-interface refused with LIBUSB_ERROR_OTHER
// (the kernel's ENOSPC) and a first submit refused with an I/O error (ENOSPC
// or ENOMEM) both move on; once a transfer is in flight the stream runs. A
// stream stopped during the set-up counts as started: the stop's second half
// (on the next stop, start, commit or close) returns the setting to 0.
zelvo_error start_iso(zelvo_stream_handle *strmh, const libusb_interface &entry) {
  zelvo_device_handle *devh = strmh->device_handle;
  zelvo_context *ctx = devh->device ? devh->device->context : nullptr;
  libusb_context *usb_ctx = ctx ? ctx->usb_context : nullptr;
  const zelvo_stream_ctrl_block &ctrl = strmh->committed_ctrl;
  const size_t n = size_t(entry.num_altsetting);
  auto *eps = static_cast<bw::alt_endpoint *>(std::calloc(n, sizeof(bw::alt_endpoint)));
  if (!eps) return ZELVO_ERROR_NO_MEM;
  for (size_t a = 0; a < n; ++a)
    eps[a] = describe_alt(usb_ctx, entry.altsetting[a], strmh->streaming_interface->bEndpointAddress);
  const bw::bus_speed speed = speed_of(devh);
  const bw::alt_plan plan =
      bw::plan_alternates(eps, n, ctrl.dwMaxPayloadTransferSize, speed, ctrl.dwMaxVideoFrameSize, ctrl.dwFrameInterval);
  if (plan.count == 0) {
    std::free(eps);
    return ZELVO_ERROR_INVALID_MODE;
  }
  const int iface = strmh->streaming_interface->bInterfaceNumber;
  zelvo_error err = ZELVO_ERROR_NO_BANDWIDTH;
  bool done = false;
  for (int p = 0; p < plan.count && !done; ++p) {
    const bw::alt_endpoint &alt = eps[plan.order[p]];
    const bool last = p + 1 == plan.count;
    int r = libusb_set_interface_alt_setting(devh->usb_handle, iface, alt.alt_setting);
    if (r == LIBUSB_ERROR_OTHER) continue;  // no room for this setting
    if (r != LIBUSB_SUCCESS) {
      err = zelvo_error(r);
      break;
    }
    bw::transfer_layout layout{};
    bw::iso_layout(bw::bytes_per_interval(alt), ctrl.dwMaxVideoFrameSize, layout);
    // Read by the completions, so set before the first submit.
    strmh->service_interval_ns =
        service_interval(devh, entry.altsetting[plan.order[p]], strmh->streaming_interface->bEndpointAddress);
    for (;;) {
      zelvo_error e = allocate_transfers(strmh, layout, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS);
      if (e != ZELVO_SUCCESS) {
        err = e;
        done = true;
        break;
      }
      // Before the submits: a callback may ask as soon as a frame is in.
      const size_t need =
          bw::real_need(ctrl.dwMaxVideoFrameSize, ctrl.dwFrameInterval, bw::intervals_per_second(speed, alt.bInterval));
      hold(strmh, &alt, layout, need);
      int refusal = LIBUSB_SUCCESS;
      bool stopped = false;
      if (submit_transfers(strmh, layout.transfers, &refusal, &stopped) > 0 || stopped) {
        std::free(eps);
        return ZELVO_SUCCESS;
      }
      if (refusal != LIBUSB_ERROR_IO && refusal != LIBUSB_ERROR_NO_MEM) {
        err = zelvo_error(refusal);
        done = true;
        break;
      }
      if (!last) break;  // the smaller setting first
      if (!bw::shrink(layout)) {
        err = refusal == LIBUSB_ERROR_NO_MEM ? ZELVO_ERROR_NO_MEM : ZELVO_ERROR_NO_BANDWIDTH;
        done = true;
        break;
      }
    }
  }
  std::free(eps);
  // Nothing is held: back to zero bandwidth, so other cameras keep the room.
  if (err != ZELVO_ERROR_NO_DEVICE && zelvo::device_still_attached(devh))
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
  strmh->service_interval_ns = 0;
  zelvo_error err = allocate_transfers(strmh, layout, LIBUSB_TRANSFER_TYPE_BULK);
  if (err != ZELVO_SUCCESS) return err;
  hold(strmh, nullptr, layout, 0);
  int refusal = LIBUSB_SUCCESS;
  bool stopped = false;
  if (submit_transfers(strmh, layout.transfers, &refusal, &stopped) > 0 || stopped) return ZELVO_SUCCESS;
  return zelvo_error(refusal);
}

// What a new run starts from: numbering from 1, nothing gathered, and no
// completed frame of an earlier run that delivery could take for a new one.
void reset_run_state(zelvo_stream_handle *strmh) {
  strmh->last_fid = 0;
  strmh->fill_sequence = 1;
  strmh->fill_bytes = 0;
  strmh->fill_meta_bytes = 0;
  strmh->fill_overflow = 0;
  strmh->fill_flags = 0;
  strmh->failures_in_row = 0;
  strmh->stall_clears_in_row = 0;
  strmh->stalls_since_clear = 0;
  strmh->next_clear_ns = 0;
  zelvo::reset_counters(strmh->counters);
  stream_lock guard(strmh);
  strmh->end_reported = 0;
  strmh->ready_flags = 0;
  strmh->ready_sequence = 0;
  strmh->ready_bytes = 0;
  strmh->ready_meta_bytes = 0;
  strmh->polled_sequence = 0;
  strmh->lost_error = ZELVO_SUCCESS;
}

zelvo_error fail_start(zelvo_stream_handle *strmh, zelvo_error err) {
  set_running(strmh, false);
  return err;
}

// Hands the latest completed frame to a poller (lock held).
zelvo_error deliver_polled(zelvo_stream_handle *strmh, zelvo_frame **frame) {
  zelvo_error err = _zelvo_populate_frame(strmh);
  if (err != ZELVO_SUCCESS) {
    *frame = nullptr;
    return err;
  }
  zelvo::count_gap(strmh->counters, strmh->polled_sequence, strmh->ready_sequence);
  zelvo::count(strmh->counters.frames_delivered);
  strmh->polled_sequence = strmh->ready_sequence;
  *frame = &strmh->user_frame;
  return ZELVO_SUCCESS;
}

// A running stream without a single transfer left can never complete another
// frame (lock held).
bool stream_dead(const zelvo_stream_handle *strmh) { return is_running(strmh) && slots_empty(strmh); }

zelvo_error dead_error(const zelvo_stream_handle *strmh) {
  return strmh->lost_error == ZELVO_ERROR_NO_DEVICE ? ZELVO_ERROR_NO_DEVICE : ZELVO_ERROR_IO;
}

bool stop_pending(zelvo_stream_handle *strmh) {
  stream_lock guard(strmh);
  return strmh->stop_pending != 0;
}

// The first half of a stop: clears `running`, cancels every transfer and
// wakes the delivery side. Waits for nothing, so any thread may run it. True
// when this call stopped a running stream.
bool begin_stop(zelvo_stream_handle *strmh) {
  stream_lock guard(strmh);
  if (!is_running(strmh)) return false;
  // Under the lock: the callback thread looks at the flag under it before
  // every delivery, so none begins after this.
  set_running(strmh, false);
  strmh->stop_pending = 1;
  // A transfer whose cancel fails is still owned by libusb (a vanished
  // device, say, makes its cancel fail and its completion follow later with
  // LIBUSB_TRANSFER_NO_DEVICE); freeing it here would leave libusb with a
  // dangling transfer, so every slot is left to its completion.
  for (auto *transfer : strmh->transfers)
    if (transfer) libusb_cancel_transfer(transfer);
  pthread_cond_broadcast(&strmh->frame_cond);
  return true;
}

// The second half: waits until every transfer is back and joins the callback
// thread. Only on a thread that neither is one of those nor must run for
// them to finish.
void finish_stop(zelvo_stream_handle *strmh) {
  {
    stream_lock guard(strmh);
    // Also until a stream-end callback that runs has returned.
    while (!slots_empty(strmh) || strmh->end_notifying) pthread_cond_wait(&strmh->frame_cond, &strmh->lock);
    pthread_cond_broadcast(&strmh->frame_cond);
  }
  if (__atomic_load_n(&strmh->frame_callback, __ATOMIC_ACQUIRE)) {
    pthread_join(strmh->callback_thread, nullptr);
    __atomic_store_n(&strmh->frame_callback, nullptr, __ATOMIC_RELEASE);
  }
  // A stopped stream holds no bandwidth that another camera could use.
  zelvo_device_handle *devh = strmh->device_handle;
  if (strmh->info.isochronous && zelvo::device_still_attached(devh))
    libusb_set_interface_alt_setting(devh->usb_handle, strmh->streaming_interface->bInterfaceNumber, 0);
  stream_lock guard(strmh);
  strmh->stop_pending = 0;
}

// Before a call that needs an idle stream: runs the second half of a stop
// that a callback began. False when this thread can't (it is a callback's).
bool settle(zelvo_stream_handle *strmh) {
  if (!stop_pending(strmh)) return true;
  if (zelvo::in_callback()) return false;
  finish_stop(strmh);
  return true;
}

zelvo_stream_handle *stream_on_interface_locked(zelvo_device_handle *devh, uint8_t interface_number) {
  for (auto *open : zelvo::list_range<zelvo_stream_handle>(devh->open_streams))
    if (open->streaming_interface && open->streaming_interface->bInterfaceNumber == interface_number) return open;
  return nullptr;
}

// Stops (to the end) and releases a stream that is no longer in its device
// handle's list, so that no other thread reaches it while it goes.
void close_unlinked(zelvo_stream_handle *strmh) {
  if (is_running(strmh) || stop_pending(strmh)) zelvo_stream_stop(strmh);
  zelvo_release_if(strmh->device_handle, strmh->streaming_interface->bInterfaceNumber);
  _zelvo_stream_free_state(strmh);
  std::free(strmh);
}

void unlink_and_close(zelvo_stream_handle *strmh) {
  zelvo_device_handle *devh = strmh->device_handle;
  {
    handle_lock guard(devh);
    zelvo::list_unlink(devh->open_streams, strmh);
  }
  close_unlinked(strmh);
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Payload parsing and frame assembly (USB event thread)                     */
/* ------------------------------------------------------------------------ */

extern "C" void _zelvo_swap_buffers(zelvo_stream_handle *strmh) {
  {
    stream_lock guard(strmh);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    strmh->ready_time.tv_sec = now.tv_sec;
    strmh->ready_time.tv_nsec = now.tv_nsec;
    strmh->ready_bytes = strmh->fill_bytes;
    uint8_t *buf = strmh->fill_buf;
    strmh->fill_buf = strmh->ready_buf;
    strmh->ready_buf = buf;
    uint8_t *meta = strmh->fill_meta_buf;
    strmh->fill_meta_buf = strmh->ready_meta_buf;
    strmh->ready_meta_buf = meta;
    strmh->ready_sequence = strmh->fill_sequence;
    strmh->ready_meta_bytes = strmh->fill_meta_bytes;
    strmh->ready_flags = strmh->fill_flags;
    zelvo::timing_frame_completed(strmh);
    pthread_cond_broadcast(&strmh->frame_cond);
  }
  strmh->fill_flags = 0;
  strmh->fill_sequence++;
  strmh->fill_bytes = 0;
  strmh->fill_meta_bytes = 0;
}

// Cameras that never set EOF (ZELVO_QUIRK_MJPEG_SOI_STARTS_FRAME): in an
// MJPEG stream, image bytes that open with a start-of-image marker begin a
// new frame.
bool soi_starts_frame(const zelvo_stream_handle *strmh, const uint8_t *image, size_t n) {
  return strmh->device_handle && (strmh->device_handle->quirks & ZELVO_QUIRK_MJPEG_SOI_STARTS_FRAME) &&
         strmh->stream_format == ZELVO_FRAME_FORMAT_MJPEG && n >= 2 && image[0] == 0xFF && image[1] == 0xD8;
}

extern "C" void _zelvo_process_payload(zelvo_stream_handle *strmh, const uint8_t *payload, size_t payload_len) {
  zelvo::count(strmh->counters.payloads);
  zelvo::count(strmh->counters.bytes_received, payload_len);
  if (payload_len == 0) {
    zelvo::count(strmh->counters.empty_payloads);
    return;
  }
  if (strmh->device_handle && strmh->device_handle->isight_quirk) {
    process_isight_payload(strmh, payload, payload_len);
    return;
  }
  size_t h = payload[0];
  if (payload_len <= h) zelvo::count(strmh->counters.empty_payloads);
  if (payload_len < h) return;
  if (h < 2) {
    append_image(strmh, payload + h, payload_len - h);
    return;
  }
  int flags = parse_header(strmh, payload, h);
  if (flags < 0) return;
  if (payload_len > h) {
    const uint8_t *image = payload + h;
    const size_t n = payload_len - h;
    if (frame_in_progress(strmh) && soi_starts_frame(strmh, image, n)) end_frame(strmh);
    append_image(strmh, image, n);
    if (flags & kHeaderEof) end_frame(strmh);
  } else if ((flags & kHeaderEof) && frame_in_progress(strmh)) {
    // Many cameras end a frame with a payload of its own that carries no image.
    end_frame(strmh);
  }
}

namespace {

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A packet or a whole transfer of the stream failed: its bytes are lost to
// the frame they belonged to, which is the one in progress or the next.
void note_failed_packet(zelvo_stream_handle *strmh) {
  zelvo::count(strmh->counters.failed_packets);
  strmh->fill_flags |= ZELVO_FRAME_FLAG_ERROR;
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
  int64_t now = monotonic_ns();
  if (strmh->stalls_since_clear < ZELVO_STREAM_TRANSFERS && now < strmh->next_clear_ns) {
    strmh->stalls_since_clear++;
    return true;
  }
  if (strmh->stall_clears_in_row >= zelvo::kMaxStallClears) return false;
  if (now < strmh->next_clear_ns) {
    const int64_t wait = strmh->next_clear_ns - now;
    timespec pause{time_t(wait / 1000000000), long(wait % 1000000000)};
    nanosleep(&pause, nullptr);
  }
  libusb_clear_halt(transfer->dev_handle, transfer->endpoint);
  zelvo::count(strmh->counters.stall_clears);
  strmh->stall_clears_in_row++;
  strmh->stalls_since_clear = 0;
  strmh->next_clear_ns = monotonic_ns() + (kStallBackoffNs << (strmh->stall_clears_in_row - 1));
  return true;
}

}  // namespace

extern "C" void _zelvo_stream_callback(struct libusb_transfer *transfer) {
  auto *strmh = static_cast<zelvo_stream_handle *>(transfer->user_data);
  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED: {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      strmh->xfer_completed_ns = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
      strmh->payload_before_ns = 0;
      strmh->payload_index = strmh->payload_count = 0;
      strmh->failures_in_row = 0;
      strmh->stall_clears_in_row = 0;
      strmh->stalls_since_clear = 0;
      if (transfer->num_iso_packets == 0) {
        _zelvo_process_payload(strmh, transfer->buffer, size_t(transfer->actual_length));
      } else {
        size_t stride = transfer->iso_packet_desc[0].length;
        size_t total = size_t(transfer->length);
        for (int k = 0; k < transfer->num_iso_packets; ++k) {
          const libusb_iso_packet_descriptor &packet = transfer->iso_packet_desc[k];
          if (packet.status != LIBUSB_TRANSFER_COMPLETED) {
            note_failed_packet(strmh);
            continue;
          }
          size_t offset = size_t(k) * stride;
          size_t length = packet.actual_length < packet.length ? packet.actual_length : packet.length;
          if (offset > total || length > total - offset) continue;
          // Packet k went out (count - 1 - k) service intervals before the last.
          strmh->payload_index = uint32_t(k);
          strmh->payload_count = uint32_t(transfer->num_iso_packets);
          strmh->payload_before_ns = int64_t(transfer->num_iso_packets - 1 - k) * strmh->service_interval_ns;
          _zelvo_process_payload(strmh, transfer->buffer + offset, length);
        }
      }
      break;
    }
    case LIBUSB_TRANSFER_CANCELLED:
      release_transfer(strmh, transfer, ZELVO_ERROR_IO);
      return;
    case LIBUSB_TRANSFER_NO_DEVICE:
      release_transfer(strmh, transfer, ZELVO_ERROR_NO_DEVICE);
      return;
    case LIBUSB_TRANSFER_TIMED_OUT:  // a quiet camera: each costs the transfer's time limit
      break;
    case LIBUSB_TRANSFER_STALL:
      if (!is_running(strmh)) break;
      note_failed_packet(strmh);
      if (!recover_from_stall(strmh, transfer)) {
        release_transfer(strmh, transfer, ZELVO_ERROR_PIPE);
        return;
      }
      zelvo::count(strmh->counters.transfer_retries);
      break;
    default:  // errors (EPROTO, EILSEQ, ETIME...) and overflows: transient, within a budget
      if (!is_running(strmh)) break;
      note_failed_packet(strmh);
      if (++strmh->failures_in_row > zelvo::kRetryBudget) {
        release_transfer(strmh, transfer, ZELVO_ERROR_IO);
        return;
      }
      zelvo::count(strmh->counters.transfer_retries);
      break;
  }
  int r = LIBUSB_SUCCESS;
  if (!submit_while_running(strmh, transfer, &r)) {
    release_transfer(strmh, transfer, ZELVO_ERROR_IO);
    return;
  }
  if (r == LIBUSB_SUCCESS) return;
  release_transfer(strmh, transfer, r == LIBUSB_ERROR_NO_DEVICE ? ZELVO_ERROR_NO_DEVICE : ZELVO_ERROR_IO);
}

/* ------------------------------------------------------------------------ */
/* Delivery: callback thread and polling                                     */
/* ------------------------------------------------------------------------ */

extern "C" zelvo_error _zelvo_populate_frame(zelvo_stream_handle *strmh) {
  zelvo_frame &frame = strmh->user_frame;
  // Both buffers are made large enough before anything is written, so a
  // failure leaves the previous delivery intact and consistent.
  if (!grow(frame.data, strmh->user_data_capacity, strmh->ready_bytes)) return ZELVO_ERROR_NO_MEM;
  if (strmh->ready_meta_bytes) {
    void *meta = strmh->user_meta_buf;
    if (!grow(meta, strmh->user_meta_capacity, strmh->ready_meta_bytes)) return ZELVO_ERROR_NO_MEM;
    strmh->user_meta_buf = static_cast<uint8_t *>(meta);
  }

  // The stream's own interface: another interface may use the same indexes.
  const zelvo_frame_desc *desc = zelvo_find_frame_desc_stream(strmh, strmh->committed_ctrl.bFormatIndex,
                                                              strmh->committed_ctrl.bFrameIndex);
  frame.frame_format = strmh->stream_format;
  frame.width = desc ? desc->wWidth : 0;
  frame.height = desc ? desc->wHeight : 0;
  frame.row_stride = row_stride_of(frame.frame_format, frame.width);
  frame.completed_time = strmh->ready_time;
  frame.sequence = strmh->ready_sequence;
  frame.data_size = strmh->ready_bytes;
  frame.flags = strmh->ready_flags;
  if (strmh->ready_bytes) std::memcpy(frame.data, strmh->ready_buf, strmh->ready_bytes);
  // A frame's metadata is its own: a frame that came without any says so,
  // rather than showing the last bytes of an earlier one. The buffer stays
  // for the next frame that has some.
  frame.metadata_size = strmh->ready_meta_bytes;
  frame.metadata = strmh->ready_meta_bytes ? strmh->user_meta_buf : nullptr;
  if (strmh->ready_meta_bytes) std::memcpy(frame.metadata, strmh->ready_meta_buf, strmh->ready_meta_bytes);
  zelvo::timing_deliver(strmh, frame);
  return ZELVO_SUCCESS;
}

extern "C" void *_zelvo_user_caller(void *arg) {
  auto *strmh = static_cast<zelvo_stream_handle *>(arg);
  zelvo::callback_scope on_callback_thread;
  uint32_t last_delivered = 0, last_handed = 0;
  for (;;) {
    zelvo_error err;
    {
      stream_lock guard(strmh);
      if (!is_running(strmh)) return nullptr;
      while (strmh->ready_sequence == last_delivered) {
        pthread_cond_wait(&strmh->frame_cond, &strmh->lock);
        if (!is_running(strmh)) return nullptr;
      }
      last_delivered = strmh->ready_sequence;
      err = _zelvo_populate_frame(strmh);
      if (err == ZELVO_SUCCESS) {
        zelvo::count_gap(strmh->counters, last_handed, last_delivered);
        zelvo::count(strmh->counters.frames_delivered);
        last_handed = last_delivered;
      }
    }
    // A frame that could not be copied out is skipped, never handed over short.
    if (err == ZELVO_SUCCESS) strmh->frame_callback(&strmh->user_frame, strmh->callback_arg);
  }
}

extern "C" ZELVO_API zelvo_error zelvo_stream_get_frame(zelvo_stream_handle *strmh, zelvo_frame **frame,
                                                        int32_t timeout_us) {
  if (!strmh || !frame) return ZELVO_ERROR_INVALID_PARAM;
  if (!is_running(strmh)) return ZELVO_ERROR_INVALID_PARAM;
  if (__atomic_load_n(&strmh->frame_callback, __ATOMIC_ACQUIRE)) return ZELVO_ERROR_CALLBACK_EXISTS;

  stream_lock guard(strmh);
  if (strmh->polled_sequence < strmh->ready_sequence) return deliver_polled(strmh, frame);
  // A stop that finished before we got the lock has sent its last wake-up:
  // answer as a poll woken by it would.
  if (!is_running(strmh)) {
    *frame = nullptr;
    return ZELVO_SUCCESS;
  }
  // Without transfers nothing can wake us with a frame: say so instead of
  // waiting for ever.
  if (stream_dead(strmh)) {
    *frame = nullptr;
    return dead_error(strmh);
  }
  if (timeout_us == -1) {
    *frame = nullptr;
    return ZELVO_SUCCESS;
  }
  if (timeout_us < -1) {  // a time limit that has already passed
    *frame = nullptr;
    return ZELVO_ERROR_TIMEOUT;
  }
  if (timeout_us == 0) {
    pthread_cond_wait(&strmh->frame_cond, &strmh->lock);
  } else {
    timeval now{};
    gettimeofday(&now, nullptr);
    int64_t nsec = int64_t(now.tv_usec) * 1000 + int64_t(timeout_us % 1000000) * 1000;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + timeout_us / 1000000 + nsec / 1000000000;
    deadline.tv_nsec = long(nsec % 1000000000);
    int r = pthread_cond_timedwait(&strmh->frame_cond, &strmh->lock, &deadline);
    if (r != 0 && !(strmh->polled_sequence < strmh->ready_sequence)) {
      *frame = nullptr;
      return r == ETIMEDOUT ? ZELVO_ERROR_TIMEOUT : ZELVO_ERROR_OTHER;
    }
  }
  if (strmh->polled_sequence < strmh->ready_sequence) return deliver_polled(strmh, frame);
  *frame = nullptr;
  return stream_dead(strmh) ? dead_error(strmh) : ZELVO_SUCCESS;
}

/* ------------------------------------------------------------------------ */
/* Damaged frames and the end of a stream                                    */
/* ------------------------------------------------------------------------ */

extern "C" ZELVO_API zelvo_error zelvo_stream_set_drop_flagged(zelvo_stream_handle *strmh, uint8_t drop) {
  if (!strmh) return ZELVO_ERROR_INVALID_PARAM;
  __atomic_store_n(&strmh->drop_flagged, uint8_t(drop ? 1 : 0), __ATOMIC_RELAXED);
  return ZELVO_SUCCESS;
}

extern "C" ZELVO_API zelvo_error zelvo_stream_set_end_callback(zelvo_stream_handle *strmh,
                                                               zelvo_stream_end_callback *cb, void *user_ptr) {
  if (!strmh) return ZELVO_ERROR_INVALID_PARAM;
  stream_lock guard(strmh);
  strmh->end_callback = cb;
  strmh->end_user_data = user_ptr;
  return ZELVO_SUCCESS;
}

/* ------------------------------------------------------------------------ */
/* Stop                                                                      */
/* ------------------------------------------------------------------------ */

extern "C" ZELVO_API zelvo_error zelvo_stream_stop(zelvo_stream_handle *strmh) {
  if (!strmh) return ZELVO_ERROR_INVALID_PARAM;
  const bool began = begin_stop(strmh);
  // From a callback the rest would wait for the calling thread itself (the
  // callback thread's join, or the completions that the event thread runs):
  // it is left to the next stop, start, commit or close on another thread.
  if (zelvo::in_callback()) return began ? ZELVO_SUCCESS : ZELVO_ERROR_INVALID_PARAM;
  // A stop that a callback began is finished here, and counts as this stop.
  if (!began && !stop_pending(strmh)) return ZELVO_ERROR_INVALID_PARAM;
  finish_stop(strmh);
  return ZELVO_SUCCESS;
}

extern "C" ZELVO_API zelvo_error zelvo_stream_get_info(zelvo_stream_handle *strmh, zelvo_stream_info *info) {
  if (!strmh || !info || !is_running(strmh)) return ZELVO_ERROR_INVALID_PARAM;
  stream_lock guard(strmh);
  *info = strmh->info;
  uint32_t held = 0;
  for (auto *transfer : strmh->transfers) held += transfer != nullptr;
  info->transfers = held;
  return ZELVO_SUCCESS;
}

/* ------------------------------------------------------------------------ */
/* Start                                                                     */
/* ------------------------------------------------------------------------ */

extern "C" ZELVO_API zelvo_error zelvo_stream_start(zelvo_stream_handle *strmh, zelvo_frame_callback *cb,
                                                    void *user_ptr, uint8_t flags) {
  (void)flags;  // isochronous or bulk follows from the interface
  if (!strmh) return ZELVO_ERROR_INVALID_PARAM;
  if (is_running(strmh)) return ZELVO_ERROR_BUSY;
  if (!settle(strmh)) return ZELVO_ERROR_BUSY;
  set_running(strmh, true);
  reset_run_state(strmh);
  zelvo::timing_start(strmh);

  const zelvo_stream_ctrl_block &ctrl = strmh->committed_ctrl;
  const zelvo_frame_desc *desc = zelvo_find_frame_desc_stream(strmh, ctrl.bFormatIndex, ctrl.bFrameIndex);
  if (!desc || !desc->format) return fail_start(strmh, ZELVO_ERROR_INVALID_PARAM);
  zelvo_frame_format format = _format_from_guid(desc->format->guidFormat);
  if (format <= ZELVO_FRAME_FORMAT_ANY || format >= ZELVO_FRAME_FORMAT_COUNT) {
    strmh->stream_format = ZELVO_FRAME_FORMAT_ANY;
    return fail_start(strmh, ZELVO_ERROR_NOT_SUPPORTED);
  }
  strmh->stream_format = format;
  // An uncompressed frame has one size: fewer bytes mean a damaged frame.
  strmh->expected_frame_bytes = 0;
  if (desc->bDescriptorSubtype == ZELVO_VS_FRAME_UNCOMPRESSED && desc->format->bBitsPerPixel)
    strmh->expected_frame_bytes = size_t(desc->wWidth) * desc->wHeight * desc->format->bBitsPerPixel / 8;

  zelvo_device_handle *devh = strmh->device_handle;
  const libusb_interface *entry = find_usb_interface(devh->description ? devh->description->config_descriptor : nullptr,
                                                     strmh->streaming_interface->bInterfaceNumber);
  if (!entry) return fail_start(strmh, ZELVO_ERROR_INVALID_PARAM);

  __atomic_store_n(&strmh->frame_callback, cb, __ATOMIC_RELEASE);
  strmh->callback_arg = user_ptr;
  if (cb && _zelvo_create_thread(&strmh->callback_thread, nullptr, _zelvo_user_caller, strmh) != 0) {
    // Without the thread nobody would deliver: refuse the start, and leave no
    // callback set, so that no stop tries to join a thread that never ran.
    __atomic_store_n(&strmh->frame_callback, nullptr, __ATOMIC_RELEASE);
    strmh->callback_arg = nullptr;
    return fail_start(strmh, ZELVO_ERROR_NO_MEM);
  }

  zelvo_error err = entry->num_altsetting > 1 ? start_iso(strmh, *entry) : start_bulk(strmh, *entry);
  if (err == ZELVO_SUCCESS) return ZELVO_SUCCESS;
  set_running(strmh, false);
  if (cb) {
    {
      stream_lock guard(strmh);
      pthread_cond_broadcast(&strmh->frame_cond);
    }
    pthread_join(strmh->callback_thread, nullptr);
    __atomic_store_n(&strmh->frame_callback, nullptr, __ATOMIC_RELEASE);
  }
  return err;
}

extern "C" ZELVO_API zelvo_error zelvo_stream_start_iso(zelvo_stream_handle *strmh, zelvo_frame_callback *cb,
                                                        void *user_ptr) {
  return zelvo_stream_start(strmh, cb, user_ptr, 0);
}

/* ------------------------------------------------------------------------ */
/* Open, commit, close                                                       */
/* ------------------------------------------------------------------------ */

extern "C" ZELVO_API zelvo_error zelvo_stream_ctrl(zelvo_stream_handle *strmh, zelvo_stream_ctrl_block *ctrl) {
  if (!strmh || !ctrl) return ZELVO_ERROR_INVALID_PARAM;
  if (ctrl->bInterfaceNumber != strmh->streaming_interface->bInterfaceNumber) return ZELVO_ERROR_INVALID_PARAM;
  if (is_running(strmh)) return ZELVO_ERROR_BUSY;
  if (!settle(strmh)) return ZELVO_ERROR_BUSY;
  zelvo_error err = zelvo_query_stream_ctrl(strmh->device_handle, ctrl, 0, ZELVO_SET_CUR);
  if (err == ZELVO_SUCCESS) strmh->committed_ctrl = *ctrl;
  return err;
}

zelvo_error _zelvo_stream_init_state(zelvo_stream_handle *strmh) {
  strmh->user_frame.owns_data = 1;
  strmh->fill_buf = static_cast<uint8_t *>(std::malloc(ZELVO_FRAME_BUF_BYTES));
  strmh->ready_buf = static_cast<uint8_t *>(std::malloc(ZELVO_FRAME_BUF_BYTES));
  strmh->fill_meta_buf = static_cast<uint8_t *>(std::malloc(ZELVO_META_BUF_BYTES));
  strmh->ready_meta_buf = static_cast<uint8_t *>(std::malloc(ZELVO_META_BUF_BYTES));
  bool ok = strmh->fill_buf && strmh->ready_buf && strmh->fill_meta_buf && strmh->ready_meta_buf;
  bool have_lock = ok && pthread_mutex_init(&strmh->lock, nullptr) == 0;
  bool have_cond = have_lock && pthread_cond_init(&strmh->frame_cond, nullptr) == 0;
  if (have_cond) return ZELVO_SUCCESS;
  if (have_lock) pthread_mutex_destroy(&strmh->lock);
  std::free(strmh->fill_buf);
  std::free(strmh->ready_buf);
  std::free(strmh->fill_meta_buf);
  std::free(strmh->ready_meta_buf);
  strmh->fill_buf = strmh->ready_buf = strmh->fill_meta_buf = strmh->ready_meta_buf = nullptr;
  return ZELVO_ERROR_NO_MEM;
}

void _zelvo_stream_free_state(zelvo_stream_handle *strmh) {
  std::free(strmh->user_frame.data);
  std::free(strmh->user_meta_buf);
  std::free(strmh->fill_buf);
  std::free(strmh->ready_buf);
  std::free(strmh->fill_meta_buf);
  std::free(strmh->ready_meta_buf);
  zelvo::timing_free(strmh);
  pthread_cond_destroy(&strmh->frame_cond);
  pthread_mutex_destroy(&strmh->lock);
}

extern "C" ZELVO_API zelvo_error zelvo_stream_open_ctrl(zelvo_device_handle *devh, zelvo_stream_handle **strmh_out,
                                                        zelvo_stream_ctrl_block *ctrl) {
  if (!devh || !strmh_out || !ctrl) return ZELVO_ERROR_INVALID_PARAM;
  {
    handle_lock guard(devh);
    if (stream_on_interface_locked(devh, ctrl->bInterfaceNumber)) return ZELVO_ERROR_BUSY;
  }
  zelvo_streaming_interface *vs = _zelvo_find_streaming_interface(devh, ctrl->bInterfaceNumber);
  if (!vs) return ZELVO_ERROR_INVALID_PARAM;

  auto *strmh = zelvo::calloc_record<zelvo_stream_handle>();
  if (!strmh) return ZELVO_ERROR_NO_MEM;
  strmh->streaming_interface = vs;
  strmh->device_handle = devh;

  zelvo_error err = zelvo_claim_if(devh, vs->bInterfaceNumber);
  if (err == ZELVO_SUCCESS) err = zelvo_stream_ctrl(strmh, ctrl);
  if (err != ZELVO_SUCCESS) {
    std::free(strmh);
    return err;
  }
  if (_zelvo_stream_init_state(strmh) != ZELVO_SUCCESS) {
    std::free(strmh);
    return ZELVO_ERROR_NO_MEM;
  }
  {
    // The list is not held across the requests above (a status callback on
    // the event thread may want it while they wait for that thread), so
    // another thread may have opened the interface meanwhile: it keeps it.
    handle_lock guard(devh);
    if (!stream_on_interface_locked(devh, ctrl->bInterfaceNumber)) {
      zelvo::list_append(devh->open_streams, strmh);
      *strmh_out = strmh;
      return ZELVO_SUCCESS;
    }
  }
  _zelvo_stream_free_state(strmh);
  std::free(strmh);
  return ZELVO_ERROR_BUSY;
}

extern "C" ZELVO_API void zelvo_stream_close(zelvo_stream_handle *strmh) {
  if (!strmh) return;
  // The stream's buffers, lock and thread would go while a callback's
  // thread still uses them: refused, with nothing changed.
  if (zelvo::in_callback()) {
    errno = EDEADLK;
    return;
  }
  unlink_and_close(strmh);
}

extern "C" ZELVO_API zelvo_error zelvo_start_streaming(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                                       zelvo_frame_callback *cb, void *user_ptr, uint8_t flags) {
  zelvo_stream_handle *strmh = nullptr;
  zelvo_error err = zelvo_stream_open_ctrl(devh, &strmh, ctrl);
  if (err != ZELVO_SUCCESS) return err;
  err = zelvo_stream_start(strmh, cb, user_ptr, flags);
  if (err != ZELVO_SUCCESS) {
    unlink_and_close(strmh);  // never started: nothing to wait for, also in a callback
    return err;
  }
  return ZELVO_SUCCESS;
}

extern "C" ZELVO_API zelvo_error zelvo_start_iso_streaming(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                                           zelvo_frame_callback *cb, void *user_ptr) {
  return zelvo_start_streaming(devh, ctrl, cb, user_ptr, 0);
}

extern "C" ZELVO_API void zelvo_stop_streaming(zelvo_device_handle *devh) {
  if (!devh) return;
  if (zelvo::in_callback()) {
    // A close would free what the callback's thread still uses: the streams
    // are stopped only, and closed by the next zelvo_stop_streaming or
    // zelvo_close on another thread.
    handle_lock guard(devh);
    for (auto *strmh : zelvo::list_range<zelvo_stream_handle>(devh->open_streams)) begin_stop(strmh);
    return;
  }
  // Each stream leaves the list before it is closed, so a callback that
  // stops the handle's streams meanwhile never meets one being freed.
  for (;;) {
    zelvo_stream_handle *strmh;
    {
      handle_lock guard(devh);
      strmh = devh->open_streams;
      if (!strmh) return;
      zelvo::list_unlink(devh->open_streams, strmh);
    }
    close_unlinked(strmh);
  }
}

bool zelvo::stream_running_on(zelvo_device_handle *devh, uint8_t interface_number) {
  handle_lock guard(devh);
  zelvo_stream_handle *strmh = stream_on_interface_locked(devh, interface_number);
  return strmh && is_running(strmh);
}
