// Several cameras on emulated buses that behave like Linux's: periodic
// bandwidth refused at set-interface (xHCI) or at the first submit (EHCI),
// the usbfs memory limit, and cameras that send no more than their setting's
// bytes per service interval. The real libusb all the way.
#include <gtest/gtest.h>
#include <libusb.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera_bench.h"
#include "emu.h"
#include "internal.h"
#include "wait.h"

namespace {

namespace emu = zelvo_emu;
using emu::Bytes;
using emu::DeviceSpec;
using zelvo_test::wait_until;

constexpr uint8_t kVs = emu::DEFAULT_VS_IF;
constexpr uint8_t kVideoEp = emu::DEFAULT_VIDEO_EP;

// The frames a callback saw, checked against what the camera sent: the
// library numbers frames as it assembles them, so sequence n must be the
// camera's frame (n - 1) x stride, whole. A frame lost or cut on the bus
// would shift the numbering or the size. Sequence numbers may skip: delivery
// passes over frames that complete while the callback still runs (a loaded
// machine, a sanitizer).
struct frame_log {
  std::mutex mutex;
  emu::Device *cam = nullptr;
  uint32_t stride = 1;  // camera frames per delivered frame
  std::vector<uint32_t> sequences;
  std::vector<std::string> problems;
  size_t expected_size = 0;

  static void on_frame(zelvo_frame *f, void *arg) {
    auto *log = static_cast<frame_log *>(arg);
    Bytes want = log->cam->video().frame_bytes((f->sequence - 1) * log->stride);
    std::lock_guard<std::mutex> g(log->mutex);
    log->sequences.push_back(f->sequence);
    if (f->data_size != log->expected_size)
      log->problems.push_back("size " + std::to_string(f->data_size) + " of frame " + std::to_string(f->sequence));
    else if (std::memcmp(f->data, want.data(), want.size()) != 0)
      log->problems.push_back("bytes of frame " + std::to_string(f->sequence));
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mutex);
    return sequences.size();
  }
  // Every frame in order and whole, each the camera frame its number says.
  ::testing::AssertionResult intact() {
    std::lock_guard<std::mutex> g(mutex);
    if (!problems.empty()) return ::testing::AssertionFailure() << problems.front();
    if (sequences.empty()) return ::testing::AssertionFailure() << "no frame";
    for (size_t i = 1; i < sequences.size(); ++i)
      if (sequences[i] <= sequences[i - 1])
        return ::testing::AssertionFailure() << "sequence " << sequences[i] << " after " << sequences[i - 1];
    return ::testing::AssertionSuccess();
  }
};

class bus_bench : public zelvo_test::camera_bench {
 public:
  emu::Bench &bench() { return *bench_; }
  zelvo_context *ctx() { return ctx_; }
};

// One camera with its handle, a stream and the frames it delivered.
struct camera {
  emu::Device *emu = nullptr;
  zelvo_device_handle *devh = nullptr;
  zelvo_stream_handle *strmh = nullptr;
  frame_log log;

  zelvo_stream_info info() {
    zelvo_stream_info i{};
    EXPECT_EQ(zelvo_stream_get_info(strmh, &i), ZELVO_SUCCESS);
    return i;
  }
  bool running() { return strmh && strmh->running; }
  int slots() {
    pthread_mutex_lock(strmh->lock.native());
    int n = 0;
    for (auto *t : strmh->slots.transfers) n += t != nullptr;
    pthread_mutex_unlock(strmh->lock.native());
    return n;
  }
};

