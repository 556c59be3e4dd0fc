// Cameras as they really behave, through the emulated camera: damaged frames
// told apart by their flags and counted, drop mode, EOF on a payload of its
// own, requests that never get an answer, stalls explained by the request
// error code, endpoints that keep stalling, transient failures, streams that
// end for good, and the quirk table on cameras that need a fix and on cameras
// that do not.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_bench.h"
#include "emu.h"
#include "hand_stream.h"
#include "internal.h"
#include "next_frame.h"
#include "wait.h"

namespace {

namespace emu = zelvo_emu;
using emu::Bytes;
using zelvo_test::next_frame;
using zelvo_test::wait_until;

constexpr uint32_t kErr = ZELVO_FRAME_FLAG_ERROR;
constexpr uint32_t kInc = ZELVO_FRAME_FLAG_INCOMPLETE;

// A JPEG-like frame: start marker, bytes that never hold 0xFF (so no marker
// appears inside), end marker unless left out.
Bytes fake_jpeg(uint32_t frame, size_t n, bool end_marker = true) {
  Bytes b{0xFF, 0xD8};
  for (size_t i = 0; i < n; ++i) b.push_back(uint8_t((i * 7 + frame * 13) % 255));
  if (end_marker) b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

zelvo_stream_stats stats_of(zelvo_stream_handle *strmh) {
  zelvo_stream_stats s{};
  s.size = sizeof s;
  EXPECT_EQ(zelvo_stream_get_stats(strmh, &s), ZELVO_SUCCESS);
  return s;
}

Bytes bytes_of(const zelvo_frame *f) {
  auto *p = static_cast<const uint8_t *>(f->data);
  return Bytes(p, p + f->data_size);
}

// The bits that tell a damaged frame; frames also carry PTS and capture-time bits.
constexpr uint32_t kDamageBits = ZELVO_FRAME_FLAG_ERROR | ZELVO_FRAME_FLAG_INCOMPLETE;

// Frames as the callback saw them, with their damage bits.
struct collector {
  struct got {
    uint32_t sequence, flags;
    Bytes data;
  };
  std::mutex lock;
  std::vector<got> frames;
  static void on_frame(zelvo_frame *f, void *user) {
    auto *c = static_cast<collector *>(user);
    std::lock_guard<std::mutex> g(c->lock);
    c->frames.push_back({f->sequence, f->flags & kDamageBits, bytes_of(f)});
  }
  std::vector<got> snapshot() {
    std::lock_guard<std::mutex> g(lock);
    return frames;
  }
  // The frames, once the callback has had every one the stream counts as
  // delivered: the count goes up just before the callback runs.
  std::vector<got> settled(zelvo_stream_handle *strmh) {
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> g(lock);
      return frames.size() >= stats_of(strmh).frames_delivered;
    }));
    return snapshot();
  }
};

// Told when a stream ends for good.
struct end_log {
  std::atomic<int> calls{0};
  std::atomic<int> reason{0};
  static void on_end(zelvo_stream_handle *, zelvo_error why, void *user) {
    auto *l = static_cast<end_log *>(user);
    l->reason = why;
    l->calls++;
  }
};

class Misbehaving : public testing::Test {
 protected:
  void SetUp() override {
    if (!bench_.start()) GTEST_SKIP() << "umockdev preload not active";
    ASSERT_TRUE(bench_.init());
  }
  // A camera, opened.
  emu::Device &open(const emu::CameraOptions &o = {}) { return open(emu::default_camera(o)); }
  emu::Device &open(emu::DeviceSpec spec) {
    cam_ = &bench_.add(std::move(spec));
    cam_->video();  // the payload generator: endless frames, as fast as they go
    EXPECT_TRUE(bench_.hold_open(*cam_, &devh_));
    return *cam_;
  }
  zelvo_stream_handle *stream(zelvo_frame_format format, int w, int h, zelvo_error *negotiated = nullptr) {
    zelvo_stream_ctrl_block ctrl{};
    zelvo_error r = zelvo_get_stream_ctrl_format_size(devh_, &ctrl, format, w, h, 30);
    if (negotiated) *negotiated = r;
    if (r != ZELVO_SUCCESS) return nullptr;
    zelvo_stream_handle *strmh = nullptr;
    EXPECT_EQ(zelvo_stream_open_ctrl(devh_, &strmh, &ctrl), ZELVO_SUCCESS);
    return strmh;
  }
  // Lets the camera send frames 1..n one at a time, each only once the one
  // before it (`lag` frames before, for frames that end when the next one
  // begins) has been delivered or dropped, so that no frame is overwritten
  // before the callback takes it.
  void release_frames(zelvo_stream_handle *strmh, int n, int lag) {
    for (int k = 1; k <= n; ++k) {
      cam_->video().frames(k);
      ASSERT_TRUE(wait_until([&] {
        zelvo_stream_stats s = stats_of(strmh);
        return int(s.frames_delivered + s.frames_dropped) >= k - lag;
      })) << "frame " << k - lag;
    }
  }

  zelvo_test::camera_bench bench_;
  emu::Device *cam_ = nullptr;
  zelvo_device_handle *devh_ = nullptr;
};

// ------------------------------------------------------------ damaged frames

