// Threads and callbacks against the emulated cameras: streams stopped from
// their own frame callback and from status and button callbacks, closes that
// callbacks are refused, and several threads opening, streaming and closing
// cameras of one context at the same time.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "camera_bench.h"
#include "emu.h"
#include "internal.h"
#include "next_frame.h"
#include "process_usage.h"
#include "wait.h"

namespace {

namespace emu = zelvo_emu;
using zelvo_test::next_frame;
using zelvo_test::wait_until;

// Small frames, one or two payloads each, so rounds are quick.
constexpr uint32_t kFrameBytes = 1800;

// A block for YUYV 320x240 at 1024 bytes per interval, written by hand so
// that a round costs one commit, not a negotiation.
zelvo_stream_ctrl_block small_block() {
  zelvo_stream_ctrl_block b{};
  b.bmHint = 1;
  b.bFormatIndex = 1;
  b.bFrameIndex = 2;
  b.dwFrameInterval = 333333;
  b.dwMaxVideoFrameSize = kFrameBytes;
  b.dwMaxPayloadTransferSize = 1024;
  b.bInterfaceNumber = emu::DEFAULT_VS_IF;
  return b;
}

// A wait that must end. When it does not, the library is deadlocked and the
// test could not even clean up: the process ends here, saying why.
template <typename Pred>
void must_happen(const char *what, Pred pred, std::chrono::milliseconds limit = zelvo_test::kPatience) {
  if (wait_until(pred, limit)) return;
  ADD_FAILURE() << what << ": still waiting after " << limit.count() << " ms (deadlock?)";
  std::fflush(stdout);
  std::_Exit(1);
}

class Threads : public testing::Test, protected zelvo_test::camera_bench {
 protected:
  void SetUp() override {
    if (!start()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
  }
  void TearDown() override {
    if (devh) zelvo_close(devh);
    if (dev) zelvo_unref_device(dev);
    close_all();
  }

  // One camera sending small frames without end, the context, the camera open.
  void open_camera() {
    cam = &add(emu::default_camera());
    cam->video().fps(0).frame_size(kFrameBytes).frames(-1);
    ASSERT_TRUE(init());
    ASSERT_TRUE(find(*cam, &dev));
    reopen();
  }
  void reopen() { ASSERT_TRUE(open(dev, &devh)); }

  zelvo_stream_handle *open_stream() {
    zelvo_stream_ctrl_block b = small_block();
    zelvo_stream_handle *strmh = nullptr;
    EXPECT_EQ(zelvo_stream_open_ctrl(devh, &strmh, &b), ZELVO_SUCCESS);
    return strmh;
  }

  emu::Device *cam = nullptr;
  zelvo_device *dev = nullptr;
  zelvo_device_handle *devh = nullptr;
};

/* ------------------------------------------------------------------------ */
/* Stopping from the frame callback                                         */
/* ------------------------------------------------------------------------ */

// Stops its stream at the second frame, the way "stop after N frames" is
// written, and then once more (which must say that nothing runs).
struct stopper {
  enum how_t { stream_stop, stop_streaming } how = stream_stop;
  zelvo_stream_handle *strmh = nullptr;  // for stream_stop, or the one stop_streaming met
  zelvo_device_handle *devh = nullptr;
  std::atomic<int> frames{0};
  std::atomic<int> late_frames{0};  // frames delivered after the stop
  std::atomic<int> first{1}, again{1};
  std::atomic<bool> stopped{false};