class Bus : public testing::Test {
 protected:
  void SetUp() override {
    if (!bench_.start()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
  }
  void TearDown() override {
    for (auto &c : cams_)
      if (c->strmh) zelvo_stream_close(c->strmh);
    cams_.clear();
    bench_.close_all();
  }

  // Adds a camera whose video runs at the committed frame rate; the library
  // context comes with the first.
  camera &add(DeviceSpec spec) {
    auto c = std::make_unique<camera>();
    c->emu = &bench_.add(std::move(spec));
    c->emu->video().fps(-1);
    c->log.cam = c->emu;
    cams_.push_back(std::move(c));
    return *cams_.back();
  }
  camera &add_many_settings(int busnum = 1, emu::Speed speed = emu::Speed::High) {
    emu::CameraOptions o = emu::many_settings_camera();
    char serial[16];
    std::snprintf(serial, sizeof serial, "BUS%04zu", cams_.size() + 1);
    o.serial = serial;
    DeviceSpec spec = emu::default_camera(o);
    spec.busnum = busnum;
    spec.speed = speed;
    return add(std::move(spec));
  }
  ::testing::AssertionResult open_all() {
    if (!bench_.ctx())
      if (auto r = bench_.init(); !r) return r;
    for (auto &c : cams_)
      if (!c->devh)
        if (auto r = bench_.hold_open(*c->emu, &c->devh); !r) return r;
    return ::testing::AssertionSuccess();
  }
  // Negotiates and opens the stream; `payload` replaces what the camera asks
  // for (0: keep it).
  ::testing::AssertionResult open_stream(camera &c, int width, int height, uint32_t payload = 0) {
    zelvo_stream_ctrl_block ctrl{};
    if (zelvo_error e = zelvo_get_stream_ctrl_format_size(c.devh, &ctrl, ZELVO_FRAME_FORMAT_YUYV, width, height, 30))
      return ::testing::AssertionFailure() << "negotiation " << e;
    if (payload) ctrl.dwMaxPayloadTransferSize = payload;
    c.log.expected_size = ctrl.dwMaxVideoFrameSize;
    if (zelvo_error e = zelvo_stream_open_ctrl(c.devh, &c.strmh, &ctrl))
      return ::testing::AssertionFailure() << "open " << e;
    return ::testing::AssertionSuccess();
  }
  zelvo_error start(camera &c) { return zelvo_stream_start(c.strmh, frame_log::on_frame, &c.log, 0); }

  // A failed start leaves nothing: no transfer, no URB, alternate setting 0,
  // the interface still claimed by the open stream, and the bus's
  // reservations as they were.
  void expect_nothing_held(camera &c, size_t reserved_before, int busnum = 1) {
    EXPECT_FALSE(c.running());
    EXPECT_EQ(c.slots(), 0);
    EXPECT_EQ(c.emu->pending_urbs(kVideoEp), 0u);
    EXPECT_EQ(c.emu->alt_setting(kVs), 0);
    EXPECT_TRUE(c.emu->claimed(kVs));
    EXPECT_EQ(bench_.bench().bus_reserved(busnum), reserved_before);
    zelvo_stream_info info{};
    EXPECT_EQ(zelvo_stream_get_info(c.strmh, &info), ZELVO_ERROR_INVALID_PARAM);
  }

  bus_bench bench_;
  std::vector<std::unique_ptr<camera>> cams_;
};

/* ------------------------------------------------------------------------ */
/* The bus model through plain libusb                                       */
/* ------------------------------------------------------------------------ */

// What libusb 1.0.26 makes of the kernel's refusals, which is all the
// library gets to see: the engine's rule for telling bandwidth from memory
// rests on these codes.
TEST_F(Bus, RefusalsAsLibusbReportsThem) {
  emu::Bench &b = bench_.bench();
  emu::CameraOptions bulk_options;
  bulk_options.bulk = true;
  bulk_options.serial = "BULK";
  DeviceSpec iso1 = emu::default_camera(), iso2 = emu::default_camera(), bulk = emu::default_camera(bulk_options);
  iso2.busnum = 2;
  bulk.busnum = 3;
  emu::Device &a = b.add(iso1), &e = b.add(iso2), &k = b.add(bulk);
  b.set_bus(1, {emu::Speed::High, 4000, emu::Refusal::AtSetInterface});
  b.set_bus(2, {emu::Speed::High, 4000, emu::Refusal::AtFirstSubmit});
  libusb_context *usb = nullptr;
  ASSERT_EQ(libusb_init(&usb), 0);
  auto open = [&](emu::Device &d) {
    libusb_device_handle *h = nullptr;
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(usb, &list);
    for (ssize_t i = 0; i < n; ++i)
      if (libusb_get_bus_number(list[i]) == d.busnum() && libusb_get_device_address(list[i]) == d.devnum()) {
        EXPECT_EQ(libusb_open(list[i], &h), 0);
      }
    libusb_free_device_list(list, 1);
    EXPECT_NE(h, nullptr);
    if (h) {
      EXPECT_EQ(libusb_claim_interface(h, kVs), 0);
    }
    return h;
  };
  libusb_device_handle *ha = open(a), *he = open(e), *hk = open(k);
  ASSERT_TRUE(ha && he && hk);
  unsigned char buf[4 * 3072];
  auto iso = [&](libusb_device_handle *h) {
    libusb_transfer *t = libusb_alloc_transfer(4);
    libusb_fill_iso_transfer(t, h, kVideoEp, buf, sizeof buf, 4, [](libusb_transfer *) {}, nullptr, 0);
    libusb_set_iso_packet_lengths(t, 3072);
    return t;
  };

  // xHCI: 3072 fits a 4000-byte budget, 3072 + 2048 does not; the refused
  // setting leaves the old one.
  ASSERT_EQ(libusb_set_interface_alt_setting(ha, kVs, 3), 0);
  EXPECT_EQ(b.bus_reserved(1), 3072u);
  EXPECT_EQ(libusb_set_interface_alt_setting(ha, kVs, 2), 0) << "a change within the interface's own share";
  EXPECT_EQ(b.bus_reserved(1), 2048u);
  EXPECT_EQ(libusb_set_interface_alt_setting(ha, kVs, 0), 0);
  EXPECT_EQ(b.bus_reserved(1), 0u);

  // EHCI: the setting is taken, the first URB is refused while it does not fit.
  ASSERT_EQ(libusb_set_interface_alt_setting(he, kVs, 3), 0);
  EXPECT_EQ(b.bus_reserved(2), 0u);
  libusb_transfer *t = iso(he);
  b.set_bus(2, {emu::Speed::High, 3000, emu::Refusal::AtFirstSubmit});
  EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_IO) << "ENOSPC at an isochronous submit";
  EXPECT_EQ(e.pending_urbs(kVideoEp), 0u);
  b.set_bus(2, {emu::Speed::High, 4000, emu::Refusal::AtFirstSubmit});
  ASSERT_EQ(libusb_submit_transfer(t), 0);
  EXPECT_EQ(b.bus_reserved(2), 3072u);
  libusb_cancel_transfer(t);
  ASSERT_TRUE(wait_until([&] {
    timeval tv{0, 1000};
    libusb_handle_events_timeout(usb, &tv);
    return e.pending_urbs(kVideoEp) == 0;
  }));
  libusb_free_transfer(t);

