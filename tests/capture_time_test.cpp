// Capture times end to end: the emulated camera's device clock (frequency,
// offset, drift), its capture delay and the host's completion jitter, against
// the true capture instant the emulator records for every frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"
#include "camera_bench.h"
#include "emu.h"
#include "internal.h"
#include "next_frame.h"

namespace {

using namespace std::chrono_literals;
using zelvo_emu::Clock;

constexpr int64_t kMs = 1000000;
// How far a capture time may be from the truth. Completions reach the
// library a little late even on an idle machine, a bias no estimator can see;
// under AddressSanitizer the instrumented event thread adds its own, larger
// and steady delay (a bulk camera's capture times sat 2.6 ms off), so the
// bound there is wider. The plain build holds the tight one.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kCaptureBound = 5 * kMs;
#else
constexpr int64_t kCaptureBound = 2 * kMs;
#endif

int64_t ns(const zelvo_timespec &t) { return t.tv_sec * 1000000000 + t.tv_nsec; }
int64_t ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct delivered {
  uint32_t sequence, flags, pts;
  int64_t capture_ns, completed_ns;
  std::vector<zelvo_payload_header> headers;
};

struct camera_setup {
  std::string name;
  zelvo_emu::CameraOptions options;
  uint32_t probe_clock = 0;
  zelvo_emu::DeviceClock clock;
  zelvo_emu::Jitter jitter;
  double drift_tolerance_ppm = 50;
};

void PrintTo(const camera_setup &c, std::ostream *os) { *os << c.name; }

class CaptureTimes : public ::testing::Test, protected zelvo_test::camera_bench {
 protected:
  void TearDown() override {
    if (strmh_) zelvo_stream_close(strmh_);
    close_all();
  }

  ::testing::AssertionResult open(const camera_setup &setup) {
    if (!start()) return ::testing::AssertionFailure() << "umockdev preload not active";
    zelvo_emu::DeviceSpec spec = zelvo_emu::default_camera(setup.options);
    spec.probe_clock = setup.probe_clock;
    cam_ = &add(spec);
    cam_->jitter(setup.jitter);
    cam_->video().fps(30).clock(setup.clock);
    if (auto r = init(); !r) return r;
    if (auto r = hold_open(*cam_, &devh_); !r) return r;
    zelvo_stream_ctrl_block ctrl{};
    if (zelvo_error e = zelvo_get_stream_ctrl_format_size(devh_, &ctrl, ZELVO_FRAME_FORMAT_YUYV, 320, 240, 30))
      return ::testing::AssertionFailure() << "format " << e;
    if (zelvo_error e = zelvo_stream_open_ctrl(devh_, &strmh_, &ctrl))
      return ::testing::AssertionFailure() << "open " << e;
    return ::testing::AssertionSuccess();
  }

  // Streams for `length` of wall time, polling; the frames it got.
  std::vector<delivered> stream(std::chrono::milliseconds length) {
    std::vector<delivered> out;
    EXPECT_EQ(zelvo_stream_start(strmh_, nullptr, nullptr, 0), ZELVO_SUCCESS);
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
      zelvo_frame *f = zelvo_test::next_frame(strmh_);
      if (!f) break;
      delivered d{f->sequence, f->flags, f->pts, ns(f->capture_time), ns(f->completed_time), {}};
      const zelvo_payload_header *headers = nullptr;
      size_t count = 0;
      EXPECT_EQ(zelvo_stream_get_header_log(strmh_, &headers, &count), ZELVO_SUCCESS);
      d.headers.assign(headers, headers + count);
      out.push_back(d);
    }
    EXPECT_EQ(zelvo_stream_stop(strmh_), ZELVO_SUCCESS);
    return out;
  }

  // The true capture instant of each frame sent, by its PTS.
  std::map<uint32_t, int64_t> truth() const {
    std::map<uint32_t, int64_t> by_pts;
    zelvo_emu::ClockModel model = cam_->video().clock_model();
    for (Clock::time_point t : cam_->video().capture_times()) by_pts[model.stc(t)] = ns(t);
    return by_pts;
  }

  // Every frame completed more than a second into the run has a capture
  // time within kCaptureBound of the truth; returns how many were checked.
  int expect_close(const std::vector<delivered> &frames) {
    auto by_pts = truth();
    int checked = 0;
    if (frames.empty()) return 0;
    const int64_t first = frames.front().completed_ns;
    for (const auto &f : frames) {
      if (f.completed_ns - first < 1000 * kMs) continue;
      ++checked;
      EXPECT_TRUE(f.flags & ZELVO_FRAME_FLAG_PTS) << "frame " << f.sequence;
      EXPECT_TRUE(f.flags & ZELVO_FRAME_FLAG_CAPTURE_TIME) << "frame " << f.sequence;
      auto it = by_pts.find(f.pts);
      if (it == by_pts.end()) {
        ADD_FAILURE() << "frame " << f.sequence << " has a PTS the camera never sent";
        continue;
      }
      EXPECT_LE(std::llabs(f.capture_ns - it->second), kCaptureBound) << "frame " << f.sequence;
    }
    return checked;
  }

