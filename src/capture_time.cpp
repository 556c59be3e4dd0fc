// Capture times in the streaming engine: the payload headers' PTS and source
// clock taken on the event thread, the estimator (clock.cpp) fed with them,
// and what a completed frame carries out: its capture time, its PTS, the
// estimator's state and, when asked for, the log of its payload headers.
#include <pthread.h>

#include <cstring>

#include <libusb.h>

#include "bytes.h"
#include "internal.h"

namespace zelvo {

namespace {

// Bits of the payload header's second byte. They also fix the layout behind it: a PTS takes 4
// bytes at offset 2, and the source clock takes 6 bytes after it, or at offset 2 when there is no
// PTS.
constexpr uint8_t kHeaderPts = 0x04;
constexpr uint8_t kHeaderScr = 0x08;
constexpr uint8_t kHeaderError = 0x40;

// Holds the stream's mutex for a scope, so each early return unlocks it. Copying is disabled
// because a second destructor would unlock the mutex again.
class locked {
 public:
  explicit locked(zelvo_stream_handle *strmh) : mutex_(&strmh->lock) { pthread_mutex_lock(mutex_); }
  ~locked() { pthread_mutex_unlock(mutex_); }
  locked(const locked &) = delete;
  locked &operator=(const locked &) = delete;

 private:
  pthread_mutex_t *mutex_;
};

// Splits nanoseconds into whole seconds and the rest: 1500000000 becomes 1 s and 500000000 ns.
// Expects ns >= 0, since the remainder takes the sign of ns.
zelvo_timespec to_timespec(int64_t ns) {
  zelvo_timespec t{};
  t.tv_sec = ns / 1000000000;
  t.tv_nsec = ns % 1000000000;
  return t;
}

// Appends to the log of the frame in progress. Once the log is full, further headers are dropped,
// so a frame's earliest ones are kept.
void log_header(zelvo_stream_handle *strmh, const uint8_t *header, size_t h) {
  if (!strmh->fill_headers || strmh->fill_header_count >= strmh->header_log_max) return;
  zelvo_payload_header &rec = strmh->fill_headers[strmh->fill_header_count++];
  rec.completed_time = to_timespec(strmh->xfer_completed_ns);
  rec.packet_index = strmh->payload_index;
  rec.packet_count = strmh->payload_count;
  rec.service_interval_ns = uint32_t(strmh->service_interval_ns);
  rec.length = uint8_t(h < ZELVO_PAYLOAD_HEADER_BYTES ? h : ZELVO_PAYLOAD_HEADER_BYTES);
  // The buffers are reused from frame to frame, so the tail behind a short header is zeroed rather
  // than left with old bytes.
  std::memset(rec.bytes, 0, sizeof rec.bytes);
  std::memcpy(rec.bytes, header, rec.length);
}

// free accepts null, so this also cleans up after a partly failed allocation and may run twice.
void free_logs(zelvo_stream_handle *strmh) {
  std::free(strmh->fill_headers);
  std::free(strmh->ready_headers);
  std::free(strmh->user_headers);
  strmh->fill_headers = strmh->ready_headers = strmh->user_headers = nullptr;
  strmh->fill_header_count = strmh->ready_header_count = strmh->user_header_count = 0;
  strmh->header_log_max = 0;
}

// dwClockFrequency of the VideoControl header as the device wrote it. The
// description keeps it for UVC 1.0 only, but 1.1 devices state their clock
// there too.
uint32_t vc_header_clock(const zelvo_device_info &info) {
  const libusb_config_descriptor *config = info.config_descriptor;
  if (!config || !config->interface) return 0;
  const uint8_t number = info.control_interface.bInterfaceNumber;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface &entry = config->interface[i];
    if (entry.num_altsetting < 1 || !entry.altsetting) continue;
    const libusb_interface_descriptor &alt = entry.altsetting[0];
    if (alt.bInterfaceNumber != number) continue;
    // extra_length is signed; a negative value cast to size_t would become a huge length.
    const uint32_t found = vc_header_clock_in(alt.extra, alt.extra_length > 0 ? size_t(alt.extra_length) : 0);
    if (found) return found;
  }
  return 0;
}

}  // namespace

