// Capture-time recovery: maps the camera's clock (the STC of the payload
// headers' source clock field) to the host's CLOCK_MONOTONIC. Bytes and
// numbers only: no libusb, no threads, no allocation.
//
// Each payload header with a source clock gives one sample: the STC and the
// 11-bit USB frame number the device read when the payload left, and the
// host's completion time of the transfer that carried it, less the time the
// payload sat in the transfer before the transfer ended. That host time is an
// upper bound of when the STC was read: completions only ever come late, by
// a floor plus jitter. So the fit is a lower envelope: the minimum of the
// samples per slice of device time, and the support line under all of those
// minima at their centre, which late completions cannot pull up. When the
// device's frame numbers keep time with its clock, they give the rate far
// more precisely (both are read on the device at the same instant, so host
// jitter does not enter; the bus clock is the host's): then the slope comes
// from them and only the offset from the lower envelope of recent samples.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvo {

struct clock_sample {
  uint32_t stc;       // device clock ticks
  uint16_t sof;       // USB frame number (11 bits used)
  int64_t host_ns;    // completion time of the transfer, CLOCK_MONOTONIC
  int64_t before_ns;  // how long before the completion the payload was on the bus (>= 0)
};

// What the estimator tells about itself.
struct clock_summary {
  uint32_t frequency;     // ticks per second it works with; 0: none
  double drift_ppm;       // device clock rate over nominal, minus 1, in ppm
  uint32_t samples_used;  // samples behind the current fit
  bool valid;             // device ticks map to host time now
};

class clock_estimator {
 public:
  // Slices of device time the minima are kept for, and how many: together
  // the window the fit looks at.
  static constexpr int64_t kSliceNs = 50000000;
  static constexpr int kSlices = 128;

  // Starts afresh for a clock of `frequency` ticks per second (0: no clock,
  // nothing is ever valid).
  void reset(uint32_t frequency);
  void add(const clock_sample &sample);
  // Host time of device tick count `ticks` (a PTS) for a frame that the host
  // completed at `completed_ns`; false when unknown or implausible.
  bool to_host(uint32_t ticks, int64_t completed_ns, int64_t *host_ns) const;
  // The capture time of a frame from its PTS: to_host, for a PTS that lies
  // as far before the frame's first source clock sample as the previous
  // frame's did (a PTS of nonsense rarely does twice). Call once per frame,
  // after its last sample and before the next frame's first.
  bool capture_time(uint32_t pts, int64_t completed_ns, int64_t *host_ns);
  clock_summary summary() const;

 private:
  struct slice {
    int64_t index;   // slice number (device time / kSliceNs)
    double x_ns;     // device time of the minimum, ns from the reference
    double y_ns;     // host minus device time at the minimum, ns
    double w_ns;     // bus (frame number) minus device time, its maximum, ns
    uint32_t count;  // samples in the slice
  };
  void restart_at(const clock_sample &s);
  void take(int64_t ext, int64_t ext_sof, const clock_sample &s);
  bool sof_trusted() const;
  void refit();
  bool trusted() const;
  double device_ns(int64_t ext) const;

  uint32_t frequency_ = 0;
  bool started_ = false;
  uint32_t last_stc_ = 0;
  uint16_t last_sof_ = 0;
  int64_t last_ext_ = 0;     // unwrapped STC of the last accepted sample
  int64_t last_ext_sof_ = 0; // unwrapped frame number of it
  int64_t ref_sof_ = 0;      // frame number reference
  int64_t last_host_ns_ = 0; // its host time
  int64_t ref_ext_ = 0;      // device reference of x
  int64_t ref_host_ns_ = 0;  // host reference of y
  slice slices_[kSlices] = {};
  int slice_count_ = 0;      // used entries, oldest first
  uint32_t accepted_ = 0, rejected_ = 0, bad_run_ = 0;
  uint32_t sof_checked_ = 0, sof_agreed_ = 0;
  // The fit: host = ref_host + x + a + b * x (x device ns from ref).
  bool fitted_ = false;
  double a_ = 0, b_ = 0;
  double rate_b_ = 0;  // the slope the drift is read from
  uint32_t fit_samples_ = 0;
  // The first source clock of the frame in progress, and the previous
  // frame's time from capture to its first payload, for capture_time.
  bool frame_first_pending_ = true, have_frame_first_ = false;
  uint32_t frame_first_stc_ = 0;
  bool have_delay_ = false;
  double last_delay_ns_ = 0;
};

// The device clock frequency a stream's timestamps count in: the probe
// block's for UVC 1.5 and later, the VideoControl header's before; the other
// one when the preferred one is 0.
uint32_t device_clock_frequency(uint16_t bcdUVC, uint32_t vc_header_frequency, uint32_t probe_frequency);

}  // namespace zelvo