struct damage_case {
  const char *name;
  bool mjpeg;
  void (*setup)(emu::VideoSource &v);
  int lag;                       // frames end when the next begins
  std::vector<uint32_t> flags;   // of the delivered frames, in order
  uint64_t error_payloads;
  bool failed_packets;
};

constexpr size_t kYuyvBytes = 320 * 240 * 2;

const damage_case kDamage[] = {
    {"whole frames", false, [](emu::VideoSource &) {}, 0, {0, 0, 0}, 0, false},
    {"error bit", false, [](emu::VideoSource &v) { v.error_payload(1, 5); }, 0, {0, kErr | kInc, 0}, 1, false},
    {"failed packet", false, [](emu::VideoSource &v) { v.packet_status(1, 5, -EPROTO); }, 0, {0, kErr | kInc, 0}, 0,
     true},
    {"lost packet", false, [](emu::VideoSource &v) { v.lose_payload(1, 5); }, 0, {0, kInc, 0}, 0, false},
    {"lost packet, frames ended by the FID alone",
     false,
     [](emu::VideoSource &v) {
       emu::VideoSource::Header h;
       h.eof = false;
       v.header(h).lose_payload(1, 5);
     },
     1,
     {0, kInc},
     0,
     false},
    {"short uncompressed frames", false, [](emu::VideoSource &v) { v.frame_size(kYuyvBytes - 100); }, 0,
     {kInc, kInc, kInc}, 0, false},
    {"MJPEG without its end marker, and one padded after it",
     true,
     [](emu::VideoSource &v) {
       v.content([](uint32_t f) {
         Bytes b = fake_jpeg(f, 20000, f != 1);
         if (f == 2) b.insert(b.end(), {0, 0, 0});
         return b;
       });
     },
     0,
     {0, kInc, 0},
     0,
     false},
};

TEST_F(Misbehaving, DamagedFramesAreFlaggedAndCounted) {
  for (const damage_case &c : kDamage) {
    SCOPED_TRACE(c.name);
    bench_.close_all();
    ASSERT_TRUE(bench_.start());
    ASSERT_TRUE(bench_.init());
    open();
    emu::VideoSource &v = cam_->video();
    v.frames(0);
    c.setup(v);
    zelvo_stream_handle *strmh =
        c.mjpeg ? stream(ZELVO_FRAME_FORMAT_MJPEG, 640, 480) : stream(ZELVO_FRAME_FORMAT_YUYV, 320, 240);
    ASSERT_NE(strmh, nullptr);
    collector got;
    ASSERT_EQ(zelvo_stream_start(strmh, &collector::on_frame, &got, 0), ZELVO_SUCCESS);
    release_frames(strmh, 3, c.lag);
    std::vector<collector::got> frames = got.settled(strmh);
    ASSERT_EQ(frames.size(), c.flags.size());
    uint64_t flagged = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].sequence, i + 1);
      EXPECT_EQ(frames[i].flags, c.flags[i]) << "frame " << i + 1;
      flagged += c.flags[i] != 0;
      if (c.flags[i] == 0) {
        EXPECT_EQ(frames[i].data, v.frame_bytes(uint32_t(i))) << "frame " << i + 1;
      }
    }
    zelvo_stream_stats s = stats_of(strmh);
    EXPECT_EQ(s.frames_delivered, frames.size());
    EXPECT_EQ(s.frames_flagged, flagged);
    EXPECT_EQ(s.frames_dropped, 0u);
    EXPECT_EQ(s.sequence_gaps, 0u);
    EXPECT_EQ(s.error_payloads, c.error_payloads);
    EXPECT_EQ(s.failed_packets > 0, c.failed_packets);
    size_t image_bytes = 0;
    for (const collector::got &g : frames) image_bytes += g.data.size();
    EXPECT_GT(s.bytes_received, image_bytes);  // headers included
    EXPECT_GT(s.payloads, frames.size());
    EXPECT_EQ(s.ended, 0u);
    zelvo_stream_close(strmh);
  }
}

// Drop mode: flagged frames are not handed over; their numbers are skipped.
TEST_F(Misbehaving, DropModeSkipsFlaggedFrames) {
  open();
  cam_->video().frames(0).error_payload(1, 5);
  zelvo_stream_handle *strmh = stream(ZELVO_FRAME_FORMAT_YUYV, 320, 240);
  ASSERT_NE(strmh, nullptr);
  EXPECT_EQ(zelvo_stream_set_drop_flagged(nullptr, 1), ZELVO_ERROR_INVALID_PARAM);
  ASSERT_EQ(zelvo_stream_set_drop_flagged(strmh, 1), ZELVO_SUCCESS);
  collector got;
  ASSERT_EQ(zelvo_stream_start(strmh, &collector::on_frame, &got, 0), ZELVO_SUCCESS);
  release_frames(strmh, 3, 0);
  std::vector<collector::got> frames = got.settled(strmh);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].sequence, 1u);
  EXPECT_EQ(frames[1].sequence, 3u);
  EXPECT_EQ(frames[0].flags | frames[1].flags, 0u);
  zelvo_stream_stats s = stats_of(strmh);
  EXPECT_EQ(s.frames_delivered, 2u);
  EXPECT_EQ(s.frames_flagged, 1u);
  EXPECT_EQ(s.frames_dropped, 1u);
  EXPECT_EQ(s.sequence_gaps, 1u);
  EXPECT_EQ(s.error_payloads, 1u);
  zelvo_stream_close(strmh);
}

