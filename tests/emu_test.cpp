// The emulated camera, driven through plain libusb (no libzelvo code).
#include <gtest/gtest.h>
#include <libusb.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <atomic>
#include <thread>

#include "emu.h"

using namespace zelvo_emu;

namespace {

class EmuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cam1 = &bench.add(default_camera());
    CameraOptions o;
    o.pid = 0x0200;
    o.manufacturer = "Second Maker";
    o.product = std::string(120, 'P');  // long string descriptor
    o.serial = "SN-2";
    cam2 = &bench.add(default_camera(o));
    ASSERT_EQ(libusb_init(&ctx), 0);
  }
  void TearDown() override {
    if (h) libusb_close(h);
    libusb_exit(ctx);
  }
  libusb_device_handle* open(uint16_t pid) {
    h = libusb_open_device_with_vid_pid(ctx, 0x1d6b, pid);
    return h;
  }
  // Runs libusb's event loop until *done or about 2 s passed.
  void run_until(int& done) {
    for (int i = 0; i < 2000 && !done; ++i) {
      timeval tv{0, 1000};
      libusb_handle_events_timeout_completed(ctx, &tv, &done);
    }
  }

  Bench bench;
  Device* cam1 = nullptr;
  Device* cam2 = nullptr;
  libusb_context* ctx = nullptr;
  libusb_device_handle* h = nullptr;
};

struct Done {
  int done = 0;
  libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
  int actual = 0;
};

void LIBUSB_CALL on_done(libusb_transfer* t) {
  auto* d = static_cast<Done*>(t->user_data);
  d->status = t->status;
  d->actual = t->actual_length;
  d->done = 1;
}

TEST_F(EmuTest, EnumeratesTwoDevicesWithStrings) {
  libusb_device** list;
  ssize_t n = libusb_get_device_list(ctx, &list);
  ASSERT_EQ(n, 2);
  std::set<std::pair<int, int>> places;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor dd;
    ASSERT_EQ(libusb_get_device_descriptor(list[i], &dd), 0);
    EXPECT_EQ(dd.idVendor, 0x1d6b);
    places.insert({libusb_get_bus_number(list[i]), libusb_get_device_address(list[i])});
    EXPECT_EQ(libusb_get_device_speed(list[i]), LIBUSB_SPEED_HIGH);
    libusb_config_descriptor* cfg;
    ASSERT_EQ(libusb_get_active_config_descriptor(list[i], &cfg), 0);
    EXPECT_EQ(cfg->bNumInterfaces, 2);
    ASSERT_EQ(cfg->interface[1].num_altsetting, 4);
    EXPECT_EQ(cfg->interface[1].altsetting[3].endpoint[0].wMaxPacketSize, 0x1400);
    libusb_free_config_descriptor(cfg);
  }
  EXPECT_EQ(places.size(), 2u);
  libusb_free_device_list(list, 1);

  ASSERT_NE(open(0x0200), nullptr);
  libusb_device_descriptor dd;
  libusb_get_device_descriptor(libusb_get_device(h), &dd);
  unsigned char s[256];
  ASSERT_GT(libusb_get_string_descriptor_ascii(h, dd.iManufacturer, s, sizeof s), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(s), "Second Maker");
  ASSERT_EQ(libusb_get_string_descriptor_ascii(h, dd.iProduct, s, sizeof s), 120);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s)), std::string(120, 'P'));
  ASSERT_GT(libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, s, sizeof s), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(s), "SN-2");
}