  zelvo_clock_state clock_state() {
    zelvo_clock_state s{};
    EXPECT_EQ(zelvo_stream_get_clock_state(strmh_, &s), ZELVO_SUCCESS);
    return s;
  }

  zelvo_emu::Device *cam_ = nullptr;
  zelvo_device_handle *devh_ = nullptr;
  zelvo_stream_handle *strmh_ = nullptr;
};

zelvo_emu::Jitter bursty(uint32_t seed) {
  zelvo_emu::Jitter j;
  j.max = 4000us;
  j.burst_chance = 0.02;
  j.burst = 20000us;
  j.seed = seed;
  return j;
}

camera_setup setup(std::string name, uint32_t stated, double drift, zelvo_emu::Jitter jitter) {
  camera_setup s;
  s.name = std::move(name);
  s.options.clock = stated;
  s.clock.drift_ppm = drift;
  s.clock.capture_delay = 12000us;
  s.jitter = jitter;
  s.jitter.bus_paced = true;
  return s;
}

class Accuracy : public CaptureTimes, public ::testing::WithParamInterface<camera_setup> {};

TEST_P(Accuracy, EveryFrameAfterTheFirstSecondWithin2ms) {
  const camera_setup &c = GetParam();
  ASSERT_TRUE(open(c));
  auto frames = stream(2500ms);
  EXPECT_GT(expect_close(frames), 20);
  zelvo_clock_state s = clock_state();
  EXPECT_EQ(s.valid, 1);
  EXPECT_EQ(s.frequency, cam_->video().clock_model().frequency());
  // The frame numbers give the rate: the emulated bus runs on the host clock.
  EXPECT_NEAR(s.drift_ppm, c.clock.drift_ppm, c.drift_tolerance_ppm);
  EXPECT_GT(s.samples_used, 0u);
}

camera_setup stc_wrap() {
  // The 32-bit STC wraps 1.5 s after the clock starts.
  camera_setup s = setup("stc_wraps_mid_stream", 48000000, 500, bursty(3));
  s.clock.offset = uint32_t(0x100000000ull - 72000000ull);
  return s;
}
camera_setup sof_wrap() {
  camera_setup s = setup("sof_wraps_mid_stream", 48000000, -300, bursty(4));
  s.clock.sof_offset = 2048 - 1300;
  return s;
}
camera_setup bulk() {
  camera_setup s = setup("bulk_camera", 48000000, 200, bursty(5));
  s.options.bulk = true;
  return s;
}
camera_setup uvc15() {
  // From UVC 1.5 the probe block states the frequency; this camera's
  // VideoControl header states another, which must not be used.
  camera_setup s = setup("uvc15_clock_from_probe", 1000000, 300, bursty(6));
  s.options.bcdUVC = 0x0150;
  s.probe_clock = 48000000;
  return s;
}
camera_setup uvc11() {
  camera_setup s = setup("uvc11_clock_from_header", 1000000, 300, bursty(7));
  s.probe_clock = 48000000;
  return s;
}

INSTANTIATE_TEST_SUITE_P(Clocks, Accuracy,
                         ::testing::Values(setup("mhz48_drift_plus300_jitter", 48000000, 300, bursty(1)),
                                           setup("mhz1_drift_minus500_jitter", 1000000, -500, bursty(2)),
                                           setup("mhz48_drift_plus500_no_jitter", 48000000, 500, {}), stc_wrap(),
                                           sof_wrap(), bulk(), uvc15(), uvc11()),
                         [](const ::testing::TestParamInfo<camera_setup> &i) { return i.param.name; });

TEST_F(CaptureTimes, WithoutSourceClockNoCaptureTime) {
  ASSERT_TRUE(open(setup("no_scr", 48000000, 0, {})));
  zelvo_emu::VideoSource::Header h;
  h.scr = false;
  cam_->video().header(h);
  auto frames = stream(1200ms);
  ASSERT_GT(frames.size(), 10u);
  auto by_pts = truth();
  for (const auto &f : frames) {
    EXPECT_FALSE(f.flags & ZELVO_FRAME_FLAG_CAPTURE_TIME) << "frame " << f.sequence;
    EXPECT_EQ(f.capture_ns, 0);
    EXPECT_TRUE(f.flags & ZELVO_FRAME_FLAG_PTS);
    EXPECT_TRUE(by_pts.count(f.pts)) << "frame " << f.sequence;
  }
  EXPECT_EQ(clock_state().valid, 0);
}

