// The emulated camera, driven through plain libusb (no libzelvo code).
#include <gtest/gtest.h>
#include <libusb.h>

#include <csetjmp>
#include <cerrno>
#include <cstdio>  // before jpeglib.h
#include <cstring>
#include <string>
#include <atomic>
#include <functional>
#include <list>
#include <set>
#include <thread>

#include <jpeglib.h>

#include "emu.h"
#include "wait.h"

using namespace zelvo_emu;
using zelvo_test::kPatience;

namespace {

// Handles libusb's events on this thread until `done` holds or `limit` passed.
void handle_events_until(libusb_context* ctx, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The deadline is fixed once, and `done` is checked before the clock, so a condition that
  // already holds returns without handling an event. Running out of time is not reported; callers
  // have to check their condition again afterwards.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    // Each call blocks for at most 1 ms, so `done` is looked at again soon even when it depends on
    // device state and no libusb event arrives.
    timeval tv{0, 1000};
    libusb_handle_events_timeout(ctx, &tv);
  }
}

// Base for the tests on two cameras. SetUp plugs both in and then creates the libusb context;
// tests open one through open(), which leaves the handle in `h` for TearDown to close. Transfers
// are driven on the test's own thread by run_until(), so a callback runs only while the test is
// inside a libusb call.
class EmuTest : public ::testing::Test {
 protected:
  // Silent cameras: these tests put their own data on the endpoints.
  void SetUp() override {
    // The same options object serves both cameras: the second inherits `stream_picture = false`
    // and changes the product id and the strings. The first keeps the default product id, which
    // the tests open as 0x0102.
    CameraOptions o;
    o.stream_picture = false;
    cam1 = &bench.add(default_camera(o));
    o.pid = 0x0200;
    o.manufacturer = "Second Maker";
    // 120 characters are 240 bytes of UTF-16 plus a 2-byte header, 242 in all, which still fits
    // the one-byte length of a string descriptor.
    o.product = std::string(120, 'P');  // long string descriptor
    o.serial = "SN-2";
    cam2 = &bench.add(default_camera(o));
    // Created after both cameras are added, so the context's first scan already finds them.
    ASSERT_EQ(libusb_init(&ctx), 0);
  }
  void TearDown() override {
    // A handle must be closed before its context goes. `h` is null in a test that opened nothing.
    if (h) libusb_close(h);
    libusb_exit(ctx);
  }
  libusb_device_handle* open(uint16_t pid) {
    // Kept in the fixture for TearDown, which closes one handle; a second open() in the same test
    // would overwrite the first.
    h = libusb_open_device_with_vid_pid(ctx, 0x1d6b, pid);
    return h;
  }
  // Handles events until `done` is set or `limit` passed.
  void run_until(int& done, std::chrono::milliseconds limit = kPatience) {
    // `done` is captured by reference because on_done() changes it while events are handled here.
    // Both happen on this thread, so a plain int is enough.
    handle_events_until(ctx, [&] { return done != 0; }, limit);
  }

  // Declared first and therefore destroyed last, after TearDown has closed the handle and the
  // context. `cam1` and `cam2` point at devices added to it and are not deleted here.
  Bench bench;
  Device* cam1 = nullptr;
  Device* cam2 = nullptr;
  libusb_context* ctx = nullptr;
  libusb_device_handle* h = nullptr;
};

// Result of one transfer, filled by on_done(). It must outlive the transfer, whose user_data
// points at it. The status starts as an error so that a callback that did not run cannot pass for
// a completed transfer.
struct Done {
  int done = 0;
  libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
  int actual = 0;
};

// Copies the outcome and neither frees nor resubmits the transfer, so the test still owns it and
// may submit it again.
void LIBUSB_CALL on_done(libusb_transfer* t) {
  auto* d = static_cast<Done*>(t->user_data);
  d->status = t->status;
  d->actual = t->actual_length;
  d->done = 1;
}

