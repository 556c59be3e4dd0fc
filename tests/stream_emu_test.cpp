// The streaming engine end to end: the real libusb against the emulated
// camera, through the library's event thread. Payloads are queued on the
// camera's video endpoint one per isochronous packet (or per bulk transfer),
// so every delivered frame can be checked byte for byte.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <set>
#include <vector>

#include "camera_bench.h"
#include "emu.h"
#include "internal.h"
#include "list.h"
#include "next_frame.h"
#include "uvc_bytes.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using zelvo_emu::Bytes;
using zelvo_emu::ConfigBuilder;
using zelvo_emu::DeviceSpec;
using zelvo_emu::FrameSpec;
using zelvo_test::has_waiter;
using zelvo_test::next_frame;
using zelvo_test::poll_until_failure;
using zelvo_test::wait_until;

constexpr uint8_t kVideoEp = zelvo_emu::DEFAULT_VIDEO_EP;

Bytes pattern(size_t n, uint8_t seed) {
  // Grown by push_back: with indexed stores into a sized vector, GCC 12
  // merges the sizes of differently sized calls after inlining and warns of
  // an overflow that no call makes.
  Bytes b;
  b.reserve(n);
  for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(seed * 31 + i * 7));
  return b;
}

// A payload with a 12-byte header (presentation time and source clock) plus
// `meta` further header bytes, then the image bytes.
Bytes payload(uint8_t flags, const Bytes &image, const Bytes &meta = {}) {
  Bytes p(12, 0x5A);
  p[0] = uint8_t(12 + meta.size());
  p[1] = uint8_t(flags | 0x0C);
  zelvo_test::append(p, meta);
  zelvo_test::append(p, image);
  return p;
}

int64_t ns(const timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }
int64_t ns(const zelvo_timespec &t) { return t.tv_sec * 1000000000 + t.tv_nsec; }
timespec monotonic_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

Bytes frame_bytes(const zelvo_frame *f) {
  auto *p = static_cast<const uint8_t *>(f->data);
  return Bytes(p, p + f->data_size);
}
Bytes frame_meta(const zelvo_frame *f) {
  auto *p = static_cast<const uint8_t *>(f->metadata);
  return p ? Bytes(p, p + f->metadata_size) : Bytes();
}

// Slots that hold a transfer, read under the stream's lock.
int slots_in_use(zelvo_stream_handle *strmh, int *first_free = nullptr) {
  pthread_mutex_lock(strmh->lock.native());
  int n = 0, free_at = -1;
  for (int i = 0; i < ZELVO_STREAM_TRANSFERS; ++i) {
    if (strmh->slots.transfers[i])
      ++n;
    else if (free_at < 0)
      free_at = i;
  }
  pthread_mutex_unlock(strmh->lock.native());
  if (first_free) *first_free = free_at;
  return n;
}

// Transfers the running stream holds, as it reports them.
int held_transfers(zelvo_stream_handle *strmh) {
  zelvo_stream_info info{};
  return zelvo_stream_get_info(strmh, &info) == ZELVO_SUCCESS ? int(info.transfers) : -1;
}

// Configurations beyond the default camera.
struct vs_spec {
  uint8_t number;
  uint8_t endpoint;
  uint16_t width, height;
  std::vector<uint16_t> alt_packet_sizes;  // wMaxPacketSize of alternate settings 1..n; empty: bulk
  uint16_t ss_bytes_per_interval = 0;      // a SuperSpeed companion on every endpoint when set
  uint8_t still_method = 2;
  zelvo_emu::uvc::Guid guid = zelvo_emu::uvc::GUID_YUY2;  // of format 1
};

DeviceSpec camera_with(const std::vector<vs_spec> &interfaces, uint16_t vid = 0x1d6b, uint16_t pid = 0x0102) {
  ConfigBuilder c;
  std::vector<uint8_t> numbers;
  for (const auto &vs : interfaces) numbers.push_back(vs.number);
  c.config()
      .iad(0, uint8_t(1 + interfaces.size()))
      .vc_interface(0)
      .vc_header(0x0110, 48000000, numbers)
      .camera_terminal(1, {0x00, 0x00, 0x00})
      .output_terminal(3, 1);
  for (const auto &vs : interfaces) {
    c.vs_interface(vs.number, 0)
        .vs_input_header(vs.endpoint, 3, vs.still_method, 1, 0)
        .format_uncompressed(1, vs.guid, 16, 1)
        .frame(FrameSpec{1, vs.width, vs.height, {333333}})
        .frame(FrameSpec{2, uint16_t(vs.width / 2), uint16_t(vs.height / 2), {333333}})
        .still_frame(0, {{vs.width, vs.height}})
        .format_mjpeg(2, 1)
        .frame(FrameSpec{1, vs.width, vs.height, {333333}});
    if (vs.alt_packet_sizes.empty()) {
      c.bulk_endpoint(vs.endpoint, 512);
      continue;
    }
    for (size_t a = 0; a < vs.alt_packet_sizes.size(); ++a) {
      c.vs_interface(vs.number, uint8_t(a + 1)).iso_endpoint(vs.endpoint, vs.alt_packet_sizes[a]);
      if (vs.ss_bytes_per_interval) c.ss_companion(0, 0, vs.ss_bytes_per_interval);
    }
  }
  zelvo_emu::DeviceDescriptor dd;
  dd.idVendor = vid;
  dd.idProduct = pid;
  DeviceSpec spec = DeviceSpec::from_bytes(dd.bytes(), c.build());
  spec.with_strings("Zelvo", "Test Camera", "STREAM1");
  return spec;
}