TEST_F(EmuTest, ControlRequestsReachResponderModelAndLog) {
  ASSERT_NE(open(0x0102), nullptr);
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);
  EXPECT_TRUE(cam1->claimed(0));
  EXPECT_FALSE(cam2->claimed(0));

  // Model: GET_CUR of brightness, SET_CUR then GET_CUR.
  unsigned char b[2];
  ASSERT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0200, DEFAULT_PU_ID << 8, b, 2, 0), 2);
  EXPECT_EQ(b[0] | b[1] << 8, 128);
  unsigned char nb[2] = {77, 0};
  ASSERT_EQ(libusb_control_transfer(h, 0x21, uvc::SET_CUR, 0x0200, DEFAULT_PU_ID << 8, nb, 2, 0), 2);
  ASSERT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0200, DEFAULT_PU_ID << 8, b, 2, 0), 2);
  EXPECT_EQ(b[0], 77);
  // Unknown control: stall.
  EXPECT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0700, DEFAULT_PU_ID << 8, b, 2, 0),
            LIBUSB_ERROR_PIPE);

  // Responder: short reply and a stall on demand.
  cam1->on_request(0xA1, uvc::GET_CUR, 0x0300, DEFAULT_PU_ID << 8,
                   [](const zelvo_emu::Setup& s, const Bytes&) {
                     EXPECT_EQ(s.wLength, 2);
                     return Reply::bytes({9});
                   });
  ASSERT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0300, DEFAULT_PU_ID << 8, b, 2, 0), 1);
  EXPECT_EQ(b[0], 9);
  cam1->uvc().stall(DEFAULT_PU_ID, 0x02, uvc::GET_MAX);
  EXPECT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_MAX, 0x0200, DEFAULT_PU_ID << 8, b, 2, 0),
            LIBUSB_ERROR_PIPE);

  // Probe/commit of the streaming interface: 34 bytes for UVC 1.1.
  unsigned char probe[48] = {};
  ASSERT_EQ(libusb_claim_interface(h, 1), 0);
  ASSERT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_MAX, 0x0100, 1, probe, 34, 0), 34);
  std::memset(probe, 0, sizeof probe);
  probe[0] = 1;
  probe[2] = 2;                                  // MJPEG
  probe[3] = 2;                                  // 1280x720
  probe[4] = 0x15; probe[5] = 0x16; probe[6] = 0x05;  // 333333
  ASSERT_EQ(libusb_control_transfer(h, 0x21, uvc::SET_CUR, 0x0100, 1, probe, 34, 0), 34);
  EXPECT_EQ(libusb_control_transfer(h, 0x21, uvc::SET_CUR, 0x0100, 1, probe, 26, 0),
            LIBUSB_ERROR_PIPE);                  // wrong length
  std::memset(probe, 0, sizeof probe);
  ASSERT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0100, 1, probe, 34, 0), 34);
  EXPECT_EQ(probe[2], 2);
  EXPECT_EQ(probe[3], 2);
  EXPECT_EQ(probe[18] | probe[19] << 8 | probe[20] << 16, 1280 * 720 * 2);
  EXPECT_EQ(probe[22] | probe[23] << 8, 3072);  // largest packet of the alternate settings
  EXPECT_FALSE(cam1->uvc().committed(1));
  ASSERT_EQ(libusb_control_transfer(h, 0x21, uvc::SET_CUR, 0x0200, 1, probe, 34, 0), 34);
  EXPECT_TRUE(cam1->uvc().committed(1));
  EXPECT_EQ(cam1->uvc().commit(1)[3], 2);

  auto log = cam1->control_log();
  ASSERT_GE(log.size(), 4u);
  bool saw_set = false;
  for (auto& r : log)
    if (r.setup.bRequest == uvc::SET_CUR && r.setup.wValue == 0x0200 && r.setup.wIndex == DEFAULT_PU_ID << 8) {
      saw_set = true;
      EXPECT_EQ(r.data, (Bytes{77, 0}));
    }
  EXPECT_TRUE(saw_set);
  EXPECT_TRUE(log.back().setup.bmRequestType == 0x21 && log.back().setup.wValue == 0x0200);
  EXPECT_EQ(cam1->unclaimed_uses(), 0);
}