  // xHCI once more: a second interface's setting that would pass the budget.
  ASSERT_EQ(libusb_set_interface_alt_setting(ha, kVs, 3), 0);
  b.set_bus(1, {emu::Speed::High, 3000, emu::Refusal::AtSetInterface});
  EXPECT_EQ(libusb_set_interface_alt_setting(ha, kVs, 0), 0);
  EXPECT_EQ(libusb_set_interface_alt_setting(ha, kVs, 3), LIBUSB_ERROR_OTHER) << "ENOSPC at set-interface";
  EXPECT_EQ(a.alt_setting(kVs), 0) << "the refused setting was not taken";

  // Memory: buffers of URBs in flight are capped for the process.
  b.set_usbfs_memory_limit(sizeof buf - 1);
  ASSERT_EQ(libusb_set_interface_alt_setting(ha, kVs, 1), 0);
  t = iso(ha);
  EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_IO) << "ENOMEM at an isochronous submit";
  libusb_free_transfer(t);
  libusb_transfer *bt = libusb_alloc_transfer(0);
  libusb_fill_bulk_transfer(bt, hk, kVideoEp, buf, sizeof buf, [](libusb_transfer *) {}, nullptr, 0);
  EXPECT_EQ(libusb_submit_transfer(bt), LIBUSB_ERROR_NO_MEM) << "ENOMEM at a bulk submit";
  EXPECT_EQ(b.usbfs_memory_in_use(), 0u);
  b.set_usbfs_memory_limit(sizeof buf);
  ASSERT_EQ(libusb_submit_transfer(bt), 0);
  EXPECT_EQ(b.usbfs_memory_in_use(), sizeof buf);
  libusb_cancel_transfer(bt);
  ASSERT_TRUE(wait_until([&] {
    timeval tv{0, 1000};
    libusb_handle_events_timeout(usb, &tv);
    return k.pending_urbs(kVideoEp) == 0;
  }));
  EXPECT_EQ(b.usbfs_memory_in_use(), 0u) << "a reaped URB gives its memory back";
  libusb_free_transfer(bt);

  // Release gives bandwidth back. (Closing the node does too, but umockdev
  // tells the emulator of a closed node only when the process ends.)
  b.set_bus(1, {emu::Speed::High, 4000, emu::Refusal::AtSetInterface});
  ASSERT_EQ(libusb_set_interface_alt_setting(ha, kVs, 3), 0);
  EXPECT_EQ(b.bus_reserved(1), 3072u);
  EXPECT_EQ(libusb_release_interface(ha, kVs), 0);
  EXPECT_EQ(b.bus_reserved(1), 0u);
  EXPECT_EQ(a.alt_setting(kVs), 0);
  libusb_close(ha);
  libusb_close(he);
  libusb_close(hk);
  libusb_exit(usb);
}