// A camera that ends each frame with a header-only EOF payload: the frame
// goes out at that payload, not with the next frame's first (of which there
// is none here).
TEST_F(Misbehaving, EofOnAHeaderOnlyPayloadDeliversTheFrameAtOnce) {
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "isochronous");
    bench_.close_all();
    ASSERT_TRUE(bench_.start());
    ASSERT_TRUE(bench_.init());
    emu::CameraOptions o;
    o.bulk = bulk;
    open(o);
    cam_->video().frames(1).eof_alone();
    zelvo_stream_handle *strmh = stream(ZELVO_FRAME_FORMAT_YUYV, 320, 240);
    ASSERT_NE(strmh, nullptr);
    ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
    zelvo_frame *f = next_frame(strmh);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sequence, 1u);
    EXPECT_EQ(f->flags & kDamageBits, 0u);
    EXPECT_EQ(bytes_of(f), cam_->video().frame_bytes(0));
    EXPECT_GE(stats_of(strmh).empty_payloads, 1u);
    zelvo_stream_close(strmh);
  }
}

// The record grows at its end: a caller that knows fewer fields gets those,
// and nothing past them is written.
TEST(StreamStats, RecordSizeIsHonoured) {
  zelvo_test::hand_stream hs;
  const Bytes p = {2, 0x02, 1, 2, 3};
  _zelvo_process_payload(hs.s, p.data(), p.size());

  EXPECT_EQ(zelvo_stream_get_stats(hs.s, nullptr), ZELVO_ERROR_INVALID_PARAM);
  zelvo_stream_stats s;
  std::memset(&s, 0xAB, sizeof s);
  s.size = 0;
  EXPECT_EQ(zelvo_stream_get_stats(hs.s, &s), ZELVO_ERROR_INVALID_PARAM);

  std::memset(&s, 0xAB, sizeof s);
  s.size = uint32_t(offsetof(zelvo_stream_stats, empty_payloads));
  ASSERT_EQ(zelvo_stream_get_stats(hs.s, &s), ZELVO_SUCCESS);
  EXPECT_EQ(s.size, offsetof(zelvo_stream_stats, empty_payloads));
  EXPECT_EQ(s.payloads, 1u);
  EXPECT_EQ(s.ended, 0u);
  const auto *raw = reinterpret_cast<const uint8_t *>(&s);
  for (size_t i = offsetof(zelvo_stream_stats, empty_payloads); i < sizeof s; ++i) ASSERT_EQ(raw[i], 0xAB) << i;

  s.size = uint32_t(sizeof s + 64);  // a newer caller than this library
  ASSERT_EQ(zelvo_stream_get_stats(hs.s, &s), ZELVO_SUCCESS);
  EXPECT_EQ(s.size, sizeof s);
  EXPECT_EQ(s.frames_delivered, 0u);
  EXPECT_EQ(s.bytes_received, p.size());
}

// ------------------------------------------------------------ requests