TEST_F(EmuTest, InterruptBulkAndIsoTransfersComplete) {
  ASSERT_NE(open(0x0102), nullptr);
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);
  ASSERT_EQ(libusb_claim_interface(h, 1), 0);

  // Status interrupt: pending until a packet is queued.
  unsigned char ibuf[32];
  Done di;
  libusb_transfer* it = libusb_alloc_transfer(0);
  libusb_fill_interrupt_transfer(it, h, DEFAULT_STATUS_EP, ibuf, sizeof ibuf, on_done, &di, 0);
  ASSERT_EQ(libusb_submit_transfer(it), 0);
  for (int i = 0; i < 20; ++i) {
    timeval tv{0, 1000};
    libusb_handle_events_timeout_completed(ctx, &tv, &di.done);
  }
  EXPECT_FALSE(di.done);
  EXPECT_EQ(cam1->pending_urbs(DEFAULT_STATUS_EP), 1u);
  cam1->queue_status({0x01, DEFAULT_PU_ID, 0x00, 0x02, 0x00, 0x50, 0x00});
  run_until(di.done);
  ASSERT_TRUE(di.done);
  EXPECT_EQ(di.status, LIBUSB_TRANSFER_COMPLETED);
  ASSERT_EQ(di.actual, 7);
  EXPECT_EQ(ibuf[5], 0x50);
  libusb_free_transfer(it);

  // Isochronous: not while interface 1 is at alternate setting 0 (no endpoint there).
  ASSERT_EQ(cam1->alt_setting(1), 0);
  const int kPackets = 4;
  unsigned char isobuf[kPackets * 3072];
  libusb_transfer* iso = libusb_alloc_transfer(kPackets);
  Done dso;
  libusb_fill_iso_transfer(iso, h, DEFAULT_VIDEO_EP, isobuf, sizeof isobuf, kPackets, on_done, &dso, 0);
  libusb_set_iso_packet_lengths(iso, 3072);
  EXPECT_NE(libusb_submit_transfer(iso), 0);
  ASSERT_EQ(libusb_set_interface_alt_setting(h, 1, 3), 0);
  EXPECT_EQ(cam1->alt_setting(1), 3);
  EXPECT_EQ(cam1->packet_size(1), 3072u);
  cam1->queue_in(DEFAULT_VIDEO_EP, Bytes(3072, 0xAB));
  cam1->queue_in(DEFAULT_VIDEO_EP, Bytes(10, 0xCD), -EPROTO);
  cam1->queue_in(DEFAULT_VIDEO_EP, Bytes(100, 0xEF));
  ASSERT_EQ(libusb_submit_transfer(iso), 0);
  run_until(dso.done);
  ASSERT_TRUE(dso.done);
  EXPECT_EQ(dso.status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(iso->iso_packet_desc[0].actual_length, 3072u);
  EXPECT_EQ(iso->iso_packet_desc[0].status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(isobuf[3071], 0xAB);
  EXPECT_EQ(iso->iso_packet_desc[1].status, LIBUSB_TRANSFER_ERROR);
  EXPECT_EQ(iso->iso_packet_desc[2].actual_length, 100u);
  EXPECT_EQ(isobuf[2 * 3072], 0xEF);
  EXPECT_EQ(iso->iso_packet_desc[3].actual_length, 0u);  // nothing more to send
  libusb_free_transfer(iso);
}

TEST_F(EmuTest, BulkTransfersAndDiscard) {
  CameraOptions o;
  o.bulk = true;
  o.pid = 0x0300;
  Device& bulk = bench.add(default_camera(o));
  libusb_exit(ctx);  // a fresh context sees the new device at once
  ASSERT_EQ(libusb_init(&ctx), 0);
  ASSERT_NE(open(0x0300), nullptr);
  ASSERT_EQ(libusb_claim_interface(h, 1), 0);

  bulk.queue_in(DEFAULT_VIDEO_EP, {1, 2, 3, 4, 5});
  unsigned char buf[512];
  int got = 0;
  ASSERT_EQ(libusb_bulk_transfer(h, DEFAULT_VIDEO_EP, buf, sizeof buf, &got, 1000), 0);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(buf[4], 5);

  // Nothing queued: the transfer stays in flight until cancelled.
  Done d;
  libusb_transfer* t = libusb_alloc_transfer(0);
  libusb_fill_bulk_transfer(t, h, DEFAULT_VIDEO_EP, buf, sizeof buf, on_done, &d, 0);
  ASSERT_EQ(libusb_submit_transfer(t), 0);
  for (int i = 0; i < 10; ++i) {
    timeval tv{0, 1000};
    libusb_handle_events_timeout_completed(ctx, &tv, &d.done);
  }
  EXPECT_FALSE(d.done);
  ASSERT_EQ(libusb_cancel_transfer(t), 0);
  run_until(d.done);
  ASSERT_TRUE(d.done);
  EXPECT_EQ(d.status, LIBUSB_TRANSFER_CANCELLED);
  EXPECT_EQ(bulk.pending_urbs(), 0u);

  // Faults: a refused submission and a stalled transfer.
  bulk.fail_submit(1, ENOMEM, DEFAULT_VIDEO_EP);
  EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_NO_MEM);
  bulk.fail_transfers(DEFAULT_VIDEO_EP, -EPIPE);
  d = Done();
  ASSERT_EQ(libusb_submit_transfer(t), 0);
  run_until(d.done);
  EXPECT_EQ(d.status, LIBUSB_TRANSFER_STALL);
  libusb_free_transfer(t);
}

TEST_F(EmuTest, KernelDriverDetachAndAttach) {
  cam1->set_driver(0, "uvcvideo");
  cam1->set_driver(1, "uvcvideo");
  ASSERT_NE(open(0x0102), nullptr);
  EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
  EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
  ASSERT_EQ(libusb_detach_kernel_driver(h, 0), 0);
  EXPECT_FALSE(cam1->driver_bound(0));
  EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
  EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);
  ASSERT_EQ(libusb_release_interface(h, 0), 0);
  ASSERT_EQ(libusb_attach_kernel_driver(h, 0), 0);
  EXPECT_EQ(cam1->driver(0), "uvcvideo");

  // Auto-detach: claim takes the interface from the driver, release gives it back.
  ASSERT_EQ(libusb_set_auto_detach_kernel_driver(h, 1), 0);
  ASSERT_EQ(libusb_claim_interface(h, 1), 0);
  EXPECT_FALSE(cam1->driver_bound(1));
  EXPECT_TRUE(cam1->claimed(1));
  ASSERT_EQ(libusb_release_interface(h, 1), 0);
  EXPECT_TRUE(cam1->driver_bound(1));
  EXPECT_FALSE(cam1->claimed(1));
}