/* ------------------------------------------------------------------------ */
/* Several cameras through the library                                      */
/* ------------------------------------------------------------------------ */

struct refusal_case {
  const char *name;
  emu::Refusal refusal;
};

class BusRefusal : public Bus, public testing::WithParamInterface<refusal_case> {};

// Four 320x240 YUYV cameras at 30 fps, each asking for 3072 bytes per
// microframe, on one high-speed bus: the first gets its 3072, the others are
// refused and step down to the 800-byte setting that covers their real need
// (589). A fifth finds no room and fails cleanly without disturbing the
// four; once one of them stops, it starts.
TEST_P(BusRefusal, FourCamerasShareOneBusAndAFifthWaitsForRoom) {
  bench_.bench().set_bus(1, {emu::Speed::High, 0, GetParam().refusal});
  for (int i = 0; i < 5; ++i) add_many_settings();
  ASSERT_TRUE(open_all());
  for (auto &c : cams_) {
    ASSERT_TRUE(open_stream(*c, 320, 240));
    ASSERT_EQ(c->strmh->committed_ctrl.dwMaxPayloadTransferSize, 3072u);
  }
  for (int i = 0; i < 4; ++i) ASSERT_EQ(start(*cams_[size_t(i)]), ZELVO_SUCCESS) << "camera " << i;

  zelvo_stream_info first = cams_[0]->info();
  EXPECT_EQ(first.altsetting, 7);
  EXPECT_EQ(first.bytes_per_interval, 3072u);
  EXPECT_EQ(first.need_per_interval, 589u);
  for (int i = 1; i < 4; ++i) {
    zelvo_stream_info info = cams_[size_t(i)]->info();
    EXPECT_EQ(info.interface_number, kVs);
    EXPECT_EQ(info.isochronous, 1);
    EXPECT_EQ(info.altsetting, 4) << "camera " << i;
    EXPECT_EQ(info.bytes_per_interval, 800u);
    EXPECT_EQ(info.need_per_interval, 589u);
    EXPECT_EQ(info.packets_per_transfer, 32u);
    EXPECT_EQ(info.transfer_bytes, 32u * 800u);
    EXPECT_EQ(info.transfers, 40u);
    EXPECT_EQ(cams_[size_t(i)]->emu->alt_setting(kVs), 4);
  }
  EXPECT_EQ(bench_.bench().bus_reserved(1), 3072u + 3 * 800u);

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(wait_until([&] { return cams_[size_t(i)]->log.count() >= 5; }));
  camera &fifth = *cams_[4];
  const size_t reserved = bench_.bench().bus_reserved(1);
  EXPECT_EQ(start(fifth), ZELVO_ERROR_NO_BANDWIDTH);
  expect_nothing_held(fifth, reserved);

  std::vector<size_t> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(cams_[size_t(i)]->log.count());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(wait_until([&] { return cams_[size_t(i)]->log.count() >= seen[size_t(i)] + 5; }));
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(cams_[size_t(i)]->log.intact()) << "camera " << i;
    EXPECT_EQ(cams_[size_t(i)]->emu->video().frames_skipped(), 0u) << "camera " << i << " kept its frame rate";
  }

  ASSERT_EQ(zelvo_stream_stop(cams_[1]->strmh), ZELVO_SUCCESS);
  EXPECT_EQ(cams_[1]->emu->alt_setting(kVs), 0) << "a stopped stream gives its bandwidth back";
  ASSERT_EQ(start(fifth), ZELVO_SUCCESS);
  EXPECT_EQ(fifth.info().bytes_per_interval, 800u);
  ASSERT_TRUE(wait_until([&] { return fifth.log.count() >= 5; }));
  EXPECT_TRUE(fifth.log.intact());
  for (int i : {0, 2, 3}) EXPECT_TRUE(cams_[size_t(i)]->log.intact()) << "camera " << i;
}

