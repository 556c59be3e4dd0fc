// The emulator's 4K camera through the library: real JPEGs of 3840x2160 and
// 1920x1080 that decode at their size, differ from frame to frame, and reach
// the host at 60 fps over SuperSpeed isochronous or bulk endpoints without
// the camera skipping a frame for want of bandwidth.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "camera_bench.h"
#include "emu.h"
#include "emu_internal.h"
#include "libzelvo/libzelvo.h"
#include "next_frame.h"

namespace {

using zelvo_test::camera_bench;

struct Mode {
  const char *name;
  bool bulk;
  int width, height;
};

class Camera4k : public ::testing::TestWithParam<Mode>, protected camera_bench {
 protected:
  void SetUp() override {
    if (!start()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
    bench_->set_bus(1, {zelvo_emu::Speed::Super, 0, zelvo_emu::Refusal::AtSetInterface});
    zelvo_emu::CameraOptions o;
    o.bulk = GetParam().bulk;
    zelvo_emu::DeviceSpec spec = zelvo_emu::uvc4k_camera(o);
    spec.busnum = 1;
    cam_ = &add(std::move(spec));
    cam_->video().fps(-1).picture();
    ASSERT_TRUE(init());
    ASSERT_TRUE(hold_open(*cam_, &devh_));
  }
  void TearDown() override {
    if (strmh_) zelvo_stream_close(strmh_);
    close_all();
  }

  zelvo_emu::Device *cam_ = nullptr;
  zelvo_device_handle *devh_ = nullptr;
  zelvo_stream_handle *strmh_ = nullptr;
};

TEST_P(Camera4k, StreamsRealJpegsAtSixtyFramesPerSecond) {
  const Mode m = GetParam();
  zelvo_stream_ctrl_block ctrl;
  ASSERT_EQ(zelvo_get_stream_ctrl_format_size(devh_, &ctrl, ZELVO_FRAME_FORMAT_MJPEG, m.width, m.height, 60),
            ZELVO_SUCCESS);
  EXPECT_EQ(ctrl.dwFrameInterval, 166666u);
  ASSERT_EQ(zelvo_stream_open_ctrl(devh_, &strmh_, &ctrl), ZELVO_SUCCESS);
  ASSERT_EQ(zelvo_stream_start(strmh_, nullptr, nullptr, 0), ZELVO_SUCCESS);
  zelvo_stream_info info;
  ASSERT_EQ(zelvo_stream_get_info(strmh_, &info), ZELVO_SUCCESS);
  EXPECT_EQ(info.isochronous, m.bulk ? 0 : 1);

  // Two frames decoded (4K decoding is slow under the sanitizers), all
  // compared with what the camera sent.
  std::vector<std::vector<uint8_t>> seen;
  std::vector<uint32_t> sequences;
  uint32_t last_sequence = 0;
  for (int i = 0; i < 12; ++i) {
    zelvo_frame *f = zelvo_test::next_frame(strmh_);
    ASSERT_NE(f, nullptr) << "frame " << i;
    ASSERT_EQ(f->frame_format, ZELVO_FRAME_FORMAT_MJPEG);
    ASSERT_EQ(f->width, uint32_t(m.width));
    ASSERT_EQ(f->height, uint32_t(m.height));
    ASSERT_GT(f->data_size, 4u);
    const auto *b = static_cast<const uint8_t *>(f->data);
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[1], 0xD8);
    EXPECT_EQ(f->flags & (ZELVO_FRAME_FLAG_ERROR | ZELVO_FRAME_FLAG_INCOMPLETE), 0u) << "frame " << i;
    if (i > 0) {
      EXPECT_GT(f->sequence, last_sequence);
    }
    last_sequence = f->sequence;
    if (i < 2) {
      std::unique_ptr<zelvo_frame, decltype(&zelvo_free_frame)> rgb(zelvo_allocate_frame(0), zelvo_free_frame);
      ASSERT_EQ(zelvo_mjpeg2rgb(f, rgb.get()), ZELVO_SUCCESS) << "frame " << i;
      EXPECT_EQ(rgb->data_size, size_t(m.width) * m.height * 3);
      EXPECT_EQ(rgb->flags & ZELVO_FRAME_FLAG_INCOMPLETE, 0u);
    }
    seen.emplace_back(b, b + f->data_size);
    sequences.push_back(f->sequence);
    EXPECT_EQ(seen.back(), cam_->video().frame_bytes(f->sequence - 1)) << "frame " << i;
  }
  // The picture repeats every kPictureCycle frames; frames apart by less
  // differ (a slow poller may skip a whole cycle).
  for (size_t i = 1; i < seen.size(); ++i)
    if ((sequences[i] - sequences[i - 1]) % zelvo_emu::detail::kPictureCycle != 0) {
      EXPECT_NE(seen[i], seen[i - 1]) << "frames " << sequences[i - 1] << " and " << sequences[i];
    }
  EXPECT_EQ(zelvo_stream_stop(strmh_), ZELVO_SUCCESS);
#if !defined(__SANITIZE_THREAD__)
  // The camera was paced at 60 fps; the bus and the chosen setting carried
  // every frame in its interval. (Under ThreadSanitizer the emulator itself
  // may fall behind its pace.)
  EXPECT_EQ(cam_->video().frames_skipped(), 0u);
#endif
}

INSTANTIATE_TEST_SUITE_P(Modes, Camera4k,
                         ::testing::Values(Mode{"Iso4k", false, 3840, 2160}, Mode{"Iso1080p", false, 1920, 1080},
                                           Mode{"Bulk4k", true, 3840, 2160}),
                         [](const ::testing::TestParamInfo<Mode> &p) { return std::string(p.param.name); });

}  // namespace