  void reset() {
    frames = late_frames = 0;
    first = again = 1;
    stopped = false;
  }
  static void on_frame(zelvo_frame *, void *arg) {
    auto *s = static_cast<stopper *>(arg);
    if (s->stopped) {
      s->late_frames++;
      return;
    }
    if (++s->frames < 2) return;
    if (s->how == stream_stop) {
      s->first = zelvo_stream_stop(s->strmh);
    } else {
      // The stream that zelvo_start_streaming made (the application has no
      // handle of it; the test looks it up).
      s->strmh = s->devh->open_streams;
      zelvo_stop_streaming(s->devh);
      s->first = ZELVO_SUCCESS;
    }
    s->again = zelvo_stream_stop(s->strmh);
    s->stopped = true;
  }
};

// What must not grow over the rounds: a callback thread left unjoined keeps
// its stack mapped, a stream left open its buffers.
struct usage {
  int threads;
  size_t heap, outside_heap;
};
usage measure() { return {zelvo_test::thread_count(), zelvo_test::heap_in_use(), zelvo_test::mapped_outside_heap()}; }

void expect_no_growth(const usage &before, int rounds) {
  EXPECT_TRUE(zelvo_test::settles_at_most(zelvo_test::thread_count, before.threads))
      << zelvo_test::thread_count() << " threads, " << before.threads << " before";
  const usage after = measure();
  const long heap = long(after.heap) - long(before.heap);
  const long mapped = long(after.outside_heap) - long(before.outside_heap);
  // A stream's buffers are 32 MiB and a thread's stack 8 MiB, per round;
  // the bounds leave room for the allocators' own bookkeeping.
  EXPECT_LT(heap, 512 * 1024) << "heap grew by " << heap << " bytes over " << rounds << " rounds";
  EXPECT_LT(mapped, 64L << 20) << "address space outside the heap grew by " << mapped << " bytes over " << rounds
                               << " rounds";
}

constexpr int kWarmUp = 5;
constexpr int kStopRounds = 100;

// zelvo_stream_stop from the callback: it returns at once, no frame follows
// the current one, and whatever comes next on the application's thread
// (stop, commit, start or close, in turn) finishes the stop: the stream
// restarts as often as wanted and nothing stays behind.
TEST_F(Threads, StreamStopFromItsFrameCallback) {
  open_camera();
  zelvo_stream_handle *strmh = open_stream();
  ASSERT_NE(strmh, nullptr);
  stopper s;
  usage before{};
  for (int round = 0; round < kWarmUp + kStopRounds; ++round) {
    SCOPED_TRACE(round);
    if (round == kWarmUp) before = measure();
    s.reset();
    s.strmh = strmh;
    ASSERT_EQ(zelvo_stream_start(strmh, stopper::on_frame, &s, 0), ZELVO_SUCCESS);
    must_happen("the callback's stop", [&] { return s.stopped.load(); });
    EXPECT_EQ(s.first, ZELVO_SUCCESS);
    EXPECT_EQ(s.again, ZELVO_ERROR_INVALID_PARAM);
    zelvo_frame *f = nullptr;
    EXPECT_EQ(zelvo_stream_get_frame(strmh, &f, -1), ZELVO_ERROR_INVALID_PARAM) << "the stream no longer runs";
    zelvo_stream_ctrl_block b = small_block();
    switch (round % 4) {
      case 0:
        EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS) << "a stop finishes the callback's stop";
        EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_ERROR_INVALID_PARAM) << "and then nothing is left to stop";
        break;
      case 1:
        EXPECT_EQ(zelvo_stream_ctrl(strmh, &b), ZELVO_SUCCESS);
        break;
      case 2:
        ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
        EXPECT_NE(next_frame(strmh), nullptr);
        EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
        break;
      case 3:
        zelvo_stream_close(strmh);
        EXPECT_EQ(devh->open_streams, nullptr);
        strmh = open_stream();
        ASSERT_NE(strmh, nullptr);
        break;
    }
    // Every way above has joined the callback thread: nothing more can come.
    EXPECT_EQ(s.late_frames, 0);
    EXPECT_EQ(s.frames, 2);
  }
  zelvo_stream_close(strmh);
  cam->clear_control_log();
  expect_no_growth(before, kStopRounds);
}