TEST_F(CaptureTimes, WithoutPtsNoCaptureTime) {
  ASSERT_TRUE(open(setup("no_pts", 48000000, 0, {})));
  zelvo_emu::VideoSource::Header h;
  h.pts = false;
  cam_->video().header(h);
  auto frames = stream(1500ms);
  ASSERT_GT(frames.size(), 10u);
  for (const auto &f : frames) {
    EXPECT_EQ(f.flags & (ZELVO_FRAME_FLAG_CAPTURE_TIME | ZELVO_FRAME_FLAG_PTS), 0u) << "frame " << f.sequence;
    EXPECT_EQ(f.pts, 0u);
  }
  // The source clock alone still gives a fit.
  EXPECT_EQ(clock_state().valid, 1);
}

// Source clock fields of random bytes: no capture time, so none is wrong.
TEST_F(CaptureTimes, GarbageSourceClockNoCaptureTime) {
  ASSERT_TRUE(open(setup("garbage_scr", 48000000, 0, bursty(9))));
  auto rng = std::make_shared<std::mt19937>(11);
  cam_->video().hook([rng](uint32_t, uint32_t, zelvo_emu::Packet &p) {
    if (p.data.size() >= 12 && p.data[0] >= 12)
      for (int i = 6; i < 12; ++i) p.data[i] = uint8_t((*rng)());
  });
  auto frames = stream(1500ms);
  ASSERT_GT(frames.size(), 10u);
  for (const auto &f : frames) EXPECT_FALSE(f.flags & ZELVO_FRAME_FLAG_CAPTURE_TIME) << "frame " << f.sequence;
  EXPECT_EQ(clock_state().valid, 0);
}

// A new start is a new estimate: a camera may have reset its clock between
// runs, and the first frames of the new run carry no capture time until it
// has converged again.
TEST_F(CaptureTimes, RestartStartsTheEstimateAgain) {
  ASSERT_TRUE(open(setup("restart", 48000000, 300, bursty(12))));
  auto first = stream(1500ms);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first.back().flags & ZELVO_FRAME_FLAG_CAPTURE_TIME);

  zelvo_emu::DeviceClock reset_clock;
  reset_clock.offset = 17;
  reset_clock.drift_ppm = -200;
  cam_->video().restart().clock(reset_clock);
  auto second = stream(2200ms);
  ASSERT_FALSE(second.empty());
  EXPECT_FALSE(second.front().flags & ZELVO_FRAME_FLAG_CAPTURE_TIME);
  EXPECT_GT(expect_close(second), 20);
  EXPECT_NEAR(clock_state().drift_ppm, -200, 50);
}

TEST_F(CaptureTimes, HeaderLogKeepsTheFirstHeadersOfEachFrame) {
  ASSERT_TRUE(open(setup("header_log", 48000000, 0, {})));
  EXPECT_EQ(zelvo_stream_set_header_log(strmh_, ZELVO_HEADER_LOG_MAX + 1), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_stream_set_header_log(nullptr, 4), ZELVO_ERROR_INVALID_PARAM);
  ASSERT_EQ(zelvo_stream_set_header_log(strmh_, 4), ZELVO_SUCCESS);

  // Not to be changed while running.
  ASSERT_EQ(zelvo_stream_start(strmh_, nullptr, nullptr, 0), ZELVO_SUCCESS);
  EXPECT_EQ(zelvo_stream_set_header_log(strmh_, 8), ZELVO_ERROR_BUSY);
  zelvo_frame *f = zelvo_test::next_frame(strmh_);
  ASSERT_NE(f, nullptr);
  f = zelvo_test::next_frame(strmh_);
  ASSERT_NE(f, nullptr);
  const zelvo_payload_header *log = nullptr;
  size_t count = 0;
  ASSERT_EQ(zelvo_stream_get_header_log(strmh_, &log, &count), ZELVO_SUCCESS);
  ASSERT_EQ(count, 4u);  // a 320x240 frame has 50 payloads
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].length, 12);
    EXPECT_EQ(log[i].bytes[0], 12);
    EXPECT_EQ(log[i].bytes[1] & 0x0C, 0x0C);
    // The first payload's PTS is the frame's.
    EXPECT_EQ(zelvo::get_le32(log[i].bytes + 2), f->pts);
    EXPECT_EQ(log[i].packet_index, log[0].packet_index + i);
    EXPECT_EQ(log[i].packet_count, 32u);
    EXPECT_EQ(log[i].service_interval_ns, 125000u);
    EXPECT_GT(ns(log[i].completed_time), 0);
    EXPECT_LE(ns(log[i].completed_time), ns(f->completed_time));
  }
  ASSERT_EQ(zelvo_stream_stop(strmh_), ZELVO_SUCCESS);

  ASSERT_EQ(zelvo_stream_set_header_log(strmh_, 0), ZELVO_SUCCESS);
  auto frames = stream(300ms);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.back().headers.empty());
}

}  // namespace