// Walks descriptors by their leading length byte and returns 0 when no header with a clock turns
// up. The subtraction length - at cannot wrap, because a step is taken only after len was found to
// fit in the rest.
uint32_t vc_header_clock_in(const uint8_t *bytes, size_t length) {
  size_t at = 0;
  while (bytes && length - at >= 2) {
    const size_t len = bytes[at];
    // A length of 0 would keep the loop in place forever.
    if (len < 2 || len > length - at) return 0;
    // CS_INTERFACE, VC_HEADER, long enough for the clock field.
    if (bytes[at + 1] == 0x24 && len >= 11 && bytes[at + 2] == 0x01) return get_le32(bytes + at + 7);
    at += len;
  }
  return 0;
}

void timing_start(zelvo_stream_handle *strmh) {
  uint32_t frequency = 0;
  if (const zelvo_device_info *info = strmh->device_handle ? strmh->device_handle->description : nullptr) {
    const zelvo_control_interface &vc = info->control_interface;
    const uint32_t header = vc.dwClockFrequency ? vc.dwClockFrequency : vc_header_clock(*info);
    // With bcdUVC 0x0110 the header's value wins, from 0x0150 on the committed one, and a 0 falls
    // back to the other. If the result is 0, the estimator ignores every sample and frames get no
    // capture time.
    frequency = device_clock_frequency(vc.bcdUVC, header, strmh->committed_ctrl.dwClockFrequency);
  }
  strmh->clock.reset(frequency);
  strmh->xfer_completed_ns = 0;
  strmh->payload_before_ns = 0;
  strmh->payload_index = strmh->payload_count = 0;
  strmh->fill_has_pts = 0;
  strmh->fill_header_count = 0;
  locked guard(strmh);
  strmh->ready_has_pts = strmh->ready_has_capture = 0;
  strmh->ready_clock = zelvo_clock_state{};
  strmh->ready_header_count = 0;
}

// Needs h >= 2, as the flags are read unchecked. The transfer's completion time and the payload's
// position must be set on the stream before the call.
void timing_header(zelvo_stream_handle *strmh, const uint8_t *header, size_t h) {
  log_header(strmh, header, h);
  const uint8_t flags = header[1];
  // A header flagged as an error is already in the log, but its times must not reach the frame or
  // the estimator.
  if (flags & kHeaderError) return;
  size_t pos = 2;
  if (flags & kHeaderPts) {
    if (h < 6) return;  // a header too short for the fields it announces says nothing
    // The first PTS of a frame stands; later payloads do not replace it.
    if (!strmh->fill_has_pts) {
      strmh->fill_pts = get_le32(header + 2);
      strmh->fill_has_pts = 1;
    }
    pos = 6;
  }
  // With a PTS the header must have 12 bytes, without one 8. A completion time of 0 means there is
  // no host time to pair the clock with.
  if ((flags & kHeaderScr) && h >= pos + 6 && strmh->xfer_completed_ns) {
    clock_sample sample{};
    sample.stc = get_le32(header + pos);
    sample.sof = uint16_t(get_le16(header + pos + 4) & 0x7FF);
    sample.host_ns = strmh->xfer_completed_ns;
    sample.before_ns = strmh->payload_before_ns;
    strmh->clock.add(sample);
  }
}

void timing_frame_dropped(zelvo_stream_handle *strmh) {
  strmh->fill_has_pts = 0;
  strmh->fill_header_count = 0;
}

// Moves the finished frame's timing from the fill fields to the ready ones. It relies on
// ready_time being set already and takes no lock itself, so the caller has to hold it.
void timing_frame_completed(zelvo_stream_handle *strmh) {
  strmh->ready_has_pts = strmh->fill_has_pts;
  strmh->ready_pts = strmh->fill_pts;
  int64_t completed = strmh->ready_time.tv_sec * 1000000000 + strmh->ready_time.tv_nsec;
  int64_t capture = 0;
  // This call updates the estimator's record of the previous frame's delay, so it must run once
  // per frame. The first frame after a start gets no capture time, having no earlier delay to
  // compare with.
  strmh->ready_has_capture = strmh->fill_has_pts && strmh->clock.capture_time(strmh->fill_pts, completed, &capture);
  strmh->ready_capture_time = strmh->ready_has_capture ? to_timespec(capture) : zelvo_timespec{};
  clock_summary s = strmh->clock.summary();
  strmh->ready_clock.frequency = s.frequency;
  strmh->ready_clock.drift_ppm = s.drift_ppm;
  strmh->ready_clock.samples_used = s.samples_used;
  strmh->ready_clock.valid = s.valid;
  // Swapping the buffers hands over the log without copying; the old ready buffer is then
  // overwritten from its start.
  zelvo_payload_header *log = strmh->fill_headers;
  strmh->fill_headers = strmh->ready_headers;
  strmh->ready_headers = log;
  strmh->ready_header_count = strmh->fill_header_count;
  strmh->fill_has_pts = 0;
  strmh->fill_header_count = 0;
}

