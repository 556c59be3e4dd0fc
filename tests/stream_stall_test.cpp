// A halted endpoint is cleared with pauses between the clears; those pauses
// must not hold up the event thread that the context's other cameras share.
// One camera's bulk endpoint halts and recovers after several clears while
// a second camera on the same context streams at 60 fps: the second one's
// frames keep coming at their rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "camera_bench.h"
#include "emu.h"
#include "internal.h"
#include "wait.h"

namespace {

namespace emu = zelvo_emu;
using Clock = std::chrono::steady_clock;
using zelvo_test::wait_until;

// When each frame came.
struct arrivals {
  std::mutex lock;
  std::vector<Clock::time_point> at;
  static void on_frame(zelvo_frame *, void *user) {
    auto *a = static_cast<arrivals *>(user);
    std::lock_guard<std::mutex> g(a->lock);
    a->at.push_back(Clock::now());
  }
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return at.size();
  }
  // The longest time between two frames that came within [from, to].
  Clock::duration longest_gap(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> g(lock);
    Clock::duration longest{};
    for (size_t i = 1; i < at.size(); ++i)
      if (at[i - 1] >= from && at[i] <= to) longest = std::max(longest, at[i] - at[i - 1]);
    return longest;
  }
};

zelvo_stream_handle *start_camera(zelvo_device_handle *devh, arrivals *log) {
  zelvo_stream_ctrl_block ctrl{};
  EXPECT_EQ(zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_YUYV, 320, 240, 30), ZELVO_SUCCESS);
  zelvo_stream_handle *strmh = nullptr;
  EXPECT_EQ(zelvo_stream_open_ctrl(devh, &strmh, &ctrl), ZELVO_SUCCESS);
  if (strmh) {
    EXPECT_EQ(zelvo_stream_start(strmh, arrivals::on_frame, log, 0), ZELVO_SUCCESS);
  }
  return strmh;
}

TEST(StallRecovery, PausesBetweenClearsDoNotHoldUpAnotherCamera) {
  zelvo_test::camera_bench bench;
  if (!bench.start()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
  ASSERT_TRUE(bench.init());
  emu::CameraOptions stalling_options;
  stalling_options.bulk = true;
  stalling_options.serial = "ZELVO0001";
  emu::DeviceSpec stalling_spec = emu::default_camera(stalling_options);
  stalling_spec.busnum = 1;
  emu::Device &stalling = bench.add(stalling_spec);
  emu::CameraOptions steady_options;
  steady_options.serial = "ZELVO0002";
  steady_options.pid = 0x0103;
  emu::DeviceSpec steady_spec = emu::default_camera(steady_options);
  steady_spec.busnum = 2;
  emu::Device &steady = bench.add(steady_spec);
  constexpr int kFps = 60;
  stalling.video().fps(kFps).frames(-1);
  steady.video().fps(kFps).frames(-1);

  zelvo_device_handle *stalling_devh = nullptr, *steady_devh = nullptr;
  ASSERT_TRUE(bench.hold_open(stalling, &stalling_devh));
  ASSERT_TRUE(bench.hold_open(steady, &steady_devh));
  arrivals stalling_log, steady_log;
  zelvo_stream_handle *stalling_strmh = start_camera(stalling_devh, &stalling_log);
  zelvo_stream_handle *steady_strmh = start_camera(steady_devh, &steady_log);
  ASSERT_NE(stalling_strmh, nullptr);
  ASSERT_NE(steady_strmh, nullptr);
  ASSERT_TRUE(wait_until([&] { return steady_log.count() >= 10 && stalling_log.count() >= 2; }));

  // Four pauses (8, 16, 32 and 64 ms) between five clears.
  constexpr int kClears = 5;
  static_assert(kClears <= int(zelvo::kMaxStallClears), "the endpoint recovers before it is given up");
  const auto halted = Clock::now();
  stalling.stall_endpoint(emu::DEFAULT_VIDEO_EP, kClears);
  ASSERT_TRUE(wait_until([&] { return stalling.halts_cleared(emu::DEFAULT_VIDEO_EP) == uint64_t(kClears); }));
  const size_t stalling_frames = stalling_log.count();
  ASSERT_TRUE(wait_until([&] { return stalling_log.count() > stalling_frames; })) << "the stalled camera recovers";
  const auto recovered = Clock::now();
  const size_t steady_then = steady_log.count();
  ASSERT_TRUE(wait_until([&] { return steady_log.count() >= steady_then + 3; }));

  // 2.5 frame intervals: room for the jitter of a loaded machine, not for a
  // pause of the event thread.
  const auto interval = std::chrono::microseconds(1000000 / kFps);
  const auto longest = steady_log.longest_gap(halted, Clock::now());
  EXPECT_LT(longest, interval * 5 / 2) << "longest gap "
                                       << std::chrono::duration_cast<std::chrono::microseconds>(longest).count()
                                       << " us while the other camera's endpoint was cleared ("
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(recovered - halted).count()
                                       << " ms)";

  std::printf("longest gap of the steady camera: %lld us (frame interval %lld us) while the other was cleared for %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(longest).count()),
              static_cast<long long>(interval.count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(recovered - halted).count()));

  EXPECT_EQ(zelvo_stream_stop(stalling_strmh), ZELVO_SUCCESS);
  EXPECT_EQ(zelvo_stream_stop(steady_strmh), ZELVO_SUCCESS);
  zelvo_stream_close(stalling_strmh);
  zelvo_stream_close(steady_strmh);
}

}  // namespace