class Streaming : public testing::Test {
 protected:
  void SetUp() override {
    if (!bench_.start()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
  }
  // The handle stays the test's: some tests close it themselves.
  void TearDown() override {
    if (devh) zelvo_close(devh);
    if (dev_) zelvo_unref_device(dev_);
    bench_.close_all();
  }

  // Silent until the test gives the camera its video (video(), or payloads
  // queued on the endpoint): these tests send what they check.
  void open(DeviceSpec spec = zelvo_emu::default_camera()) {
    spec.stream_picture = false;
    open_as_it_is(std::move(spec));
  }
  void open_as_it_is(DeviceSpec spec) {
    cam = &bench_.add(std::move(spec));
    ASSERT_TRUE(bench_.init());
    ASSERT_TRUE(bench_.find(*cam, &dev_));
    ASSERT_TRUE(bench_.open(dev_, &devh));
  }

  // A block as negotiation would leave it, written by hand.
  static zelvo_stream_ctrl_block block(uint8_t format, uint8_t frame, uint32_t frame_size, uint32_t payload_size,
                                       uint8_t iface = zelvo_emu::DEFAULT_VS_IF) {
    zelvo_stream_ctrl_block b{};
    b.bmHint = 1;
    b.bFormatIndex = format;
    b.bFrameIndex = frame;
    b.dwFrameInterval = 333333;
    b.dwMaxVideoFrameSize = frame_size;
    b.dwMaxPayloadTransferSize = payload_size;
    b.bInterfaceNumber = iface;
    return b;
  }

  zelvo_stream_handle *open_stream(zelvo_stream_ctrl_block b) {
    zelvo_stream_handle *strmh = nullptr;
    EXPECT_EQ(zelvo_stream_open_ctrl(devh, &strmh, &b), ZELVO_SUCCESS);
    return strmh;
  }

  // Commits interface `iface` of the camera since the log was cleared.
  int class_requests(uint8_t iface) {
    int n = 0;
    for (const auto &r : cam->control_log())
      if ((r.setup.bmRequestType & 0x7F) == 0x21 && (r.setup.wIndex & 0xFF) == iface) ++n;
    return n;
  }
  int set_interface_requests(uint8_t iface) {
    int n = 0;
    for (const auto &r : cam->control_log())
      if (r.setup.bmRequestType == 0x01 && r.setup.bRequest == 0x0B && r.setup.wIndex == iface) ++n;
    return n;
  }

  zelvo_emu::Device *cam = nullptr;
  zelvo_device_handle *devh = nullptr;

 private:
  zelvo_test::camera_bench bench_;
  zelvo_device *dev_ = nullptr;
};

/* ------------------------------------------------------------------------ */
/* Byte-exact frames                                                        */
/* ------------------------------------------------------------------------ */

struct sent_frame {
  Bytes image;
  Bytes meta;
};

// Queues frames as payloads of at most `chunk` image bytes, FID toggling per
// frame and EOF on each frame's last payload; metadata rides on the first,
// of the frames that `with_meta` picks (by default every other one).
// Polling hands out only the latest frame, so tests that check every frame
// queue one, fetch it, then queue the next (`first` numbers the frames).
std::vector<sent_frame> queue_frames(zelvo_emu::Device *cam, int count, size_t image_size, size_t chunk,
                                     int first = 0, bool (*with_meta)(int) = [](int f) { return f % 2 == 0; }) {
  std::vector<sent_frame> frames;
  for (int f = first; f < first + count; ++f) {
    sent_frame sf{pattern(image_size + size_t(f), uint8_t(f + 1)),
                  with_meta(f) ? pattern(4 + size_t(f), 0xC0) : Bytes{}};
    uint8_t fid = uint8_t(f & 1);
    for (size_t off = 0; off < sf.image.size(); off += chunk) {
      size_t n = std::min(chunk, sf.image.size() - off);
      bool last = off + n == sf.image.size();
      Bytes image(sf.image.begin() + long(off), sf.image.begin() + long(off + n));
      cam->queue_in(kVideoEp, payload(uint8_t(fid | (last ? 0x02 : 0)), image, off == 0 ? sf.meta : Bytes{}));
    }
    frames.push_back(sf);
  }
  return frames;
}

TEST_F(Streaming, IsochronousFramesArriveByteExactByPolling) {
  open();
  zelvo_stream_ctrl_block ctrl{};
  ASSERT_EQ(zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_YUYV, 640, 480, 30), ZELVO_SUCCESS);
  zelvo_stream_handle *strmh = open_stream(ctrl);
  ASSERT_NE(strmh, nullptr);
  timespec before = monotonic_now();
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  EXPECT_EQ(cam->alt_setting(zelvo_emu::DEFAULT_VS_IF), 3);  // 3072 bytes per microframe
  int64_t last_time = ns(before);
  std::vector<sent_frame> sent;
  for (uint32_t i = 0; i < 3; ++i) {
    sent.push_back(queue_frames(cam, 1, 7000, 3000, int(i))[0]);
    zelvo_frame *f = next_frame(strmh);
    ASSERT_NE(f, nullptr) << "frame " << i;
    EXPECT_EQ(f->sequence, i + 1);
    EXPECT_EQ(frame_bytes(f), sent[i].image);
    EXPECT_EQ(f->width, 640u);
    EXPECT_EQ(f->height, 480u);
    EXPECT_EQ(f->row_stride, 1280u);
    EXPECT_EQ(f->frame_format, ZELVO_FRAME_FORMAT_YUYV);
    EXPECT_EQ(frame_meta(f), sent[i].meta) << "each frame has its own metadata, or none";
    EXPECT_EQ(f->metadata_size, sent[i].meta.size());
    EXPECT_GE(ns(f->completed_time), last_time);
    EXPECT_LE(ns(f->completed_time), ns(monotonic_now()));
    last_time = ns(f->completed_time);
  }
  EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
  EXPECT_EQ(cam->pending_urbs(kVideoEp), 0u);
  zelvo_stream_close(strmh);
  EXPECT_EQ(devh->open_streams, nullptr);
  EXPECT_EQ(cam->alt_setting(zelvo_emu::DEFAULT_VS_IF), 0) << "closing returns the interface to zero bandwidth";
}

TEST_F(Streaming, BulkFramesArriveByteExactWithoutAnAlternateSetting) {
  zelvo_emu::CameraOptions options;
  options.bulk = true;
  DeviceSpec spec = zelvo_emu::default_camera(options);
  spec.bulk_payload_size = 5000;
  open(spec);
  zelvo_stream_ctrl_block ctrl{};
  ASSERT_EQ(zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_YUYV, 320, 240, 30), ZELVO_SUCCESS);
  ASSERT_EQ(ctrl.dwMaxPayloadTransferSize, 5000u);
  zelvo_stream_handle *strmh = open_stream(ctrl);
  ASSERT_NE(strmh, nullptr);
  cam->clear_control_log();
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  EXPECT_EQ(set_interface_requests(zelvo_emu::DEFAULT_VS_IF), 0);
  {
    pthread_mutex_lock(strmh->lock.native());
    libusb_transfer *t = strmh->slots.transfers[0];
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->length, 5000);
    EXPECT_EQ(t->num_iso_packets, 0);
    EXPECT_EQ(t->type, LIBUSB_TRANSFER_TYPE_BULK);
    EXPECT_EQ(t->timeout, unsigned(ZELVO_STREAM_TIMEOUT_MS));
    pthread_mutex_unlock(strmh->lock.native());
  }
  for (uint32_t i = 0; i < 3; ++i) {
    sent_frame sent = queue_frames(cam, 1, 9000, 4900, int(i))[0];
    zelvo_frame *f = next_frame(strmh);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sequence, i + 1);
    EXPECT_EQ(frame_bytes(f), sent.image);
    EXPECT_EQ(f->width, 320u);
    EXPECT_EQ(f->height, 240u);
    EXPECT_EQ(f->row_stride, 640u);
  }
  zelvo_stream_close(strmh);
}

TEST_F(Streaming, MjpegFramesHaveNoRowStrideAndTheirOwnSizes) {
  open();
  zelvo_stream_handle *strmh = open_stream(block(2, 2, 1280 * 720 * 2, 3072));
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  queue_frames(cam, 1, 5000, 3000);
  zelvo_frame *f = next_frame(strmh);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->frame_format, ZELVO_FRAME_FORMAT_MJPEG);
  EXPECT_EQ(f->width, 1280u);
  EXPECT_EQ(f->row_stride, 0u);
  EXPECT_EQ(f->data_size, 5000u);
  queue_frames(cam, 1, 5000, 3000, 1);
  f = next_frame(strmh);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->data_size, 5001u);
}

