// Opening and closing devices against the emulated cameras: reference counts,
// the list of open handles, interface claims and kernel drivers, the event
// thread, failed opens, and the accessors of the description.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "wait.h"
#include "list.h"

// Thread creation that a test can make fail, and that counts the library's
// event threads while they live (counting every thread of the process would
// also see the emulator's and libusb's own threads come and go). The
// executable's definition comes first in symbol lookup, so the library's
// call lands here.
namespace {
std::atomic<bool> g_fail_thread_create{false};
std::atomic<int> g_event_threads{0};  // created and not yet returned
std::atomic<int> g_event_threads_created{0};

struct Counted {
  void *(*start)(void *);
  void *arg;
};

void *run_counted(void *p) {
  Counted c = *static_cast<Counted *>(p);
  delete static_cast<Counted *>(p);
  void *result = c.start(c.arg);
  g_event_threads--;
  return result;
}
}  // namespace

extern "C" int pthread_create(pthread_t *__restrict thread, const pthread_attr_t *__restrict attr,
                              void *(*start)(void *), void *__restrict arg) noexcept {
  using fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (g_fail_thread_create.load()) return EAGAIN;
  if (start != &_zelvo_handle_events) return real(thread, attr, start, arg);
  g_event_threads++;  // counted from creation, so an open that returned has it counted
  int rc = real(thread, attr, run_counted, new Counted{start, arg});
  if (rc != 0)
    g_event_threads--;
  else
    g_event_threads_created++;
  return rc;
}

// libusb_claim_interface as the library sees it, so that a claim can be
// refused after the kernel driver was detached (another program taking the
// interface in between): set the code, and the next claim fails with it.
namespace {
std::atomic<int> g_refuse_next_claim{0};
}  // namespace

extern "C" int libusb_claim_interface(libusb_device_handle *dev_handle, int interface_number) {
  using fn = int (*)(libusb_device_handle *, int);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "libusb_claim_interface"));
  if (int rc = g_refuse_next_claim.exchange(0)) return rc;
  return real(dev_handle, interface_number);
}

namespace {

using device_fixture::EmulatedCameras;
using zelvo_test::wait_until;
namespace emu = zelvo_emu;

// The list invariants: order of opening, head->prev is the tail, every prev
// points back, the tail's next is null.
void expect_list(zelvo_context *ctx, const std::vector<zelvo_device_handle *> &want) {
  EXPECT_EQ(zelvo_num_devices(ctx), int(want.size()));
  if (want.empty()) {
    EXPECT_EQ(ctx->open_handles, nullptr);
    return;
  }
  ASSERT_EQ(ctx->open_handles, want.front());
  EXPECT_EQ(want.front()->prev, want.back());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i]->next, i + 1 < want.size() ? want[i + 1] : nullptr);
    if (i > 0) {
      EXPECT_EQ(want[i]->prev, want[i - 1]);
    }
    EXPECT_EQ(zelvo_already_open(ctx, want[i]->device->usb_device), 1);
  }
}

// A camera without a status endpoint, whose only input terminal is not a
// camera terminal, and with an output terminal.
emu::DeviceSpec plain_camera(uint16_t terminal_type) {
  emu::ConfigBuilder b;
  b.config()
      .iad(0, 2)
      .vc_interface(0)
      .vc_header(0x0110, 48000000, {1})
      .input_terminal(1, terminal_type)
      .processing_unit(2, 1, {0x01, 0x00})
      .output_terminal(3, 2)
      .vs_interface(1, 0)
      .vs_input_header(0x81, 3)
      .format_uncompressed(1, emu::uvc::GUID_YUY2)
      .frame(emu::FrameSpec{})
      .vs_interface(1, 1)
      .iso_endpoint(0x81, 1024);
  return emu::DeviceSpec::from_bytes(emu::DeviceDescriptor{}.bytes(), b.build())
      .with_strings("Zelvo", "Plain Camera", "PLAIN");
}

// ------------------------------------------------------------ open and close

TEST_F(EmulatedCameras, OpenAndCloseCountReferences) {
  emu::Device &cam = add_camera("A");
  init();
  zelvo_device *dev = find(cam);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->ref_count, 1);

  zelvo_device_handle *devh = open(dev);
  ASSERT_NE(devh, nullptr);
  EXPECT_EQ(dev->ref_count, 2);
  EXPECT_EQ(devh->device, dev);
  EXPECT_EQ(zelvo_get_libusb_handle(devh), devh->usb_handle);
  EXPECT_NE(devh->usb_handle, nullptr);
  EXPECT_NE(devh->description, nullptr);
  expect_list(ctx_, {devh});

  libusb_device *usb = dev->usb_device;
  zelvo_close(devh);
  EXPECT_EQ(dev->ref_count, 1);
  EXPECT_EQ(zelvo_already_open(ctx_, usb), 0);
  expect_list(ctx_, {});
  zelvo_unref_device(dev);
}