TEST_F(EmuTest, UnplugFailsTransfersAndRequests) {
  ASSERT_NE(open(0x0102), nullptr);
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);
  unsigned char ibuf[32];
  Done d;
  libusb_transfer* t = libusb_alloc_transfer(0);
  libusb_fill_interrupt_transfer(t, h, DEFAULT_STATUS_EP, ibuf, sizeof ibuf, on_done, &d, 0);
  ASSERT_EQ(libusb_submit_transfer(t), 0);
  cam1->unplug();
  run_until(d.done);
  ASSERT_TRUE(d.done);
  EXPECT_EQ(d.status, LIBUSB_TRANSFER_NO_DEVICE);
  unsigned char b[2];
  EXPECT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0200, DEFAULT_PU_ID << 8, b, 2, 0),
            LIBUSB_ERROR_NO_DEVICE);
  libusb_free_transfer(t);
}

TEST_F(EmuTest, FixturesLoadAsDevices) {
  DeviceSpec spec;
  if (!load_fixture(std::string(ZELVO_SHARED_DIR) + "/fixtures", "desc-logitech-c310", &spec))
    GTEST_SKIP() << "fixtures not present";
  spec.strings = {{1, "Logitech"}, {2, "C310"}};
  bench.add(spec);
  libusb_exit(ctx);
  ASSERT_EQ(libusb_init(&ctx), 0);
  h = libusb_open_device_with_vid_pid(ctx, 0x046d, 0x081b);
  ASSERT_NE(h, nullptr);
  libusb_config_descriptor* cfg;
  ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h), &cfg), 0);
  EXPECT_EQ(cfg->wTotalLength, 2469);
  libusb_free_config_descriptor(cfg);
}

}  // namespace

namespace {

TEST(EmuBench, DevicesComeAndGoAtRunTime) {
  Bench bench;
  bench.add(default_camera());
  libusb_context* ctx;
  ASSERT_EQ(libusb_init(&ctx), 0);
  auto count = [&] {
    libusb_device** list;
    ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_free_device_list(list, 1);
    return n;
  };
  EXPECT_EQ(count(), 1);
  CameraOptions o;
  o.pid = 0x0777;
  Device& late = bench.add(default_camera(o));
  ssize_t n = 0;
  for (int i = 0; i < 200 && (n = count()) != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(n, 2);
  libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1d6b, 0x0777);
  ASSERT_NE(h, nullptr);
  bench.remove(late);
  for (int i = 0; i < 200 && (n = count()) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(n, 1);
  unsigned char b[18];
  EXPECT_EQ(libusb_control_transfer(h, 0x80, 6, 0x0100, 0, b, 18, 0), LIBUSB_ERROR_NO_DEVICE);
  libusb_close(h);
  libusb_exit(ctx);
}

// The emulated node always polls ready; an idle open device must not make
// libusb's event loop burn a core.
TEST(EmuBench, IdleEventLoopStaysCheap) {
  Bench bench;
  bench.add(default_camera());
  libusb_context* ctx;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1d6b, 0x0102);
  ASSERT_NE(h, nullptr);
  timespec c0, c1;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  int loops = 0;
  while (std::chrono::steady_clock::now() < end) {
    timeval tv{0, 100000};
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    ++loops;
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  double cpu = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9;
  RecordProperty("event_loops", loops);
  EXPECT_LT(cpu, 0.25) << loops << " loops";  // well under half a core
  libusb_close(h);
  libusb_exit(ctx);
}

}  // namespace

namespace {
// Requests from one thread while another runs libusb's event loop (the way
// the library works) complete without waiting for a poll timeout.
TEST(EmuBench, ControlRequestsBesideAnEventThread) {
  Bench bench;
  bench.add(default_camera());
  libusb_context* ctx;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1d6b, 0x0102);
  ASSERT_NE(h, nullptr);
  std::atomic<bool> stop{false};
  std::thread events([&] {
    while (!stop) libusb_handle_events(ctx);
  });
  auto t0 = std::chrono::steady_clock::now();
  const int kN = 200;
  for (int i = 0; i < kN; ++i) {
    unsigned char b[2];
    ASSERT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0200, DEFAULT_PU_ID << 8, b, 2, 0), 2);
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / kN;
  // A wake-up lost between submission and the event thread's poll() would
  // leave each request waiting for libusb's 60 s poll timeout.
  EXPECT_LT(us, 50000);
  RecordProperty("control_us", int(us));
  stop = true;
  libusb_close(h);  // wakes the event thread
  events.join();
  libusb_exit(ctx);
}
}  // namespace