// The payload edge cases through the real completion path, in one stream:
// header lengths 0 and 1, an error payload, an EOF on a header-only payload,
// a FID toggle and an isochronous packet that failed.
TEST_F(Streaming, PayloadEdgeCasesThroughTheEventThread) {
  open();
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072));
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  Bytes a = pattern(100, 1), b = pattern(50, 2), c = pattern(30, 3), d = pattern(20, 4);
  cam->queue_in(kVideoEp, payload(0x00, a));
  cam->queue_in(kVideoEp, Bytes{0x00, 0x01, 0x02});              // length 0: all image
  cam->queue_in(kVideoEp, Bytes{0x01, 0x03, 0x04});              // length 1: image from 1
  cam->queue_in(kVideoEp, payload(0x40 | 0x01, b));              // error bit: dropped, FID kept
  cam->queue_in(kVideoEp, payload(0x02, {}));                    // EOF without image: nothing
  cam->queue_in(kVideoEp, payload(0x00, c), -EPROTO);            // failed packet: skipped
  cam->queue_in(kVideoEp, payload(0x01, d));                     // toggle: frame 1 ends
  zelvo_frame *f = next_frame(strmh);
  ASSERT_NE(f, nullptr);
  Bytes expected = a;
  expected.insert(expected.end(), {0x00, 0x01, 0x02, 0x03, 0x04});
  EXPECT_EQ(frame_bytes(f), expected);
  EXPECT_EQ(f->sequence, 1u);
  cam->queue_in(kVideoEp, payload(0x01 | 0x02, a, {0xEE, 0xEF}));  // frame 2 ends by EOF
  f = next_frame(strmh);
  ASSERT_NE(f, nullptr);
  Bytes second = d;
  second.insert(second.end(), a.begin(), a.end());
  EXPECT_EQ(frame_bytes(f), second);
  EXPECT_EQ(frame_meta(f), (Bytes{0xEE, 0xEF}));
  zelvo_stream_close(strmh);
}

// Apple's iSight sends image payloads without headers and tagged header
// payloads between frames.
TEST_F(Streaming, IsightPayloadsThroughTheEventThread) {
  open(camera_with({{1, 0x81, 640, 480, {0x0400, 0x1400}}}, 0x05AC, 0x8501));
  ASSERT_EQ(devh->isight_quirk, 1);
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072, 1));
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  const Bytes tag = {0x11, 0x22, 0x33, 0x44, 0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xFA, 0xCE};
  auto header = [&](uint8_t fid) {
    Bytes h = {14, fid};
    zelvo_test::append(h, tag);
    return h;
  };
  Bytes a = pattern(500, 1), b = pattern(300, 2), c = pattern(13, 3);
  cam->queue_in(kVideoEp, header(0));
  cam->queue_in(kVideoEp, a);
  cam->queue_in(kVideoEp, c);  // 13 bytes: image
  cam->queue_in(kVideoEp, header(1));
  zelvo_frame *f = next_frame(strmh);
  ASSERT_NE(f, nullptr);
  Bytes expected = a;
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(frame_bytes(f), expected);
  cam->queue_in(kVideoEp, b);
  cam->queue_in(kVideoEp, header(0));
  f = next_frame(strmh);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(frame_bytes(f), b);
  zelvo_stream_close(strmh);
}

// Whole frames from the camera's own payload generator, cut at the packet
// size of the chosen alternate setting (or at the bulk payload size), with
// metadata in every header or in iSight style; fetched one at a time.
struct generator_case {
  const char *name;
  bool bulk;
  bool isight;
  uint8_t format, frame;
  uint32_t width, height;
  Bytes extra;  // metadata bytes in every header
  bool varying; // frames of their own sizes (as MJPEG frames come)
};

class Generator : public Streaming, public testing::WithParamInterface<generator_case> {};

TEST_P(Generator, WholeFramesByteExact) {
  const generator_case &c = GetParam();
  zelvo_emu::CameraOptions options;
  options.bulk = c.bulk;
  if (c.isight) {
    options.vid = 0x05AC;
    options.pid = 0x8501;
  }
  open(zelvo_emu::default_camera(options));
  ASSERT_EQ(devh->isight_quirk, c.isight ? 1 : 0);
  zelvo_stream_ctrl_block ctrl{};
  zelvo_frame_format format = c.format == 1 ? ZELVO_FRAME_FORMAT_YUYV : ZELVO_FRAME_FORMAT_MJPEG;
  ASSERT_EQ(zelvo_get_stream_ctrl_format_size(devh, &ctrl, format, int(c.width), int(c.height), 0), ZELVO_SUCCESS);
  zelvo_emu::VideoSource &video = cam->video();
  video.fps(0).frames(0);
  zelvo_emu::VideoSource::Header header;
  header.extra = c.extra;
  video.header(header).isight(c.isight);
  if (c.varying)
    video.content([](uint32_t n) { return zelvo_emu::VideoSource::pattern(n, 20000 + 777 * n); });
  zelvo_stream_handle *strmh = open_stream(ctrl);
  ASSERT_NE(strmh, nullptr);
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  // iSight frames end only at the next frame's header payload: one frame
  // more is sent than is checked.
  const uint32_t lead = c.isight ? 1 : 0;
  for (uint32_t n = 0; n < 3; ++n) {
    video.frames(n + 1 + lead);
    zelvo_frame *f = next_frame(strmh);
    ASSERT_NE(f, nullptr) << "frame " << n;
    EXPECT_EQ(f->sequence, n + 1);
    EXPECT_EQ(f->width, c.width);
    EXPECT_EQ(f->height, c.height);
    EXPECT_EQ(f->frame_format, format);
    EXPECT_EQ(f->row_stride, format == ZELVO_FRAME_FORMAT_YUYV ? c.width * 2 : 0u);
    Bytes sent = video.frame_bytes(n);
    EXPECT_EQ(f->data_size, sent.size());
    EXPECT_TRUE(frame_bytes(f) == sent) << "frame " << n << " differs";
    if (!c.extra.empty()) {
      // Every payload's header carries the bytes: the frame has them once per payload.
      Bytes meta = frame_meta(f);
      ASSERT_GE(meta.size(), c.extra.size());
      EXPECT_EQ(meta.size() % c.extra.size(), 0u);
      for (size_t i = 0; i < meta.size(); ++i) EXPECT_EQ(meta[i], c.extra[i % c.extra.size()]) << i;
    }
  }
  zelvo_stream_close(strmh);
}

INSTANTIATE_TEST_SUITE_P(
    Camera, Generator,
    testing::Values(generator_case{"iso_yuyv_640x480", false, false, 1, 1, 640, 480, {}, false},
                    generator_case{"iso_yuyv_with_metadata", false, false, 1, 2, 320, 240, {0xB0, 0xB1, 0xB2}, false},
                    generator_case{"iso_mjpeg_varying_sizes", false, false, 2, 2, 1280, 720, {}, true},
                    generator_case{"bulk_yuyv_640x480", true, false, 1, 1, 640, 480, {}, false},
                    generator_case{"bulk_with_metadata", true, false, 1, 2, 320, 240, {0xC0, 0xC1}, false},
                    generator_case{"isight_yuyv", false, true, 1, 2, 320, 240, {}, false}),
    [](const testing::TestParamInfo<generator_case> &info) { return std::string(info.param.name); });

/* ------------------------------------------------------------------------ */
/* Callback delivery                                                        */
/* ------------------------------------------------------------------------ */

struct delivery_log {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<uint32_t> sequences;
  std::vector<Bytes> images;
  std::vector<Bytes> metas;
  std::atomic<bool> off_event_thread{true};
  pthread_t event_thread{};

  bool wait_for(size_t n, std::chrono::milliseconds limit = zelvo_test::kPatience) {
    std::unique_lock<std::mutex> guard(mutex);
    return cond.wait_for(guard, limit, [&] { return sequences.size() >= n; });
  }
};