TEST_F(EmuTest, EnumeratesTwoDevicesWithStrings) {
  libusb_device** list;
  ssize_t n = libusb_get_device_list(ctx, &list);
  // Exactly two: a root hub or a real device of the host showing up in the list would fail here.
  ASSERT_EQ(n, 2);
  std::set<std::pair<int, int>> places;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor dd;
    ASSERT_EQ(libusb_get_device_descriptor(list[i], &dd), 0);
    EXPECT_EQ(dd.idVendor, 0x1d6b);
    // Pairs of bus and address go into a set, so two cameras sharing both would leave one entry
    // and fail the size check after the loop.
    places.insert({libusb_get_bus_number(list[i]), libusb_get_device_address(list[i])});
    EXPECT_EQ(libusb_get_device_speed(list[i]), LIBUSB_SPEED_HIGH);
    libusb_config_descriptor* cfg;
    ASSERT_EQ(libusb_get_active_config_descriptor(list[i], &cfg), 0);
    EXPECT_EQ(cfg->bNumInterfaces, 2);
    ASSERT_EQ(cfg->interface[1].num_altsetting, 4);
    // 0x1400 holds 1024 in bits 0-10 and 2 in bits 11-12, meaning two extra transactions per
    // microframe: 3 x 1024 = 3072 bytes, the packet length the isochronous tests use at this
    // setting.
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
  // libusb returns the number of characters without the terminating zero, so 120 shows that the
  // long descriptor arrived uncut.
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
  // 0xA1 is a class request to an interface, device to host. The high byte of wValue is the
  // control selector (2, brightness), the high byte of wIndex the unit and its low byte the
  // interface, here 0. A timeout of 0 waits without limit.
  ASSERT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0200, DEFAULT_PU_ID << 8, b, 2, 0), 2);
  EXPECT_EQ(b[0] | b[1] << 8, 128);
  unsigned char nb[2] = {77, 0};
  // 0x21 is the same kind of request in the other direction, host to device. The value travels low
  // byte first, so {77, 0} is 77.
  ASSERT_EQ(libusb_control_transfer(h, 0x21, uvc::SET_CUR, 0x0200, DEFAULT_PU_ID << 8, nb, 2, 0), 2);
  ASSERT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0200, DEFAULT_PU_ID << 8, b, 2, 0), 2);
  EXPECT_EQ(b[0], 77);
  // Unknown control: stall.
  EXPECT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0700, DEFAULT_PU_ID << 8, b, 2, 0),
            LIBUSB_ERROR_PIPE);

  // Responder: short reply and a stall on demand.
  cam1->on_request(0xA1, uvc::GET_CUR, 0x0300, DEFAULT_PU_ID << 8,
                   [](const zelvo_emu::Setup& s, const Bytes&) {
                     // The responder sees the length the host asked for, 2, and is free to answer
                     // with less.
                     EXPECT_EQ(s.wLength, 2);
                     return Reply::bytes({9});
                   });
  // A short answer is not an error for a control read: the call returns 1, the number of bytes
  // that came, and `b[1]` says nothing.
  ASSERT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0300, DEFAULT_PU_ID << 8, b, 2, 0), 1);
  EXPECT_EQ(b[0], 9);
  // Here the selector is given alone, 0x02, where the request below carries it as the high byte of
  // wValue, 0x0200. The stall is for GET_MAX of this one control.
  cam1->uvc().stall(DEFAULT_PU_ID, 0x02, uvc::GET_MAX);
  EXPECT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_MAX, 0x0200, DEFAULT_PU_ID << 8, b, 2, 0),
            LIBUSB_ERROR_PIPE);

  // Probe/commit of the streaming interface: 34 bytes for UVC 1.1.
  unsigned char probe[48] = {};
  // Requests that name interface 1 in wIndex need it claimed first; the check of unclaimed_uses()
  // at the end depends on this.
  ASSERT_EQ(libusb_claim_interface(h, 1), 0);
  ASSERT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_MAX, 0x0100, 1, probe, 34, 0), 34);
  std::memset(probe, 0, sizeof probe);
  // Bit 0 of the hint asks the device to keep the frame interval and adapt the other fields to it.
  probe[0] = 1;
  probe[2] = 2;                                  // MJPEG
  probe[3] = 2;                                  // 1280x720
  // 333333 is 0x051615, stored low byte first. The unit is 100 ns, so this is 30 frames per
  // second.
  probe[4] = 0x15; probe[5] = 0x16; probe[6] = 0x05;  // 333333
  ASSERT_EQ(libusb_control_transfer(h, 0x21, uvc::SET_CUR, 0x0100, 1, probe, 34, 0), 34);
  EXPECT_EQ(libusb_control_transfer(h, 0x21, uvc::SET_CUR, 0x0100, 1, probe, 26, 0),
            LIBUSB_ERROR_PIPE);                  // wrong length
  // Cleared so that the values checked below can only have come from the device's answer and not
  // from the request just sent.
  std::memset(probe, 0, sizeof probe);
  ASSERT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0100, 1, probe, 34, 0), 34);
  EXPECT_EQ(probe[2], 2);
  EXPECT_EQ(probe[3], 2);
  // Bytes 18-21 hold the largest frame size, 1280 x 720 x 2 = 1843200. The top byte is left out
  // because the value fits in three.
  EXPECT_EQ(probe[18] | probe[19] << 8 | probe[20] << 16, 1280 * 720 * 2);
  EXPECT_EQ(probe[22] | probe[23] << 8, 3072);  // largest packet of the alternate settings
  // Probing negotiates but does not commit. The state changes with the next request, which differs
  // from the probe in its selector: wValue 0x0200 in place of 0x0100.
  EXPECT_FALSE(cam1->uvc().committed(1));
  ASSERT_EQ(libusb_control_transfer(h, 0x21, uvc::SET_CUR, 0x0200, 1, probe, 34, 0), 34);
  EXPECT_TRUE(cam1->uvc().committed(1));
  EXPECT_EQ(cam1->uvc().commit(1)[3], 2);

  auto log = cam1->control_log();
  ASSERT_GE(log.size(), 4u);
  // The commit above is also a SET_CUR with wValue 0x0200. What tells the brightness write apart
  // is wIndex, which carries the processing unit for one and plain interface 1 for the other.
  bool saw_set = false;
  for (auto& r : log)
    if (r.setup.bRequest == uvc::SET_CUR && r.setup.wValue == 0x0200 && r.setup.wIndex == DEFAULT_PU_ID << 8) {
      saw_set = true;
      EXPECT_EQ(r.data, (Bytes{77, 0}));
    }
  EXPECT_TRUE(saw_set);
  // The log is in order of arrival, so its last entry is the commit, the last request sent.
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
  // Checks that something does not happen, so it runs for the full 20 ms; kept short because a
  // passing test pays for it each time.
  run_until(di.done, std::chrono::milliseconds(20));
  EXPECT_FALSE(di.done);
  EXPECT_EQ(cam1->pending_urbs(DEFAULT_STATUS_EP), 1u);
  // Seven bytes for a 32-byte buffer: a short packet completes the transfer. It reports a control
  // change of the processing unit's selector 2 with the new value 0x0050, whose low byte is at
  // index 5.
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
  // One slot of 3072 bytes per packet, the largest the alternate setting chosen below can deliver.
  unsigned char isobuf[kPackets * 3072];
  libusb_transfer* iso = libusb_alloc_transfer(kPackets);
  Done dso;
  libusb_fill_iso_transfer(iso, h, DEFAULT_VIDEO_EP, isobuf, sizeof isobuf, kPackets, on_done, &dso, 0);
  libusb_set_iso_packet_lengths(iso, 3072);
  // The refused transfer was not taken over by libusb, so the same one is submitted again once the
  // alternate setting provides the endpoint.
  EXPECT_NE(libusb_submit_transfer(iso), 0);
  ASSERT_EQ(libusb_set_interface_alt_setting(h, 1, 3), 0);
  EXPECT_EQ(cam1->alt_setting(1), 3);
  EXPECT_EQ(cam1->packet_size(1), 3072u);
  // Each queue_in() supplies one packet, in order: packet 0 is full, packet 1 fails, packet 2 is
  // short, and packet 3 finds the queue empty. All three are queued before the submission so that
  // one transfer picks them up.
  cam1->queue_in(DEFAULT_VIDEO_EP, Bytes(3072, 0xAB));
  cam1->queue_in(DEFAULT_VIDEO_EP, Bytes(10, 0xCD), -EPROTO);
  cam1->queue_in(DEFAULT_VIDEO_EP, Bytes(100, 0xEF));
  ASSERT_EQ(libusb_submit_transfer(iso), 0);
  run_until(dso.done);
  ASSERT_TRUE(dso.done);
  // The transfer as a whole completes although packet 1 failed. Isochronous errors are reported
  // per packet, so a reader has to look at each packet's own status.
  EXPECT_EQ(dso.status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(iso->iso_packet_desc[0].actual_length, 3072u);
  EXPECT_EQ(iso->iso_packet_desc[0].status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(isobuf[3071], 0xAB);
  EXPECT_EQ(iso->iso_packet_desc[1].status, LIBUSB_TRANSFER_ERROR);
  EXPECT_EQ(iso->iso_packet_desc[2].actual_length, 100u);
  // Packet data is not packed together: packet 2 starts at 2 x 3072 whatever the lengths of the
  // packets before it.
  EXPECT_EQ(isobuf[2 * 3072], 0xEF);
  EXPECT_EQ(iso->iso_packet_desc[3].actual_length, 0u);  // nothing more to send
  libusb_free_transfer(iso);
}

TEST_F(EmuTest, BulkTransfersAndDiscard) {
  CameraOptions o;
  o.bulk = true;
  o.pid = 0x0300;
  Device& bulk = bench.add(default_camera(o));
  // Nothing has been opened yet, so no handle holds on to the old context.
  libusb_exit(ctx);  // a fresh context sees the new device at once
  ASSERT_EQ(libusb_init(&ctx), 0);
  ASSERT_NE(open(0x0300), nullptr);
  ASSERT_EQ(libusb_claim_interface(h, 1), 0);

  bulk.queue_in(DEFAULT_VIDEO_EP, {1, 2, 3, 4, 5});
  unsigned char buf[512];
  int got = 0;
  // The blocking call returns as soon as the five queued bytes arrive, since a short packet ends a
  // bulk transfer. The one-second timeout only bounds a failure.
  ASSERT_EQ(libusb_bulk_transfer(h, DEFAULT_VIDEO_EP, buf, sizeof buf, &got, 1000), 0);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(buf[4], 5);

  // Nothing queued: the transfer stays in flight until cancelled.
  Done d;
  libusb_transfer* t = libusb_alloc_transfer(0);
  libusb_fill_bulk_transfer(t, h, DEFAULT_VIDEO_EP, buf, sizeof buf, on_done, &d, 0);
  ASSERT_EQ(libusb_submit_transfer(t), 0);
  run_until(d.done, std::chrono::milliseconds(10));
  EXPECT_FALSE(d.done);
  // Cancelling merely asks. The transfer and its buffer stay in use until the callback has run,
  // hence the wait before anything else is done with them.
  ASSERT_EQ(libusb_cancel_transfer(t), 0);
  run_until(d.done);
  ASSERT_TRUE(d.done);
  EXPECT_EQ(d.status, LIBUSB_TRANSFER_CANCELLED);
  EXPECT_EQ(bulk.pending_urbs(), 0u);

  // Faults: a refused submission and a stalled transfer.
  bulk.fail_submit(1, ENOMEM, DEFAULT_VIDEO_EP);
  // Only one submission was set to fail, so the next one goes through. `t` can be used again
  // because its cancellation has already been delivered.
  EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_NO_MEM);
  bulk.fail_transfers(DEFAULT_VIDEO_EP, -EPIPE);
  // `done` is still 1 from the cancelled run; without the reset run_until() would return at once
  // and the old status would be checked.
  d = Done();
  ASSERT_EQ(libusb_submit_transfer(t), 0);
  run_until(d.done);
  // The -EPIPE set on the endpoint reaches the callback as a stall, while the submission itself
  // succeeds.
  EXPECT_EQ(d.status, LIBUSB_TRANSFER_STALL);
  libusb_free_transfer(t);
}