void timing_deliver(zelvo_stream_handle *strmh, zelvo_frame &frame) {
  // Both bits are cleared first, so flags left from an earlier delivery cannot survive.
  frame.flags &= ~(ZELVO_FRAME_FLAG_CAPTURE_TIME | ZELVO_FRAME_FLAG_PTS);
  if (strmh->ready_has_pts) frame.flags |= ZELVO_FRAME_FLAG_PTS;
  if (strmh->ready_has_capture) frame.flags |= ZELVO_FRAME_FLAG_CAPTURE_TIME;
  frame.pts = strmh->ready_has_pts ? strmh->ready_pts : 0;
  frame.capture_time = strmh->ready_capture_time;
  strmh->user_header_count = 0;
  if (strmh->user_headers && strmh->ready_headers) {
    // The copy fits because all three buffers hold header_log_max records. The user's copy stays
    // unchanged when the next completed frame swaps the other two.
    std::memcpy(strmh->user_headers, strmh->ready_headers, strmh->ready_header_count * sizeof(zelvo_payload_header));
    strmh->user_header_count = strmh->ready_header_count;
  }
}

void timing_free(zelvo_stream_handle *strmh) { free_logs(strmh); }

}  // namespace zelvo

// Reports the state as of the last completed frame, all zero if none has completed since the
// stream's timing was started.
extern "C" ZELVO_API zelvo_error zelvo_stream_get_clock_state(zelvo_stream_handle *strmh, zelvo_clock_state *state) {
  if (!strmh || !state) return ZELVO_ERROR_INVALID_PARAM;
  zelvo::locked guard(strmh);
  *state = strmh->ready_clock;
  return ZELVO_SUCCESS;
}

extern "C" ZELVO_API zelvo_error zelvo_stream_set_header_log(zelvo_stream_handle *strmh, size_t max_headers) {
  if (!strmh) return ZELVO_ERROR_INVALID_PARAM;
  // log_header writes to these buffers without locking, so they may be replaced only while the
  // stream is stopped.
  if (__atomic_load_n(&strmh->running, __ATOMIC_ACQUIRE)) return ZELVO_ERROR_BUSY;
  if (max_headers > ZELVO_HEADER_LOG_MAX) return ZELVO_ERROR_INVALID_PARAM;
  zelvo::locked guard(strmh);
  zelvo::free_logs(strmh);
  if (max_headers == 0) return ZELVO_SUCCESS;
  size_t bytes = max_headers * sizeof(zelvo_payload_header);
  strmh->fill_headers = static_cast<zelvo_payload_header *>(std::malloc(bytes));
  strmh->ready_headers = static_cast<zelvo_payload_header *>(std::malloc(bytes));
  strmh->user_headers = static_cast<zelvo_payload_header *>(std::malloc(bytes));
  // All three buffers or none: after a failure the log is off and the previous one is gone.
  if (!strmh->fill_headers || !strmh->ready_headers || !strmh->user_headers) {
    zelvo::free_logs(strmh);
    return ZELVO_ERROR_NO_MEM;
  }
  strmh->header_log_max = max_headers;
  return ZELVO_SUCCESS;
}

// The caller borrows the array: the next delivery overwrites it, and setting the log size or
// freeing the stream's timing releases it. Without a log this succeeds with null and 0.
extern "C" ZELVO_API zelvo_error zelvo_stream_get_header_log(zelvo_stream_handle *strmh,
                                                             const zelvo_payload_header **headers, size_t *count) {
  if (!strmh || !headers || !count) return ZELVO_ERROR_INVALID_PARAM;
  *headers = strmh->user_headers;
  *count = strmh->user_header_count;
  return ZELVO_SUCCESS;
}