// A held request waits, its caller inside the call, until the test answers
// it; the caller then gets that answer, and the log has it.
TEST_F(Misbehaving, HeldRequestsWaitForTheTestsAnswer) {
  open();
  const uint16_t pu = uint16_t(emu::DEFAULT_PU_ID << 8 | emu::DEFAULT_VC_IF);
  struct row {
    const char *answer;
    emu::Reply reply;
    zelvo_error result;
    int16_t brightness;
  } rows[] = {
      {"data", emu::Reply::bytes({0x39, 0x01}), ZELVO_SUCCESS, 0x139},
      {"stall", emu::Reply::stall(), ZELVO_ERROR_PIPE, 7},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.answer);
    cam_->on_request(0xA1, emu::uvc::GET_CUR, 0x0200, pu, [](auto &, auto &) { return emu::Reply::held(); });
    cam_->clear_control_log();
    std::atomic<bool> returned{false};
    int16_t brightness = 7;
    zelvo_error result = ZELVO_SUCCESS;
    std::thread caller([&] {
      result = zelvo_get_brightness(devh_, &brightness, ZELVO_GET_CUR);
      returned = true;
    });
    ASSERT_TRUE(wait_until([&] { return cam_->held_requests() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned) << "the call came back before the answer";
    cam_->answer_held(r.reply);
    caller.join();
    EXPECT_EQ(cam_->held_requests(), 0u);
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(brightness, r.brightness);
    bool logged = false;
    for (const emu::ControlRecord &rec : cam_->control_log())
      logged |= rec.setup.bRequest == emu::uvc::GET_CUR && rec.setup.wValue == 0x0200 &&
                rec.stalled == (r.result != ZELVO_SUCCESS);
    EXPECT_TRUE(logged) << "the answer is in the log";
    cam_->clear_responders();
  }
}

// A camera that never answers: the request ends at the handle's limit with a
// timeout, and the handle goes on working.
TEST_F(Misbehaving, SilentRequestsTimeOutAndTheHandleStaysUsable) {
  open();
  EXPECT_EQ(zelvo_get_request_timeout(devh_), ZELVO_REQUEST_TIMEOUT_MS);
  EXPECT_EQ(zelvo_set_request_timeout(devh_, 0), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_set_request_timeout(nullptr, 100), ZELVO_ERROR_INVALID_PARAM);
  ASSERT_EQ(zelvo_set_request_timeout(devh_, 200), ZELVO_SUCCESS);
  EXPECT_EQ(zelvo_get_request_timeout(devh_), 200u);

  const uint16_t pu = uint16_t(emu::DEFAULT_PU_ID << 8 | emu::DEFAULT_VC_IF);
  cam_->on_request(0xA1, emu::uvc::GET_CUR, 0x0200, pu, [](auto &, auto &) { return emu::Reply::silent(); });
  cam_->on_request(0x21, emu::uvc::SET_CUR, 0x0100, emu::DEFAULT_VS_IF,
                   [](auto &, auto &) { return emu::Reply::silent(); });
  int16_t brightness = 7;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zelvo_get_brightness(devh_, &brightness, ZELVO_GET_CUR), ZELVO_ERROR_TIMEOUT);
  EXPECT_EQ(brightness, 7);
  zelvo_stream_ctrl_block ctrl{};
  EXPECT_EQ(zelvo_get_stream_ctrl_format_size(devh_, &ctrl, ZELVO_FRAME_FORMAT_YUYV, 320, 240, 30),
            ZELVO_ERROR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, zelvo_test::kPatience);

  cam_->clear_responders();
  EXPECT_EQ(zelvo_get_brightness(devh_, &brightness, ZELVO_GET_CUR), ZELVO_SUCCESS);
  EXPECT_EQ(brightness, 128);
  zelvo_stream_handle *strmh = stream(ZELVO_FRAME_FORMAT_YUYV, 320, 240);
  ASSERT_NE(strmh, nullptr);
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  EXPECT_NE(next_frame(strmh), nullptr);
  zelvo_stream_close(strmh);
}

// After a stall the interface's request error code says why; the stalled call
// still returns the pipe error, and a request that succeeds clears the code.
TEST_F(Misbehaving, StallsAreExplainedByTheRequestErrorCode) {
  open();
  const uint16_t pu = uint16_t(emu::DEFAULT_PU_ID << 8 | emu::DEFAULT_VC_IF);
  cam_->on_request(0x21, emu::uvc::SET_CUR, 0x0200, pu, [](auto &, auto &) { return emu::Reply::stall(); });
  const struct {
    uint8_t code;
    const char *text;
  } codes[] = {{0x01, "Not ready"},    {0x02, "Wrong state"},     {0x03, "Power"},
               {0x04, "Out of range"}, {0x05, "Invalid unit"},    {0x06, "Invalid control"},
               {0x07, "Invalid request"}, {0x08, "Invalid value within range"}};
  for (const auto &c : codes) {
    SCOPED_TRACE(c.text);
    cam_->request_error_code(c.code);
    EXPECT_EQ(zelvo_set_brightness(devh_, 1), ZELVO_ERROR_PIPE);
    uint8_t code = 0xEE;
    ASSERT_EQ(zelvo_get_request_error_code(devh_, &code, ZELVO_GET_CUR), ZELVO_SUCCESS);
    EXPECT_EQ(code, c.code);
    EXPECT_STREQ(zelvo_request_error_text(code), c.text);
  }
  int16_t brightness = 0;
  ASSERT_EQ(zelvo_get_brightness(devh_, &brightness, ZELVO_GET_CUR), ZELVO_SUCCESS);
  uint8_t code = 0xEE;
  ASSERT_EQ(zelvo_get_request_error_code(devh_, &code, ZELVO_GET_CUR), ZELVO_SUCCESS);
  EXPECT_EQ(code, 0u);
  // Calls that send several requests: the code read at the stall is kept
  // when the handle explains its stalls, though later requests clear the
  // camera's own.
  uint8_t kept = 0xEE;
  EXPECT_EQ(zelvo_get_last_request_error(devh_, &kept), ZELVO_ERROR_NOT_FOUND);
  ASSERT_EQ(zelvo_set_explain_stalls(devh_, 1), ZELVO_SUCCESS);
  cam_->request_error_code(0x02);
  cam_->on_request(0x21, emu::uvc::SET_CUR, 0x0100, emu::DEFAULT_VS_IF, [](auto &, auto &) { return emu::Reply::stall(); });
  zelvo_stream_ctrl_block ctrl{};
  ctrl.bInterfaceNumber = emu::DEFAULT_VS_IF;
  EXPECT_EQ(zelvo_probe_stream_ctrl(devh_, &ctrl), ZELVO_ERROR_PIPE);
  ASSERT_EQ(zelvo_get_last_request_error(devh_, &kept), ZELVO_SUCCESS);
  EXPECT_EQ(kept, 0x02);
  ASSERT_EQ(zelvo_get_request_error_code(devh_, &code, ZELVO_GET_CUR), ZELVO_SUCCESS);
  EXPECT_EQ(code, 0u) << "the read-back after the stall succeeded";

  EXPECT_STREQ(zelvo_request_error_text(0x00), "No error");
  EXPECT_STREQ(zelvo_request_error_text(0x09), "Unknown");
  EXPECT_STREQ(zelvo_request_error_text(0xFF), "Unknown");
}