TEST_F(EmulatedCameras, OpenHandlesStayConsistentInAnyCloseOrder) {
  std::vector<emu::Device *> cams;
  for (const char *serial : {"A", "B", "C"}) cams.push_back(&add_camera(serial));
  init();
  std::vector<zelvo_device *> devs;
  for (auto *cam : cams) devs.push_back(find(*cam));
  for (auto *d : devs) ASSERT_NE(d, nullptr);

  std::vector<int> order = {0, 1, 2};
  do {
    SCOPED_TRACE(::testing::Message() << "close order " << order[0] << order[1] << order[2]);
    std::vector<zelvo_device_handle *> open_now;
    for (auto *d : devs) open_now.push_back(open(d));
    expect_list(ctx_, open_now);
    std::vector<zelvo_device_handle *> handles = open_now;
    for (int i : order) {
      zelvo_close(handles[i]);
      open_now.erase(std::find(open_now.begin(), open_now.end(), handles[i]));
      expect_list(ctx_, open_now);
      EXPECT_EQ(zelvo_already_open(ctx_, devs[i]->usb_device), 0);
      EXPECT_EQ(devs[i]->ref_count, 1);
    }
  } while (std::next_permutation(order.begin(), order.end()));
  for (auto *d : devs) zelvo_unref_device(d);
}

TEST_F(EmulatedCameras, KernelDriverIsDetachedAtOpenAndReattachedAtClose) {
  emu::Device &cam = add_camera("A", /*driver_bound=*/true);
  init();
  zelvo_device *dev = find(cam);
  ASSERT_TRUE(cam.driver_bound(emu::DEFAULT_VC_IF));

  zelvo_device_handle *devh = open(dev);
  ASSERT_NE(devh, nullptr);
  EXPECT_FALSE(cam.driver_bound(emu::DEFAULT_VC_IF));
  EXPECT_TRUE(cam.claimed(emu::DEFAULT_VC_IF));
  EXPECT_EQ(devh->claimed_interfaces, 1u << emu::DEFAULT_VC_IF);

  zelvo_close(devh);
  EXPECT_TRUE(cam.driver_bound(emu::DEFAULT_VC_IF));
  EXPECT_EQ(cam.driver(emu::DEFAULT_VC_IF), "uvcvideo");
  EXPECT_FALSE(cam.claimed(emu::DEFAULT_VC_IF));
  zelvo_unref_device(dev);
}

TEST_F(EmulatedCameras, ClaimTwiceAndReleaseUnclaimed) {
  emu::DeviceSpec spec = emu::default_camera();
  spec.drivers[emu::DEFAULT_VS_IF] = "uvcvideo";
  emu::Device &cam = add_spec(spec, "VS");
  init();
  zelvo_device *dev = find(cam);
  zelvo_device_handle *devh = open(dev);
  ASSERT_NE(devh, nullptr);

  EXPECT_EQ(zelvo_claim_if(devh, emu::DEFAULT_VS_IF), ZELVO_SUCCESS);
  EXPECT_TRUE(cam.claimed(emu::DEFAULT_VS_IF));
  EXPECT_FALSE(cam.driver_bound(emu::DEFAULT_VS_IF));
  EXPECT_EQ(zelvo_claim_if(devh, emu::DEFAULT_VS_IF), ZELVO_SUCCESS);  // recorded: nothing happens
  EXPECT_TRUE(cam.claimed(emu::DEFAULT_VS_IF));

  ASSERT_EQ(libusb_set_interface_alt_setting(devh->usb_handle, emu::DEFAULT_VS_IF, 2), 0);
  EXPECT_EQ(cam.alt_setting(emu::DEFAULT_VS_IF), 2);

  EXPECT_EQ(zelvo_release_if(devh, 5), ZELVO_SUCCESS);  // never claimed: nothing happens
  EXPECT_EQ(devh->claimed_interfaces, (1u << emu::DEFAULT_VC_IF) | (1u << emu::DEFAULT_VS_IF));

  EXPECT_EQ(zelvo_release_if(devh, emu::DEFAULT_VS_IF), ZELVO_SUCCESS);
  EXPECT_FALSE(cam.claimed(emu::DEFAULT_VS_IF));
  EXPECT_EQ(cam.alt_setting(emu::DEFAULT_VS_IF), 0);
  EXPECT_TRUE(cam.driver_bound(emu::DEFAULT_VS_IF));
  EXPECT_EQ(zelvo_release_if(devh, emu::DEFAULT_VS_IF), ZELVO_SUCCESS);  // second release: nothing
  EXPECT_EQ(devh->claimed_interfaces, 1u << emu::DEFAULT_VC_IF);
  EXPECT_TRUE(cam.claimed(emu::DEFAULT_VC_IF));

  zelvo_close(devh);
  zelvo_unref_device(dev);
}

