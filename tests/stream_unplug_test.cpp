// A camera that goes at each step of a stream's commit and start, or of an
// open and the claims that follow it: the emulator pulls the plug at the nth
// usbdevfs call of a sequence (claim, commit requests, set-interface, the
// submits, the stop; or the open's claim of the control interface and the
// submit of its status transfer, a probe's claim of the streaming interface,
// its release and a claim again), for n from 1 until the sequence runs
// through. Once libusb has seen the removal, the steps
// that remain run on the vanished device, and then the device closes and
// the context exits. Each step may fail, none may hang or abort: libusb
// 1.0.26 leaves a handle's lock held when an alternate setting is selected
// on a device it knows is gone, and its close then aborts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu.h"
#include "internal.h"
#include "process_usage.h"
#include "wait.h"

namespace {

namespace emu = zelvo_emu;
using Clock = std::chrono::steady_clock;

struct camera_session {
  zelvo_device *dev = nullptr;
  zelvo_device_handle *devh = nullptr;
  zelvo_stream_ctrl_block ctrl{};
  zelvo_stream_handle *strmh = nullptr;
};

void ignore_frame(zelvo_frame *, void *) {}

// One step of a sequence; what it returns is not judged on a vanished device.
using step_fn = std::function<zelvo_error(camera_session &)>;

zelvo_error open_stream(camera_session &s) { return zelvo_stream_open_ctrl(s.devh, &s.strmh, &s.ctrl); }
zelvo_error commit(camera_session &s) { return s.strmh ? zelvo_stream_ctrl(s.strmh, &s.ctrl) : ZELVO_ERROR_NO_DEVICE; }
zelvo_error start(camera_session &s) {
  return s.strmh ? zelvo_stream_start(s.strmh, ignore_frame, nullptr, 0) : ZELVO_ERROR_NO_DEVICE;
}
zelvo_error stop(camera_session &s) {
  if (!s.strmh) return ZELVO_ERROR_NO_DEVICE;
  zelvo_stream_stop(s.strmh);  // a stream that never started answers INVALID_PARAM
  return ZELVO_SUCCESS;
}
zelvo_error start_streaming(camera_session &s) {
  return zelvo_start_streaming(s.devh, &s.ctrl, ignore_frame, nullptr, 0);
}
// Claims the control interface and submits the status transfer.
zelvo_error open_device(camera_session &s) { return zelvo_open(s.dev, &s.devh); }
// Negotiation claims the streaming interface on the way.
zelvo_error probe(camera_session &s) {
  return s.devh ? zelvo_get_stream_ctrl_format_size(s.devh, &s.ctrl, ZELVO_FRAME_FORMAT_YUYV, 320, 240, 30)
                : ZELVO_ERROR_NO_DEVICE;
}
zelvo_error release_streaming(camera_session &s) {
  return s.devh ? zelvo_release_if(s.devh, emu::DEFAULT_VS_IF) : ZELVO_ERROR_NO_DEVICE;
}
zelvo_error claim_streaming(camera_session &s) {
  return s.devh ? zelvo_claim_if(s.devh, emu::DEFAULT_VS_IF) : ZELVO_ERROR_NO_DEVICE;
}

constexpr int kMaxCalls = 2000;  // far more than a sequence makes

struct sequence_case {
  const char *name;
  bool bulk;
  std::vector<step_fn> steps;
  // The sequence opens the device itself; otherwise it is opened and a
  // stream negotiated before the sequence runs.
  bool opens = false;
  // The device goes at every call up to this one, and at every 19th after.
  int every_call_up_to = 24;
};

class UnplugAtEachStep : public ::testing::TestWithParam<sequence_case> {
 protected:
  void SetUp() override {
    if (!emu::Bench::available()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
    bench_ = std::make_unique<emu::Bench>();
  }
  std::unique_ptr<emu::Bench> bench_;
};

TEST_P(UnplugAtEachStep, StepsFailAndCloseFinishes) {
  const sequence_case &c = GetParam();
  const int threads = zelvo_test::thread_count();
  bool ran_through = false;
  int tried = 0;
  // Every call of the claims, the commits and the first submits; beyond
  // them, the long runs of submits (a bulk transfer goes out as many URBs)
  // at every 19th.
  for (int n = 1; n <= kMaxCalls && !ran_through; n += n < c.every_call_up_to ? 1 : 19) {
    ++tried;
    SCOPED_TRACE(std::string(c.name) + ", device gone at call " + std::to_string(n));
    emu::CameraOptions options;
    options.bulk = c.bulk;
    emu::Device &cam = bench_->add(emu::default_camera(options));
    zelvo_context *ctx = nullptr;
    zelvo_device *dev = nullptr;
    camera_session s;
    ASSERT_EQ(zelvo_init(&ctx, nullptr), ZELVO_SUCCESS);
    ASSERT_EQ(zelvo_find_device(ctx, &dev, 0, 0, nullptr), ZELVO_SUCCESS);
    s.dev = dev;
    if (!c.opens) {
      ASSERT_EQ(zelvo_open(dev, &s.devh), ZELVO_SUCCESS);
      // Few transfers, so that few calls make a sequence: whole frames in
      // bulk ones, the widest isochronous setting.
      const int width = c.bulk ? 640 : 320, height = c.bulk ? 480 : 240;
      ASSERT_EQ(zelvo_get_stream_ctrl_format_size(s.devh, &s.ctrl, ZELVO_FRAME_FORMAT_YUYV, width, height, 30),
                ZELVO_SUCCESS);
      if (!c.bulk) s.ctrl.dwMaxPayloadTransferSize = 3 * 1024;
    }

    // Calls count while a step runs: between steps the event thread's
    // resubmits would move the count on at its own pace.
    int left = n;
    for (const step_fn &step : c.steps) {
      const bool was_plugged = cam.plugged();
      cam.unplug_at_call(left);
      const zelvo_error result = step(s);
      left = cam.calls_until_unplug();
      cam.unplug_at_call(0);
      if (cam.plugged()) {
        EXPECT_EQ(result, ZELVO_SUCCESS) << "a step failed with the camera there";
        continue;
      }
      // The steps after this one meet a device that libusb knows is gone
      // (none does when the open failed).
      if (was_plugged && s.devh) {
        EXPECT_TRUE(zelvo_test::wait_until([&] { return !zelvo::device_still_attached(s.devh); }));
      }
    }
    ran_through = cam.plugged();

    const auto begin = Clock::now();
    if (s.strmh) zelvo_stream_close(s.strmh);
    zelvo_close(s.devh);  // nothing for an open that failed
    zelvo_unref_device(dev);
    zelvo_exit(ctx);
    EXPECT_LT(Clock::now() - begin, zelvo_test::kPatience) << "close and exit took too long";
    bench_->remove(cam);
  }
  EXPECT_TRUE(ran_through) << "the sequence never ran through";
  std::printf("%s: the device went at %d points of the sequence\n", c.name, tried - 1);
  EXPECT_TRUE(zelvo_test::settles_at_most(zelvo_test::thread_count, threads));
}

INSTANTIATE_TEST_SUITE_P(Sequences, UnplugAtEachStep,
                         ::testing::Values(sequence_case{"iso", false, {open_stream, commit, start, stop, start}},
                                           sequence_case{"bulk", true, {open_stream, commit, start, stop, start}},
                                           sequence_case{"start_streaming", false, {start_streaming}},
                                           sequence_case{"open_and_claims",
                                                         false,
                                                         {open_device, probe, release_streaming, claim_streaming},
                                                         true,
                                                         kMaxCalls}),
                         [](const ::testing::TestParamInfo<sequence_case> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
