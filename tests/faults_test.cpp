// Faults of the device through the emulated camera: removal while idle,
// during a control request and while streaming, transfers that never succeed,
// and many open/stream/stop/close cycles that must not leave memory, threads
// or file descriptors behind. Whatever the device does, every call returns,
// close and exit finish, and nothing of the library stays behind.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emu.h"
#include "internal.h"
#include "list.h"
#include "next_frame.h"
#include "process_usage.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
namespace emu = zelvo_emu;
using Clock = std::chrono::steady_clock;
using zelvo_test::fd_count;
using zelvo_test::heap_in_use;
using zelvo_test::next_frame;
using zelvo_test::settles_at_most;
using zelvo_test::thread_count;
bool no_more_threads_than(int baseline) { return settles_at_most(thread_count, baseline); }

// Runs `fn` and fails the test when it takes longer than `limit`: a call
// that waits for a device that is gone must give up, not hang. (What these
// calls wait for, completions of transfers that the device has ended or a
// cancel ends, comes at once: the limit is only what a loaded machine under
// a sanitizer may need.)
template <typename Fn>
void within(const char *what, Fn &&fn, std::chrono::milliseconds limit = zelvo_test::kPatience) {
  const auto start = Clock::now();
  fn();
  EXPECT_LT(Clock::now() - start, limit) << what << " took too long";
}

bool status_idle(zelvo_device_handle *devh) { return __atomic_load_n(&devh->status_in_flight, __ATOMIC_ACQUIRE) == 0; }

int slots_in_use(zelvo_stream_handle *strmh) {
  pthread_mutex_lock(strmh->lock.native());
  int n = 0;
  for (auto *t : strmh->slots.transfers) n += t != nullptr;
  pthread_mutex_unlock(strmh->lock.native());
  return n;
}

// Pulls the plug from the emulator's own thread the next time the video
// endpoint is asked for data, where the emulator settles every URB: the
// kernel side of a removal mid-stream. (From the test's thread, the flushed
// URBs would reach libusb through umockdev's ioctl channel, which
// ThreadSanitizer does not see as synchronisation.)
class unplug_source : public emu::Source {
 public:
  explicit unplug_source(emu::Device *cam) : cam_(cam) {}
  bool next(emu::Packet &, size_t, emu::Clock::time_point) override {
    cam_->unplug();
    return false;
  }

 private:
  emu::Device *cam_;
};

struct frame_counter {
  std::atomic<int> frames{0};
  std::atomic<uint32_t> last_sequence{0};  // of the latest frame counted
};
void count_frame(zelvo_frame *frame, void *user) {
  auto *counter = static_cast<frame_counter *>(user);
  counter->frames++;
  counter->last_sequence = frame->sequence;
}