TEST_F(EmulatedCameras, CloseReleasesEveryInterfaceStillClaimed) {
  // Negotiation leaves a streaming interface claimed when no stream follows;
  // its kernel driver must get it back at close all the same.
  emu::DeviceSpec spec = emu::default_camera();
  spec.drivers[emu::DEFAULT_VS_IF] = "uvcvideo";
  emu::Device &cam = add_spec(spec, "VS");
  init();
  zelvo_device *dev = find(cam);
  zelvo_device_handle *devh = open(dev);
  ASSERT_NE(devh, nullptr);
  ASSERT_EQ(zelvo_claim_if(devh, emu::DEFAULT_VS_IF), ZELVO_SUCCESS);
  ASSERT_FALSE(cam.driver_bound(emu::DEFAULT_VS_IF));

  zelvo_close(devh);
  EXPECT_FALSE(cam.claimed(emu::DEFAULT_VS_IF));
  EXPECT_TRUE(cam.driver_bound(emu::DEFAULT_VS_IF));
  zelvo_unref_device(dev);
}

void ignore_frame(zelvo_frame *, void *) {}

TEST_F(EmulatedCameras, CloseStopsAndClosesRunningStreams) {
  emu::DeviceSpec spec = emu::default_camera();
  spec.drivers[emu::DEFAULT_VS_IF] = "uvcvideo";
  emu::Device &cam = add_spec(spec, "VS");
  init();
  zelvo_device *dev = find(cam);
  zelvo_device_handle *devh = open(dev);
  ASSERT_NE(devh, nullptr);
  zelvo_stream_ctrl_block ctrl{};
  ASSERT_EQ(zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_YUYV, 640, 480, 30), ZELVO_SUCCESS);
  ASSERT_EQ(zelvo_start_streaming(devh, &ctrl, ignore_frame, nullptr, 0), ZELVO_SUCCESS);
  ASSERT_NE(devh->open_streams, nullptr);
  ASSERT_GT(cam.pending_urbs(emu::DEFAULT_VIDEO_EP), 0u);

  zelvo_close(devh);
  EXPECT_EQ(cam.pending_urbs(), 0u);
  EXPECT_FALSE(cam.claimed(emu::DEFAULT_VS_IF));
  EXPECT_EQ(cam.alt_setting(emu::DEFAULT_VS_IF), 0);
  EXPECT_TRUE(cam.driver_bound(emu::DEFAULT_VS_IF));
  EXPECT_EQ(dev->ref_count, 1);
  EXPECT_EQ(g_event_threads.load(), 0);
  zelvo_unref_device(dev);
}

TEST_F(EmulatedCameras, InterfaceNumbersBeyondTheMaskNeverAliasLowOnes) {
  emu::Device &cam = add_camera("A");
  init();
  zelvo_device *dev = find("A");
  zelvo_device_handle *devh = open(dev);
  ASSERT_NE(devh, nullptr);
  ASSERT_EQ(zelvo_claim_if(devh, 1), ZELVO_SUCCESS);

  // 33 and 65 would land on bit 1 if shifted into the 32-bit mask: the claim
  // must reach libusb (which refuses numbers past its limit) instead of
  // being taken for already done, and the release must leave 1 alone.
  for (int n : {33, 65}) {
    SCOPED_TRACE(n);
    EXPECT_NE(zelvo_claim_if(devh, n), ZELVO_SUCCESS);
    EXPECT_EQ(zelvo_release_if(devh, n), ZELVO_SUCCESS);
    EXPECT_TRUE(cam.claimed(1));
    EXPECT_EQ(devh->claimed_interfaces, 0x3u);
  }
  for (uint32_t w : devh->claimed_interfaces_high) EXPECT_EQ(w, 0u);
  // Numbers no interface can have.
  for (int n : {-1, 256, 1 << 20}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(zelvo_claim_if(devh, n), ZELVO_ERROR_INVALID_PARAM);
    EXPECT_EQ(zelvo_release_if(devh, n), ZELVO_SUCCESS);
  }
  EXPECT_EQ(devh->claimed_interfaces, 0x3u);
  zelvo_close(devh);
  EXPECT_FALSE(cam.claimed(1));
  zelvo_unref_device(dev);
}