void on_frame(zelvo_frame *frame, void *arg) {
  auto *log = static_cast<delivery_log *>(arg);
  if (pthread_equal(pthread_self(), log->event_thread)) log->off_event_thread = false;
  std::lock_guard<std::mutex> guard(log->mutex);
  log->sequences.push_back(frame->sequence);
  log->images.push_back(frame_bytes(frame));
  log->metas.push_back(frame_meta(frame));
  if (!frame->metadata != !frame->metadata_size) log->metas.back() = {0xEE};  // never sent: pointer and size disagree
  log->cond.notify_all();
}

TEST_F(Streaming, CallbackReceivesFramesAndPollingIsRefused) {
  open();
  delivery_log log;
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072));
  log.event_thread = devh->device->context->event_thread;
  ASSERT_EQ(zelvo_stream_start(strmh, on_frame, &log, 0), ZELVO_SUCCESS);
  zelvo_frame *f = nullptr;
  EXPECT_EQ(zelvo_stream_get_frame(strmh, &f, -1), ZELVO_ERROR_CALLBACK_EXISTS);
  EXPECT_EQ(zelvo_stream_start(strmh, on_frame, &log, 0), ZELVO_ERROR_BUSY);
  auto sent = queue_frames(cam, 3, 4000, 3000);
  ASSERT_TRUE(log.wait_for(1));
  // Frames may be skipped when they come faster than the callback; the last
  // one is always delivered, and sequences only rise.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> guard(log.mutex);
    return log.sequences.back() == 3;
  }));
  EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
  EXPECT_EQ(zelvo_stream_get_frame(strmh, &f, -1), ZELVO_ERROR_INVALID_PARAM);
  for (size_t i = 0; i < log.sequences.size(); ++i) {
    if (i) {
      EXPECT_GT(log.sequences[i], log.sequences[i - 1]);
    }
    EXPECT_EQ(log.images[i], sent[log.sequences[i] - 1].image);
  }
  EXPECT_TRUE(log.off_event_thread);
  zelvo_stream_close(strmh);
}

// A camera that sends header metadata with its first frames and none after:
// every frame handed to the callback has its own, and the later ones none.
TEST_F(Streaming, CallbackFramesCarryOnlyTheirOwnMetadata) {
  open();
  delivery_log log;
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072));
  ASSERT_EQ(zelvo_stream_start(strmh, on_frame, &log, 0), ZELVO_SUCCESS);
  std::vector<sent_frame> sent;
  for (int f = 0; f < 8; ++f) {
    // One at a time, so that none is skipped.
    sent.push_back(queue_frames(cam, 1, 2500, 3000, f, [](int n) { return n < 5; })[0]);
    ASSERT_TRUE(log.wait_for(size_t(f) + 1)) << "frame " << f;
  }
  EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
  ASSERT_EQ(log.metas.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(log.sequences[i], i + 1);
    EXPECT_EQ(log.metas[i], sent[i].meta) << "frame " << i;
  }
  EXPECT_TRUE(sent.back().meta.empty());
  zelvo_stream_close(strmh);
}

TEST_F(Streaming, StartStreamingRunsUntilStopStreaming) {
  open();
  delivery_log log;
  zelvo_stream_ctrl_block ctrl = block(1, 2, 320 * 240 * 2, 3072);
  ASSERT_EQ(zelvo_start_streaming(devh, &ctrl, on_frame, &log, 0), ZELVO_SUCCESS);
  ASSERT_NE(devh->open_streams, nullptr);
  queue_frames(cam, 1, 2000, 1500);
  ASSERT_TRUE(log.wait_for(1));
  zelvo_stop_streaming(devh);
  EXPECT_EQ(devh->open_streams, nullptr);
  EXPECT_EQ(cam->pending_urbs(kVideoEp), 0u);
  zelvo_stop_streaming(devh);  // nothing open: nothing happens
}

TEST_F(Streaming, FailedStartOfStartStreamingLeavesNothingOpen) {
  open();
  zelvo_stream_ctrl_block ctrl = block(1, 1, 614400, 4000);  // more than any alternate setting offers
  EXPECT_EQ(zelvo_start_iso_streaming(devh, &ctrl, on_frame, nullptr), ZELVO_ERROR_INVALID_MODE);
  EXPECT_EQ(devh->open_streams, nullptr);
  EXPECT_FALSE(cam->claimed(zelvo_emu::DEFAULT_VS_IF));
}

/* ------------------------------------------------------------------------ */
/* Polling with each kind of timeout, on a live stream                      */
/* ------------------------------------------------------------------------ */

// The obvious first test of an application: a default camera, open, start,
// poll. It sends its test picture without further set-up, until the test
// asks for its video, which then is the test's to set (here the pattern).
TEST_F(Streaming, ADefaultCameraStreamsItsPictureUntilTheTestSetsItsVideo) {
  open_as_it_is(zelvo_emu::default_camera());
  zelvo_stream_ctrl_block ctrl{};
  ASSERT_EQ(zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_YUYV, 320, 240, 30), ZELVO_SUCCESS);
  zelvo_stream_handle *strmh = open_stream(ctrl);
  ASSERT_NE(strmh, nullptr);
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    zelvo_frame *f = next_frame(strmh);
    ASSERT_NE(f, nullptr) << "frame " << i;
    const Bytes got = frame_bytes(f);
    ASSERT_EQ(got.size(), 320u * 240u * 2u);
    EXPECT_NE(got, zelvo_emu::VideoSource::pattern(f->sequence - 1, got.size())) << "the pattern, not the picture";
    EXPECT_GE(std::set<uint8_t>(got.begin(), got.end()).size(), 16u) << "colour bars and a box";
  }
  cam->video().frames(2);  // the test takes the video over: the pattern, two frames
  std::vector<Bytes> after;
  for (zelvo_frame *f; after.size() < 8 && (f = next_frame(strmh, std::chrono::milliseconds(500))) != nullptr;)
    after.push_back(frame_bytes(f));
  ASSERT_FALSE(after.empty());
  // Picture frames already on their way may end first (how many depends on
  // how far the host lags behind the camera); then the pattern's two, last.
  const Bytes first = zelvo_emu::VideoSource::pattern(0, 320 * 240 * 2), second = zelvo_emu::VideoSource::pattern(1, 320 * 240 * 2);
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after.back(), second);
  EXPECT_EQ(after[after.size() - 2], first);
  for (size_t i = 0; i + 2 < after.size(); ++i) {
    EXPECT_NE(after[i], first) << "frame " << i << " came before the pattern's first";
    EXPECT_NE(after[i], second) << "frame " << i;
  }
  zelvo_stream_close(strmh);
}

TEST_F(Streaming, PollingWithEachTimeoutKind) {
  open();
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072));
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  zelvo_frame *f = reinterpret_cast<zelvo_frame *>(1);
  // -1: no frame, at once.
  EXPECT_EQ(zelvo_stream_get_frame(strmh, &f, -1), ZELVO_SUCCESS);
  EXPECT_EQ(f, nullptr);
  // A time limit with a silent camera: a timeout after about that long.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zelvo_stream_get_frame(strmh, &f, 300000), ZELVO_ERROR_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  EXPECT_EQ(f, nullptr);
  // 0: waits without limit until the frame that a later payload completes.
  std::thread feeder([&] {
    EXPECT_TRUE(wait_until([&] { return has_waiter(strmh->frame_cond); })) << "the poll never waited";
    cam->queue_in(kVideoEp, payload(0x02, pattern(10, 9)));
  });
  zelvo_error r;
  do {
    r = zelvo_stream_get_frame(strmh, &f, 0);
  } while (r == ZELVO_SUCCESS && !f);
  feeder.join();
  ASSERT_EQ(r, ZELVO_SUCCESS);
  EXPECT_EQ(frame_bytes(f), pattern(10, 9));
  // Below -1: the time limit has passed.
  EXPECT_EQ(zelvo_stream_get_frame(strmh, &f, -2), ZELVO_ERROR_TIMEOUT);
  // A timed poll that a frame ends early.
  cam->queue_in(kVideoEp, payload(0x03, pattern(11, 9)));
  ASSERT_NE(next_frame(strmh), nullptr);
  zelvo_stream_close(strmh);
}