// Whether the callback thread has handed over the latest completed frame:
// after that, with no transfer left, it has nothing more to deliver.
bool delivered_latest(zelvo_stream_handle *strmh, const frame_counter &counter) {
  pthread_mutex_lock(strmh->lock.native());
  const uint32_t ready = strmh->ready.sequence;
  pthread_mutex_unlock(strmh->lock.native());
  return counter.last_sequence == ready;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!emu::Bench::available()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
    bench_ = std::make_unique<emu::Bench>();
  }
  void TearDown() override {
    if (devh_) zelvo_close(devh_);
    if (dev_) zelvo_unref_device(dev_);
    if (ctx_) zelvo_exit(ctx_);
    bench_.reset();
  }

  // A camera (isochronous by default), a context and the camera opened.
  void open(emu::CameraOptions options = {}) {
    cam_ = &bench_->add(emu::default_camera(options));
    ASSERT_EQ(zelvo_init(&ctx_, nullptr), ZELVO_SUCCESS);
    reopen();
  }
  void reopen() {
    ASSERT_EQ(zelvo_find_device(ctx_, &dev_, 0, 0, nullptr), ZELVO_SUCCESS);
    ASSERT_EQ(zelvo_open(dev_, &devh_), ZELVO_SUCCESS);
  }
  void close_all() {
    if (devh_) zelvo_close(devh_);
    devh_ = nullptr;
    if (dev_) zelvo_unref_device(dev_);
    dev_ = nullptr;
  }
  // zelvo_exit with the handle still open: exit closes it. (The handle
  // keeps a reference of its own, so the test's goes first.)
  void exit_leaving_handle_open() {
    if (dev_) zelvo_unref_device(dev_);
    dev_ = nullptr;
    zelvo_exit(ctx_);
    ctx_ = nullptr;
    devh_ = nullptr;
  }

  // The stream the tests use: YUYV 320x240, with the camera producing
  // endless frames of it unless `produce` is false.
  zelvo_stream_ctrl_block negotiate(bool produce = true) {
    zelvo_stream_ctrl_block ctrl{};
    EXPECT_EQ(zelvo_get_stream_ctrl_format_size(devh_, &ctrl, ZELVO_FRAME_FORMAT_YUYV, 320, 240, 30), ZELVO_SUCCESS);
    if (produce) cam_->video().fps(200).frames(-1);
    return ctrl;
  }

  // After the device went: every kind of request says so at once.
  void expect_requests_fail() {
    uint8_t buf[2] = {};
    EXPECT_LT(zelvo_get_ctrl(devh_, emu::DEFAULT_PU_ID, 0x02, buf, 2, ZELVO_GET_CUR), 0);
    int16_t brightness = 0x1234;
    EXPECT_NE(zelvo_get_brightness(devh_, &brightness, ZELVO_GET_CUR), ZELVO_SUCCESS);
    EXPECT_EQ(brightness, 0x1234);  // outputs untouched on failure
    zelvo_stream_ctrl_block ctrl{};
    EXPECT_NE(zelvo_get_stream_ctrl_format_size(devh_, &ctrl, ZELVO_FRAME_FORMAT_YUYV, 320, 240, 30), ZELVO_SUCCESS);
    zelvo_stream_handle *const streams = devh_->open_streams;
    zelvo_stream_handle *strmh = nullptr;
    ctrl.bFormatIndex = 1;
    ctrl.bFrameIndex = 2;
    ctrl.bInterfaceNumber = emu::DEFAULT_VS_IF;
    ctrl.dwMaxPayloadTransferSize = 3072;
    EXPECT_NE(zelvo_stream_open_ctrl(devh_, &strmh, &ctrl), ZELVO_SUCCESS);
    EXPECT_EQ(strmh, nullptr);
    EXPECT_EQ(devh_->open_streams, streams);  // none added
  }

  std::unique_ptr<emu::Bench> bench_;
  emu::Device *cam_ = nullptr;
  zelvo_context *ctx_ = nullptr;
  zelvo_device *dev_ = nullptr;
  zelvo_device_handle *devh_ = nullptr;
};

// ------------------------------------------------------------ removal

// Removed while nothing runs: the status transfer comes back and is not
// resubmitted, requests fail at once, and both ways of finishing (close,
// or exit with the handle still open) return and stop the event thread.
TEST_F(Faults, RemovedWhileIdle) {
  for (bool by_exit : {false, true}) {
    for (bool from_sysfs : {false, true}) {
      SCOPED_TRACE(std::string(by_exit ? "exit" : "close") + (from_sysfs ? ", removed from sysfs" : ", unplugged"));
      const int threads = thread_count();
      open();
      ASSERT_EQ(ctx_->event_thread_running, 1);
      if (from_sysfs)
        bench_->remove(*cam_);
      else
        cam_->unplug();
      EXPECT_TRUE(zelvo_test::wait_until([&] { return status_idle(devh_); }));
      within("requests", [&] { expect_requests_fail(); });
      within(by_exit ? "exit" : "close", [&] {
        if (by_exit) {
          exit_leaving_handle_open();
        } else {
          close_all();
          EXPECT_EQ(ctx_->event_thread_running, 0);
          zelvo_exit(ctx_);
          ctx_ = nullptr;
        }
      });
      EXPECT_TRUE(no_more_threads_than(threads));
      if (!from_sysfs) bench_->remove(*cam_);
    }
  }
}

