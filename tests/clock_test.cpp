// The capture-time estimator on its own, fed with the samples a simulated
// camera and bus give: a device clock with offset and drift, frames cut into
// isochronous transfers, completions that come late by a floor plus jitter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "clock.h"
#include "transfers.h"

namespace {

using zelvo::clock_estimator;
using zelvo::clock_sample;

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;

struct camera_model {
  uint32_t frequency = 48000000;
  double drift_ppm = 0;
  uint32_t offset = 0x12345678;
  uint16_t sof_offset = 0;
  double fps = 30;
  int transfers_per_frame = 7;
  int packets = 32;
  int64_t interval_ns = 125000;
  int64_t capture_delay_ns = 8 * kMs;
  int64_t floor_ns = 300000;       // every completion is at least this late
  int64_t jitter_ns = 4 * kMs;     // plus up to this
  double burst_chance = 0.01;      // or, now and then, a burst
  int64_t burst_ns = 20 * kMs;
  bool repeat_scr = false;         // every payload of a frame repeats the frame's first SCR
  uint32_t seed = 7;
};

struct frame_result {
  int64_t truth_ns;      // when the frame was captured
  int64_t completed_ns;  // when its last transfer completed
  bool valid;
  int64_t capture_ns;
};

// What a stream of `seconds` gives; `edit` may change each sample (a camera
// of nonsense) and `pts_of` each frame's PTS.
struct simulation {
  camera_model cam;
  std::function<void(clock_sample &, std::mt19937 &)> edit;
  std::function<uint32_t(uint32_t, std::mt19937 &)> pts_of;
  // A device clock that jumps by this many ticks at `jump_at_ns`.
  int64_t jump_at_ns = -1;
  uint32_t jump_ticks = 0;