TEST_F(EmulatedCameras, CloseAfterTheDeviceVanishedReturns) {
  emu::Device &cam = add_camera("A");
  init();
  zelvo_device *dev = find("A");
  zelvo_device_handle *devh = open(dev);
  ASSERT_NE(devh, nullptr);
  ASSERT_NE(devh->status_transfer, nullptr);
  cam.unplug();
  const auto start = std::chrono::steady_clock::now();
  zelvo_close(devh);
  EXPECT_LT(std::chrono::steady_clock::now() - start, zelvo_test::kPatience);
  EXPECT_EQ(zelvo_num_devices(ctx_), 0);
  EXPECT_EQ(dev->ref_count, 1);
  zelvo_unref_device(dev);
}

// ------------------------------------------------------------ event thread

TEST_F(EmulatedCameras, EventThreadRunsExactlyWhileDevicesAreOpen) {
  add_camera("A");
  add_camera("B");
  init();
  zelvo_device *a = find("A");
  zelvo_device *b = find("B");
  const int created = g_event_threads_created.load();

  zelvo_device_handle *ha = open(a);
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(ctx_->event_thread_running, 1);
  EXPECT_EQ(g_event_threads.load(), 1);
  const pthread_t first_thread = ctx_->event_thread;

  zelvo_device_handle *hb = open(b);  // starts nothing
  ASSERT_NE(hb, nullptr);
  EXPECT_EQ(g_event_threads.load(), 1);
  EXPECT_TRUE(pthread_equal(ctx_->event_thread, first_thread));

  zelvo_close(ha);  // the thread keeps running for B
  EXPECT_EQ(ctx_->event_thread_running, 1);
  EXPECT_EQ(g_event_threads.load(), 1);
  EXPECT_EQ(ctx_->stop_event_thread, 0);

  zelvo_close(hb);  // last close: stopped and joined
  EXPECT_EQ(ctx_->event_thread_running, 0);
  EXPECT_EQ(g_event_threads.load(), 0);

  // Reopening starts a fresh thread.
  ha = open(a);
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(ctx_->event_thread_running, 1);
  EXPECT_EQ(ctx_->stop_event_thread, 0);
  EXPECT_EQ(g_event_threads.load(), 1);
  zelvo_close(ha);
  EXPECT_EQ(g_event_threads.load(), 0);
  EXPECT_EQ(g_event_threads_created.load(), created + 2);

  zelvo_unref_device(a);
  zelvo_unref_device(b);
}

// The starter is exported: a thread it started while nothing was open is
// stopped and joined by zelvo_exit before the libusb context ends under it.
TEST_F(EmulatedCameras, ExitStopsAThreadStartedWithNothingOpen) {
  add_camera("A");
  init();
  zelvo_start_handler_thread(ctx_);
  ASSERT_EQ(ctx_->event_thread_running, 1);
  EXPECT_EQ(g_event_threads.load(), 1);
  zelvo_exit(ctx_);
  ctx_ = nullptr;
  EXPECT_EQ(g_event_threads.load(), 0);
}

// libusb's warnings and errors, to see it complain about transfers left in
// flight by a close.
std::mutex g_log_mu;
std::vector<std::string> g_libusb_log;
void capture_libusb_log(libusb_context *, enum libusb_log_level, const char *text) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_libusb_log.emplace_back(text);
}