// zelvo_stop_streaming from the callback: the handle's streams stop but stay
// open (closing would free the stream under its own callback), and the next
// zelvo_stop_streaming or zelvo_close on the application's thread closes them.
TEST_F(Threads, StopStreamingFromAFrameCallback) {
  open_camera();
  stopper s;
  s.how = stopper::stop_streaming;
  usage before{};
  for (int round = 0; round < kWarmUp + kStopRounds; ++round) {
    SCOPED_TRACE(round);
    if (round == kWarmUp) before = measure();
    s.reset();
    s.devh = devh;
    zelvo_stream_ctrl_block b = small_block();
    ASSERT_EQ(zelvo_start_streaming(devh, &b, stopper::on_frame, &s, 0), ZELVO_SUCCESS);
    must_happen("the callback's stop", [&] { return s.stopped.load(); });
    EXPECT_EQ(s.first, ZELVO_SUCCESS);
    EXPECT_EQ(s.again, ZELVO_ERROR_INVALID_PARAM);
    EXPECT_EQ(devh->open_streams, s.strmh) << "stopped, still open";
    if (round % 2) {
      zelvo_stop_streaming(devh);
      EXPECT_EQ(devh->open_streams, nullptr);
    } else {
      zelvo_close(devh);
      devh = nullptr;
      reopen();
    }
    EXPECT_EQ(s.late_frames, 0);
    EXPECT_EQ(s.frames, 2);
    EXPECT_FALSE(cam->claimed(emu::DEFAULT_VS_IF));
  }
  cam->clear_control_log();
  expect_no_growth(before, kStopRounds);
}

// A start from the callback of a stream whose stop the callback began can't
// wait for that callback's own thread: refused, and the stream stays stopped.
TEST_F(Threads, StartFromTheCallbackAfterItsStopIsBusy) {
  open_camera();
  zelvo_stream_handle *strmh = open_stream();
  ASSERT_NE(strmh, nullptr);
  struct restarter {
    zelvo_stream_handle *strmh;
    std::atomic<int> stop{1}, start{1};
    std::atomic<bool> done{false};
    static void on_frame(zelvo_frame *, void *arg) {
      auto *r = static_cast<restarter *>(arg);
      if (r->done.exchange(true)) return;
      r->stop = zelvo_stream_stop(r->strmh);
      r->start = zelvo_stream_start(r->strmh, on_frame, r, 0);
    }
  } r{strmh};
  ASSERT_EQ(zelvo_stream_start(strmh, restarter::on_frame, &r, 0), ZELVO_SUCCESS);
  must_happen("the callback", [&] { return r.start != 1; });
  EXPECT_EQ(r.stop, ZELVO_SUCCESS);
  EXPECT_EQ(r.start, ZELVO_ERROR_BUSY);
  EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
  zelvo_stream_close(strmh);
}

// Closing from a callback would free what its thread still uses: each close
// (and the context's end) does nothing there and says why in errno; the
// stream goes on delivering.
struct closer {
  zelvo_stream_handle *strmh;
  zelvo_device_handle *devh;
  zelvo_context *ctx;
  std::atomic<int> frames{0};
  int errors[3] = {0, 0, 0};
  std::atomic<bool> tried{false};

  void try_closing() {
    errno = 0;
    zelvo_stream_close(strmh);
    errors[0] = errno;
    errno = 0;
    zelvo_close(devh);
    errors[1] = errno;
    errno = 0;
    zelvo_exit(ctx);
    errors[2] = errno;
    tried = true;
  }
  static void on_frame(zelvo_frame *, void *arg) {
    auto *c = static_cast<closer *>(arg);
    if (c->frames++ == 0) c->try_closing();
  }
  static void on_button(int, int, void *arg) { static_cast<closer *>(arg)->try_closing(); }
};