// The device goes while it answers a control request (its responder pulls
// the plug before replying, in each way a reply can end). The request
// returns, whatever it reports; everything after it fails; close returns.
TEST_F(Faults, RemovedDuringAControlRequest) {
  enum class reply { stall, data, short_data, none };
  for (reply kind : {reply::stall, reply::data, reply::short_data, reply::none}) {
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "reply " << int(kind) << (streaming ? ", streaming" : ", idle"));
      const int threads = thread_count();
      open();
      frame_counter counter;
      if (streaming) {
        zelvo_stream_ctrl_block ctrl = negotiate();
        ASSERT_EQ(zelvo_start_streaming(devh_, &ctrl, count_frame, &counter, 0), ZELVO_SUCCESS);
        ASSERT_TRUE(zelvo_test::wait_until([&] { return counter.frames > 0; }));
      }
      emu::Device *cam = cam_;
      cam_->on_request(0xA1, emu::uvc::GET_CUR, 0x0200, uint16_t(emu::DEFAULT_PU_ID << 8),
                       [cam, kind](const emu::Setup &, const emu::Bytes &) {
                         cam->unplug();
                         switch (kind) {
                           case reply::stall: return emu::Reply::stall();
                           case reply::data: return emu::Reply::bytes({0x80, 0x00});
                           case reply::short_data: return emu::Reply::bytes({0x80});
                           case reply::none: break;
                         }
                         return emu::Reply::ok();
                       });
      int16_t brightness = 0;
      within("the interrupted request", [&] {
        const zelvo_error r = zelvo_get_brightness(devh_, &brightness, ZELVO_GET_CUR);
        if (kind != reply::data) {
          EXPECT_NE(r, ZELVO_SUCCESS);
        }
      });
      EXPECT_FALSE(cam_->plugged());
      within("requests", [&] { expect_requests_fail(); });
      if (streaming) {
        EXPECT_TRUE(zelvo_test::wait_until([&] { return slots_in_use(devh_->open_streams) == 0; }));
        // A frame completed before the removal may still be on its way to
        // the callback; what comes after that would come from nowhere.
        EXPECT_TRUE(zelvo_test::wait_until([&] { return delivered_latest(devh_->open_streams, counter); }));
        const int delivered = counter.frames;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(counter.frames, delivered);  // nothing comes from a removed device
      }
      within("close", [&] { close_all(); });
      zelvo_exit(ctx_);
      ctx_ = nullptr;
      EXPECT_TRUE(no_more_threads_than(threads));
      bench_->remove(*cam_);
    }
  }
}

// Removed while streaming, in both delivery modes, and finished without a
// stop: by closing the device, or by exiting with the device still open.
TEST_F(Faults, RemovedWhileStreamingThenClosedOrExited) {
  for (bool callback : {false, true}) {
    for (bool by_exit : {false, true}) {
      SCOPED_TRACE(std::string(callback ? "callback" : "polling") + (by_exit ? ", exit" : ", close"));
      const int threads = thread_count();
      open();
      zelvo_stream_ctrl_block ctrl = negotiate();
      zelvo_stream_handle *strmh = nullptr;
      ASSERT_EQ(zelvo_stream_open_ctrl(devh_, &strmh, &ctrl), ZELVO_SUCCESS);
      frame_counter counter;
      ASSERT_EQ(zelvo_stream_start(strmh, callback ? count_frame : nullptr, &counter, 0), ZELVO_SUCCESS);
      if (callback) {
        ASSERT_TRUE(zelvo_test::wait_until([&] { return counter.frames >= 2; }));
      } else {
        zelvo_frame *frame = next_frame(strmh);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->width, 320u);
      }
      cam_->set_source(emu::DEFAULT_VIDEO_EP, std::make_shared<unplug_source>(cam_));
      EXPECT_TRUE(zelvo_test::wait_until([&] { return !cam_->plugged(); }));
      EXPECT_TRUE(zelvo_test::wait_until([&] { return slots_in_use(strmh) == 0; }));
      if (!callback) {
        // Polls report the removal instead of waiting out their time (60 s,
        // three times the limit).
        zelvo_frame *frame = nullptr;
        within("a poll", [&] {
          EXPECT_EQ(zelvo_test::poll_until_failure(strmh, &frame, 60000000), ZELVO_ERROR_NO_DEVICE);
        });
      }
      EXPECT_TRUE(zelvo_test::wait_until([&] { return status_idle(devh_); }));
      within(by_exit ? "exit" : "close", [&] {
        if (by_exit) {
          exit_leaving_handle_open();
        } else {
          close_all();
          zelvo_exit(ctx_);
          ctx_ = nullptr;
        }
      });
      EXPECT_TRUE(no_more_threads_than(threads));
      bench_->remove(*cam_);
    }
  }
}