// ------------------------------------------------------------ stalls, failures, ends

// A bulk endpoint that stalls: cleared with pauses between the clears. One
// that recovers streams on; one that never does is given up after a bounded
// number of clears and submits, the application is told, and stop and close
// still work.
TEST_F(Misbehaving, RepeatedStallsAreClearedBoundedly) {
  for (int clears : {2, -1}) {
    SCOPED_TRACE(clears);
    bench_.close_all();
    ASSERT_TRUE(bench_.start());
    ASSERT_TRUE(bench_.init());
    emu::CameraOptions o;
    o.bulk = true;
    open(o);
    zelvo_stream_handle *strmh = stream(ZELVO_FRAME_FORMAT_YUYV, 320, 240);
    ASSERT_NE(strmh, nullptr);
    end_log ended;
    ASSERT_EQ(zelvo_stream_set_end_callback(strmh, &end_log::on_end, &ended), ZELVO_SUCCESS);
    ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
    ASSERT_NE(next_frame(strmh), nullptr);
    const uint64_t before = cam_->urbs_submitted(emu::DEFAULT_VIDEO_EP);
    cam_->stall_endpoint(emu::DEFAULT_VIDEO_EP, clears);
    if (clears > 0) {
      ASSERT_TRUE(wait_until([&] { return cam_->halts_cleared(emu::DEFAULT_VIDEO_EP) == uint64_t(clears); }));
      zelvo_frame *f = next_frame(strmh);
      ASSERT_NE(f, nullptr);
      const uint32_t seq = f->sequence;
      f = next_frame(strmh);
      ASSERT_NE(f, nullptr);
      EXPECT_GT(f->sequence, seq);
      zelvo_stream_stats s = stats_of(strmh);
      EXPECT_EQ(s.stall_clears, uint64_t(clears));
      EXPECT_EQ(s.ended, 0u);
      EXPECT_EQ(ended.calls.load(), 0);
    } else {
      ASSERT_TRUE(wait_until([&] { return ended.calls.load() == 1; }));
      EXPECT_EQ(ended.reason.load(), ZELVO_ERROR_PIPE);
      zelvo_stream_stats s = stats_of(strmh);
      EXPECT_EQ(s.ended, 1u);
      EXPECT_EQ(s.end_reason, ZELVO_ERROR_PIPE);
      EXPECT_EQ(s.stall_clears, zelvo::kMaxStallClears);
      EXPECT_EQ(cam_->halts_cleared(emu::DEFAULT_VIDEO_EP), zelvo::kMaxStallClears);
      // Submits counted: no core spinning on resubmits.
      EXPECT_LE(cam_->urbs_submitted(emu::DEFAULT_VIDEO_EP) - before,
                uint64_t(zelvo::kMaxStallClears + 2) * ZELVO_STREAM_TRANSFERS);
      // Frames completed before the end are handed over first.
      zelvo_frame *f = nullptr;
      EXPECT_EQ(zelvo_test::poll_until_failure(strmh, &f, 100000), ZELVO_ERROR_IO);
    }
    EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
    EXPECT_EQ(ended.calls.load(), clears > 0 ? 0 : 1) << "a stop is no end";
    zelvo_stream_close(strmh);
  }
}

// Transient failures on the video and status endpoints are retried and the
// stream and the status events go on.
TEST_F(Misbehaving, TransientFailuresAreRecovered) {
  open();
  cam_->fail_transfers(emu::DEFAULT_VIDEO_EP, -EPROTO, int(zelvo::kRetryBudget) * 3 / 4);
  cam_->fail_transfers(emu::DEFAULT_STATUS_EP, -EPROTO, zelvo::kStatusRetryBudget / 2);
  std::atomic<int> buttons{0};
  zelvo_set_button_callback(
      devh_, [](int button, int state, void *user) {
        if (button == 1 && state == 1) ++*static_cast<std::atomic<int> *>(user);
      },
      &buttons);
  cam_->queue_status({0x02, 0x01, 0x00, 0x01});
  EXPECT_TRUE(wait_until([&] { return buttons.load() == 1; }));

  zelvo_stream_handle *strmh = stream(ZELVO_FRAME_FORMAT_YUYV, 320, 240);
  ASSERT_NE(strmh, nullptr);
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  ASSERT_NE(next_frame(strmh), nullptr);
  zelvo_stream_stats s = stats_of(strmh);
  EXPECT_GE(s.transfer_retries, zelvo::kRetryBudget * 3 / 4);
  EXPECT_EQ(s.ended, 0u);
  zelvo_stream_close(strmh);
}