TEST_F(Threads, ClosesFromCallbacksAreRefused) {
  open_camera();
  zelvo_stream_handle *strmh = open_stream();
  ASSERT_NE(strmh, nullptr);
  closer c{strmh, devh, ctx_};
  ASSERT_EQ(zelvo_stream_start(strmh, closer::on_frame, &c, 0), ZELVO_SUCCESS);
  must_happen("frames after the refused closes", [&] { return c.frames >= 3; });
  for (int e : c.errors) EXPECT_EQ(e, EDEADLK);
  EXPECT_EQ(devh->open_streams, strmh);

  // The same from a button callback, on the event thread.
  c.tried = false;
  zelvo_set_button_callback(devh, closer::on_button, &c);
  cam->queue_status({0x02, 0x01, 0x00, 0x01});
  must_happen("the button callback", [&] { return c.tried.load(); });
  for (int e : c.errors) EXPECT_EQ(e, EDEADLK);
  const int frames = c.frames;
  must_happen("frames after the button's refused closes", [&] { return c.frames > frames + 1; });
  EXPECT_EQ(zelvo_num_devices(ctx_), 1);
  EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
  zelvo_stream_close(strmh);
}

/* ------------------------------------------------------------------------ */
/* Stopping from status and button callbacks (the event thread)             */
/* ------------------------------------------------------------------------ */

// A button press that stops the stream. The callback runs on the event
// thread, which has to run the very completions a stop waits for.
struct button_stopper {
  bool whole_device = false;
  zelvo_stream_handle *strmh = nullptr;
  zelvo_device_handle *devh = nullptr;
  std::atomic<int> presses{0};
  std::atomic<int> stop{1}, again{1}, request{1};

  static void on_button(int button, int, void *arg) {
    auto *b = static_cast<button_stopper *>(arg);
    if (button == 1) {
      if (b->whole_device) {
        zelvo_stop_streaming(b->devh);
        b->stop = ZELVO_SUCCESS;
      } else {
        b->stop = zelvo_stream_stop(b->strmh);
      }
      b->again = zelvo_stream_stop(b->strmh);
      // A synchronous request can't complete on this thread either.
      uint8_t value[2];
      b->request = zelvo_get_ctrl(b->devh, emu::DEFAULT_PU_ID, 0x02, value, 2, ZELVO_GET_CUR);
    }
    b->presses++;
  }
  static void on_status(zelvo_status_origin, int, int, int, void *, size_t, void *arg) {
    auto *b = static_cast<button_stopper *>(arg);
    b->stop = zelvo_stream_stop(b->strmh);
    b->presses++;
  }
};

const emu::Bytes kButton1 = {0x02, 0x01, 0x00, 0x01};
const emu::Bytes kButton2 = {0x02, 0x02, 0x00, 0x01};

// Polling stream, zelvo_stream_stop from the button callback: returns at
// once, the event thread goes on (a second press is delivered), the poller
// sees the stream stopped, and the application's stop finishes it.
TEST_F(Threads, StreamStopFromAButtonCallbackDoesNotDeadlock) {
  open_camera();
  zelvo_stream_handle *strmh = open_stream();
  ASSERT_NE(strmh, nullptr);
  button_stopper b;
  b.strmh = strmh;
  b.devh = devh;
  zelvo_set_button_callback(devh, button_stopper::on_button, &b);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    b.presses = 0;
    ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
    ASSERT_NE(next_frame(strmh), nullptr);
    cam->queue_status(kButton1);
    cam->queue_status(kButton2);
    must_happen("both button events", [&] { return b.presses == 2; });
    EXPECT_EQ(b.stop, ZELVO_SUCCESS);
    EXPECT_EQ(b.again, ZELVO_ERROR_INVALID_PARAM);
    EXPECT_EQ(b.request, ZELVO_ERROR_BUSY);
    zelvo_frame *f = nullptr;
    EXPECT_EQ(zelvo_stream_get_frame(strmh, &f, -1), ZELVO_ERROR_INVALID_PARAM);
    EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
    EXPECT_EQ(cam->pending_urbs(emu::DEFAULT_VIDEO_EP), 0u);
  }
  zelvo_stream_close(strmh);
}