TEST_F(EmulatedCameras, CallerSuppliedContextGetsNoThread) {
  add_camera("A");
  add_camera("B");
  init(/*caller_context=*/true);
  EXPECT_EQ(ctx_->owns_usb_context, 0);
  libusb_set_log_cb(usb_, capture_libusb_log, LIBUSB_LOG_CB_CONTEXT);
  libusb_set_option(usb_, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
  zelvo_device *a = find("A");
  zelvo_device *b = find("B");

  zelvo_device_handle *ha = open(a);
  zelvo_device_handle *hb = open(b);
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  EXPECT_EQ(g_event_threads.load(), 0);
  EXPECT_EQ(ctx_->event_thread_running, 0);
  // Close waits for the cancelled status transfers by handling the events
  // itself, since nobody else does here.
  zelvo_close(hb);
  zelvo_close(ha);
  EXPECT_EQ(g_event_threads.load(), 0);
  {
    std::lock_guard<std::mutex> lock(g_log_mu);
    for (const auto &line : g_libusb_log) EXPECT_EQ(line.find("transfer"), std::string::npos) << line;
  }
  libusb_set_option(usb_, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
  zelvo_unref_device(a);
  zelvo_unref_device(b);

  zelvo_exit(ctx_);
  ctx_ = nullptr;
  // The caller's libusb context is left usable.
  libusb_device **list = nullptr;
  ssize_t n = libusb_get_device_list(usb_, &list);
  EXPECT_GE(n, 2);
  if (n >= 0) libusb_free_device_list(list, 1);
}

TEST_F(EmulatedCameras, CloseWithTheApplicationHandlingEventsOnItsOwnThread) {
  add_camera("A");
  init(/*caller_context=*/true);
  std::atomic<bool> stop{false};
  std::thread events([&] {
    timeval tv{0, 10000};
    while (!stop.load()) libusb_handle_events_timeout_completed(usb_, &tv, nullptr);
  });
  emu::Device &cam = *bench_->devices().front();
  zelvo_device *a = find("A");
  for (int round = 0; round < 3; ++round) {
    zelvo_device_handle *ha = open(a);
    ASSERT_NE(ha, nullptr);
    ASSERT_TRUE(wait_until([&] { return cam.pending_urbs(emu::DEFAULT_STATUS_EP) == 1; }));
    zelvo_close(ha);
    EXPECT_EQ(cam.pending_urbs(), 0u);
    EXPECT_FALSE(cam.claimed(emu::DEFAULT_VC_IF));
  }
  stop = true;
  events.join();
  zelvo_unref_device(a);
}

TEST_F(EmulatedCameras, ExitClosesHandlesLeftOpen) {
  std::vector<emu::Device *> cams;
  for (const char *serial : {"A", "B", "C"}) cams.push_back(&add_camera(serial, /*driver_bound=*/true));
  init();
  const int created = g_event_threads_created.load();
  for (const char *serial : {"A", "B", "C"}) {
    zelvo_device *dev = find(serial);
    ASSERT_NE(open(dev), nullptr);
    zelvo_unref_device(dev);  // the handle's reference is the last one
  }
  EXPECT_EQ(zelvo_num_devices(ctx_), 3);
  EXPECT_EQ(ctx_->event_thread_running, 1);
  for (auto *cam : cams) EXPECT_FALSE(cam->driver_bound(emu::DEFAULT_VC_IF));

  zelvo_exit(ctx_);
  ctx_ = nullptr;
  for (auto *cam : cams) {
    EXPECT_FALSE(cam->claimed(emu::DEFAULT_VC_IF));
    EXPECT_TRUE(cam->driver_bound(emu::DEFAULT_VC_IF));
    EXPECT_EQ(cam->pending_urbs(), 0u);
  }
  EXPECT_EQ(g_event_threads.load(), 0);  // joined by the last close
  EXPECT_EQ(g_event_threads_created.load(), created + 1);
}

// ------------------------------------------------------------ failed opens

struct FailureCase {
  const char *name;
  zelvo_error expected;
  bool with_status_message;
  // Arranges the failure on the camera; runs after enumeration, before the open.
  void (*arrange)(emu::Device &cam, EmulatedCameras &test);
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

void fail_status_submit(emu::Device &cam, EmulatedCameras &) { cam.fail_submit(1, EIO, emu::DEFAULT_STATUS_EP); }
void status_submit_no_device(emu::Device &cam, EmulatedCameras &) {
  cam.fail_submit(1, ENODEV, emu::DEFAULT_STATUS_EP);
}
void unplug(emu::Device &cam, EmulatedCameras &) { cam.unplug(); }
void refuse_claim(emu::Device &, EmulatedCameras &) { g_refuse_next_claim = LIBUSB_ERROR_BUSY; }

class FailedOpen : public EmulatedCameras, public ::testing::WithParamInterface<FailureCase> {
 protected:
  void TearDown() override {
    g_fail_thread_create = false;
    g_refuse_next_claim = 0;
    EmulatedCameras::TearDown();
  }
};

// The failed open of one camera, alone and with another camera already open
// (whose event thread and list entry must be left as they are).
TEST_P(FailedOpen, LeavesNothingBehind) {
  const FailureCase &c = GetParam();
  for (bool other_open : {false, true}) {
    SCOPED_TRACE(other_open ? "with another device open" : "alone");
    emu::Device &cam = add_camera(other_open ? "F2" : "F1", /*driver_bound=*/true);
    if (other_open) add_camera("O");
    init();
    zelvo_device *dev = find(other_open ? "F2" : "F1");
    ASSERT_NE(dev, nullptr);
    zelvo_device *other = nullptr;
    zelvo_device_handle *other_h = nullptr;
    if (other_open) {
      other = find("O");
      other_h = open(other);
      ASSERT_NE(other_h, nullptr);
    }
    const int threads = g_event_threads.load();
    const uint8_t running = ctx_->event_thread_running;
    const pthread_t thread = ctx_->event_thread;

    c.arrange(cam, *this);
    zelvo_device_handle *devh = reinterpret_cast<zelvo_device_handle *>(0x1);
    ::testing::internal::CaptureStderr();
    zelvo_error err = zelvo_open(dev, &devh);
    const std::string err_text = ::testing::internal::GetCapturedStderr();
    g_fail_thread_create = false;

    EXPECT_EQ(err, c.expected);
    EXPECT_EQ(devh, reinterpret_cast<zelvo_device_handle *>(0x1));  // not written
    EXPECT_EQ(dev->ref_count, 1);
    EXPECT_EQ(g_event_threads.load(), threads);
    EXPECT_EQ(ctx_->event_thread_running, running);
    if (running) {
      EXPECT_TRUE(pthread_equal(ctx_->event_thread, thread));
    }
    expect_list(ctx_, other_open ? std::vector<zelvo_device_handle *>{other_h} : std::vector<zelvo_device_handle *>{});
    EXPECT_EQ(zelvo_already_open(ctx_, dev->usb_device), 0);
    EXPECT_FALSE(cam.claimed(emu::DEFAULT_VC_IF));
    if (cam.plugged()) {
      EXPECT_TRUE(cam.driver_bound(emu::DEFAULT_VC_IF));
      EXPECT_EQ(cam.pending_urbs(), 0u);
    }
    EXPECT_EQ(err_text, c.with_status_message
                            ? "zelvo: device has a status interrupt endpoint, but unable to read from it\n"
                            : "");

    // The context is still good: the other device closes normally, and the
    // failed one opens once the fault is gone.
    if (other_h) zelvo_close(other_h);
    if (cam.plugged()) {
      zelvo_device_handle *again = open(dev);
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(ctx_->event_thread_running, 1);
      zelvo_close(again);
    }
    EXPECT_EQ(ctx_->event_thread_running, 0);
    if (other) zelvo_unref_device(other);
    zelvo_unref_device(dev);
    zelvo_exit(ctx_);
    ctx_ = nullptr;
    bench_->remove(cam);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedOpen,
    ::testing::Values(FailureCase{"status_submit_io", ZELVO_ERROR_IO, true, fail_status_submit},
                      FailureCase{"status_submit_no_device", ZELVO_ERROR_NO_DEVICE, true, status_submit_no_device},
                      FailureCase{"device_unplugged", ZELVO_ERROR_NO_DEVICE, false, unplug},
                      // The driver detached for the claim is given back.
                      FailureCase{"claim_refused_after_detach", ZELVO_ERROR_BUSY, false, refuse_claim}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

TEST_F(EmulatedCameras, OpenFailsCleanlyWhenTheEventThreadCannotStart) {
  emu::Device &cam = add_camera("A", /*driver_bound=*/true);
  init();
  zelvo_device *dev = find("A");

  g_fail_thread_create = true;
  zelvo_device_handle *devh = nullptr;
  EXPECT_EQ(zelvo_open(dev, &devh), ZELVO_ERROR_NO_MEM);
  g_fail_thread_create = false;
  EXPECT_EQ(devh, nullptr);
  EXPECT_EQ(dev->ref_count, 1);
  EXPECT_EQ(ctx_->event_thread_running, 0);
  EXPECT_EQ(g_event_threads.load(), 0);
  expect_list(ctx_, {});
  // The status transfer had been submitted: it was cancelled and reaped
  // before being freed, and the interface was handed back.
  EXPECT_EQ(cam.pending_urbs(), 0u);
  EXPECT_FALSE(cam.claimed(emu::DEFAULT_VC_IF));
  EXPECT_TRUE(cam.driver_bound(emu::DEFAULT_VC_IF));

  devh = open(dev);
  ASSERT_NE(devh, nullptr);
  EXPECT_EQ(ctx_->event_thread_running, 1);
  EXPECT_EQ(g_event_threads.load(), 1);
  zelvo_close(devh);
  EXPECT_EQ(g_event_threads.load(), 0);
  zelvo_unref_device(dev);
}

TEST_F(EmulatedCameras, OpenFailsWhenTheDescriptionCannotBeBuilt) {
  // A streaming interface (so the device is listed) and no VideoControl one.
  emu::ConfigBuilder b;
  b.config()
      .vs_interface(0, 0)
      .vs_input_header(0x81, 3)
      .format_uncompressed(1, emu::uvc::GUID_YUY2)
      .frame(emu::FrameSpec{})
      .vs_interface(0, 1)
      .iso_endpoint(0x81, 1024);
  emu::DeviceSpec spec = emu::DeviceSpec::from_bytes(emu::DeviceDescriptor{}.bytes(), b.build());
  spec.drivers[0] = "uvcvideo";
  emu::Device &cam = add_spec(spec, "NOVC");
  init();
  zelvo_device *dev = find("NOVC");
  ASSERT_NE(dev, nullptr);
  zelvo_device_handle *devh = nullptr;
  EXPECT_EQ(zelvo_open(dev, &devh), ZELVO_ERROR_INVALID_DEVICE);
  EXPECT_EQ(devh, nullptr);
  EXPECT_EQ(dev->ref_count, 1);
  EXPECT_EQ(ctx_->event_thread_running, 0);
  EXPECT_EQ(g_event_threads.load(), 0);
  expect_list(ctx_, {});
  EXPECT_FALSE(cam.claimed(0));
  EXPECT_TRUE(cam.driver_bound(0));
  EXPECT_EQ(cam.urbs_submitted(), 0u);
  zelvo_unref_device(dev);
}

TEST_F(EmulatedCameras, OpenFailsWhenTheControlInterfaceIsTaken) {
  emu::Device &cam = add_camera("A", /*driver_bound=*/true);
  init();
  zelvo_device *dev = find("A");
  // Another handle of this process holds the interface: the claim is refused.
  libusb_device_handle *other = nullptr;
  ASSERT_EQ(libusb_open(dev->usb_device, &other), 0);
  ASSERT_EQ(libusb_detach_kernel_driver(other, emu::DEFAULT_VC_IF), 0);
  ASSERT_EQ(libusb_claim_interface(other, emu::DEFAULT_VC_IF), 0);

  zelvo_device_handle *devh = nullptr;
  EXPECT_EQ(zelvo_open(dev, &devh), ZELVO_ERROR_BUSY);
  EXPECT_EQ(devh, nullptr);
  EXPECT_EQ(dev->ref_count, 1);
  EXPECT_EQ(ctx_->event_thread_running, 0);
  expect_list(ctx_, {});
  EXPECT_TRUE(cam.claimed(emu::DEFAULT_VC_IF));  // still the other handle's

  libusb_release_interface(other, emu::DEFAULT_VC_IF);
  libusb_close(other);
  zelvo_unref_device(dev);
}

// ------------------------------------------------------------ description and flags

TEST_F(EmulatedCameras, AccessorsOfTheDefaultCamera) {
  add_camera("A");
  init();
  zelvo_device *dev = find("A");
  zelvo_device_handle *devh = open(dev);
  ASSERT_NE(devh, nullptr);

  const zelvo_input_terminal *ct = zelvo_get_camera_terminal(devh);
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(ct->bTerminalID, emu::DEFAULT_CT_ID);
  EXPECT_EQ(zelvo_get_input_terminals(devh), ct);
  ASSERT_NE(zelvo_get_processing_units(devh), nullptr);
  EXPECT_EQ(zelvo_get_processing_units(devh)->bUnitID, emu::DEFAULT_PU_ID);
  EXPECT_EQ(zelvo_get_selector_units(devh), nullptr);
  EXPECT_EQ(zelvo_get_extension_units(devh), nullptr);
  EXPECT_EQ(zelvo_get_output_terminals(devh), nullptr);  // never recorded
  const zelvo_format_desc *fmt = zelvo_get_format_descs(devh);
  ASSERT_NE(fmt, nullptr);
  EXPECT_EQ(fmt, devh->description->streaming_interfaces->formats);
  EXPECT_EQ(fmt->bFormatIndex, 1);
  EXPECT_NE(devh->status_transfer, nullptr);
  EXPECT_EQ(devh->status_callback, nullptr);
  EXPECT_EQ(devh->button_callback, nullptr);
  EXPECT_EQ(devh->open_streams, nullptr);
  zelvo_close(devh);
  zelvo_unref_device(dev);
}

TEST_F(EmulatedCameras, DeviceWithoutStatusEndpointOrCameraTerminal) {
  for (uint16_t type : {uint16_t(0x0200), uint16_t(0x0202)}) {  // vendor-specific, media transport
    SCOPED_TRACE(type);
    emu::Device &cam = add_spec(plain_camera(type), "PLAIN");
    init();
    zelvo_device *dev = find("PLAIN");
    ASSERT_NE(dev, nullptr);
    const uint64_t submitted = cam.urbs_submitted();
    zelvo_device_handle *devh = open(dev);
    ASSERT_NE(devh, nullptr);
    EXPECT_EQ(devh->description->control_interface.bEndpointAddress, 0);
    EXPECT_EQ(devh->status_transfer, nullptr);
    EXPECT_EQ(cam.urbs_submitted(), submitted);
    EXPECT_EQ(zelvo_get_input_terminals(devh), nullptr);
    EXPECT_EQ(zelvo_get_camera_terminal(devh), nullptr);
    EXPECT_EQ(zelvo_get_output_terminals(devh), nullptr);  // though the device has one
    zelvo_close(devh);
    zelvo_unref_device(dev);
    zelvo_exit(ctx_);
    ctx_ = nullptr;
    bench_->remove(cam);
  }
}

TEST_F(EmulatedCameras, ISightFlag) {
  const struct {
    uint16_t vid, pid;
    uint8_t quirk;
  } cases[] = {{0x05AC, 0x8501, 1}, {0x05AC, 0x8500, 0}, {0x1d6b, 0x8501, 0}, {0x1d6b, 0x0102, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.vid << ":" << c.pid);
    emu::CameraOptions o;
    o.vid = c.vid;
    o.pid = c.pid;
    emu::Device &cam = add_camera("Q", false, o);
    init();
    zelvo_device *dev = find("Q");
    ASSERT_NE(dev, nullptr);
    zelvo_device_handle *devh = open(dev);
    ASSERT_NE(devh, nullptr);
    EXPECT_EQ(devh->isight_quirk, c.quirk);
    zelvo_close(devh);
    zelvo_unref_device(dev);
    zelvo_exit(ctx_);
    ctx_ = nullptr;
    bench_->remove(cam);
  }
}

// Accessors over hand-built descriptions: the walks need no device.
TEST(DeviceAccessors, EmptyAndPartialDescriptions) {
  zelvo_device_info info{};
  zelvo_device_handle devh{};
  devh.description = &info;
  EXPECT_EQ(zelvo_get_format_descs(&devh), nullptr);  // no streaming interface
  EXPECT_EQ(zelvo_get_input_terminals(&devh), nullptr);
  EXPECT_EQ(zelvo_get_camera_terminal(&devh), nullptr);
  EXPECT_EQ(zelvo_get_selector_units(&devh), nullptr);
  EXPECT_EQ(zelvo_get_processing_units(&devh), nullptr);
  EXPECT_EQ(zelvo_get_extension_units(&devh), nullptr);

  zelvo_streaming_interface vs{};
  zelvo::list_append(info.streaming_interfaces, &vs);
  EXPECT_EQ(zelvo_get_format_descs(&devh), nullptr);  // an interface without formats
  zelvo_format_desc fmt{};
  zelvo::list_append(vs.formats, &fmt);
  EXPECT_EQ(zelvo_get_format_descs(&devh), &fmt);

  // The camera terminal is the first record of camera type, wherever it is.
  zelvo_input_terminal other{}, camera{};
  other.wTerminalType = ZELVO_ITT_MEDIA_TRANSPORT_INPUT;
  camera.wTerminalType = ZELVO_ITT_CAMERA;
  zelvo::list_append(info.control_interface.input_terminals, &other);
  zelvo::list_append(info.control_interface.input_terminals, &camera);
  EXPECT_EQ(zelvo_get_input_terminals(&devh), &other);
  EXPECT_EQ(zelvo_get_camera_terminal(&devh), &camera);
}

}  // namespace