TEST_F(EmuTest, KernelDriverDetachAndAttach) {
  // Both interfaces start with a driver, as on a system where the kernel's own video driver got to
  // the camera first.
  cam1->set_driver(0, "uvcvideo");
  cam1->set_driver(1, "uvcvideo");
  ASSERT_NE(open(0x0102), nullptr);
  EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
  EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
  ASSERT_EQ(libusb_detach_kernel_driver(h, 0), 0);
  EXPECT_FALSE(cam1->driver_bound(0));
  EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
  // A second detach finds no driver left to remove, which libusb reports as not found and not as
  // success.
  EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);
  // The release has to come before the attach: a driver cannot bind to an interface that is still
  // claimed.
  ASSERT_EQ(libusb_release_interface(h, 0), 0);
  ASSERT_EQ(libusb_attach_kernel_driver(h, 0), 0);
  EXPECT_EQ(cam1->driver(0), "uvcvideo");

  // Auto-detach: claim takes the interface from the driver, release gives it back.
  ASSERT_EQ(libusb_set_auto_detach_kernel_driver(h, 1), 0);
  // From here on claim and release move the driver by themselves. Interface 1 still has the one
  // bound at the start, since only interface 0 was detached above.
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
  // The interrupt transfer is in flight with nothing queued for it, so it is the unplug alone that
  // ends it.
  cam1->unplug();
  run_until(d.done);
  ASSERT_TRUE(d.done);
  EXPECT_EQ(d.status, LIBUSB_TRANSFER_NO_DEVICE);
  unsigned char b[2];
  // The handle is still open, but a new request fails too, and with the same reason as the
  // transfer that was pending.
  EXPECT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0200, DEFAULT_PU_ID << 8, b, 2, 0),
            LIBUSB_ERROR_NO_DEVICE);
  libusb_free_transfer(t);
}

TEST_F(EmuTest, FixturesLoadAsDevices) {
  DeviceSpec spec;
  // Without the fixture directory the test is skipped and not failed.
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
  // The total length as the fixture gives it, which shows that libusb read the configuration
  // through to its end.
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
  // Takes a fresh list each time, so every call shows what the context knows at that moment.
  // Freeing it with 1 also drops the references to the devices.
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
  // The new device reaches libusb through a uevent, on libusb's own thread.
  EXPECT_TRUE(zelvo_test::wait_until([&] { return count() == 2; })) << count();
  libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1d6b, 0x0777);
  ASSERT_NE(h, nullptr);
  // Removed while `h` is open on it. The handle stays valid as an object: it answers with an error
  // below and still has to be closed.
  bench.remove(late);
  EXPECT_TRUE(zelvo_test::wait_until([&] { return count() == 1; })) << count();
  unsigned char b[18];
  // The standard request for the device descriptor, 18 bytes. It is addressed to the device, so no
  // interface needs to be claimed.
  EXPECT_EQ(libusb_control_transfer(h, 0x80, 6, 0x0100, 0, b, 18, 0), LIBUSB_ERROR_NO_DEVICE);
  libusb_close(h);
  libusb_exit(ctx);
}