// The running stream that held the last room is the only one on a bus too
// small for anything else: a camera asking for a setting whose real need no
// setting below it covers fails at once, in both styles.
TEST_P(BusRefusal, ACameraThatFitsNowhereFailsAndLeavesNothing) {
  bench_.bench().set_bus(1, {emu::Speed::High, 3500, GetParam().refusal});
  add_many_settings();
  add_many_settings();
  ASSERT_TRUE(open_all());
  ASSERT_TRUE(open_stream(*cams_[0], 640, 480));
  ASSERT_TRUE(open_stream(*cams_[1], 640, 480));
  ASSERT_EQ(start(*cams_[0]), ZELVO_SUCCESS);
  EXPECT_EQ(cams_[0]->info().bytes_per_interval, 3072u) << "640x480 needs 2316: only 3072 covers it";
  const size_t reserved = bench_.bench().bus_reserved(1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(start(*cams_[1]), ZELVO_ERROR_NO_BANDWIDTH) << attempt;
    expect_nothing_held(*cams_[1], reserved);
  }
  zelvo_stream_close(cams_[1]->strmh);
  cams_[1]->strmh = nullptr;
  EXPECT_FALSE(cams_[1]->emu->claimed(kVs)) << "close releases the interface";
  ASSERT_TRUE(wait_until([&] { return cams_[0]->log.count() >= 3; }));
  EXPECT_TRUE(cams_[0]->log.intact());
}

INSTANTIATE_TEST_SUITE_P(Styles, BusRefusal,
                         testing::Values(refusal_case{"xhci_at_set_interface", emu::Refusal::AtSetInterface},
                                         refusal_case{"ehci_at_first_submit", emu::Refusal::AtFirstSubmit}),
                         [](const testing::TestParamInfo<refusal_case> &info) { return std::string(info.param.name); });

