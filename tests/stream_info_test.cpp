// zelvo_stream_get_info from one thread while another starts and stops the
// stream: the info and the transfer slots it counts are written under the
// stream's lock by the start, as get_info reads them under it (a data race
// that ThreadSanitizer reports otherwise).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "camera_bench.h"
#include "emu.h"
#include "libzelvo/libzelvo.h"
#include "wait.h"

namespace {

namespace emu = zelvo_emu;

TEST(StreamInfo, ReadWhileTheStreamStartsAndStops) {
  zelvo_test::camera_bench bench;
  if (!bench.start()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
  ASSERT_TRUE(bench.init());
  emu::Device &cam = bench.add(emu::default_camera());
  cam.video().fps(200).frames(-1);
  zelvo_device_handle *devh = nullptr;
  ASSERT_TRUE(bench.hold_open(cam, &devh));
  zelvo_stream_ctrl_block ctrl{};
  ASSERT_EQ(zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_YUYV, 320, 240, 30), ZELVO_SUCCESS);
  zelvo_stream_handle *strmh = nullptr;
  ASSERT_EQ(zelvo_stream_open_ctrl(devh, &strmh, &ctrl), ZELVO_SUCCESS);

  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, odd{0};
  std::thread reader([&] {
    while (!done) {
      zelvo_stream_info info{};
      if (zelvo_stream_get_info(strmh, &info) != ZELVO_SUCCESS) continue;
      answered++;
      if (info.transfers > ZELVO_STREAM_TRANSFERS) odd++;
    }
  });
  for (int run = 0; run < 20; ++run) {
    const int before = answered;
    ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
    // A read of the running stream before it stops again.
    EXPECT_TRUE(zelvo_test::wait_until([&] { return answered > before; }));
    ASSERT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
  }
  done = true;
  reader.join();
  EXPECT_GT(answered.load(), 0) << "no read came while a stream ran";
  EXPECT_EQ(odd.load(), 0);
  zelvo_stream_close(strmh);
}

}  // namespace