// A callback-mode application learns that its stream ended for good, and
// why, from the end callback and from the counters.
TEST_F(Misbehaving, AStreamThatEndsForGoodSaysWhy) {
  const struct {
    const char *name;
    void (*make_it_end)(emu::Device &cam);
    zelvo_error reason;
  } cases[] = {
      {"device gone", [](emu::Device &cam) { cam.video().unplug_after(1); }, ZELVO_ERROR_NO_DEVICE},
      {"failures beyond the retry budget",
       [](emu::Device &cam) { cam.fail_transfers(emu::DEFAULT_VIDEO_EP, -EPROTO, 1000000); }, ZELVO_ERROR_IO},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bench_.close_all();
    ASSERT_TRUE(bench_.start());
    ASSERT_TRUE(bench_.init());
    open();
    zelvo_stream_handle *strmh = stream(ZELVO_FRAME_FORMAT_YUYV, 320, 240);
    ASSERT_NE(strmh, nullptr);
    end_log ended;
    ASSERT_EQ(zelvo_stream_set_end_callback(strmh, &end_log::on_end, &ended), ZELVO_SUCCESS);
    collector got;
    c.make_it_end(*cam_);
    ASSERT_EQ(zelvo_stream_start(strmh, &collector::on_frame, &got, 0), ZELVO_SUCCESS);
    ASSERT_TRUE(wait_until([&] { return ended.calls.load() > 0; }));
    EXPECT_EQ(ended.calls.load(), 1);
    EXPECT_EQ(ended.reason.load(), c.reason);
    zelvo_stream_stats s = stats_of(strmh);
    EXPECT_EQ(s.ended, 1u);
    EXPECT_EQ(s.end_reason, c.reason);
    EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
    zelvo_stream_close(strmh);
  }
}

// A stop that comes while the end callback runs waits for it, so the stream
// is never closed under the callback.
TEST_F(Misbehaving, StopWaitsForAnEndCallbackInProgress) {
  open();
  zelvo_stream_handle *strmh = stream(ZELVO_FRAME_FORMAT_YUYV, 320, 240);
  ASSERT_NE(strmh, nullptr);
  struct gate {
    std::atomic<bool> inside{false}, open{false};
  } g;
  ASSERT_EQ(zelvo_stream_set_end_callback(
                strmh,
                [](zelvo_stream_handle *, zelvo_error, void *user) {
                  auto *g = static_cast<gate *>(user);
                  g->inside = true;
                  while (!g->open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  g->inside = false;
                },
                &g),
            ZELVO_SUCCESS);
  cam_->video().unplug_after(1);
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return g.inside.load(); }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
    stopped = true;
  });
  EXPECT_TRUE(wait_until([&] { return zelvo_test::has_waiter(strmh->frame_cond); }));
  EXPECT_FALSE(stopped.load());
  g.open = true;
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(g.inside.load());
  zelvo_stream_close(strmh);
}

// ------------------------------------------------------------ quirks

TEST(Quirks, PayloadSizeFix) {
  zelvo_device_handle with{}, without{};
  with.quirks = ZELVO_QUIRK_PAYLOAD_SIZE_LOW16;
  const struct {
    uint32_t in, fixed;
  } cases[] = {{0xFFFF0C00u, 0x0C00u}, {0xFFFFFFFFu, 0xFFFFu}, {0xFFFE0C00u, 0xFFFE0C00u},
               {0x00020000u, 0x00020000u}, {0x00000C00u, 0x00000C00u}};
  for (const auto &c : cases) {
    EXPECT_EQ(zelvo::fixed_payload_size(&with, c.in), c.fixed) << std::hex << c.in;
    EXPECT_EQ(zelvo::fixed_payload_size(&without, c.in), c.in) << std::hex << c.in;
  }
}

TEST(Quirks, TableLookupAndRowsAddedAtRunTime) {
  // Every device has the payload size fix; the GC515 row forces UVC 1.1.
  EXPECT_EQ(zelvo::find_quirks(0x1234, 0x5678, 0x0100).quirks, ZELVO_QUIRK_PAYLOAD_SIZE_LOW16);
  const zelvo::quirk_match gc515 = zelvo::find_quirks(0x07ca, 0x1515, 0x0100);
  EXPECT_TRUE(gc515.quirks & ZELVO_QUIRK_FORCE_UVC_VERSION);
  EXPECT_EQ(gc515.forced_uvc, 0x0110);

  const zelvo_quirk bad[] = {
      {0x1d6b, 0x0e01, 0x0300, 0x0200, ZELVO_QUIRK_MJPEG_SOI_STARTS_FRAME, 0},  // empty range
      {0x1d6b, 0x0e01, 0x0000, 0xFFFF, ZELVO_QUIRK_FORCE_UVC_VERSION, 0x0120},  // no such version
      {0x1d6b, 0x0e01, 0x0000, 0xFFFF, ZELVO_QUIRK_FORCE_UVC_VERSION, 0},
  };
  EXPECT_EQ(zelvo_add_quirk(nullptr), ZELVO_ERROR_INVALID_PARAM);
  for (const zelvo_quirk &q : bad) EXPECT_EQ(zelvo_add_quirk(&q), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo::find_quirks(0x1d6b, 0x0e01, 0x0250).quirks, ZELVO_QUIRK_PAYLOAD_SIZE_LOW16);

  // A release range, bits that add up, the newest forced version.
  const zelvo_quirk rows[] = {
      {0x1d6b, 0x0e02, 0x0200, 0x0299, ZELVO_QUIRK_MJPEG_SOI_STARTS_FRAME, 0},
      {0x1d6b, 0x0e02, 0x0000, 0xFFFF, ZELVO_QUIRK_FORCE_UVC_VERSION, 0x0100},
      {0x1d6b, 0x0e02, 0x0250, 0x0250, ZELVO_QUIRK_FORCE_UVC_VERSION, 0x0110},
  };
  for (const zelvo_quirk &q : rows) ASSERT_EQ(zelvo_add_quirk(&q), ZELVO_SUCCESS);
  const struct {
    uint16_t bcd;
    uint32_t quirks;
    uint16_t forced;
  } lookups[] = {
      {0x0100, ZELVO_QUIRK_PAYLOAD_SIZE_LOW16 | ZELVO_QUIRK_FORCE_UVC_VERSION, 0x0100},
      {0x0210, ZELVO_QUIRK_PAYLOAD_SIZE_LOW16 | ZELVO_QUIRK_FORCE_UVC_VERSION | ZELVO_QUIRK_MJPEG_SOI_STARTS_FRAME,
       0x0100},
      {0x0250, ZELVO_QUIRK_PAYLOAD_SIZE_LOW16 | ZELVO_QUIRK_FORCE_UVC_VERSION | ZELVO_QUIRK_MJPEG_SOI_STARTS_FRAME,
       0x0110},
      {0x0300, ZELVO_QUIRK_PAYLOAD_SIZE_LOW16 | ZELVO_QUIRK_FORCE_UVC_VERSION, 0x0100},
  };
  for (const auto &l : lookups) {
    SCOPED_TRACE(l.bcd);
    const zelvo::quirk_match m = zelvo::find_quirks(0x1d6b, 0x0e02, l.bcd);
    EXPECT_EQ(m.quirks, l.quirks);
    EXPECT_EQ(m.forced_uvc, l.forced);
  }
}