// A stop from the frame callback only begins there: the callback's thread
// cannot wait for the transfers, and selecting a setting is a control
// request. The stream keeps its setting until the stop is finished on an
// ordinary thread, by the next stop or start, which gives the room back.
TEST_F(Bus, AStopFromTheFrameCallbackGivesTheBandwidthBackWhenFinished) {
  struct self_stopper {
    zelvo_stream_handle *strmh = nullptr;
    std::atomic<int> frames{0};
    std::atomic<int> result{1};
    static void on_frame(zelvo_frame *, void *arg) {
      auto *s = static_cast<self_stopper *>(arg);
      if (++s->frames == 3) s->result = zelvo_stream_stop(s->strmh);
    }
    bool pending() {
      pthread_mutex_lock(strmh->lock.native());
      const bool p = strmh->end.stop_pending != 0;
      pthread_mutex_unlock(strmh->lock.native());
      return p;
    }
  };
  bench_.bench().set_bus(1, {emu::Speed::High, 3500, emu::Refusal::AtSetInterface});
  camera &a = add_many_settings(), &b = add_many_settings();
  ASSERT_TRUE(open_all());
  ASSERT_TRUE(open_stream(a, 640, 480));
  ASSERT_TRUE(open_stream(b, 640, 480));
  self_stopper sa, sb;
  sa.strmh = a.strmh;
  sb.strmh = b.strmh;

  ASSERT_EQ(zelvo_stream_start(a.strmh, self_stopper::on_frame, &sa, 0), ZELVO_SUCCESS);
  // (The stop is pending before the callback's call returns.)
  ASSERT_TRUE(wait_until([&] { return sa.pending() && sa.result != 1; }));
  EXPECT_EQ(sa.result, ZELVO_SUCCESS);
  EXPECT_EQ(a.emu->alt_setting(kVs), 7) << "no control request from the callback";
  EXPECT_EQ(start(b), ZELVO_ERROR_NO_BANDWIDTH) << "the unfinished stop still holds the room";
  expect_nothing_held(b, 3072u);

  ASSERT_EQ(zelvo_stream_stop(a.strmh), ZELVO_SUCCESS) << "finishes the stop the callback began";
  EXPECT_EQ(sa.frames, 3) << "no callback after the one that stopped";
  EXPECT_FALSE(sa.pending());
  expect_nothing_held(a, 0u);

  // The next start finishes a stop the callback began, before it chooses.
  ASSERT_EQ(zelvo_stream_start(b.strmh, self_stopper::on_frame, &sb, 0), ZELVO_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return sb.pending() && b.emu->pending_urbs(kVideoEp) == 0; }));
  b.emu->video().restart();  // the log checks frames against camera numbers from 0
  ASSERT_EQ(start(b), ZELVO_SUCCESS);
  EXPECT_EQ(sb.frames, 3);
  EXPECT_EQ(b.info().bytes_per_interval, 3072u);
  EXPECT_EQ(bench_.bench().bus_reserved(1), 3072u) << "the old run's room was given back first";
  ASSERT_TRUE(wait_until([&] { return b.log.count() >= 3; }));
  EXPECT_TRUE(b.log.intact());
}

// Lowering dwMaxPayloadTransferSize before opening picks the smallest
// setting that covers it, uncontended.
TEST_F(Bus, ALoweredPayloadSizeChoosesTheSmallerSetting) {
  camera &c = add_many_settings();
  ASSERT_TRUE(open_all());
  ASSERT_TRUE(open_stream(c, 320, 240, 600));
  ASSERT_EQ(start(c), ZELVO_SUCCESS);
  EXPECT_EQ(c.info().altsetting, 4);
  EXPECT_EQ(c.info().bytes_per_interval, 800u);
  EXPECT_EQ(bench_.bench().bus_reserved(1), 800u);
  ASSERT_TRUE(wait_until([&] { return c.log.count() >= 3; }));
  EXPECT_TRUE(c.log.intact());
}

// A setting too small for the frame at its rate: the camera sends one
// 512-byte packet per microframe, so a 153600-byte frame takes 38.5 ms, the
// next frame time is missed and every other frame is skipped. The frames
// that come are whole.
TEST_F(Bus, ACameraOnATooSmallSettingSkipsFramesAndNeverCutsOne) {
  camera &c = add_many_settings();
  c.log.stride = 2;
  ASSERT_TRUE(open_all());
  ASSERT_TRUE(open_stream(c, 320, 240, 500));
  ASSERT_EQ(start(c), ZELVO_SUCCESS);
  EXPECT_EQ(c.info().bytes_per_interval, 512u);
  ASSERT_TRUE(wait_until([&] { return c.log.count() >= 4; }));
  ASSERT_EQ(zelvo_stream_stop(c.strmh), ZELVO_SUCCESS);
  EXPECT_TRUE(c.log.intact()) << "delivered frame n is the camera's frame 2(n-1), whole";
  EXPECT_GE(c.emu->video().frames_skipped(), 3u);
}