// ------------------------------------------------------------ failing transfers

// Every transfer the device completes fails, on the status endpoint and on
// the video endpoint, for each kind of failure: failures are retried (a
// stalled endpoint cleared) within a bounded budget, after which the stream
// delivers nothing and says why once it has nothing left in flight, the
// status transfer stops, and stop and close return with the failures still
// coming.
TEST_F(Faults, EveryTransferFails) {
  struct failure {
    const char *name;
    int urb_status;
  };
  const failure failures[] = {
      {"protocol error", -EPROTO},
      {"stall", -EPIPE},
      {"overflow", -EOVERFLOW},
  };
  // Submits of the video endpoint at most: the first round, the retry budget,
  // and for stalls one round after each clear.
  const uint64_t video_bound = uint64_t(zelvo::kMaxStallClears + 2) * ZELVO_STREAM_TRANSFERS + zelvo::kRetryBudget;
  for (bool bulk : {false, true}) {
    for (const failure &f : failures) {
      SCOPED_TRACE(std::string(f.name) + (bulk ? ", bulk" : ", isochronous"));
      emu::CameraOptions options;
      options.bulk = bulk;
      const int threads = thread_count();
      open(options);
      // No frames at all: whatever gets through the failures finds nothing.
      zelvo_stream_ctrl_block ctrl = negotiate(false);
      cam_->fail_transfers(emu::DEFAULT_STATUS_EP, f.urb_status, 1000000);
      cam_->fail_transfers(emu::DEFAULT_VIDEO_EP, f.urb_status, 1000000);
      zelvo_stream_handle *strmh = nullptr;
      ASSERT_EQ(zelvo_stream_open_ctrl(devh_, &strmh, &ctrl), ZELVO_SUCCESS);
      ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);

      zelvo_frame *frame = nullptr;
      EXPECT_TRUE(zelvo_test::wait_until([&] { return slots_in_use(strmh) == 0; }));
      EXPECT_EQ(zelvo_stream_get_frame(strmh, &frame, 100000), ZELVO_ERROR_IO);
      EXPECT_EQ(frame, nullptr);
      EXPECT_GT(cam_->urbs_submitted(emu::DEFAULT_VIDEO_EP), uint64_t(ZELVO_STREAM_TRANSFERS)) << "never retried";
      EXPECT_LE(cam_->urbs_submitted(emu::DEFAULT_VIDEO_EP), video_bound);
      EXPECT_TRUE(zelvo_test::wait_until([&] { return status_idle(devh_); }));
      EXPECT_EQ(cam_->urbs_submitted(emu::DEFAULT_STATUS_EP), uint64_t(1 + zelvo::kStatusRetryBudget));
      within("stop", [&] { EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS); });
      EXPECT_EQ(slots_in_use(strmh), 0);
      zelvo_stream_close(strmh);
      within("close", [&] { close_all(); });
      zelvo_exit(ctx_);
      ctx_ = nullptr;
      EXPECT_TRUE(no_more_threads_than(threads));
      bench_->remove(*cam_);
    }
  }
}