// Addresses go round as the kernel's do: 2..127 on each bus, freed by a
// removal, never a number past 127 (libusb keeps 8 bits of it, and a camera
// of 258 would be taken for the one at 2).
TEST(EmuBench, FourHundredPlugCyclesBesideACameraThatStays) {
  Bench bench;
  Device& stays = bench.add(default_camera());
  libusb_context* ctx;
  ASSERT_EQ(libusb_init(&ctx), 0);
  // Opened before the cycles and left alone through them; the last part of the test uses it to
  // show that the others' coming and going did not disturb it.
  libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1d6b, 0x0102);
  ASSERT_NE(h, nullptr);
  auto count = [&] {
    libusb_device** list;
    ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_free_device_list(list, 1);
    return n;
  };
  CameraOptions o;
  o.pid = 0x0777;
  std::set<int> seen, wrong;
  // 125 addresses are free beside the staying camera, so 400 cycles go round the range three times
  // and part of a fourth.
  for (int i = 0; i < 400; ++i) {
    Device& late = bench.add(default_camera(o));
    if (late.devnum() < 2 || late.devnum() > 127 || late.devnum() == stays.devnum()) wrong.insert(late.devnum());
    seen.insert(late.devnum());
    // Waits until libusb has noticed the arrival before removing the device, and below until it
    // has noticed the removal before the next arrival. Each cycle is thus seen in full, and a
    // reused address cannot be mixed up with its previous owner.
    ASSERT_TRUE(zelvo_test::wait_until([&] { return count() == 2; })) << "cycle " << i;
    bench.remove(late);
    ASSERT_TRUE(zelvo_test::wait_until([&] { return count() == 1; })) << "cycle " << i;
  }
  // The set is sorted, so the address printed is the smallest wrong one and not the first met.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " addresses out of 2..127 or the staying camera's, the first "
                             << (wrong.empty() ? 0 : *wrong.begin());
  // 2..127 are 126 addresses, less the one of the staying camera. Fewer would mean that some
  // address was left out of the round.
  EXPECT_EQ(seen.size(), 125u);  // every address but the root hub's and the staying camera's
  // The camera that stayed answers on the handle it had all along.
  unsigned char b[18];
  EXPECT_EQ(libusb_control_transfer(h, 0x80, 6, 0x0100, 0, b, 18, 1000), 18);
  // Bytes 10 and 11 of the device descriptor are the product id, low byte first.
  EXPECT_EQ(b[10] | b[11] << 8, 0x0102);
  // And a camera on a reused address opens and answers as its own.
  Device& again = bench.add(default_camera(o));
  ASSERT_TRUE(zelvo_test::wait_until([&] { return count() == 2; }));
  libusb_device_handle* h2 = libusb_open_device_with_vid_pid(ctx, 0x1d6b, 0x0777);
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(libusb_get_device_address(libusb_get_device(h2)), again.devnum());
  EXPECT_EQ(libusb_control_transfer(h2, 0x80, 6, 0x0100, 0, b, 18, 1000), 18);
  EXPECT_EQ(b[10] | b[11] << 8, 0x0777);
  libusb_close(h2);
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
  // CPU time of the whole process, so work done on libusb's own threads counts as well.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  int loops = 0;
  while (std::chrono::steady_clock::now() < end) {
    // Each call may sleep for 100 ms, so an idle loop makes only a few rounds in the 500 ms. One
    // that spins would use about 0.5 s of CPU, twice the limit below.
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
  // This thread alone runs the event loop, without a timeout of its own, so it notices `stop` only
  // once something wakes it.
  std::thread events([&] {
    while (!stop) libusb_handle_events(ctx);
  });
  auto t0 = std::chrono::steady_clock::now();
  const int kN = 200;
  for (int i = 0; i < kN; ++i) {
    unsigned char b[2];
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0200, DEFAULT_PU_ID << 8, b, 2, 0), 2);
    // A wake-up lost between submission and the event thread's poll() would
    // leave the request waiting for libusb's 60 s poll timeout; a request
    // that is merely slow (a loaded machine, a sanitizer) takes far less.
    if (std::chrono::steady_clock::now() - sent > std::chrono::seconds(30)) {
      // Leaves the loop but not the test, so the event thread is still stopped and joined below.
      ADD_FAILURE() << "request " << i << " waited for a poll timeout";
      break;
    }
  }
  // Mean time per request in microseconds. It is recorded for comparison and not checked, since it
  // depends on the machine.
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / kN;
  RecordProperty("control_us", int(us));
  // The order matters: `stop` is set first so that the thread, woken by the close, finds it and
  // ends. The join comes before libusb_exit() because the thread uses the context until then.
  stop = true;
  libusb_close(h);  // wakes the event thread
  events.join();
  libusb_exit(ctx);
}
}  // namespace

// ---------------------------------------------------------------- video
namespace {

// Collects payloads from completed transfers and cuts them into frames at EOF.
struct Collector {
  // Payloads are kept whole, header included, and cover completed packets even when empty.
  // `frames` holds the image bytes alone, and `packet_status` has an entry for each isochronous
  // packet, failed ones too.
  std::vector<Bytes> payloads;
  std::vector<Bytes> frames;
  std::vector<int> packet_status;
  Bytes fill;
  int transfers = 0;
  libusb_transfer_status last_status = LIBUSB_TRANSFER_COMPLETED;
  // While true, on_video() sends each completed transfer straight back; TearDown clears it so that
  // the transfers can drain.
  bool resubmit = true;
  void payload(const uint8_t* p, size_t n) {
    payloads.emplace_back(p, p + n);
    // Byte 0 is the header length. A payload too short to have a header, or shorter than its
    // header claims, adds nothing to a frame.
    if (n < 2 || p[0] > n) return;
    // Drops the header: of a 2048-byte payload with a 12-byte header 2036 bytes are appended.
    fill.insert(fill.end(), p + p[0], p + n);
    // The end-of-frame bit alone closes a frame. The frame toggle bit is not looked at, so a
    // payload that loses its end mark would run into the next frame.
    if (p[1] & uvc::HDR_EOF) {
      frames.push_back(fill);
      fill.clear();
    }
  }
};

// Runs for each finished transfer. Payloads are copied into the Collector before the transfer is
// sent again, because the next round overwrites the same buffer.
void LIBUSB_CALL on_video(libusb_transfer* t) {
  auto* c = static_cast<Collector*>(t->user_data);
  ++c->transfers;
  c->last_status = t->status;
  // A cancelled or failed transfer is recorded but not sent again. This is what lets the transfers
  // run out at teardown or after an unplug.
  if (t->status != LIBUSB_TRANSFER_COMPLETED) return;
  // Bulk transfers have no isochronous packets; for them the whole buffer is one payload.
  if (t->num_iso_packets) {
    // Packet k starts at k times the length of packet 0, which works because submit() gives all
    // packets the same length.
    for (int k = 0; k < t->num_iso_packets; ++k) {
      c->packet_status.push_back(t->iso_packet_desc[k].status);
      if (t->iso_packet_desc[k].status == LIBUSB_TRANSFER_COMPLETED)
        c->payload(t->buffer + k * t->iso_packet_desc[0].length, t->iso_packet_desc[k].actual_length);
    }
  } else {
    c->payload(t->buffer, t->actual_length);
  }
  if (c->resubmit) libusb_submit_transfer(t);
}

// Base for the streaming tests. The usual order is start(), commit(), settings of the camera's
// video source, the alternate setting for isochronous streams, then submit() and run_until().
// Frames gather in `col` through on_video() while events are handled.
class VideoTest : public ::testing::Test {
 protected:
  // Empty because the camera depends on the test: each one calls start() with its own choice of
  // options.
  void SetUp() override {}
  void start(bool bulk, bool full_range = false) {
    CameraOptions o;
    o.bulk = bulk;
    o.full_range_yuv = full_range;
    cam = &bench.add(default_camera(o));
    ASSERT_EQ(libusb_init(&ctx), 0);
    h = libusb_open_device_with_vid_pid(ctx, 0x1d6b, 0x0102);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 1), 0);
  }
  // Probe and commit frame `frame` of format `format` (1: YUYV, 2: MJPEG).
  void commit(uint8_t frame, uint8_t format = 1) {
    // Hint 1, format, frame, then the interval 0x00051615 = 333333. The remaining bytes stay zero
    // for the device to fill in.
    unsigned char b[34] = {1, 0, format, frame, 0x15, 0x16, 0x05, 0x00};
    ASSERT_EQ(libusb_control_transfer(h, 0x21, uvc::SET_CUR, 0x0100, 1, b, 34, 0), 34);
    // Reads the negotiated values back into the same buffer, so the commit that follows sends what
    // the device offered and not the bare request.
    ASSERT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0100, 1, b, 34, 0), 34);
    ASSERT_EQ(libusb_control_transfer(h, 0x21, uvc::SET_CUR, 0x0200, 1, b, 34, 0), 34);
    // Bytes 22-24 of the answer, the low part of the largest payload size. The top byte is left
    // out, which is enough for sizes below 16 MiB.
    payload_size = b[22] | b[23] << 8 | b[24] << 16;
  }
  // Starts `count` transfers. `packets` = 0 selects bulk with one buffer of `len` bytes; otherwise
  // each transfer has `packets` isochronous packets of `len` bytes.
  void submit(int count, int packets, size_t len) {
    for (int i = 0; i < count; ++i) {
      // The fixture owns the buffers because a transfer goes on writing to its buffer long after
      // this function has returned.
      buffers.emplace_back(packets ? packets * len : len);
      libusb_transfer* t = libusb_alloc_transfer(packets);
      if (packets) {
        libusb_fill_iso_transfer(t, h, DEFAULT_VIDEO_EP, buffers.back().data(), int(buffers.back().size()),
                                 packets, on_video, &col, 0);
        libusb_set_iso_packet_lengths(t, unsigned(len));
      } else {
        libusb_fill_bulk_transfer(t, h, DEFAULT_VIDEO_EP, buffers.back().data(), int(len), on_video, &col, 0);
      }
      ASSERT_EQ(libusb_submit_transfer(t), 0);
      transfers.push_back(t);
    }
  }
  void run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
    handle_events_until(ctx, done, limit);
  }
  void TearDown() override {
    // Must come before the cancellations: a transfer completing in between would otherwise be
    // submitted again by on_video().
    col.resubmit = false;
    // Transfers that have already ended are in the list too; cancelling those returns an error,
    // which is ignored.
    for (auto* t : transfers) libusb_cancel_transfer(t);
    // The transfers are freed next: they must all be back.
    run_until([&] { return cam->pending_urbs() == 0; });
    for (auto* t : transfers) libusb_free_transfer(t);
    if (h) libusb_close(h);
    if (ctx) libusb_exit(ctx);
  }

  Bench bench;
  Device* cam = nullptr;
  libusb_context* ctx = nullptr;
  libusb_device_handle* h = nullptr;
  // A list, so that adding a buffer does not move the ones in use.
  std::list<std::vector<unsigned char>> buffers;
  std::vector<libusb_transfer*> transfers;
  Collector col;
  uint32_t payload_size = 0;
};