// A transfer that comes back for good (its device gone, as the kernel says
// for this one URB) is released and wakes a poll without time limit, which
// then returns no frame.
TEST_F(Streaming, ReleasedTransferWakesAnUnlimitedPoll) {
  open();
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072));
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  const int held = held_transfers(strmh);
  // Only once the poll waits: a release before it would leave it waiting
  // for good.
  std::thread failer([&] {
    EXPECT_TRUE(wait_until([&] { return has_waiter(strmh->frame_cond); })) << "the poll never waited";
    cam->fail_transfers(kVideoEp, -ESHUTDOWN);
  });
  zelvo_frame *f = reinterpret_cast<zelvo_frame *>(1);
  EXPECT_EQ(zelvo_stream_get_frame(strmh, &f, 0), ZELVO_SUCCESS);
  EXPECT_EQ(f, nullptr);
  failer.join();
  EXPECT_EQ(slots_in_use(strmh), held - 1);
  EXPECT_EQ(held_transfers(strmh), held - 1);
  zelvo_stream_close(strmh);
}

/* ------------------------------------------------------------------------ */
/* Alternate settings and transfer sizes                                    */
/* ------------------------------------------------------------------------ */

struct alt_case {
  const char *name;
  std::vector<uint16_t> packet_sizes;  // wMaxPacketSize of alternate settings 1..n
  uint16_t ss_bytes;                   // SuperSpeed companion on each, 0 for none
  uint32_t payload;                    // committed dwMaxPayloadTransferSize
  uint32_t frame_size;                 // committed dwMaxVideoFrameSize
  zelvo_error result;
  int alt;                             // chosen alternate setting
  int packets;                         // per transfer
  int length;                          // bytes per transfer
  int transfers;                       // as many as the per-stream memory cap holds, at most 100
};

class AltSetting : public Streaming, public testing::WithParamInterface<alt_case> {};

TEST_P(AltSetting, ChoiceAndTransferSize) {
  const alt_case &c = GetParam();
  DeviceSpec spec = camera_with({{1, 0x81, 640, 480, c.packet_sizes, c.ss_bytes}});
  if (c.ss_bytes) spec.speed = zelvo_emu::Speed::Super;
  open(spec);
  zelvo_stream_handle *strmh = open_stream(block(1, 1, c.frame_size, c.payload, 1));
  ASSERT_NE(strmh, nullptr);
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), c.result);
  if (c.result != ZELVO_SUCCESS) {
    EXPECT_EQ(strmh->running, 0);
    EXPECT_EQ(slots_in_use(strmh), 0);
    EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_ERROR_INVALID_PARAM);
    return;
  }
  EXPECT_EQ(cam->alt_setting(1), c.alt);
  ASSERT_EQ(held_transfers(strmh), c.transfers);
  EXPECT_EQ(slots_in_use(strmh), c.transfers);
  pthread_mutex_lock(strmh->lock.native());
  libusb_transfer *t = strmh->slots.transfers[c.transfers - 1];
  EXPECT_EQ(t->type, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS);
  EXPECT_EQ(t->num_iso_packets, c.packets);
  EXPECT_EQ(t->length, c.length);
  EXPECT_EQ(int(t->iso_packet_desc[c.packets - 1].length), c.length / c.packets);
  EXPECT_EQ(t->endpoint, 0x81);
  pthread_mutex_unlock(strmh->lock.native());
  EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Bandwidth, AltSetting,
    testing::Values(
        alt_case{"first_large_enough", {0x0400, 0x0C00, 0x1400, 0x1400}, 0, 3000, 614400, ZELVO_SUCCESS, 3, 32, 98304,
                 10},
        alt_case{"high_bandwidth_two", {0x0400, 0x0C00, 0x1400}, 0, 2048, 10000, ZELVO_SUCCESS, 2, 5, 10240, 100},
        alt_case{"packets_for_a_small_frame", {0x1400}, 0, 3072, 10000, ZELVO_SUCCESS, 1, 4, 12288, 85},
        alt_case{"odd_packet_size", {0x03FC}, 0, 1000, 2040, ZELVO_SUCCESS, 1, 2, 2040, 100},
        // 13 packets of 49152 bytes would fit the memory cap once only.
        alt_case{"superspeed_companion_decides", {0x0400, 0x0400}, 49152, 40000, 614400, ZELVO_SUCCESS, 1, 10, 491520,
                 2},
        alt_case{"none_large_enough", {0x0400, 0x0C00, 0x1400}, 0, 3073, 614400, ZELVO_ERROR_INVALID_MODE, 0, 0, 0, 0},
        // A payload size of 0 takes the first alternate setting that carries
        // anything; a frame size of 0 (frame-based formats) the largest transfers.
        alt_case{"zero_payload_size", {0x0400, 0x1400}, 0, 0, 614400, ZELVO_SUCCESS, 1, 32, 32768, 32},
        alt_case{"zero_frame_size", {0x0400, 0x1400}, 0, 3000, 0, ZELVO_SUCCESS, 2, 32, 98304, 10}),
    [](const testing::TestParamInfo<alt_case> &info) { return std::string(info.param.name); });

// The stream's format comes from the format descriptor's GUID; a GUID the
// format table does not know cannot be streamed.
struct guid_case {
  const char *name;
  zelvo_emu::uvc::Guid guid;
  zelvo_error result;
  zelvo_frame_format format;
};

class FormatGuid : public Streaming, public testing::WithParamInterface<guid_case> {};

TEST_P(FormatGuid, DecidesTheStreamFormat) {
  const guid_case &c = GetParam();
  vs_spec vs{1, 0x81, 640, 480, {0x1400}};
  vs.guid = c.guid;
  open(camera_with({vs}));
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 460800, 3072, 1));
  ASSERT_NE(strmh, nullptr);
  EXPECT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), c.result);
  EXPECT_EQ(strmh->stream_format, c.format);
  if (c.result != ZELVO_SUCCESS) {
    EXPECT_EQ(strmh->running, 0);
    EXPECT_EQ(cam->alt_setting(1), 0);
    return;
  }
  cam->queue_in(kVideoEp, payload(0x02, pattern(640, 3)));
  zelvo_frame *f = next_frame(strmh);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->frame_format, c.format);
  EXPECT_EQ(f->row_stride, c.format == ZELVO_FRAME_FORMAT_NV12 ? 640u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Guids, FormatGuid,
    testing::Values(guid_case{"nv12", zelvo_emu::uvc::GUID_NV12, ZELVO_SUCCESS, ZELVO_FRAME_FORMAT_NV12},
                    guid_case{"uyvy", zelvo_emu::uvc::GUID_UYVY, ZELVO_SUCCESS, ZELVO_FRAME_FORMAT_UYVY},
                    guid_case{"unknown", {'Z', 'L', 'V', 'O', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                              ZELVO_ERROR_NOT_SUPPORTED, ZELVO_FRAME_FORMAT_ANY},
                    guid_case{"all_zero", {}, ZELVO_ERROR_NOT_SUPPORTED, ZELVO_FRAME_FORMAT_ANY}),
    [](const testing::TestParamInfo<guid_case> &info) { return std::string(info.param.name); });

TEST_F(Streaming, BulkWithoutPayloadSizeIsRefused) {
  zelvo_emu::CameraOptions options;
  options.bulk = true;
  open(zelvo_emu::default_camera(options));
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 0));
  EXPECT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_ERROR_INVALID_MODE);
  EXPECT_EQ(strmh->running, 0);
  EXPECT_EQ(slots_in_use(strmh), 0);
}

