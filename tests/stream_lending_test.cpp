// Lent frames and decoding threads end to end: the real libusb against the
// emulated camera. Kept frames stay byte-exact while the stream goes on, a
// pool that runs dry drops and counts frames without holding the event
// thread, frames go back from any thread, also after stop and close, and an
// MJPEG stream decoded by several threads delivers every frame in camera
// order, as decoding each alone gives it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "camera_bench.h"
#include "emu.h"
#include "internal.h"
#include "jpeg_fixtures.h"
#include "libzelvo/libzelvo.h"
#include "next_frame.h"
#include "wait.h"

namespace {

using zelvo_emu::Bytes;
using zelvo_test::next_frame;
using zelvo_test::wait_until;

// A camera of small YUYV frames (one isochronous packet each, so a thousand
// frames pass in a moment) and 640x480 MJPEG.
zelvo_emu::DeviceSpec small_camera() {
  zelvo_emu::ConfigBuilder c;
  c.config()
      .iad(0, 2)
      .vc_interface(0)
      .vc_header(0x0110, 48000000, {1})
      .camera_terminal(1, {0x00, 0x00, 0x00})
      .output_terminal(3, 1)
      .vs_interface(1, 0)
      .vs_input_header(0x81, 3, 0, 0, 0)
      .format_uncompressed(1, zelvo_emu::uvc::GUID_YUY2, 16, 1)
      .frame(zelvo_emu::FrameSpec{1, 32, 24, {333333}})
      .format_mjpeg(2, 1)
      .frame(zelvo_emu::FrameSpec{1, 640, 480, {166666, 333333}});
  c.vs_interface(1, 1).iso_endpoint(0x81, 0x1400);
  zelvo_emu::DeviceDescriptor dd;
  zelvo_emu::DeviceSpec spec = zelvo_emu::DeviceSpec::from_bytes(dd.bytes(), c.build());
  spec.with_strings("Zelvo", "Small Camera", "LEND1");
  return spec;
}

Bytes bytes_of(const zelvo_frame *f) {
  auto *p = static_cast<const uint8_t *>(f->data);
  return Bytes(p, p + f->data_size);
}

class Lending : public ::testing::Test, protected zelvo_test::camera_bench {
 protected:
  void SetUp() override {
    if (!start()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
    cam_ = &add(small_camera());
    ASSERT_TRUE(init());
    ASSERT_TRUE(hold_open(*cam_, &devh_));
  }
  void TearDown() override {
    if (strmh_) zelvo_stream_close(strmh_);
    close_all();
  }
  // Opens (not starts) a stream of `format`.
  void open(zelvo_frame_format format, int w, int h, int fps) {
    zelvo_stream_ctrl_block ctrl;
    ASSERT_EQ(zelvo_get_stream_ctrl_format_size(devh_, &ctrl, format, w, h, fps), ZELVO_SUCCESS);
    ASSERT_EQ(zelvo_stream_open_ctrl(devh_, &strmh_, &ctrl), ZELVO_SUCCESS);
  }
  // Starts the small YUYV stream as fast as the camera sends, for polling,
  // with a pool that lends `kept` frames.
  void start_small(uint32_t kept) {
    cam_->video().fps(0);
    open(ZELVO_FRAME_FORMAT_YUYV, 32, 24, 30);
    ASSERT_EQ(zelvo_stream_set_frame_pool(strmh_, kept), ZELVO_SUCCESS);
    ASSERT_EQ(zelvo_stream_start(strmh_, nullptr, nullptr, 0), ZELVO_SUCCESS);
  }
  zelvo_stream_stats stats() {
    zelvo_stream_stats s{};
    s.size = sizeof s;
    EXPECT_EQ(zelvo_stream_get_stats(strmh_, &s), ZELVO_SUCCESS);
    return s;
  }
  // What the camera sent as frame `sequence` (frames are numbered from 1).
  Bytes sent(const zelvo_frame *f) { return cam_->video().frame_bytes(f->sequence - 1); }

  zelvo_emu::Device *cam_ = nullptr;
  zelvo_device_handle *devh_ = nullptr;
  zelvo_stream_handle *strmh_ = nullptr;
};

TEST_F(Lending, KeptFramesStayByteExactAcrossManyLaterFrames) {
  start_small(4);
  std::vector<zelvo_frame *> kept;
  std::vector<Bytes> at_keep;
  for (int i = 0; i < 4; ++i) {
    zelvo_frame *f = next_frame(strmh_);
    ASSERT_NE(f, nullptr);
    zelvo_frame *k = nullptr;
    ASSERT_EQ(zelvo_stream_keep_frame(strmh_, &k), ZELVO_SUCCESS);
    ASSERT_NE(k, f) << "a record of the application's own";
    EXPECT_EQ(k->data, f->data) << "the delivered buffer itself, not a copy";
    EXPECT_EQ(k->sequence, f->sequence);
    EXPECT_EQ(k->data_size, f->data_size);
    EXPECT_EQ(bytes_of(k), sent(k));
    kept.push_back(k);
    at_keep.push_back(bytes_of(k));
  }
  // Many frames later every kept frame is as it was.
  uint32_t last = 0;
  for (int i = 0; i < 60; ++i) {
    zelvo_frame *f = next_frame(strmh_);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(bytes_of(f), sent(f));
    for (zelvo_frame *k : kept) EXPECT_NE(f->data, k->data) << "a kept buffer was filled again";
    last = f->sequence;
  }
  EXPECT_GT(last, kept.back()->sequence + 50);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(bytes_of(kept[i]), at_keep[i]) << "kept frame " << i;
    zelvo_frame_release(kept[i]);
  }
  EXPECT_EQ(zelvo_stream_stop(strmh_), ZELVO_SUCCESS);
}

// The application keeps one frame more than its pool size: every buffer is
// out, so the stream drops the frames it completes and counts them, keeps
// receiving, and delivers again once a frame comes back.
TEST_F(Lending, ADryPoolDropsAndCountsFramesAndTheStreamGoesOn) {
  start_small(2);
  std::vector<zelvo_frame *> kept;
  std::vector<Bytes> at_keep;
  while (kept.size() < 3) {
    zelvo_frame *f = next_frame(strmh_);
    ASSERT_NE(f, nullptr);
    zelvo_frame *k = nullptr;
    ASSERT_EQ(zelvo_stream_keep_frame(strmh_, &k), ZELVO_SUCCESS);
    kept.push_back(k);
    at_keep.push_back(bytes_of(k));
  }
  // One more delivery gives the stream's delivered buffer to the third kept
  // frame's successor; from then on no buffer is free.
  ASSERT_NE(next_frame(strmh_), nullptr);
  const zelvo_stream_stats before = stats();
  ASSERT_TRUE(wait_until([&] { return stats().frames_dropped >= before.frames_dropped + 20; }))
      << "frames dropped while every buffer is out";
  const zelvo_stream_stats dry = stats();
  EXPECT_GT(dry.payloads, before.payloads) << "the event thread keeps receiving";
  // Nothing new to deliver while dry.
  zelvo_frame *none = nullptr;
  EXPECT_EQ(zelvo_stream_get_frame(strmh_, &none, -1), ZELVO_SUCCESS);
  EXPECT_EQ(none, nullptr);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(bytes_of(kept[i]), at_keep[i]) << "kept frame " << i;
  zelvo_frame_release(kept[0]);
  zelvo_frame *again = next_frame(strmh_);
  ASSERT_NE(again, nullptr) << "frames flow again once a buffer is back";
  EXPECT_EQ(bytes_of(again), sent(again));
  EXPECT_GT(again->sequence, kept.back()->sequence + 20);
  for (size_t i = 1; i < kept.size(); ++i) zelvo_frame_release(kept[i]);
  EXPECT_EQ(zelvo_stream_stop(strmh_), ZELVO_SUCCESS);
}

// A callback that keeps every frame and hands it to releasing threads, a
// thousand times over; some frames are kept past the stop, some past the
// close, and released then (the sanitizer builds check for leaks and races).
struct lender {
  zelvo_stream_handle *strmh = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<zelvo_frame *> queue;
  std::vector<zelvo_frame *> late;  // released after stop or close
  std::atomic<int> kept{0}, wrong{0};
  zelvo_emu::Device *cam = nullptr;
  static void on_frame(zelvo_frame *f, void *self) {
    auto *l = static_cast<lender *>(self);
    zelvo_frame *k = nullptr;
    if (zelvo_stream_keep_frame(l->strmh, &k) != ZELVO_SUCCESS) return;
    if (k->data != f->data || k->sequence != f->sequence) ++l->wrong;
    ++l->kept;
    std::lock_guard<std::mutex> hold(l->mu);
    if (l->late.size() < 4 && k->sequence % 97 == 0)
      l->late.push_back(k);
    else
      l->queue.push_back(k);
    l->cv.notify_one();
  }
};

TEST_F(Lending, AThousandFramesGoBackFromOtherThreadsAndAfterStopAndClose) {
  cam_->video().fps(0);
  open(ZELVO_FRAME_FORMAT_YUYV, 32, 24, 30);
  ASSERT_EQ(zelvo_stream_set_frame_pool(strmh_, 8), ZELVO_SUCCESS);
  lender l;
  l.strmh = strmh_;
  l.cam = cam_;
  std::atomic<bool> done{false};
  std::atomic<int> released{0}, mismatched{0};
  std::vector<std::thread> releasers;
  for (int t = 0; t < 3; ++t)
    releasers.emplace_back([&] {
      for (;;) {
        zelvo_frame *k;
        {
          std::unique_lock<std::mutex> hold(l.mu);
          l.cv.wait_for(hold, std::chrono::milliseconds(20), [&] { return !l.queue.empty() || done; });
          if (l.queue.empty()) {
            if (done) return;
            continue;
          }
          k = l.queue.front();
          l.queue.pop_front();
        }
        if (bytes_of(k) != cam_->video().frame_bytes(k->sequence - 1)) ++mismatched;
        zelvo_frame_release(k);
        ++released;
      }
    });
  ASSERT_EQ(zelvo_stream_start(strmh_, lender::on_frame, &l, 0), ZELVO_SUCCESS);
  EXPECT_TRUE(wait_until([&] { return l.kept >= 1000; })) << l.kept;
  EXPECT_EQ(zelvo_stream_stop(strmh_), ZELVO_SUCCESS);
  {
    std::lock_guard<std::mutex> hold(l.mu);
    done = true;
    l.cv.notify_all();
  }
  for (auto &t : releasers) t.join();
  EXPECT_EQ(l.wrong, 0);
  EXPECT_EQ(mismatched, 0);
  // Some released after the stop, the rest after the close, still whole.
  ASSERT_GE(l.late.size(), 2u);
  zelvo_frame_release(l.late.back());
  l.late.pop_back();
  zelvo_stream_close(strmh_);
  strmh_ = nullptr;
  for (zelvo_frame *k : l.late) {
    EXPECT_EQ(bytes_of(k), cam_->video().frame_bytes(k->sequence - 1));
    zelvo_frame_release(k);
  }
  EXPECT_EQ(released + int(l.late.size()) + 1, l.kept);
}

TEST_F(Lending, KeepingAndSettingsAreRefusedWhereTheyCantApply) {
  open(ZELVO_FRAME_FORMAT_YUYV, 32, 24, 30);
  zelvo_frame *k = nullptr;
  EXPECT_EQ(zelvo_stream_keep_frame(strmh_, &k), ZELVO_ERROR_NOT_FOUND) << "nothing delivered yet";
  EXPECT_EQ(zelvo_stream_set_frame_pool(strmh_, 0), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_stream_set_frame_pool(strmh_, ZELVO_STREAM_MAX_KEPT_FRAMES + 1), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_stream_set_decode(strmh_, ZELVO_FRAME_FORMAT_YUYV, 2, 0), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_stream_set_decode(strmh_, ZELVO_FRAME_FORMAT_RGB, 0, 0), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_stream_set_decode(strmh_, ZELVO_FRAME_FORMAT_RGB, ZELVO_STREAM_MAX_DECODE_THREADS + 1, 0),
            ZELVO_ERROR_INVALID_PARAM);
  // Decoding a stream that is not MJPEG: refused at start.
  ASSERT_EQ(zelvo_stream_set_decode(strmh_, ZELVO_FRAME_FORMAT_RGB, 2, 0), ZELVO_SUCCESS);
  EXPECT_EQ(zelvo_stream_start(strmh_, nullptr, nullptr, 0), ZELVO_ERROR_NOT_SUPPORTED);
  ASSERT_EQ(zelvo_stream_set_decode(strmh_, ZELVO_FRAME_FORMAT_MJPEG, 0, 0), ZELVO_SUCCESS);
  ASSERT_EQ(zelvo_stream_start(strmh_, nullptr, nullptr, 0), ZELVO_SUCCESS);
  EXPECT_EQ(zelvo_stream_set_frame_pool(strmh_, 3), ZELVO_ERROR_BUSY);
  EXPECT_EQ(zelvo_stream_set_decode(strmh_, ZELVO_FRAME_FORMAT_RGB, 2, 0), ZELVO_ERROR_BUSY);
  // A frame that is no kept frame is ignored.
  zelvo_frame mine{};
  zelvo_frame_release(&mine);
  zelvo_frame_release(nullptr);
  EXPECT_EQ(zelvo_stream_stop(strmh_), ZELVO_SUCCESS);
}

// ---------------------------------------------------------------- decoding threads

// Twelve distinct 640x480 JPEGs, some without DHT; frame `damaged` is cut in
// its scan header and can't decode.
std::vector<Bytes> jpegs(size_t damaged) {
  std::vector<Bytes> out;
  for (int q = 0; q < 12; ++q) {
    Bytes j = zelvo_test::compress(640, 480, 2, 1, q % 2 == 0, 60 + 3 * q);
    if (q % 3 == 1) j = zelvo_test::with_tables(j, {});
    out.push_back(j);
  }
  out[damaged].resize(300);
  return out;
}

// What decoding the frame alone gives.
Bytes decoded_alone(const Bytes &jpeg, bool *ok) {
  zelvo_frame in{};
  in.data = const_cast<uint8_t *>(jpeg.data());
  in.data_size = jpeg.size();
  in.width = 640;
  in.height = 480;
  in.frame_format = ZELVO_FRAME_FORMAT_MJPEG;
  std::unique_ptr<zelvo_frame, decltype(&zelvo_free_frame)> out(zelvo_allocate_frame(0), zelvo_free_frame);
  *ok = zelvo_mjpeg2rgb(&in, out.get()) == ZELVO_SUCCESS;
  return *ok ? bytes_of(out.get()) : Bytes();
}

class Decoding : public Lending, public ::testing::WithParamInterface<bool> {};

TEST_P(Decoding, EveryFrameComesInOrderAsDecodingItAloneGivesIt) {
  const bool drop = GetParam();
  constexpr size_t kDamaged = 5;
  const std::vector<Bytes> cycle = jpegs(kDamaged);
  constexpr uint32_t kFrames = 36;  // three times round the cycle
  cam_->video().fps(60).frames(kFrames).content([cycle](uint32_t n) { return cycle[n % cycle.size()]; });
  open(ZELVO_FRAME_FORMAT_MJPEG, 640, 480, 60);
  ASSERT_EQ(zelvo_stream_set_decode(strmh_, ZELVO_FRAME_FORMAT_RGB, 4, drop ? 1 : 0), ZELVO_SUCCESS);
  ASSERT_EQ(zelvo_stream_start(strmh_, nullptr, nullptr, 0), ZELVO_SUCCESS);
  std::vector<uint32_t> seen;
  const uint32_t expect = drop ? kFrames - 3 : kFrames;
  while (seen.size() < expect) {
    zelvo_frame *f = next_frame(strmh_, std::chrono::milliseconds(5000));
    ASSERT_NE(f, nullptr) << "after " << seen.size() << " frames";
    const uint32_t n = f->sequence - 1;
    const bool damaged = n % cycle.size() == kDamaged;
    if (!seen.empty()) {
      EXPECT_GT(f->sequence, seen.back());
    }
    seen.push_back(f->sequence);
    ASSERT_EQ(f->frame_format, ZELVO_FRAME_FORMAT_RGB);
    ASSERT_EQ(f->width, 640u);
    ASSERT_EQ(f->height, 480u);
    ASSERT_EQ(f->row_stride, 640u * 3);
    if (damaged) {
      EXPECT_FALSE(drop) << "a failed frame was delivered in drop mode";
      EXPECT_NE(f->flags & ZELVO_FRAME_FLAG_ERROR, 0u) << "frame " << f->sequence;
      continue;
    }
    bool ok = false;
    const Bytes alone = decoded_alone(cycle[n % cycle.size()], &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(f->flags & ZELVO_FRAME_FLAG_ERROR, 0u);
    EXPECT_EQ(bytes_of(f), alone) << "frame " << f->sequence;
  }
  // Every frame the camera sent, in order: gaps only where a damaged frame
  // was dropped.
  uint32_t want = 1;
  for (uint32_t s : seen) {
    if (drop && (want - 1) % cycle.size() == kDamaged) ++want;
    EXPECT_EQ(s, want);
    ++want;
  }
  if (drop) {
    EXPECT_EQ(stats().frames_dropped, 3u);
  }
  EXPECT_EQ(zelvo_stream_stop(strmh_), ZELVO_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Modes, Decoding, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Drop" : "Flag"; });

// Decoded frames through the callback, kept and released later like any.
TEST_F(Lending, DecodedFramesReachTheCallbackAndCanBeKept) {
  const std::vector<Bytes> cycle = jpegs(11);
  cam_->video().fps(60).content([cycle](uint32_t n) { return cycle[n % 11]; });
  open(ZELVO_FRAME_FORMAT_MJPEG, 640, 480, 60);
  ASSERT_EQ(zelvo_stream_set_decode(strmh_, ZELVO_FRAME_FORMAT_GRAY8, 2, 0), ZELVO_SUCCESS);
  struct seen_t {
    zelvo_stream_handle *strmh;
    std::mutex mu;
    std::vector<zelvo_frame *> kept;
    std::vector<uint32_t> sequences;
  } seen{strmh_, {}, {}, {}};
  ASSERT_EQ(zelvo_stream_start(
                strmh_,
                [](zelvo_frame *f, void *p) {
                  auto *s = static_cast<seen_t *>(p);
                  std::lock_guard<std::mutex> hold(s->mu);
                  s->sequences.push_back(f->sequence);
                  zelvo_frame *k = nullptr;
                  if (s->kept.size() < 2 && zelvo_stream_keep_frame(s->strmh, &k) == ZELVO_SUCCESS)
                    s->kept.push_back(k);
                },
                &seen, 0),
            ZELVO_SUCCESS);
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> hold(seen.mu);
    return seen.sequences.size() >= 12;
  }));
  EXPECT_EQ(zelvo_stream_stop(strmh_), ZELVO_SUCCESS);
  std::lock_guard<std::mutex> hold(seen.mu);
  for (size_t i = 1; i < seen.sequences.size(); ++i) EXPECT_EQ(seen.sequences[i], seen.sequences[i - 1] + 1);
  ASSERT_EQ(seen.kept.size(), 2u);
  for (zelvo_frame *k : seen.kept) {
    EXPECT_EQ(k->frame_format, ZELVO_FRAME_FORMAT_GRAY8);
    EXPECT_EQ(k->data_size, 640u * 480u);
    zelvo_frame_release(k);
  }
}

}  // namespace