TEST_F(VideoTest, IsoFramesArriveByteForByteWithHeaders) {
  start(false);
  commit(2);  // 320x240
  cam->video().frames(3);
  ASSERT_EQ(libusb_set_interface_alt_setting(h, 1, 2), 0);  // 2 x 1024 per microframe
  ASSERT_EQ(cam->packet_size(1), 2048u);
  // 128 packets are in flight at a time. A frame of 153600 bytes takes 76 of them, so the three
  // frames need resubmitted transfers, and packet order has to hold across them.
  submit(4, 32, 2048);
  run_until([&] { return col.frames.size() >= 3; });
  ASSERT_EQ(col.frames.size(), 3u);
  for (uint32_t f = 0; f < 3; ++f) {
    EXPECT_EQ(col.frames[f].size(), 320u * 240 * 2);
    EXPECT_TRUE(col.frames[f] == VideoSource::pattern(f, 320 * 240 * 2)) << "frame " << f;
    EXPECT_TRUE(col.frames[f] == cam->video().frame_bytes(f));
  }
  // Every payload fills its packet; headers carry PTS and SCR, FID toggles per frame.
  const Bytes& p0 = col.payloads[0];
  ASSERT_EQ(p0.size(), 2048u);
  // 2 bytes of length and flags, 4 of PTS and 6 of SCR make 12.
  EXPECT_EQ(p0[0], 12);
  EXPECT_EQ(p0[1], uvc::HDR_EOH | uvc::HDR_PTS | uvc::HDR_SCR);
  // Each packet carries 2048 - 12 = 2036 image bytes. Rounded up, 153600 / 2036 gives 76 packets,
  // the last one only partly filled.
  size_t per_frame = (320 * 240 * 2 + 2035) / 2036;
  ASSERT_GE(col.payloads.size(), 3 * per_frame);
  // The last payload of frame 0 has the end mark while its toggle bit is still 0; the payload
  // after it, the first of frame 1, has the toggle set.
  EXPECT_EQ(col.payloads[per_frame - 1][1] & (uvc::HDR_EOF | uvc::HDR_FID), uvc::HDR_EOF);
  EXPECT_EQ(col.payloads[per_frame][1] & uvc::HDR_FID, uvc::HDR_FID);
  EXPECT_EQ(cam->video().frames_sent(), 3u);
  // With the frame limit reached the transfers stay in flight.
  EXPECT_EQ(col.transfers * 32, int(col.packet_status.size()));
  EXPECT_GT(cam->pending_urbs(DEFAULT_VIDEO_EP), 0u);
}

TEST_F(VideoTest, BulkStreamsOnlyAfterCommitAtThePayloadSize) {
  start(true);
  cam->video().frames(2).frame_size(40000);
  // Submitted before the commit on purpose: the transfers have to wait in the device and start to
  // fill once the commit arrives.
  submit(2, 0, 16384);
  run_until([&] { return col.transfers > 0; }, std::chrono::milliseconds(100));
  EXPECT_EQ(col.transfers, 0);  // nothing flows before the commit
  commit(1);
  EXPECT_EQ(payload_size, 16384u);
  run_until([&] { return col.frames.size() >= 2; });
  ASSERT_EQ(col.frames.size(), 2u);
  EXPECT_TRUE(col.frames[1] == VideoSource::pattern(1, 40000));
  // Each payload carries 16384 - 12 = 16372 image bytes, so 40000 take three (16372, 16372 and
  // 7256), six for both frames.
  ASSERT_GE(col.payloads.size(), 6u);
  EXPECT_EQ(col.payloads[0].size(), 16384u);
  EXPECT_EQ(col.payloads[2].size(), 12u + 40000 - 2 * (16384 - 12));  // last of frame 0
  EXPECT_TRUE(col.payloads[2][1] & uvc::HDR_EOF);
}