// The status transfer fails at once when the device is opened (its submit
// failing is the failed open of the device suite): a transient failure is
// retried, a vanished endpoint is not; the handle stays usable for controls
// and streaming either way, and closes.
TEST_F(Faults, StatusTransferFailingFromTheStart) {
  for (int urb_status : {-EPROTO, -ESHUTDOWN}) {
    SCOPED_TRACE(urb_status);
    cam_ = &bench_->add(emu::default_camera());
    cam_->fail_transfers(emu::DEFAULT_STATUS_EP, urb_status, 1);
    ASSERT_EQ(zelvo_init(&ctx_, nullptr), ZELVO_SUCCESS);
    reopen();
    if (urb_status == -EPROTO) {
      EXPECT_TRUE(zelvo_test::wait_until([&] { return cam_->urbs_submitted(emu::DEFAULT_STATUS_EP) == 2; }));
      EXPECT_FALSE(status_idle(devh_));
    } else {
      EXPECT_TRUE(zelvo_test::wait_until([&] { return status_idle(devh_); }));
      EXPECT_EQ(cam_->urbs_submitted(emu::DEFAULT_STATUS_EP), 1u);  // not resubmitted
    }
    int16_t brightness = 0;
    EXPECT_EQ(zelvo_get_brightness(devh_, &brightness, ZELVO_GET_CUR), ZELVO_SUCCESS);
    EXPECT_EQ(brightness, 128);
    zelvo_stream_ctrl_block ctrl = negotiate();
    zelvo_stream_handle *strmh = nullptr;
    ASSERT_EQ(zelvo_stream_open_ctrl(devh_, &strmh, &ctrl), ZELVO_SUCCESS);
    ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
    EXPECT_NE(next_frame(strmh), nullptr);
    zelvo_stream_close(strmh);
    within("close", [&] { close_all(); });
    zelvo_exit(ctx_);
    ctx_ = nullptr;
    bench_->remove(*cam_);
  }
}

// ------------------------------------------------------------ cycles

struct usage {
  size_t heap;
  int threads, fds;
};
usage measure() { return {heap_in_use(), thread_count(), fd_count()}; }

// Open, negotiate, stream (by callback and by polling in turn), stop and
// close, again and again, with a new context now and then: after the first
// few rounds (caches, lazily made structures) nothing grows.
TEST_F(Faults, ManyCyclesLeaveNothingBehind) {
  cam_ = &bench_->add(emu::default_camera());
  ASSERT_EQ(zelvo_init(&ctx_, nullptr), ZELVO_SUCCESS);
  const int threads = thread_count();
  auto cycle = [&](int i) {
    if (i % 5 == 4) {
      zelvo_exit(ctx_);
      ASSERT_EQ(zelvo_init(&ctx_, nullptr), ZELVO_SUCCESS);
    }
    reopen();
    zelvo_stream_ctrl_block ctrl = negotiate();
    frame_counter counter;
    if (i % 2) {
      ASSERT_EQ(zelvo_start_streaming(devh_, &ctrl, count_frame, &counter, 0), ZELVO_SUCCESS);
      ASSERT_TRUE(zelvo_test::wait_until([&] { return counter.frames >= 2; }));
      zelvo_stop_streaming(devh_);
    } else {
      zelvo_stream_handle *strmh = nullptr;
      ASSERT_EQ(zelvo_stream_open_ctrl(devh_, &strmh, &ctrl), ZELVO_SUCCESS);
      ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
      for (int k = 0; k < 2; ++k) ASSERT_NE(next_frame(strmh), nullptr);
      EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
      zelvo_stream_close(strmh);
    }
    close_all();
    cam_->clear_control_log();  // the emulator's own record of requests grows otherwise
    EXPECT_TRUE(no_more_threads_than(threads)) << "cycle " << i;
  };

  for (int i = 0; i < 5; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  const usage before = measure();
  constexpr int kCycles = 30;
  for (int i = 5; i < 5 + kCycles; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(no_more_threads_than(before.threads));
  EXPECT_TRUE(settles_at_most(fd_count, before.fds)) << fd_count() << " file descriptors, " << before.fds << " before";
  const usage after = measure();
  // A stream holds four buffers of up to 16 MiB and a hundred transfers; a
  // leak of any of them per cycle would be megabytes. The tolerance covers
  // the allocators' own bookkeeping.
  const long grown = long(after.heap) - long(before.heap);
  EXPECT_LT(grown, 256 * 1024) << "heap grew by " << grown << " bytes over " << kCycles << " cycles";
}

}  // namespace