// A libusb transfer's length is an int: a payload size beyond it (a device's
// probe answer can say anything) would turn into a negative length.
// Whatever payload size a bulk device states, a transfer never holds more
// than a frame and its header, and the stream no more than its memory cap;
// without a frame size to bound it, a payload beyond the cap is refused.
TEST_F(Streaming, BulkPayloadSizeIsBoundedByTheFrameAndTheCap) {
  zelvo_emu::CameraOptions options;
  options.bulk = true;
  open(zelvo_emu::default_camera(options));
  for (uint32_t size : {64u << 20, 0x80000000u, 0xFFFFFFFFu}) {
    zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, size));
    ASSERT_NE(strmh, nullptr);
    ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS) << size;
    zelvo_stream_info info{};
    ASSERT_EQ(zelvo_stream_get_info(strmh, &info), ZELVO_SUCCESS);
    EXPECT_EQ(info.isochronous, 0);
    EXPECT_EQ(info.transfer_bytes, 614912u) << "the frame and the longest header, in whole 512-byte packets";
    EXPECT_EQ(info.transfers, 6u);
    EXPECT_LE(uint64_t(info.transfer_bytes) * info.transfers, uint64_t(ZELVO_STREAM_TRANSFER_MEMORY));
    EXPECT_EQ(slots_in_use(strmh), 6);
    zelvo_stream_close(strmh);
  }
  for (uint32_t size : {0x80000000u, 0xFFFFFFFFu}) {
    zelvo_stream_handle *strmh = open_stream(block(1, 1, 0, size));
    ASSERT_NE(strmh, nullptr);
    const uint64_t submitted = cam->urbs_submitted(kVideoEp);
    EXPECT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_ERROR_INVALID_MODE) << size;
    EXPECT_EQ(strmh->running, 0);
    EXPECT_EQ(slots_in_use(strmh), 0);
    EXPECT_EQ(cam->urbs_submitted(kVideoEp), submitted);
    zelvo_stream_close(strmh);
  }
}

TEST_F(Streaming, StartRefusesWhatTheInterfaceDoesNotDescribe) {
  open();
  zelvo_stream_handle *strmh = open_stream(block(1, 9, 614400, 3072));  // frame 9 does not exist
  EXPECT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(strmh->running, 0);
  EXPECT_EQ(cam->alt_setting(zelvo_emu::DEFAULT_VS_IF), 0);
}

/* ------------------------------------------------------------------------ */
/* Submission refused, stop, restart                                        */
/* ------------------------------------------------------------------------ */

TEST_F(Streaming, SubmitRefusedAtSlot37RunsWithTheFirst37) {
  open();
  // Frames of seven packets: 48 transfers fit the memory cap.
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 20000, 3072));
  ASSERT_NE(strmh, nullptr);
  cam->fail_submit(38, EIO, kVideoEp);
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  int first_free = 0;
  EXPECT_EQ(slots_in_use(strmh, &first_free), 37);
  EXPECT_EQ(first_free, 37);
  EXPECT_EQ(cam->pending_urbs(kVideoEp), 37u);
  queue_frames(cam, 1, 1000, 1000);
  ASSERT_NE(next_frame(strmh), nullptr) << "the stream runs with what it has";
  EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
  EXPECT_EQ(slots_in_use(strmh), 0);
  EXPECT_EQ(cam->pending_urbs(kVideoEp), 0u);
}

// (Bulk: an isochronous refusal at slot 0 is retried on smaller transfers,
// see the bus suite.)
TEST_F(Streaming, SubmitRefusedAtSlot0UndoesTheStart) {
  zelvo_emu::CameraOptions options;
  options.bulk = true;
  open(zelvo_emu::default_camera(options));
  delivery_log log;
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 16384));
  cam->fail_submit(1, EIO, kVideoEp);
  EXPECT_EQ(zelvo_stream_start(strmh, on_frame, &log, 0), ZELVO_ERROR_IO);
  EXPECT_EQ(strmh->running, 0);
  EXPECT_EQ(slots_in_use(strmh), 0);
  EXPECT_EQ(strmh->caller.callback, nullptr) << "the callback thread was joined";
  EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_ERROR_INVALID_PARAM);
  // The stream can still be started.
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  EXPECT_EQ(slots_in_use(strmh), ZELVO_STREAM_TRANSFERS);
  EXPECT_EQ(held_transfers(strmh), ZELVO_STREAM_TRANSFERS);
}

int refuse_thread(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; }

// Without a callback thread no frame could be delivered: start fails and
// leaves nothing behind, not even a callback for stop to join.
TEST_F(Streaming, CallbackThreadThatCannotBeCreatedFailsTheStart) {
  open();
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072));
  auto saved = _zelvo_create_thread;
  _zelvo_create_thread = refuse_thread;
  zelvo_error r = zelvo_stream_start(strmh, on_frame, nullptr, 0);
  _zelvo_create_thread = saved;
  EXPECT_EQ(r, ZELVO_ERROR_NO_MEM);
  EXPECT_EQ(strmh->running, 0);
  EXPECT_EQ(strmh->caller.callback, nullptr);
  EXPECT_EQ(slots_in_use(strmh), 0);
  EXPECT_EQ(cam->urbs_submitted(kVideoEp), 0u);
  EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_ERROR_INVALID_PARAM);
}

// Stop returns only when every transfer is back, while completions keep
// arriving (a camera that streams as fast as it can).
TEST_F(Streaming, StopWaitsForEveryTransfer) {
  open();
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072));
  delivery_log log;
  ASSERT_EQ(zelvo_stream_start(strmh, on_frame, &log, 0), ZELVO_SUCCESS);
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    uint8_t fid = 0;
    while (feeding) {
      cam->queue_in(kVideoEp, payload(fid, pattern(3000, fid)));
      cam->queue_in(kVideoEp, payload(uint8_t(fid | 2), pattern(100, fid)));
      fid ^= 1;
      std::this_thread::sleep_for(200us);
    }
  });
  ASSERT_TRUE(log.wait_for(3));
  EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
  EXPECT_EQ(slots_in_use(strmh), 0);
  EXPECT_EQ(cam->pending_urbs(kVideoEp), 0u);
  size_t delivered;
  {
    std::lock_guard<std::mutex> guard(log.mutex);
    delivered = log.sequences.size();
  }
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard<std::mutex> guard(log.mutex);
    EXPECT_EQ(log.sequences.size(), delivered) << "no callback after stop";
  }
  feeding = false;
  feeder.join();
  zelvo_stream_close(strmh);
}

