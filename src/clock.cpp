// Capture-time recovery: the lower-envelope fit of the camera's clock
// against the host's (see clock.h).
#include "clock.h"

#include <cmath>
#include <cstring>

namespace zelvo {

namespace {

constexpr double kNsPerSec = 1e9;
// Rates further from nominal than this are not a drifting crystal but a
// wrong frequency or a clock of nonsense: no capture times then. Crystals
// stay within a few hundred ppm; the margin is for the noise of a young fit.
constexpr double kMaxDrift = 5000e-6;
// Before a fit exists, a sample fits its predecessor when host and device
// gaps differ by less than this (completions may come tens of ms late).
constexpr double kContinuityNs = 60e6;
// Once fitted: how far below the line (early) and above it (late) a sample
// may lie. Nothing completes before it was sent, so the first is tight.
constexpr double kEarlyNs = 5e6;
constexpr double kLateNs = 250e6;
// Samples in a row that contradict the fit: the camera's clock jumped, so
// the estimation starts again from the newest.
constexpr uint32_t kRestartRun = 16;
// What a fit needs before it is trusted.
constexpr int kMinSlices = 5;
constexpr double kMinSpanNs = 200e6;
// A PTS up to this much older than the newest source clock sample, or this
// little newer, is believed.
constexpr double kPtsBeforeNs = 1.5e9;
constexpr double kPtsAfterNs = 50e6;
// Samples older than this say nothing about a frame completed now.
constexpr int64_t kStaleNs = 2000000000;
// A capture instant after its frame's completion (beyond the estimator's
// own error) or long before it is not believed.
constexpr double kCaptureAfterCompletionNs = 5e6;
constexpr double kCaptureBeforeCompletionNs = 2e9;
// The stretch of recent device time whose lowest sample sets the offset when
// the frame numbers give the rate: not the whole window, so that a small
// difference between the bus's clock and CLOCK_MONOTONIC cannot add up much.
constexpr double kInterceptSpanNs = 4e9;
// Samples per slice, on average, for the frame numbers to give the rate.
constexpr uint32_t kDenseSlice = 8;
// Minima this close above the support line make the envelope the rate is
// read from.
constexpr double kEnvelopeBandNs = 300e3;
// How much the time from capture to first payload may change between frames.
constexpr double kDelayChangeNs = 20e6;

}  // namespace

void clock_estimator::reset(uint32_t frequency) {
  *this = clock_estimator();
  frequency_ = frequency;
}

double clock_estimator::device_ns(int64_t ext) const { return double(ext - ref_ext_) * kNsPerSec / frequency_; }

void clock_estimator::restart_at(const clock_sample &s) {
  uint32_t frequency = frequency_;
  uint32_t sof_checked = sof_checked_, sof_agreed = sof_agreed_;
  reset(frequency);
  // Whether the device's frame numbers can be trusted is a property of the
  // device, not of this stretch of its clock.
  sof_checked_ = sof_checked;
  sof_agreed_ = sof_agreed;
  started_ = true;
  ref_ext_ = s.stc;
  ref_sof_ = s.sof;
  ref_host_ns_ = s.host_ns - s.before_ns;
  take(s.stc, s.sof, s);
}

void clock_estimator::take(int64_t ext, int64_t ext_sof, const clock_sample &s) {
  const int64_t u = s.host_ns - s.before_ns;
  last_stc_ = s.stc;
  last_sof_ = s.sof;
  last_ext_ = ext;
  last_ext_sof_ = ext_sof;
  last_host_ns_ = u;
  ++accepted_;
  const double x = device_ns(ext);
  const double y = double(u - ref_host_ns_) - x;
  const double w = double(ext_sof - ref_sof_) * 1e6 - x;
  const int64_t index = int64_t(std::floor(x / double(kSliceNs)));

  bool changed = false;
  if (slice_count_ > 0 && index < slices_[0].index) return;  // older than the window
  int at = slice_count_ - 1;
  while (at >= 0 && slices_[at].index > index) --at;
  if (at >= 0 && slices_[at].index == index) {
    slice &sl = slices_[at];
    ++sl.count;
    if (w > sl.w_ns) {
      sl.w_ns = w;
      changed = true;
    }
    if (y < sl.y_ns) {
      sl.y_ns = y;
      sl.x_ns = x;
      changed = true;
    }
  } else {
    int pos = at + 1;
    if (pos < slice_count_) {
      // Between two kept slices: a sample that arrived out of order.
      if (slice_count_ == kSlices) return;
      std::memmove(&slices_[pos + 1], &slices_[pos], sizeof(slice) * size_t(slice_count_ - pos));
    } else if (slice_count_ == kSlices) {
      std::memmove(&slices_[0], &slices_[1], sizeof(slice) * (kSlices - 1));
      --slice_count_;
      --pos;
    }
    slices_[pos] = slice{index, x, y, w, 1};
    ++slice_count_;
    while (slice_count_ > 0 && slices_[slice_count_ - 1].index - slices_[0].index >= kSlices) {
      std::memmove(&slices_[0], &slices_[1], sizeof(slice) * size_t(slice_count_ - 1));
      --slice_count_;
    }
    changed = true;
  }
  if (changed) refit();
}

// The support line of the slices' lower convex hull at their mean device
// time: below every minimum, touching the hull edge over the centre.
void clock_estimator::refit() {
  fitted_ = false;
  if (slice_count_ < 2) return;
  int hull[kSlices];
  int n = 0;
  double mean_x = 0;
  uint32_t samples = 0;
  for (int i = 0; i < slice_count_; ++i) {
    const slice &p = slices_[i];
    mean_x += p.x_ns;
    samples += p.count;
    while (n >= 2) {
      const slice &o = slices_[hull[n - 2]], &a = slices_[hull[n - 1]];
      double cross = (a.x_ns - o.x_ns) * (p.y_ns - o.y_ns) - (a.y_ns - o.y_ns) * (p.x_ns - o.x_ns);
      if (cross > 0) break;
      --n;
    }
    hull[n++] = i;
  }
  mean_x /= slice_count_;
  int edge = 0;
  while (edge + 2 < n && slices_[hull[edge + 1]].x_ns < mean_x) ++edge;
  const slice &p = slices_[hull[edge]], &q = slices_[hull[edge + 1]];
  if (!(q.x_ns > p.x_ns)) return;
  b_ = (q.y_ns - p.y_ns) / (q.x_ns - p.x_ns);
  a_ = p.y_ns - b_ * p.x_ns;
  // The rate that is read out: the two minima the line rests on are noisy
  // for it, so a least squares line through all minima close to the support
  // line gives it, when they spread over half the window at least.
  rate_b_ = b_;
  double sx = 0, sy = 0, sxx = 0, sxy = 0, lo = 0, hi = 0;
  int m = 0;
  for (int i = 0; i < slice_count_; ++i) {
    const slice &sl = slices_[i];
    if (sl.y_ns - (a_ + b_ * sl.x_ns) > kEnvelopeBandNs) continue;
    const double x = sl.x_ns - mean_x;
    lo = m ? std::fmin(lo, x) : x;
    hi = m ? std::fmax(hi, x) : x;
    sx += x;
    sy += sl.y_ns;
    sxx += x * x;
    sxy += x * sl.y_ns;
    ++m;
  }
  const double det = m * sxx - sx * sx;
  const double span = slices_[slice_count_ - 1].x_ns - slices_[0].x_ns;
  if (m >= 3 && det > 0 && hi - lo >= span / 2) rate_b_ = (m * sxy - sx * sy) / det;

  // Only dense samples put a reading close to each frame boundary.
  if (sof_trusted() && slice_count_ >= 3 && samples >= kDenseSlice * uint32_t(slice_count_)) {
    // The rate from the frame numbers: a least squares line through each
    // slice's latest reading relative to its frame start (the samples are
    // dense, so it lies close to the frame boundary); the offset then from
    // the lowest recent sample under that slope.
    sx = sy = sxx = sxy = 0;
    for (int i = 0; i < slice_count_; ++i) {
      const double x = slices_[i].x_ns - mean_x;
      sx += x;
      sy += slices_[i].w_ns;
      sxx += x * x;
      sxy += x * slices_[i].w_ns;
    }
    const double n = slice_count_;
    const double d = n * sxx - sx * sx;
    if (d > 0) {
      b_ = rate_b_ = (n * sxy - sx * sy) / d;
      const double recent = slices_[slice_count_ - 1].x_ns - kInterceptSpanNs;
      bool any = false;
      for (int i = slice_count_ - 1; i >= 0 && (slices_[i].x_ns >= recent || !any); --i) {
        const double a = slices_[i].y_ns - b_ * slices_[i].x_ns;
        if (!any || a < a_) a_ = a;
        any = true;
      }
    }
  }
  fit_samples_ = samples;
  fitted_ = true;
}

void clock_estimator::add(const clock_sample &s) {
  if (frequency_ == 0 || s.before_ns < 0) return;
  if (frame_first_pending_) {
    frame_first_stc_ = s.stc;
    have_frame_first_ = true;
    frame_first_pending_ = false;
  }
  if (!started_) {
    restart_at(s);
    return;
  }
  // A repeated source clock adds nothing: its first copy was the earliest.
  if (s.stc == last_stc_ && (s.sof & 0x7FF) == (last_sof_ & 0x7FF)) return;
  const int64_t u = s.host_ns - s.before_ns;
  const double host_gap = double(u - last_host_ns_);
  // Unwrap: of all 32-bit wrap counts, take the one whose device gap comes
  // nearest to the host gap.
  const double span = 4294967296.0;
  const uint32_t raw = s.stc - last_stc_;
  const double expected = host_gap * frequency_ / kNsPerSec;
  // (Bounded: a host gap of years would not come from this clock anyway.)
  const double wraps = std::fmax(-1e6, std::fmin(1e6, std::nearbyint((expected - double(raw)) / span)));
  const int64_t delta = int64_t(raw) + int64_t(wraps) * (int64_t(1) << 32);
  const int64_t ext = last_ext_ + delta;
  const double dev_gap = double(delta) * kNsPerSec / frequency_;

  bool ok;
  if (trusted()) {
    const double x = device_ns(ext);
    const double r = double(u - ref_host_ns_) - x - (a_ + b_ * x);
    ok = r > -kEarlyNs && r < kLateNs;
  } else {
    ok = std::fabs(host_gap - dev_gap) < kContinuityNs + kMaxDrift * std::fabs(dev_gap);
  }
  // Frame numbers count milliseconds of the bus: their gap must match the
  // device's, once they have shown that they usually do.
  if (dev_gap >= 0 && dev_gap < 1e9) {
    int dsof = int((s.sof - last_sof_) & 0x7FF);
    int diff = dsof - int(std::lround(dev_gap / 1e6));
    diff = ((diff % 2048) + 2048 + 1024) % 2048 - 1024;
    bool agree = diff >= -2 && diff <= 2;
    if (sof_checked_ < 64) {
      ++sof_checked_;
      sof_agreed_ += agree;
    } else if (sof_trusted() && !agree) {
      ok = false;
    }
  }
  if (ok && delta < 0) return;  // a little out of order: nothing new
  // The frame number's 11-bit wraps: the count nearest to the device gap.
  const int64_t dsof = int64_t((s.sof - last_sof_) & 0x7FF);
  const int64_t sof_wraps =
      int64_t(std::fmax(-1e9, std::fmin(1e9, std::nearbyint((dev_gap / 1e6 - double(dsof)) / 2048.0))));
  const int64_t ext_sof = last_ext_sof_ + dsof + sof_wraps * 2048;
  if (!ok) {
    ++rejected_;
    if (++bad_run_ >= kRestartRun) restart_at(s);
    return;
  }
  bad_run_ = 0;
  // Old counts fade, so the share of rejections describes the recent past.
  if (accepted_ + rejected_ >= 4096) {
    accepted_ /= 2;
    rejected_ /= 2;
  }
  take(ext, ext_sof, s);
}

// Frame numbers that kept time with the device clock in nine of ten of the
// first samples.
bool clock_estimator::sof_trusted() const { return sof_checked_ >= 64 && sof_agreed_ * 10 >= sof_checked_ * 9; }

// A fit over enough device time, with a rate a crystal can have.
bool clock_estimator::trusted() const {
  return fitted_ && slice_count_ >= kMinSlices && slices_[slice_count_ - 1].x_ns - slices_[0].x_ns >= kMinSpanNs &&
         std::fabs(b_) <= kMaxDrift;
}

clock_summary clock_estimator::summary() const {
  clock_summary out{};
  out.frequency = frequency_;
  // Mostly rejected samples mean a clock the fit may have found by chance.
  out.valid = trusted() && rejected_ * 4 <= accepted_;
  if (fitted_) {
    // host = device * (1 + b): the device runs at 1 / (1 + b) of nominal.
    out.drift_ppm = (1.0 / (1.0 + rate_b_) - 1.0) * 1e6;
    out.samples_used = fit_samples_;
  }
  return out;
}

bool clock_estimator::to_host(uint32_t ticks, int64_t completed_ns, int64_t *host_ns) const {
  if (!summary().valid) return false;
  if (completed_ns - last_host_ns_ > kStaleNs) return false;
  const int64_t delta = int32_t(ticks - last_stc_);
  const double dev_gap = double(delta) * kNsPerSec / frequency_;
  if (dev_gap < -kPtsBeforeNs || dev_gap > kPtsAfterNs) return false;
  const double x = device_ns(last_ext_ + delta);
  const double host = double(ref_host_ns_) + x + a_ + b_ * x;
  const double completed = double(completed_ns);
  if (host > completed + kCaptureAfterCompletionNs || host < completed - kCaptureBeforeCompletionNs) return false;
  *host_ns = int64_t(std::llround(host));
  return true;
}

bool clock_estimator::capture_time(uint32_t pts, int64_t completed_ns, int64_t *host_ns) {
  // From capture to the first payload is the camera's pipeline: about the
  // same from frame to frame (exposure changes move it a little). A PTS that
  // keeps no such distance to its frame's source clock counts something else.
  bool steady = false;
  if (have_frame_first_ && frequency_) {
    const double delay = double(int32_t(frame_first_stc_ - pts)) * kNsPerSec / frequency_;
    if (delay >= -kPtsAfterNs && delay <= kPtsBeforeNs) {
      steady = have_delay_ && std::fabs(delay - last_delay_ns_) < kDelayChangeNs;
      have_delay_ = true;
      last_delay_ns_ = delay;
    } else {
      have_delay_ = false;
    }
  }
  frame_first_pending_ = true;
  have_frame_first_ = false;
  return steady && to_host(pts, completed_ns, host_ns);
}

uint32_t device_clock_frequency(uint16_t bcdUVC, uint32_t vc_header_frequency, uint32_t probe_frequency) {
  if (bcdUVC >= 0x0150) return probe_frequency ? probe_frequency : vc_header_frequency;
  return vc_header_frequency ? vc_header_frequency : probe_frequency;
}

}  // namespace zelvo