  std::vector<frame_result> run(clock_estimator &est, double seconds) const {
    std::mt19937 rng(cam.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    const int64_t t0 = 5 * kSec;
    auto ticks = [&](int64_t t) {
      double dev = double(t - t0) * cam.frequency * (1 + cam.drift_ppm * 1e-6) / 1e9;
      uint64_t whole = uint64_t(int64_t(std::floor(dev)));
      uint32_t stc = uint32_t(cam.offset + whole);
      if (jump_at_ns >= 0 && t - t0 >= jump_at_ns) stc += jump_ticks;
      return stc;
    };
    auto sof = [&](int64_t t) { return uint16_t((cam.sof_offset + (t - t0) / kMs) & 0x7FF); };
    std::vector<frame_result> out;
    int64_t last_completion = 0;
    const int frames = int(seconds * cam.fps);
    for (int n = 0; n < frames; ++n) {
      const int64_t captured = t0 + int64_t(n * 1e9 / cam.fps);
      uint32_t pts = ticks(captured);
      if (pts_of) pts = pts_of(pts, rng);
      int64_t bus = captured + cam.capture_delay_ns;
      clock_sample first{};
      int64_t completion = 0;
      for (int x = 0; x < cam.transfers_per_frame; ++x) {
        const int64_t end = bus + (cam.packets - 1) * cam.interval_ns;
        int64_t late = cam.floor_ns + int64_t(unit(rng) * double(cam.jitter_ns));
        if (unit(rng) < cam.burst_chance) late = cam.burst_ns;
        completion = std::max(end + late, last_completion);  // in order
        last_completion = completion;
        for (int k = 0; k < cam.packets; ++k) {
          const int64_t on_bus = bus + k * cam.interval_ns;
          clock_sample s{ticks(on_bus), sof(on_bus), completion, (cam.packets - 1 - k) * cam.interval_ns};
          if (x == 0 && k == 0) first = s;
          if (cam.repeat_scr) {
            s.stc = first.stc;
            s.sof = first.sof;
          }
          if (edit) edit(s, rng);
          est.add(s);
        }
        bus = end + cam.interval_ns;
      }
      frame_result r{captured, completion, false, 0};
      r.valid = est.capture_time(pts, completion, &r.capture_ns);
      out.push_back(r);
    }
    return out;
  }
};

// Frames completed after the first second that have no capture time, and
// the largest error of those that have one.
struct verdict {
  int missing_after_first_second = 0;
  int64_t worst_error_ns = 0;
  int valid = 0;
};

verdict judge(const std::vector<frame_result> &frames) {
  verdict v;
  const int64_t start = frames.empty() ? 0 : frames.front().truth_ns;
  for (const auto &f : frames) {
    if (f.valid) {
      ++v.valid;
      v.worst_error_ns = std::max(v.worst_error_ns, int64_t(std::llabs(f.capture_ns - f.truth_ns)));
    } else if (f.completed_ns - start > kSec) {
      ++v.missing_after_first_second;
    }
  }
  return v;
}

struct accuracy_case {
  std::string name;
  camera_model cam;
  int64_t max_error_ns = 1 * kMs;
  double drift_tolerance_ppm = 60;  // < 0: not checked
};

void PrintTo(const accuracy_case &c, std::ostream *os) { *os << c.name; }

class Accuracy : public ::testing::TestWithParam<accuracy_case> {};

// Within a millisecond, for every frame after the first second, whatever the
// frequency, the drift, the jitter, a 32-bit wrap of the STC (the 1 MHz
// clocks start just before it) and the 11-bit frame number's wraps. A camera
// that repeats its first SCR in every payload of a frame leaves one sample
// per frame: within the 2 ms the engine promises, the drift read roughly.
TEST_P(Accuracy, FramesAfterTheFirstSecondGetCloseCaptureTimes) {
  simulation sim;
  sim.cam = GetParam().cam;
  clock_estimator est;
  est.reset(sim.cam.frequency);
  auto frames = sim.run(est, 4.0);
  verdict v = judge(frames);
  EXPECT_EQ(v.missing_after_first_second, 0);
  EXPECT_LT(v.worst_error_ns, GetParam().max_error_ns);
  zelvo::clock_summary s = est.summary();
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.frequency, sim.cam.frequency);
  if (GetParam().drift_tolerance_ppm >= 0) {
    EXPECT_NEAR(s.drift_ppm, sim.cam.drift_ppm, GetParam().drift_tolerance_ppm);
  }
  EXPECT_GT(s.samples_used, 50u);
}

camera_model make(uint32_t f, double drift, uint32_t offset, int64_t jitter, double bursts, bool repeat = false) {
  camera_model c;
  c.frequency = f;
  c.drift_ppm = drift;
  c.offset = offset;
  c.jitter_ns = jitter;
  c.burst_chance = bursts;
  c.repeat_scr = repeat;
  c.sof_offset = 2000;  // wraps 48 ms in, and every 2.048 s after
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, Accuracy,
    ::testing::Values(
        accuracy_case{"mhz48_no_jitter", make(48000000, 0, 0x12345678, 0, 0)},
        accuracy_case{"mhz48_drift_plus300_jitter", make(48000000, 300, 0x12345678, 4 * kMs, 0.01)},
        accuracy_case{"mhz48_drift_minus500_jitter", make(48000000, -500, 0x80000000, 4 * kMs, 0.02)},
        accuracy_case{"mhz48_stc_wraps_at_2s", make(48000000, 500, uint32_t(0x100000000ull - 96000000), 4 * kMs, 0.01)},
        accuracy_case{"mhz1_drift_plus500_wraps", make(1000000, 500, 0xFFF00000u, 4 * kMs, 0.01)},
        accuracy_case{"mhz1_drift_minus500", make(1000000, -500, 7, 4 * kMs, 0.01)},
        accuracy_case{"scr_repeated_within_frame", make(48000000, 300, 0x12345678, 4 * kMs, 0.01, true), 2 * kMs,
                      -1}),
    [](const ::testing::TestParamInfo<accuracy_case> &i) { return i.param.name; });

TEST(Estimator, ConvergesWithinTheFirstSecond) {
  simulation sim;
  sim.cam = make(48000000, 300, 1, 4 * kMs, 0.01);
  clock_estimator est;
  est.reset(sim.cam.frequency);
  auto frames = sim.run(est, 1.0);
  ASSERT_FALSE(frames.empty());
  EXPECT_FALSE(frames.front().valid);  // one frame says nothing about a clock
  EXPECT_TRUE(frames.back().valid);
}

// Cameras whose clock fields are nonsense: no capture time at all, so none
// can be wrong.
TEST(Estimator, NonsenseGivesNoCaptureTime) {
  struct nonsense {
    const char *name;
    std::function<void(clock_sample &, std::mt19937 &)> edit;
    std::function<uint32_t(uint32_t, std::mt19937 &)> pts;
  };
  const nonsense cases[] = {
      {"random_scr", [](clock_sample &s, std::mt19937 &r) { s.stc = uint32_t(r()); s.sof = uint16_t(r()); }, nullptr},
      {"random_stc_true_sof", [](clock_sample &s, std::mt19937 &r) { s.stc = uint32_t(r()); }, nullptr},
      {"stc_counts_payloads", [](clock_sample &s, std::mt19937 &) { static uint32_t n = 0; s.stc = n++ * 1000; }, nullptr},
      {"stc_stuck", [](clock_sample &s, std::mt19937 &) { s.stc = 42; }, nullptr},
      {"random_pts", nullptr, [](uint32_t, std::mt19937 &r) { return uint32_t(r()); }},
      {"pts_from_another_clock", nullptr, [](uint32_t p, std::mt19937 &) { return p / 48; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    simulation sim;
    sim.cam = make(48000000, 0, 1000, 4 * kMs, 0.01);
    sim.edit = c.edit;
    sim.pts_of = c.pts;
    clock_estimator est;
    est.reset(sim.cam.frequency);
    verdict v = judge(sim.run(est, 3.0));
    EXPECT_EQ(v.valid, 0);
  }
}

TEST(Estimator, NoClockNoFrequencyNoCaptureTime) {
  clock_estimator est;
  est.reset(48000000);
  int64_t host = 0;
  EXPECT_FALSE(est.capture_time(1000, 2 * kSec, &host));
  EXPECT_FALSE(est.capture_time(2000, 3 * kSec, &host));
  EXPECT_FALSE(est.summary().valid);

  simulation sim;
  sim.cam = make(48000000, 0, 1, 0, 0);
  clock_estimator none;
  none.reset(0);  // a device that states no frequency
  verdict v = judge(sim.run(none, 2.0));
  EXPECT_EQ(v.valid, 0);
  EXPECT_EQ(none.summary().frequency, 0u);
}

// A device clock that jumps (the camera reset it): no capture time far from
// the truth on the way, and after a new convergence close ones again.
TEST(Estimator, ClockJumpStartsTheEstimateAgain) {
  simulation sim;
  sim.cam = make(48000000, 200, 5, 4 * kMs, 0.01);
  sim.jump_at_ns = 2 * kSec;
  sim.jump_ticks = 0x40000000;
  clock_estimator est;
  est.reset(sim.cam.frequency);
  auto frames = sim.run(est, 5.0);
  const int64_t start = frames.front().truth_ns;
  int late_valid = 0;
  for (const auto &f : frames) {
    if (!f.valid) continue;
    EXPECT_LT(int64_t(std::llabs(f.capture_ns - f.truth_ns)), 2 * kMs) << "frame at " << (f.truth_ns - start) / kMs << " ms";
    late_valid += f.truth_ns - start > 4 * kSec;
  }
  EXPECT_GT(late_valid, 20);
}

// Late completions only: a stretch in which every transfer comes 20 ms late
// neither pulls the fit nor makes it start again.
TEST(Estimator, LongBurstsDoNotPullTheFit) {
  simulation sim;
  sim.cam = make(48000000, -300, 5, 4 * kMs, 0.3);
  clock_estimator est;
  est.reset(sim.cam.frequency);
  verdict v = judge(sim.run(est, 4.0));
  EXPECT_EQ(v.missing_after_first_second, 0);
  EXPECT_LT(v.worst_error_ns, 2 * kMs);
}

TEST(Estimator, PtsFarFromTheSourceClockIsRefused) {
  simulation sim;
  sim.cam = make(48000000, 0, 5, 0, 0);
  clock_estimator est;
  est.reset(sim.cam.frequency);
  auto frames = sim.run(est, 2.0);
  ASSERT_TRUE(frames.back().valid);
  // Three seconds before the newest sample, or one after it.
  int64_t host = 0;
  uint32_t now = uint32_t(5 + 48000000ull * 2);
  EXPECT_FALSE(est.to_host(now - 3 * 48000000u, frames.back().completed_ns, &host));
  EXPECT_FALSE(est.to_host(now + 48000000u, frames.back().completed_ns, &host));
  // A frame completed long after the newest sample: the fit is stale.
  EXPECT_FALSE(est.to_host(now, frames.back().completed_ns + 10 * kSec, &host));
}

TEST(ClockFrequency, ByVersion) {
  struct row {
    uint16_t bcd;
    uint32_t vc, probe, want;
  };
  const row rows[] = {
      {0x0100, 48000000, 30000000, 48000000}, {0x0110, 48000000, 30000000, 48000000},
      {0x0150, 48000000, 30000000, 30000000}, {0x0150, 48000000, 0, 48000000},
      {0x0110, 0, 30000000, 30000000},        {0x0100, 0, 0, 0},
  };
  for (const auto &r : rows)
    EXPECT_EQ(zelvo::device_clock_frequency(r.bcd, r.vc, r.probe), r.want) << std::hex << r.bcd;
}

TEST(ServiceInterval, BySpeedAndInterval) {
  EXPECT_EQ(zelvo::iso_service_interval_ns(3, 1), 125000);   // high speed, every microframe
  EXPECT_EQ(zelvo::iso_service_interval_ns(3, 4), 1000000);  // every eighth
  EXPECT_EQ(zelvo::iso_service_interval_ns(4, 1), 125000);   // super speed
  EXPECT_EQ(zelvo::iso_service_interval_ns(2, 1), 1000000);  // full speed counts frames
  EXPECT_EQ(zelvo::iso_service_interval_ns(0, 1), 125000);   // unknown: taken for high speed
  EXPECT_EQ(zelvo::iso_service_interval_ns(3, 0), 125000);   // out of range: clamped
  EXPECT_EQ(zelvo::iso_service_interval_ns(3, 200), int64_t(125000) << 15);
}

}  // namespace