// A probe reply whose payload size has its top 16 bits set: the low 16 bits
// are used and the stream runs; without the fix no alternate setting could
// carry it. A camera that states a plain size keeps it.
TEST_F(Misbehaving, SignExtendedPayloadSizeIsCut) {
  const struct {
    const char *name;
    bool bulk;
    uint32_t stated, used;
  } cases[] = {
      {"isochronous, sign-extended", false, 0xFFFF0C00u, 0x0C00u},
      {"isochronous, plain", false, 0x0C00u, 0x0C00u},
      {"bulk, sign-extended", true, 0xFFFF4000u, 0x4000u},
      // (Payloads of the emulated bulk camera stay within one 16 KiB URB.)
      {"bulk, plain", true, 0x00003000u, 0x00003000u},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bench_.close_all();
    ASSERT_TRUE(bench_.start());
    ASSERT_TRUE(bench_.init());
    emu::CameraOptions o;
    o.bulk = c.bulk;
    open(o);
    EXPECT_TRUE(zelvo_get_quirks(devh_) & ZELVO_QUIRK_PAYLOAD_SIZE_LOW16);
    cam_->uvc().set_payload_size(emu::DEFAULT_VS_IF, c.stated);
    zelvo_stream_ctrl_block ctrl{};
    ASSERT_EQ(zelvo_get_stream_ctrl_format_size(devh_, &ctrl, ZELVO_FRAME_FORMAT_YUYV, 320, 240, 30), ZELVO_SUCCESS);
    EXPECT_EQ(ctrl.dwMaxPayloadTransferSize, c.used);
    zelvo_stream_handle *strmh = nullptr;
    ASSERT_EQ(zelvo_stream_open_ctrl(devh_, &strmh, &ctrl), ZELVO_SUCCESS);
    ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
    zelvo_frame *f = next_frame(strmh);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->flags & kDamageBits, 0u);
    zelvo_stream_close(strmh);
    if (c.stated != c.used) {
      // The same camera without the fix: no isochronous setting covers the
      // stated size; bulk transfers are bounded by the frame whatever the
      // device states (153600 bytes and the longest header, in 512-byte packets).
      devh_->quirks &= ~ZELVO_QUIRK_PAYLOAD_SIZE_LOW16;
      ASSERT_EQ(zelvo_get_stream_ctrl_format_size(devh_, &ctrl, ZELVO_FRAME_FORMAT_YUYV, 320, 240, 30), ZELVO_SUCCESS);
      EXPECT_EQ(ctrl.dwMaxPayloadTransferSize, c.stated);
      ASSERT_EQ(zelvo_stream_open_ctrl(devh_, &strmh, &ctrl), ZELVO_SUCCESS);
      EXPECT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), c.bulk ? ZELVO_SUCCESS : ZELVO_ERROR_INVALID_MODE);
      if (c.bulk) {
        zelvo_stream_info info{};
        EXPECT_EQ(zelvo_stream_get_info(strmh, &info), ZELVO_SUCCESS);
        EXPECT_EQ(info.transfer_bytes, 154112u);
      }
      zelvo_stream_close(strmh);
    }
  }
}