TEST_F(VideoTest, HeaderVariantsHooksAndFaults) {
  start(false);
  commit(2);
  // Start and end markers around three arbitrary bytes. It is not a decodable image; here only the
  // bytes have to come through.
  const Bytes jpeg = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
  VideoSource::Header hdr;
  hdr.pts = true;
  hdr.scr = false;
  hdr.extra = {0xA0, 0xA1, 0xA2};
  // Each of the four frames shows one case: 0 is plain, 1 carries the error bit, 2 loses its
  // packet, and 3 gets an extra byte from the hook. A frame of seven bytes fits one packet, so
  // payload index 0 is the whole frame.
  cam->video()
      .content([&](uint32_t) { return jpeg; })
      .header(hdr)
      .frames(4)
      .error_payload(1, 0)
      .packet_status(2, 0, -EPROTO)
      .hook([](uint32_t frame, uint32_t, Packet& p) {
        if (frame == 3) p.data.push_back(0xEE);  // a stray byte after the image
      });
  ASSERT_EQ(libusb_set_interface_alt_setting(h, 1, 1), 0);
  submit(2, 8, 1024);
  run_until([&] { return col.payloads.size() >= 4; });
  ASSERT_GE(col.payloads.size(), 3u);  // frame 2's packet failed and is not collected
  const Bytes& p = col.payloads[0];
  // 2 bytes of length and flags, 4 of PTS and the 3 extra bytes make a 9-byte header; with SCR off
  // the extra bytes start at offset 6.
  ASSERT_EQ(p.size(), 9u + jpeg.size());
  EXPECT_EQ(p[0], 9);
  EXPECT_EQ(p[1], uvc::HDR_EOH | uvc::HDR_PTS | uvc::HDR_EOF);
  EXPECT_EQ(Bytes(p.begin() + 6, p.begin() + 9), hdr.extra);
  EXPECT_EQ(Bytes(p.begin() + 9, p.end()), jpeg);
  EXPECT_TRUE(col.payloads[1][1] & uvc::HDR_ERR);
  // Packet statuses include the failed packet, so index 2 is frame 2 here. In `payloads` it is
  // missing, and index 2 there is frame 3 with its stray byte.
  EXPECT_EQ(col.packet_status[2], LIBUSB_TRANSFER_ERROR);
  EXPECT_EQ(col.payloads[2].back(), 0xEE);
  ASSERT_EQ(col.frames.size(), 3u);  // error payloads count, the failed packet does not
  EXPECT_EQ(col.frames[0], jpeg);
}

TEST_F(VideoTest, IsightPayloadsAndPacing) {
  start(false);
  commit(2);
  cam->video().isight().frame_size(3000).frames(3).fps(50);
  ASSERT_EQ(libusb_set_interface_alt_setting(h, 1, 1), 0);
  auto t0 = std::chrono::steady_clock::now();
  submit(2, 8, 1024);
  // Waits on the camera's own count and not on `col.frames`: this format has no header at the
  // front of each payload, so the Collector's cutting into frames means nothing here.
  run_until([&] { return cam->video().frames_sent() >= 3; });
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // At 50 frames per second the third frame is due 40 ms after the first; 5 ms are left as margin.
  EXPECT_GE(ms, 35.0);  // frames at 0, 20 and 40 ms
  ASSERT_GE(col.payloads.size(), 4u);
  const Bytes& hp = col.payloads[0];
  ASSERT_EQ(hp.size(), 14u);
  EXPECT_EQ(hp[2], 0x11);
  EXPECT_EQ(hp[13], 0xCE);
  Bytes data;
  // The 14-byte header travels in a packet of its own, and the three packets after it are image
  // data from their first byte, so they are joined uncut: 3000 bytes need three packets of at most
  // 1024.
  for (int i = 1; i <= 3; ++i) data.insert(data.end(), col.payloads[i].begin(), col.payloads[i].end());
  EXPECT_TRUE(data == VideoSource::pattern(0, 3000));
}

TEST_F(VideoTest, UnplugMidStream) {
  start(false);
  commit(2);
  cam->video().unplug_after(2);
  ASSERT_EQ(libusb_set_interface_alt_setting(h, 1, 3), 0);
  submit(3, 32, 3072);
  // on_video() stores the status before it returns early for a failed transfer, so the loss of the
  // device shows up here.
  run_until([&] { return col.last_status == LIBUSB_TRANSFER_NO_DEVICE; });
  EXPECT_EQ(col.last_status, LIBUSB_TRANSFER_NO_DEVICE);
  EXPECT_EQ(col.frames.size(), 2u);
  EXPECT_FALSE(cam->plugged());
}

// Whether a JPEG has a segment with marker `m` before its scan.
bool has_segment(const Bytes& jpeg, uint8_t m) {
  // Starts behind the two-byte start marker and goes from segment to segment. The stored length
  // counts its own two bytes but not the marker, hence the 2 added: a length of 67 moves on by 69.
  // The bound on `p + 4` keeps the length bytes inside the buffer.
  for (size_t p = 2; p + 4 <= jpeg.size() && jpeg[p] == 0xFF && jpeg[p + 1] != 0xDA;
       p += 2 + (jpeg[p + 2] << 8 | jpeg[p + 3]))
    if (jpeg[p + 1] == m) return true;
  return false;
}

struct JpegError {
  // Must stay the first member: the error handler gets a pointer to `mgr` and casts it back to the
  // whole JpegError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// RGB pixels of a JPEG; false when libjpeg rejects it.
bool decode_jpeg(const Bytes& jpeg, unsigned* w, unsigned* h, Bytes* rgb) {
  jpeg_decompress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  // libjpeg's default handler ends the process. This one jumps back to the setjmp below, with the
  // jump buffer found through the error manager.
  err.mgr.error_exit = [](j_common_ptr ci) { longjmp(reinterpret_cast<JpegError*>(ci->err)->jump, 1); };
  jpeg_create_decompress(&c);
  // Returns 0 at first; an error in the calls that follow comes back here with 1, and the
  // decompressor is freed before reporting failure.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_mem_src(&c, jpeg.data(), jpeg.size());
  jpeg_read_header(&c, TRUE);
  // Has to stand between the two calls around it: reading the header sets a default colour space,
  // and starting the decompression fixes the choice.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  *w = c.output_width;
  *h = c.output_height;
  // The output size is known only after jpeg_start_decompress(). Rows are packed at 3 bytes per
  // pixel without padding.
  rgb->resize(size_t(*w) * *h * 3);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = &(*rgb)[size_t(c.output_scanline) * *w * 3];
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

// Three channels of a test picture pixel near the expected ones.
void expect_near(const uint8_t* px, std::array<int, 3> want, int tolerance, const char* what) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], want[k], tolerance) << what << " channel " << k;
}