// A restart numbers from 1 again; its first frame reaches a poller, and the
// last frame of the previous run is not handed out as a new one.
TEST_F(Streaming, RestartResetsNumberingAndForgetsTheOldFrame) {
  open();
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072));
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  // Four frames complete without being fetched, then half of a fifth arrives.
  queue_frames(cam, 4, 1000, 1000);
  ASSERT_TRUE(wait_until([&] {
    pthread_mutex_lock(strmh->lock.native());
    bool done = strmh->ready.sequence == 4;
    pthread_mutex_unlock(strmh->lock.native());
    return done;
  }));
  // Every transfer in flight again: the completions of the four are over.
  const size_t held = size_t(held_transfers(strmh));
  ASSERT_TRUE(wait_until([&] { return cam->pending_urbs(kVideoEp) == held; }));
  const uint64_t submitted = cam->urbs_submitted(kVideoEp);
  cam->queue_in(kVideoEp, payload(0x00, pattern(77, 7)));
  // The transfer that carries it is submitted again by the completion that
  // has gathered its bytes (a stop before that could drop them with the
  // cancelled transfer, or leave them queued for the next run).
  ASSERT_TRUE(wait_until([&] { return cam->urbs_submitted(kVideoEp) > submitted; }));
  ASSERT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
  ASSERT_EQ(strmh->assembly.image_bytes, 77u) << "the half frame was not gathered before the stop";

  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  zelvo_frame *f = reinterpret_cast<zelvo_frame *>(1);
  EXPECT_EQ(zelvo_stream_get_frame(strmh, &f, -1), ZELVO_SUCCESS);
  EXPECT_EQ(f, nullptr) << "a frame of the old run passed for a new one";
  Bytes fresh = pattern(500, 42);
  cam->queue_in(kVideoEp, payload(0x02, fresh));
  f = next_frame(strmh);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->sequence, 1u);
  EXPECT_EQ(frame_bytes(f), fresh) << "the half frame of the old run was not dropped";
  zelvo_stream_close(strmh);
}

TEST_F(Streaming, RestartAfterANewCommitUsesTheNewBlock) {
  open();
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072));
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  zelvo_stream_ctrl_block smaller = block(1, 2, 320 * 240 * 2, 1024);
  EXPECT_EQ(zelvo_stream_ctrl(strmh, &smaller), ZELVO_ERROR_BUSY);
  ASSERT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
  ASSERT_EQ(zelvo_stream_ctrl(strmh, &smaller), ZELVO_SUCCESS);
  EXPECT_EQ(strmh->committed_ctrl.bFrameIndex, 2);
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  EXPECT_EQ(cam->alt_setting(zelvo_emu::DEFAULT_VS_IF), 1);
  cam->queue_in(kVideoEp, payload(0x02, pattern(900, 1)));
  zelvo_frame *f = next_frame(strmh);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->width, 320u);
  EXPECT_EQ(f->height, 240u);
  zelvo_stream_close(strmh);
}

/* ------------------------------------------------------------------------ */
/* Open and commit rules                                                    */
/* ------------------------------------------------------------------------ */

TEST_F(Streaming, CommitRules) {
  open();
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072));
  ASSERT_NE(strmh, nullptr);
  EXPECT_TRUE(cam->uvc().committed(zelvo_emu::DEFAULT_VS_IF));
  cam->clear_control_log();
  zelvo_stream_ctrl_block other = block(1, 2, 1000, 1000, 2);
  EXPECT_EQ(zelvo_stream_ctrl(strmh, &other), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(cam->control_log().size(), 0u) << "nothing is sent for another interface";
  EXPECT_EQ(strmh->committed_ctrl.bFrameIndex, 1);
  // A commit the device refuses leaves the committed block as it was.
  cam->uvc().stall_at(zelvo_emu::DEFAULT_VS_IF, zelvo_emu::uvc::VS_COMMIT_CONTROL, zelvo_emu::uvc::SET_CUR);
  zelvo_stream_ctrl_block next = block(1, 2, 1000, 1000);
  EXPECT_EQ(zelvo_stream_ctrl(strmh, &next), ZELVO_ERROR_PIPE);
  EXPECT_EQ(strmh->committed_ctrl.bFrameIndex, 1);
}

TEST_F(Streaming, OpenRules) {
  open();
  zelvo_stream_handle *first = open_stream(block(1, 1, 614400, 3072));
  ASSERT_NE(first, nullptr);
  zelvo_stream_handle *second = reinterpret_cast<zelvo_stream_handle *>(1);
  zelvo_stream_ctrl_block again = block(1, 2, 1000, 1000);
  EXPECT_EQ(zelvo_stream_open_ctrl(devh, &second, &again), ZELVO_ERROR_BUSY);
  EXPECT_EQ(second, reinterpret_cast<zelvo_stream_handle *>(1));
  EXPECT_EQ(devh->open_streams, first);
  EXPECT_EQ(first->next, nullptr);
  EXPECT_EQ(first->committed_ctrl.bFrameIndex, 1);
  zelvo_stream_close(first);
  EXPECT_FALSE(cam->claimed(zelvo_emu::DEFAULT_VS_IF));

  zelvo_stream_ctrl_block nowhere = block(1, 1, 1000, 1000, 5);
  EXPECT_EQ(zelvo_stream_open_ctrl(devh, &second, &nowhere), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(devh->open_streams, nullptr);
  EXPECT_FALSE(cam->claimed(5));

  cam->uvc().stall_at(zelvo_emu::DEFAULT_VS_IF, zelvo_emu::uvc::VS_COMMIT_CONTROL, zelvo_emu::uvc::SET_CUR);
  zelvo_stream_ctrl_block refused = block(1, 1, 1000, 1000);
  EXPECT_EQ(zelvo_stream_open_ctrl(devh, &second, &refused), ZELVO_ERROR_PIPE);
  EXPECT_EQ(devh->open_streams, nullptr);
  EXPECT_EQ(second, reinterpret_cast<zelvo_stream_handle *>(1));
}

// Three interfaces with the same format and frame indexes but different
// sizes: each stream is sized by its own interface, and closing in any order
// keeps the list of open streams whole.
TEST_F(Streaming, StreamsOnSeveralInterfaces) {
  open(camera_with({{1, 0x81, 640, 480, {0x1400}}, {2, 0x82, 320, 240, {0x1400}}, {3, 0x84, 160, 120, {0x1400}}}));
  zelvo_stream_handle *s1 = open_stream(block(1, 1, 614400, 3072, 1));
  zelvo_stream_handle *s2 = open_stream(block(1, 1, 153600, 3072, 2));
  zelvo_stream_handle *s3 = open_stream(block(1, 1, 38400, 3072, 3));
  ASSERT_TRUE(s1 && s2 && s3);
  EXPECT_EQ(zelvo_find_frame_desc_stream(s2, 1, 1)->wWidth, 320);
  ASSERT_EQ(zelvo_stream_start(s2, nullptr, nullptr, 0), ZELVO_SUCCESS);
  cam->queue_in(0x82, payload(0x02, pattern(64, 2)));
  zelvo_frame *f = next_frame(s2);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->width, 320u);
  EXPECT_EQ(f->height, 240u);
  EXPECT_EQ(f->row_stride, 640u);

  auto check = [&](std::vector<zelvo_stream_handle *> expected) {
    std::vector<zelvo_stream_handle *> got;
    for (auto *s : zelvo::list_range<zelvo_stream_handle>(devh->open_streams)) got.push_back(s);
    EXPECT_EQ(got, expected);
    if (!expected.empty()) {
      EXPECT_EQ(devh->open_streams->prev, expected.back());
    }
  };
  check({s1, s2, s3});
  zelvo_stream_close(s2);  // middle, running
  check({s1, s3});
  zelvo_stream_close(s1);  // head
  check({s3});
  zelvo_stream_handle *s1b = open_stream(block(1, 1, 614400, 3072, 1));
  check({s3, s1b});
  zelvo_stream_close(s1b);  // tail
  check({s3});
  zelvo_stream_close(s3);  // the only one
  check({});
}