// MJPEG cameras that never set EOF and keep one FID: with the quirk, each
// start-of-image marker begins a new frame; without it nothing is ever
// complete. On an ordinary camera the quirk changes nothing.
TEST_F(Misbehaving, StartOfImageBeginsAFrameWithTheQuirk) {
  const struct {
    const char *name;
    uint16_t pid;
    bool needs, quirk;
    uint32_t completed;  // of three frames sent
  } cases[] = {
      {"never sets EOF, with the quirk", 0x0e11, true, true, 2},
      {"never sets EOF, without", 0x0e12, true, false, 0},
      {"ordinary, with the quirk", 0x0e13, false, true, 3},
      {"ordinary, without", 0x0e14, false, false, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bench_.close_all();
    ASSERT_TRUE(bench_.start());
    ASSERT_TRUE(bench_.init());
    if (c.quirk) {
      const zelvo_quirk row{0x1d6b, c.pid, 0x0000, 0xFFFF, ZELVO_QUIRK_MJPEG_SOI_STARTS_FRAME, 0};
      ASSERT_EQ(zelvo_add_quirk(&row), ZELVO_SUCCESS);
    }
    emu::CameraOptions o;
    o.bulk = true;
    o.pid = c.pid;
    open(o);
    EXPECT_EQ(bool(zelvo_get_quirks(devh_) & ZELVO_QUIRK_MJPEG_SOI_STARTS_FRAME), c.quirk);
    emu::VideoSource &v = cam_->video();
    v.frames(3).content([](uint32_t f) { return fake_jpeg(f, 40000); });
    if (c.needs) {
      emu::VideoSource::Header h;
      h.eof = false;
      v.header(h).stuck_fid();
    }
    zelvo_stream_handle *strmh = stream(ZELVO_FRAME_FORMAT_MJPEG, 640, 480);
    ASSERT_NE(strmh, nullptr);
    ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
    auto ready = [&] {
      pthread_mutex_lock(strmh->lock.native());
      const uint32_t r = strmh->ready.sequence;
      pthread_mutex_unlock(strmh->lock.native());
      return r;
    };
    // Bulk: one payload per transfer, so every payload sent has been seen
    // once the counts agree. A payload is counted as it comes in, the frame
    // it ends is ready a moment later.
    ASSERT_TRUE(wait_until([&] {
      return v.frames_sent() == 3 && stats_of(strmh).payloads == v.payloads_sent() && ready() >= c.completed;
    }));
    EXPECT_EQ(ready(), c.completed);
    zelvo_frame *f = nullptr;
    ASSERT_EQ(zelvo_stream_get_frame(strmh, &f, -1), ZELVO_SUCCESS);
    if (c.completed) {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(bytes_of(f), v.frame_bytes(c.completed - 1));
      EXPECT_EQ(f->flags & kDamageBits, 0u);
    } else {
      EXPECT_EQ(f, nullptr);
    }
    zelvo_stream_close(strmh);
  }
}

// A device that states UVC 1.5 but answers 34-byte UVC 1.1 probe blocks (the
// AVerMedia GC515 is one): with the forced version, probe and commit use 34
// bytes and the stream runs; without it, the 48-byte probe stalls. An honest
// UVC 1.5 camera keeps its 48 bytes.
TEST_F(Misbehaving, ForcedUvcVersionForCamerasThatSpeakAnOlderOne) {
  const struct {
    const char *name;
    uint16_t vid, pid;
    bool speaks_older, add_row;
    zelvo_error negotiated;
    uint16_t probe_length;
  } cases[] = {
      {"GC515, built-in row", 0x07ca, 0x1515, true, false, ZELVO_SUCCESS, 34},
      {"another such camera, row added at run time", 0x1d6b, 0x0e21, true, true, ZELVO_SUCCESS, 34},
      {"such a camera without a row", 0x1d6b, 0x0e22, true, false, ZELVO_ERROR_PIPE, 48},
      {"an honest UVC 1.5 camera", 0x1d6b, 0x0e23, false, false, ZELVO_SUCCESS, 48},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bench_.close_all();
    ASSERT_TRUE(bench_.start());
    ASSERT_TRUE(bench_.init());
    if (c.add_row) {
      const zelvo_quirk row{c.vid, c.pid, 0x0000, 0xFFFF, ZELVO_QUIRK_FORCE_UVC_VERSION, 0x0110};
      ASSERT_EQ(zelvo_add_quirk(&row), ZELVO_SUCCESS);
    }
    emu::CameraOptions o;
    o.bcdUVC = 0x0150;
    o.vid = c.vid;
    o.pid = c.pid;
    open(o);
    if (c.speaks_older) cam_->uvc().speak_uvc(0x0110);
    cam_->clear_control_log();
    zelvo_error negotiated = ZELVO_ERROR_OTHER;
    zelvo_stream_handle *strmh = stream(ZELVO_FRAME_FORMAT_YUYV, 320, 240, &negotiated);
    EXPECT_EQ(negotiated, c.negotiated);
    bool saw_probe = false;
    for (const emu::ControlRecord &r : cam_->control_log()) {
      if (r.setup.bmRequestType != 0x21 || r.setup.wValue != 0x0100) continue;
      saw_probe = true;
      EXPECT_EQ(r.setup.wLength, c.probe_length);
    }
    EXPECT_TRUE(saw_probe);
    if (!strmh) continue;
    ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
    EXPECT_NE(next_frame(strmh), nullptr);
    zelvo_stream_close(strmh);
  }
}

}  // namespace