// Callback stream, zelvo_stop_streaming from the button callback, and a
// status callback's stop of a polled stream: the same, and zelvo_close or
// the next zelvo_stop_streaming close what stayed open.
TEST_F(Threads, StopsFromStatusAndButtonCallbacksOfEveryKind) {
  open_camera();
  const struct {
    const char *name;
    bool whole_device, by_status, frame_callback, close_device;
  } cases[] = {
      {"stop_streaming from the button, device closed", true, false, true, true},
      {"stop_streaming from the button, streams closed", true, false, true, false},
      {"stream stop from the button, callback stream", false, false, true, false},
      {"stream stop from a status event, polled stream", false, true, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    button_stopper b;
    b.whole_device = c.whole_device;
    b.devh = devh;
    std::atomic<int> frames{0};
    auto count = [](zelvo_frame *, void *arg) { ++*static_cast<std::atomic<int> *>(arg); };
    zelvo_stream_ctrl_block block = small_block();
    if (c.frame_callback) {
      ASSERT_EQ(zelvo_start_streaming(devh, &block, count, &frames, 0), ZELVO_SUCCESS);
      b.strmh = devh->open_streams;
      must_happen("frames", [&] { return frames > 0; });
    } else {
      b.strmh = open_stream();
      ASSERT_NE(b.strmh, nullptr);
      ASSERT_EQ(zelvo_stream_start(b.strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
      ASSERT_NE(next_frame(b.strmh), nullptr);
    }
    if (c.by_status) {
      zelvo_set_status_callback(devh, button_stopper::on_status, &b);
      cam->queue_status({0x01, 0x02, 0x00, 0x0B, 0x00});  // processing unit control change
    } else {
      zelvo_set_button_callback(devh, button_stopper::on_button, &b);
      cam->queue_status(kButton1);
    }
    cam->queue_status(kButton2);
    must_happen("the events after the stop", [&] { return b.presses == (c.by_status ? 1 : 2); });
    EXPECT_EQ(b.stop, ZELVO_SUCCESS);
    EXPECT_EQ(devh->open_streams, b.strmh) << "stopped, still open";
    if (c.frame_callback) {
      // No frame is delivered once the stop has returned (one under way when
      // the button came may still finish: allow for it, then nothing).
      const int settled = frames + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_LE(frames, settled);
    }
    if (c.close_device) {
      zelvo_close(devh);
      devh = nullptr;
      reopen();
    } else {
      zelvo_stop_streaming(devh);
      EXPECT_EQ(devh->open_streams, nullptr);
    }
    EXPECT_EQ(cam->pending_urbs(emu::DEFAULT_VIDEO_EP), 0u);
    EXPECT_FALSE(cam->claimed(emu::DEFAULT_VS_IF));
  }
}

/* ------------------------------------------------------------------------ */
/* Several threads, one context                                             */
/* ------------------------------------------------------------------------ */

#ifdef ZELVO_SANITIZED_HEAP
// The sanitizers slow every round down many times; fewer rounds still mix
// the threads' opens and closes in every order.
constexpr int kSharedRounds = 100;
#else
constexpr int kSharedRounds = 500;
#endif
// Every so many rounds a thread also streams (a start and a stop move a
// hundred transfers each through the emulator, which is what takes time);
// the threads do so in different rounds.
constexpr int kStreamEvery = 20;

class SharedContext : public Threads, public testing::WithParamInterface<int> {};

// One round of a thread on its own camera: open; a button event, which only
// comes through if the event thread runs; now and then a stream, by polling
// and by callback in turn, a few frames; close.
enum class use { events_only, polled_stream, callback_stream };

bool shared_round(emu::Device &cam, zelvo_device *dev, use how) {
  zelvo_device_handle *h = nullptr;
  if (zelvo_error e = zelvo_open(dev, &h)) {
    ADD_FAILURE() << "open failed: " << zelvo_strerror(e) << " " << e << " fds " << zelvo_test::fd_count();
    return false;
  }
  std::atomic<int> presses{0};
  zelvo_set_button_callback(h, [](int, int, void *arg) { ++*static_cast<std::atomic<int> *>(arg); }, &presses);
  cam.queue_status(kButton1);
  bool ok = wait_until([&] { return presses > 0; });
  EXPECT_TRUE(ok) << "no button event while the camera is open";
  if (ok && how != use::events_only) {
    zelvo_stream_ctrl_block b = small_block();
    if (how == use::callback_stream) {
      std::atomic<int> frames{0};
      auto count = [](zelvo_frame *, void *arg) { ++*static_cast<std::atomic<int> *>(arg); };
      ok = zelvo_start_streaming(h, &b, count, &frames, 0) == ZELVO_SUCCESS && wait_until([&] { return frames >= 2; });
      zelvo_stop_streaming(h);
    } else {
      zelvo_stream_handle *s = nullptr;
      ok = zelvo_stream_open_ctrl(h, &s, &b) == ZELVO_SUCCESS && zelvo_stream_start(s, nullptr, nullptr, 0) == 0 &&
           next_frame(s) != nullptr && next_frame(s) != nullptr;
      if (s) zelvo_stream_close(s);
    }
    EXPECT_TRUE(ok) << "no frames";
  }
  zelvo_close(h);
  return ok;
}

// Each thread opens, uses and closes its own camera, again and again, on one
// context. The event thread must run whenever any camera is open: a close
// that stopped it while another thread's camera was open leaves that camera
// without events and frames; the list of open handles must stay whole.
TEST_P(SharedContext, ThreadsOpenStreamAndCloseTheirOwnCameras) {
  const int n = GetParam();
  std::vector<emu::Device *> cams;
  for (int i = 0; i < n; ++i) {
    emu::CameraOptions options;
    options.serial = "THREAD" + std::to_string(i);
    emu::DeviceSpec spec = emu::default_camera(options);
    spec.device[14] = spec.device[15] = spec.device[16] = 0;  // no strings for open to read
    cams.push_back(&add(spec));
    cams.back()->video().fps(0).frame_size(kFrameBytes).frames(-1);
  }
  ASSERT_TRUE(init());
  std::vector<zelvo_device *> devs(size_t(n), nullptr);
  for (int i = 0; i < n; ++i) ASSERT_TRUE(find(*cams[size_t(i)], &devs[size_t(i)]));
  const int threads_before = zelvo_test::thread_count();

  std::atomic<int> finished{0};
  std::vector<int> rounds_done(size_t(n), 0);
  std::vector<std::thread> workers;
  for (int i = 0; i < n; ++i) {
    workers.emplace_back([&, i] {
      for (int round = 0; round < kSharedRounds; ++round) {
        SCOPED_TRACE("thread " + std::to_string(i) + " round " + std::to_string(round));
        // Streams in its own rounds, by polling and by callback in turn.
        const int shifted = round + i * kStreamEvery / n;
        const use how = shifted % kStreamEvery ? use::events_only
                        : (shifted / kStreamEvery) % 2 ? use::callback_stream
                                                       : use::polled_stream;
        if (!shared_round(*cams[size_t(i)], devs[size_t(i)], how)) break;
        if (round % 50 == 49) cams[size_t(i)]->clear_control_log();
        rounds_done[size_t(i)] = round + 1;
      }
      finished++;
    });
  }
  // Only a hang guard, near the suite's time limit.
  must_happen("every thread's rounds", [&] { return finished == n; }, std::chrono::milliseconds(240000));
  for (auto &w : workers) w.join();
  for (int i = 0; i < n; ++i) EXPECT_EQ(rounds_done[size_t(i)], kSharedRounds) << "thread " << i;
  EXPECT_EQ(zelvo_num_devices(ctx_), 0);
  EXPECT_EQ(zelvo::event_thread_running(ctx_), false) << "stopped with the last close";
  EXPECT_TRUE(zelvo_test::settles_at_most(zelvo_test::thread_count, threads_before));
  for (zelvo_device *d : devs) {
    EXPECT_EQ(d->ref_count, 1) << "only the test's reference is left";
    zelvo_unref_device(d);
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, SharedContext, testing::Values(2, 4),
                         [](const testing::TestParamInfo<int> &info) { return std::to_string(info.param) + "_threads"; });

}  // namespace