/* ------------------------------------------------------------------------ */
/* Still image trigger preconditions                                        */
/* ------------------------------------------------------------------------ */

TEST_F(Streaming, TriggerNeedsARunningStreamOnTheInterface) {
  open(camera_with({{1, 0x81, 640, 480, {0x1400}, 0, 2}, {2, 0x82, 640, 480, {0x1400}, 0, 1}}));
  zelvo_still_ctrl_block still{};
  still.bInterfaceNumber = 1;
  still.bFormatIndex = 1;
  still.bFrameIndex = 1;
  EXPECT_EQ(zelvo_trigger_still(devh, &still), ZELVO_ERROR_NOT_SUPPORTED) << "no stream open";
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072, 1));
  EXPECT_EQ(zelvo_trigger_still(devh, &still), ZELVO_ERROR_NOT_SUPPORTED) << "open but stopped";
  EXPECT_EQ(cam->uvc().still_triggers(1), 0);
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  EXPECT_EQ(zelvo_trigger_still(devh, &still), ZELVO_SUCCESS);
  EXPECT_EQ(cam->uvc().still_triggers(1), 1);
  ASSERT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
  EXPECT_EQ(zelvo_trigger_still(devh, &still), ZELVO_ERROR_NOT_SUPPORTED) << "stopped again";

  // A running stream on an interface whose still method is 1.
  zelvo_stream_handle *other = open_stream(block(1, 1, 614400, 3072, 2));
  ASSERT_EQ(zelvo_stream_start(other, nullptr, nullptr, 0), ZELVO_SUCCESS);
  still.bInterfaceNumber = 2;
  EXPECT_EQ(zelvo_trigger_still(devh, &still), ZELVO_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(cam->uvc().still_triggers(2), 0);
}

/* ------------------------------------------------------------------------ */
/* Streams that can never deliver again                                     */
/* ------------------------------------------------------------------------ */

// Pulls the plug from the emulator's own thread, when the video endpoint is
// next asked for data: the URBs are then settled where the emulator settles
// every URB, as a removal in the middle of streaming would be.
class unplug_source : public zelvo_emu::Source {
 public:
  explicit unplug_source(zelvo_emu::Device *cam) : cam_(cam) {}
  bool next(zelvo_emu::Packet &, size_t, zelvo_emu::Clock::time_point) override {
    cam_->unplug();
    return false;
  }

 private:
  zelvo_emu::Device *cam_;
};

void unplug_while_streaming(zelvo_emu::Device *cam) { cam->set_source(kVideoEp, std::make_shared<unplug_source>(cam)); }

// The camera is unplugged mid-stream: every transfer comes back, polls of
// every kind say so instead of waiting, and stop, close and closing the
// device all return.
TEST_F(Streaming, DeviceRemovedMidStream) {
  open();
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072));
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  queue_frames(cam, 1, 1000, 1000);
  ASSERT_NE(next_frame(strmh), nullptr);
  std::thread unplugger([&] {
    std::this_thread::sleep_for(100ms);
    unplug_while_streaming(cam);
  });
  zelvo_frame *f = reinterpret_cast<zelvo_frame *>(1);
  const zelvo_error r = poll_until_failure(strmh, &f);
  unplugger.join();
  EXPECT_EQ(r, ZELVO_ERROR_NO_DEVICE);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(slots_in_use(strmh), 0);
  EXPECT_EQ(zelvo_stream_get_frame(strmh, &f, -1), ZELVO_ERROR_NO_DEVICE);
  EXPECT_EQ(zelvo_stream_get_frame(strmh, &f, 200000), ZELVO_ERROR_NO_DEVICE);
  EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
  zelvo_stream_close(strmh);
  EXPECT_EQ(devh->open_streams, nullptr);
}

// Stop right as the device goes, while libusb may not have reaped the
// flushed transfers yet: cancelling those fails with LIBUSB_ERROR_NO_DEVICE
// and libusb completes them later, so stop waits for them rather than
// freeing what libusb still holds (AddressSanitizer would see that).
TEST_F(Streaming, StopWhileTheDeviceGoes) {
  open();
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072));
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  unplug_while_streaming(cam);
  ASSERT_TRUE(wait_until([&] { return !cam->plugged(); }));
  EXPECT_EQ(zelvo_stream_stop(strmh), ZELVO_SUCCESS);
  EXPECT_EQ(slots_in_use(strmh), 0);
  zelvo_stream_close(strmh);
}

// The same with a callback stream, closed by closing the device.
TEST_F(Streaming, DeviceRemovedUnderACallbackStreamStillCloses) {
  open();
  delivery_log log;
  zelvo_stream_ctrl_block ctrl = block(1, 1, 614400, 3072);
  ASSERT_EQ(zelvo_start_streaming(devh, &ctrl, on_frame, &log, 0), ZELVO_SUCCESS);
  queue_frames(cam, 1, 1000, 1000);
  ASSERT_TRUE(log.wait_for(1));
  unplug_while_streaming(cam);
  ASSERT_TRUE(wait_until([&] { return slots_in_use(devh->open_streams) == 0; }));
  zelvo_close(devh);
  devh = nullptr;
}

// Every transfer failing for good (not a removal): the poll reports an I/O
// error once nothing is left in flight.
TEST_F(Streaming, AllTransfersFailedReportsIo) {
  open();
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072));
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  // Failures beyond the retry budget: every transfer is given up.
  cam->fail_transfers(kVideoEp, -EPROTO, zelvo::kRetryBudget + 2 * ZELVO_STREAM_TRANSFERS);
  zelvo_frame *f = nullptr;
  const zelvo_error r = poll_until_failure(strmh, &f);
  EXPECT_EQ(r, ZELVO_ERROR_IO);
  EXPECT_EQ(slots_in_use(strmh), 0);
  zelvo_stream_close(strmh);
}

// Stalls and overflows are resubmitted: the stream keeps all its transfers
// and goes on delivering. (Bulk: libusb reports an isochronous URB's own
// failure as an error, whatever its cause.)
TEST_F(Streaming, TransientFailuresAreResubmitted) {
  zelvo_emu::CameraOptions options;
  options.bulk = true;
  open(zelvo_emu::default_camera(options));
  zelvo_stream_handle *strmh = open_stream(block(1, 1, 614400, 3072));
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  cam->fail_transfers(kVideoEp, -EPIPE, 3);
  cam->fail_transfers(kVideoEp, -EOVERFLOW, 3);
  queue_frames(cam, 1, 1000, 1000);
  ASSERT_TRUE(wait_until([&] { return cam->urbs_submitted(kVideoEp) >= ZELVO_STREAM_TRANSFERS + 6; }));
  ASSERT_NE(next_frame(strmh), nullptr);
  EXPECT_EQ(slots_in_use(strmh), ZELVO_STREAM_TRANSFERS);
  zelvo_stream_close(strmh);
}

}  // namespace