// SuperSpeed: the companion's wBytesPerInterval is what a setting costs and
// carries, against the bus's 56250 bytes per interval.
TEST_F(Bus, SuperSpeedCompanionsDecideAndStepDown) {
  auto super_camera = [](const char *serial) {
    emu::ConfigBuilder c;
    c.config()
        .iad(0, 2)
        .vc_interface(0)
        .vc_header(0x0110, 48000000, {kVs})
        .camera_terminal(1, {0x00, 0x00, 0x00})
        .output_terminal(3, 1)
        .vs_interface(kVs, 0)
        .vs_input_header(kVideoEp, 3)
        .format_uncompressed(1, emu::uvc::GUID_YUY2, 16, 1)
        .frame(emu::FrameSpec{1, 1280, 720, {333333}});
    const uint16_t bytes[] = {3072, 8192, 24576, 40000};
    for (uint8_t a = 0; a < 4; ++a) c.vs_interface(kVs, uint8_t(a + 1)).iso_endpoint(kVideoEp, 0x0400).ss_companion(15, 2, bytes[a]);
    emu::DeviceDescriptor dd;
    dd.bcdUSB = 0x0300;
    dd.bMaxPacketSize0 = 9;
    DeviceSpec spec = DeviceSpec::from_bytes(dd.bytes(), c.build());
    spec.with_strings("Zelvo", "Super Camera", serial);
    spec.speed = emu::Speed::Super;
    return spec;
  };
  bench_.bench().set_bus(1, {emu::Speed::Super, 0, emu::Refusal::AtSetInterface});
  add(super_camera("SS1"));
  add(super_camera("SS2"));
  add(super_camera("SS3"));
  ASSERT_TRUE(open_all());
  for (auto &c : cams_) ASSERT_TRUE(open_stream(*c, 1280, 720));
  ASSERT_EQ(cams_[0]->strmh->committed_ctrl.dwMaxPayloadTransferSize, 40000u);
  ASSERT_EQ(start(*cams_[0]), ZELVO_SUCCESS);
  ASSERT_EQ(start(*cams_[1]), ZELVO_SUCCESS);
  EXPECT_EQ(cams_[0]->info().bytes_per_interval, 40000u);
  zelvo_stream_info second = cams_[1]->info();
  EXPECT_EQ(second.need_per_interval, 6925u) << "1843200 bytes x 30 / 8000 + 12, rounded up";
  EXPECT_EQ(second.bytes_per_interval, 8192u);
  EXPECT_EQ(second.altsetting, 2);
  const size_t reserved = bench_.bench().bus_reserved(1);
  EXPECT_EQ(reserved, 48192u);
  EXPECT_EQ(start(*cams_[2]), ZELVO_ERROR_NO_BANDWIDTH) << "8192 more would pass 56250";
  expect_nothing_held(*cams_[2], reserved);
  ASSERT_TRUE(wait_until([&] { return cams_[1]->log.count() >= 3; }));
  EXPECT_TRUE(cams_[0]->log.intact());
  EXPECT_TRUE(cams_[1]->log.intact());
}

/* ------------------------------------------------------------------------ */
/* Transfer memory                                                          */
/* ------------------------------------------------------------------------ */