TEST_F(VideoTest, PictureShowsBarsAndAMovingBoxInYuyv) {
  start(false, true);  // the full-range picture these values are of
  commit(2);  // 320x240
  cam->video().picture().frames(2);
  ASSERT_EQ(libusb_set_interface_alt_setting(h, 1, 3), 0);
  submit(4, 32, 3072);
  run_until([&] { return col.frames.size() >= 2; });
  ASSERT_EQ(col.frames.size(), 2u);
  const unsigned w = 320;
  // Y, U, V of pixel (x, y), x even: YUYV is Y0 U Y1 V per pixel pair.
  auto yuv = [&](const Bytes& f, unsigned x, unsigned y) {
    const uint8_t* p = &f[(y * w + x) * 2];
    return Bytes{p[0], p[1], p[3]};
  };
  for (uint32_t f = 0; f < 2; ++f) {
    ASSERT_EQ(col.frames[f].size(), 320u * 240 * 2);
    EXPECT_TRUE(col.frames[f] == cam->video().frame_bytes(f));
    // Full-range BT.601 of 75 % grey, yellow and green.
    expect_near(yuv(col.frames[f], 20, 40).data(), {191, 128, 128}, 1, "grey bar");
    // Yellow at 75 % is R = G = 191, B = 0. Y = (0.299 + 0.587) x 191 = 169, U = 128 - 0.5 x 191 =
    // 32 and V = 128 + (0.5 - 0.419) x 191 = 144, within the tolerance of 1 for rounding.
    expect_near(yuv(col.frames[f], 60, 40).data(), {169, 32, 144}, 1, "yellow bar");
    expect_near(yuv(col.frames[f], 140, 40).data(), {112, 65, 48}, 1, "green bar");
  }
  // The box starts at the left and has moved by the second frame.
  EXPECT_EQ(yuv(col.frames[0], 30, 175)[0], 0);
  // The same pixel goes from luma 0 to 255 between the frames, so comparing one fixed position is
  // enough to show the movement.
  EXPECT_EQ(yuv(col.frames[1], 30, 175)[0], 255);
  EXPECT_FALSE(col.frames[0] == col.frames[1]);
}

TEST_F(VideoTest, PictureInMjpegIsAJpegWithAndWithoutHuffmanTables) {
  start(false);
  commit(1, 2);  // MJPEG 640x480
  cam->video().picture().frames(3);
  ASSERT_EQ(libusb_set_interface_alt_setting(h, 1, 3), 0);
  submit(4, 32, 3072);
  run_until([&] { return col.frames.size() >= 3; });
  ASSERT_EQ(col.frames.size(), 3u);
  for (uint32_t f = 0; f < 3; ++f) {
    const Bytes& jpeg = col.frames[f];
    EXPECT_TRUE(jpeg == cam->video().frame_bytes(f));
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg.back(), 0xD9);
    EXPECT_EQ(has_segment(jpeg, 0xC4), f % 2 == 0) << "frame " << f;  // DHT on every other frame
    unsigned w = 0, h = 0;
    Bytes rgb;
    // Frame 1 comes without Huffman tables, so decoding it relies on a libjpeg that falls back to
    // the standard ones.
    ASSERT_TRUE(decode_jpeg(jpeg, &w, &h, &rgb)) << "frame " << f;
    ASSERT_EQ(w, 640u);
    ASSERT_EQ(h, 480u);
    // Tolerance is wider than for YUYV because JPEG is lossy. The points lie well inside their
    // bars, away from the edges where compression blurs most.
    expect_near(&rgb[(100 * w + 40) * 3], {191, 191, 191}, 8, "grey bar");
    expect_near(&rgb[(100 * w + 600) * 3], {0, 0, 0}, 8, "black bar");
    expect_near(&rgb[(100 * w + 280) * 3], {0, 191, 0}, 8, "green bar");
  }
  // Frames 0 and 2 both carry Huffman tables, so a difference between them comes from the picture
  // and not from a missing segment.
  EXPECT_FALSE(col.frames[0] == col.frames[2]);
}

}  // namespace