// The usbfs memory limit meets the engine: fewer transfers when some fit,
// smaller ones when not even the first does, and a clean failure at the
// floor.
TEST_F(Bus, MemoryFallbackRunsWithFewerOrSmallerTransfers) {
  camera &c = add(emu::default_camera());
  ASSERT_TRUE(open_all());
  ASSERT_TRUE(open_stream(c, 640, 480));
  emu::Bench &b = bench_.bench();
  constexpr size_t kTransfer = 32 * 3072;
  const size_t status = b.usbfs_memory_in_use();  // the status endpoint's transfer
  // No video until the transfers are set up: a completion on the way would
  // give memory back before the last submit.
  c.emu->video().frames(0);

  b.set_usbfs_memory_limit(status + 5 * kTransfer + 100);
  ASSERT_EQ(start(c), ZELVO_SUCCESS);
  zelvo_stream_info info = c.info();
  EXPECT_EQ(info.transfers, 5u);
  EXPECT_EQ(info.packets_per_transfer, 32u);
  EXPECT_EQ(c.slots(), 5);
  c.emu->video().frames(-1);
  ASSERT_TRUE(wait_until([&] { return c.log.count() >= 2; }));
  ASSERT_EQ(zelvo_stream_stop(c.strmh), ZELVO_SUCCESS);
  EXPECT_TRUE(c.log.intact());
  EXPECT_EQ(b.usbfs_memory_in_use(), status);

  // Not even one whole transfer: half the packets, then one such transfer.
  c.emu->video().frames(0);
  b.set_usbfs_memory_limit(status + kTransfer - 1);
  ASSERT_EQ(start(c), ZELVO_SUCCESS);
  info = c.info();
  EXPECT_EQ(info.packets_per_transfer, 16u);
  EXPECT_EQ(info.transfer_bytes, 16u * 3072u);
  EXPECT_EQ(info.transfers, 1u);
  ASSERT_EQ(zelvo_stream_stop(c.strmh), ZELVO_SUCCESS);

  // Below one packet's worth nothing goes in flight at any size.
  b.set_usbfs_memory_limit(status + 3000);
  EXPECT_EQ(start(c), ZELVO_ERROR_NO_BANDWIDTH);
  expect_nothing_held(c, 0);
  EXPECT_EQ(b.usbfs_memory_in_use(), status);
}

TEST_F(Bus, BulkMemoryFallbackRunsWithFewerTransfersThenFailsWithNoMem) {
  emu::CameraOptions o;
  o.bulk = true;
  DeviceSpec spec = emu::default_camera(o);
  spec.bulk_payload_size = 16384;
  camera &c = add(std::move(spec));
  c.emu->video().fps(0);
  ASSERT_TRUE(open_all());
  ASSERT_TRUE(open_stream(c, 320, 240));
  emu::Bench &b = bench_.bench();
  const size_t status = b.usbfs_memory_in_use();
  c.emu->video().frames(0);

  b.set_usbfs_memory_limit(status + 3 * 16384);
  ASSERT_EQ(start(c), ZELVO_SUCCESS);
  EXPECT_EQ(c.info().transfers, 3u);
  EXPECT_EQ(c.info().transfer_bytes, 16384u);
  c.emu->video().frames(-1);
  ASSERT_TRUE(wait_until([&] { return c.log.count() >= 2; }));
  ASSERT_EQ(zelvo_stream_stop(c.strmh), ZELVO_SUCCESS);
  EXPECT_TRUE(c.log.intact());

  b.set_usbfs_memory_limit(status + 16383);
  EXPECT_EQ(start(c), ZELVO_ERROR_NO_MEM);
  EXPECT_FALSE(c.running());
  EXPECT_EQ(c.slots(), 0);
  EXPECT_EQ(c.emu->pending_urbs(kVideoEp), 0u);
  EXPECT_EQ(b.usbfs_memory_in_use(), status);
}

// The memory one stream holds stays within its cap: four 640x480 cameras on
// buses of their own take 4 MiB of the kernel's 16 (and the status
// endpoints' transfers).
TEST_F(Bus, FourLargeStreamsOnSeparateBusesFitTheProcessLimit) {
  for (int i = 1; i <= 4; ++i) {
    emu::CameraOptions o;
    o.serial = "SEP" + std::to_string(i);
    DeviceSpec spec = emu::default_camera(o);
    spec.busnum = i;
    add(std::move(spec));
  }
  ASSERT_TRUE(open_all());
  for (auto &c : cams_) {
    ASSERT_TRUE(open_stream(*c, 640, 480));
    ASSERT_EQ(start(*c), ZELVO_SUCCESS);
    EXPECT_EQ(c->info().bytes_per_interval, 3072u);
    EXPECT_EQ(c->info().transfers, 10u);
  }
  EXPECT_LE(bench_.bench().usbfs_memory_in_use(), 4 * size_t(ZELVO_STREAM_ISO_TRANSFER_MEMORY) + 4 * 32);
  for (auto &c : cams_) ASSERT_TRUE(wait_until([&] { return c->log.count() >= 3; }));
  for (auto &c : cams_) EXPECT_TRUE(c->log.intact());
}

}  // namespace