// ---------------------------------------------------------------- builder
namespace {

uint16_t le16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Offsets of the descriptors of one type/subtype in a configuration.
std::vector<size_t> find(const Bytes& cfg, uint8_t type, int subtype = -1) {
  std::vector<size_t> at;
  // Steps by each descriptor's own length and stops at a length below 2, which would otherwise
  // keep the loop in place or out of step.
  for (size_t p = 0; p + 2 <= cfg.size() && cfg[p] >= 2; p += cfg[p])
    if (cfg[p + 1] == type && (subtype < 0 || (p + 2 < cfg.size() && cfg[p + 2] == subtype)))
      at.push_back(p);
  // Empty when nothing matches, so callers that index the result rely on the descriptor being
  // there.
  return at;
}

TEST(Builder, FillsCountsAndTotalLengths) {
  const Bytes cfg = default_camera().configs[0];
  EXPECT_EQ(le16(cfg, 2), cfg.size());
  EXPECT_EQ(cfg[4], 2);  // bNumInterfaces
  // VC header: the class-specific run up to the interrupt endpoint.
  size_t vc = find(cfg, 0x24, uvc::VC_HEADER)[0];
  size_t ep = find(cfg, 0x05)[0];
  EXPECT_EQ(le16(cfg, vc + 5), ep - vc);
  EXPECT_EQ(cfg[vc + 11], 1);       // bInCollection
  EXPECT_EQ(cfg[vc + 12], 1);       // baInterfaceNr
  // VS input header: both formats, everything up to alternate setting 1.
  size_t vs = find(cfg, 0x24, uvc::VS_INPUT_HEADER)[1];  // [0] is the VC header (same subtype)
  EXPECT_EQ(cfg[vs + 3], 2);        // bNumFormats
  EXPECT_EQ(cfg[vs], 13 + 2);       // one bmaControls byte per format
  // The third interface descriptor: the control interface and alternate setting 0 of the streaming
  // interface come first.
  size_t alt1 = find(cfg, 0x04)[2];
  EXPECT_EQ(le16(cfg, vs + 4), alt1 - vs);
  for (size_t f : find(cfg, 0x24, uvc::VS_FORMAT_UNCOMPRESSED)) EXPECT_EQ(cfg[f + 4], 2);
  for (size_t f : find(cfg, 0x24, uvc::VS_FORMAT_MJPEG)) EXPECT_EQ(cfg[f + 4], 2);
  // Interface descriptors count their endpoints.
  auto ifs = find(cfg, 0x04);
  EXPECT_EQ(cfg[ifs[0] + 4], 1);    // status endpoint
  EXPECT_EQ(cfg[ifs[1] + 4], 0);    // alternate setting 0
  EXPECT_EQ(cfg[ifs[4] + 4], 1);
  EXPECT_EQ(le16(cfg, find(cfg, 0x05).back() + 4), 0x1400);
}

TEST(Builder, FramesOfEveryKindAndFixedFields) {
  FrameSpec cont;
  cont.index = 1;
  cont.width = 1920;
  cont.height = 1080;
  // With no discrete intervals in the list, the frame is written as a continuous range from min,
  // max and step.
  cont.intervals.clear();
  cont.min_interval = 333333;
  cont.max_interval = 1000000;
  cont.step = 333333;
  FrameSpec fb = cont;
  fb.intervals = {166666, 333333};
  fb.bytes_per_line = 0;
  const Bytes cfg = ConfigBuilder()
                        .vs_interface(1)
                        .vs_input_header(0x81, 3)
                        .format_uncompressed(1, uvc::GUID_NV12, 12)
                        .frame(cont)
                        .format_frame_based(2, uvc::GUID_H264)
                        .frame(fb)
                        .raw({3, 0x24, 0x7F})  // an unknown class-specific descriptor
                        .build();
  size_t unc = find(cfg, 0x24, uvc::VS_FRAME_UNCOMPRESSED)[0];
  // 26 fixed bytes plus three 4-byte values for min, max and step.
  EXPECT_EQ(cfg[unc], 38);
  EXPECT_EQ(cfg[unc + 25], 0);  // continuous
  EXPECT_EQ(cfg[unc + 17] | cfg[unc + 18] << 8 | cfg[unc + 19] << 16, 1920 * 1080 * 12 / 8);
  size_t fbf = find(cfg, 0x24, uvc::VS_FRAME_FRAME_BASED)[0];
  EXPECT_EQ(cfg[fbf], 26 + 8);
  // Frame-based descriptors have no buffer size field ahead of the default interval, so the
  // interval type sits at 21 and not at 25.
  EXPECT_EQ(cfg[fbf + 21], 2);  // bFrameIntervalType
  EXPECT_EQ(cfg[find(cfg, 0x24, uvc::VS_FORMAT_FRAME_BASED)[0] + 4], 1);
  // The raw descriptor counts in the VS header's total.
  size_t vs = find(cfg, 0x24, uvc::VS_INPUT_HEADER)[0];
  EXPECT_EQ(le16(cfg, vs + 4), cfg.size() - vs);
  // The raw bytes land at the end of the configuration, in the order of the calls and unchanged.
  EXPECT_EQ(cfg.size() - 3, find(cfg, 0x24, 0x7F)[0]);
  // Malformed on purpose: fixed fields keep the given values.
  Bytes bad = ConfigBuilder().config().fix_total_length(7).vs_interface(1).fix_count(5).build();
  EXPECT_EQ(le16(bad, 2), 7);
  // The interface descriptor follows the 9 bytes of the configuration descriptor, and its endpoint
  // count is at offset 4. It says 5 although no endpoint was added.
  EXPECT_EQ(bad[9 + 4], 5);
}

TEST(Builder, LibusbSeesCompanionsAndBytesAfterEndpoints) {
  Bench bench;
  DeviceDescriptor dd;
  dd.idProduct = 0x0999;
  dd.bcdUSB = 0x0300;
  ConfigBuilder c;
  c.iad(0, 2)
      .vc_interface(0)
      .vc_header(0x0150, 48000000, {1})
      .output_terminal(2, 1)
      .vs_interface(1, 0)
      .bulk_endpoint(0x81, 1024)
      .ss_companion(15, 0, 0)
      .vs_input_header(0x81, 2)  // class-specific bytes after the endpoint, as some cameras have
      .format_uncompressed(1, uvc::GUID_YUY2)
      .frame({});
  DeviceSpec spec = DeviceSpec::from_bytes(dd.bytes(), c.build());
  // The speed is a setting of its own; bcdUSB 0x0300 in the descriptor is set separately above.
  spec.speed = Speed::Super;
  bench.add(spec);
  libusb_context* ctx;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list;
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
  EXPECT_EQ(libusb_get_device_speed(list[0]), LIBUSB_SPEED_SUPER);
  libusb_config_descriptor* cfg;
  ASSERT_EQ(libusb_get_active_config_descriptor(list[0], &cfg), 0);
  const libusb_endpoint_descriptor& ep = cfg->interface[1].altsetting[0].endpoint[0];
  EXPECT_EQ(ep.wMaxPacketSize, 1024);
  libusb_ss_endpoint_companion_descriptor* ss;
  ASSERT_EQ(libusb_get_ss_endpoint_companion_descriptor(ctx, &ep, &ss), 0);
  EXPECT_EQ(ss->bMaxBurst, 15);
  libusb_free_ss_endpoint_companion_descriptor(ss);
  ASSERT_GT(ep.extra_length, 13);  // the VS header sits in the endpoint's extra bytes
  // Nothing class-specific stands between the interface and its endpoint here, so code that looks
  // for the streaming header only in the interface's extra bytes would miss it.
  EXPECT_EQ(cfg->interface[1].altsetting[0].extra_length, 0);
  libusb_free_config_descriptor(cfg);
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
}

}  // namespace

namespace {
TEST_F(VideoTest, StillTriggerSendsAStillImageThroughTheStream) {
  start(false);
  commit(2);
  // Still probe/commit for size 2 (320x240), then the trigger.
  unsigned char still[11] = {1, 2, 1};
  // The three bytes set are format 1, size index 2 and compression index 1. The device fills in
  // the image size at offset 3, which is read back next and then committed.
  ASSERT_EQ(libusb_control_transfer(h, 0x21, uvc::SET_CUR, 0x0300, 1, still, 11, 0), 11);
  ASSERT_EQ(libusb_control_transfer(h, 0xA1, uvc::GET_CUR, 0x0300, 1, still, 11, 0), 11);
  ASSERT_EQ(libusb_control_transfer(h, 0x21, uvc::SET_CUR, 0x0400, 1, still, 11, 0), 11);
  const uint32_t still_size = still[3] | still[4] << 8 | still[5] << 16;
  EXPECT_EQ(still_size, 320u * 240 * 2);
  // Ordinary frames are cut to 1000 bytes so that the still image, 153600 bytes, stands out by its
  // size.
  cam->video().frames(3).frame_size(1000);
  unsigned char one = 1;
  // The trigger is sent before the stream starts, which is why the still is expected as the very
  // first frame.
  ASSERT_EQ(libusb_control_transfer(h, 0x21, uvc::SET_CUR, 0x0500, 1, &one, 1, 0), 1);
  EXPECT_EQ(cam->uvc().still_triggers(1), 1);
  ASSERT_EQ(libusb_set_interface_alt_setting(h, 1, 3), 0);
  submit(2, 32, 3072);
  run_until([&] { return col.frames.size() >= 3; });
  ASSERT_EQ(col.frames.size(), 3u);
  EXPECT_EQ(col.frames[0].size(), still_size);
  EXPECT_TRUE(col.payloads[0][1] & uvc::HDR_STI);
  EXPECT_EQ(col.frames[1].size(), 1000u);
  // Empty packets are collected as payloads too and have no flag byte to read, so they are passed
  // over from the end.
  size_t last = col.payloads.size();
  while (last > 0 && col.payloads[last - 1].size() < 2) --last;  // trailing empty packets
  ASSERT_GT(last, 0u);
  // The last payload with data belongs to an ordinary frame again: one trigger marks one image,
  // and the still bit does not stay on.
  EXPECT_FALSE(col.payloads[last - 1][1] & uvc::HDR_STI);
  EXPECT_EQ(cam->video().stills_sent(), 1u);
}
}  // namespace
