// Cameras that come and go: the hot-plug callback, fed by the udev events
// that umockdev sends when the emulated bus gains or loses a device, through
// the real libusb's hot-plug support and the library's event thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "camera_bench.h"
#include "emu.h"
#include "next_frame.h"
#include "wait.h"

namespace {

using zelvo_emu::Device;
using zelvo_test::wait_until;

// Holds the bus number and address as plain numbers, so a record can still be matched to a camera
// after that camera has left the bus.
struct seen_event {
  zelvo_hotplug_event event;
  int bus, address;
  bool on_caller_thread;
};

// What the callback saw, and the devices it kept a reference to.
struct event_log {
  // Guards events and kept, which the callback fills on the event thread while the test thread
  // polls them.
  std::mutex mu;
  std::vector<seen_event> events;
  std::vector<zelvo_device *> kept;
  // Taken when the log is constructed with the fixture, on the thread that runs the test; on_event
  // compares its own thread with this one.
  pthread_t caller = pthread_self();

  // Static so that it fits the C callback type; the log comes back through the user pointer given
  // at registration.
  static void on_event(zelvo_context *, zelvo_device *dev, zelvo_hotplug_event event, void *user) {
    auto *log = static_cast<event_log *>(user);
    std::lock_guard<std::mutex> lock(log->mu);
    log->events.push_back({event, zelvo_get_bus_number(dev), zelvo_get_device_address(dev),
                           pthread_equal(pthread_self(), log->caller) != 0});
    // The extra reference keeps the record usable once the callback has returned, and release()
    // gives it back. Each event adds one entry to both vectors under the same lock, so until
    // release() the last entry of kept belongs to the last event.
    zelvo_ref_device(dev);
    log->kept.push_back(dev);
  }
  // Matches on event kind, bus and address together, each match adding 1. After LATE arrives and
  // leaves, the count is 1 for ARRIVED and 1 for LEFT, while size() counts both.
  size_t count(zelvo_hotplug_event event, const Device &cam) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const auto &e : events) n += e.event == event && e.bus == cam.busnum() && e.address == cam.devnum();
    return n;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return events.size();
  }
  // Before the context goes, since the records hold libusb devices.
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    for (zelvo_device *d : kept) zelvo_unref_device(d);
    kept.clear();
  }
};

// A distinct product id and serial per camera let a test tell from the descriptor which one it was
// handed.
zelvo_emu::DeviceSpec camera_with(uint16_t pid, const char *serial) {
  zelvo_emu::CameraOptions o;
  o.pid = pid;
  o.serial = serial;
  return zelvo_emu::default_camera(o);
}

class Hotplug : public testing::Test {
 protected:
  void SetUp() override {
    if (!bench_.start()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
  }
  // The order matters: the callback is removed first so that on_event adds no more references,
  // then the kept devices are released, and only then does the bench close. A test that skipped or
  // stopped early may have no context, hence the check.
  void TearDown() override {
    if (ctx()) {
      EXPECT_EQ(zelvo_set_hotplug_callback(ctx(), nullptr, nullptr, 0), ZELVO_SUCCESS);
    }
    log_.release();
    bench_.close_all();
  }
  zelvo_context *ctx() { return bench_.context(); }

  // A context with the test's callback listening, and `cam` found and opened
  // on it; the caller closes the handle and drops the device.
  testing::AssertionResult open_listening(const Device &cam, zelvo_device **dev, zelvo_device_handle **devh) {
    if (testing::AssertionResult r = bench_.init(); !r) return r;
    // Registered before the camera is opened and without the enumerate flag, so a camera already
    // on the bus adds no arrival to the log.
    if (zelvo_error e = zelvo_set_hotplug_callback(ctx(), event_log::on_event, &log_, 0))
      return testing::AssertionFailure() << "zelvo_set_hotplug_callback " << e;
    if (testing::AssertionResult r = bench_.find(cam, dev); !r) return r;
    return bench_.open(*dev, devh);
  }

  zelvo_test::camera_bench bench_;
  event_log log_;
};

TEST_F(Hotplug, ArrivalsAndDeparturesOfCamerasReachTheCallbackOnTheEventThread) {
  Device &present = bench_.add(camera_with(0x0201, "PRESENT"));
  ASSERT_TRUE(bench_.init());
  ASSERT_EQ(zelvo_set_hotplug_callback(ctx(), event_log::on_event, &log_, 0), ZELVO_SUCCESS);
  EXPECT_EQ(log_.size(), 0u) << "without ZELVO_HOTPLUG_ENUMERATE the present camera is not reported";
  EXPECT_TRUE(ctx()->event_thread_running) << "a callback needs the event thread even with nothing open";

  Device &late = bench_.add(camera_with(0x0202, "LATE"));
  ASSERT_TRUE(wait_until([&] { return log_.count(ZELVO_HOTPLUG_ARRIVED, late) == 1; }));
  // The record handed over is the camera's, and usable after the callback.
  zelvo_device *arrived = nullptr;
  {
    // The arrival of LATE is the only event so far, so the last entries of both vectors are its
    // own.
    std::lock_guard<std::mutex> lock(log_.mu);
    arrived = log_.kept.back();
    EXPECT_FALSE(log_.events.back().on_caller_thread);
  }
  zelvo_device_descriptor *desc = nullptr;
  ASSERT_EQ(zelvo_get_device_descriptor(arrived, &desc), ZELVO_SUCCESS);
  EXPECT_EQ(desc->idProduct, 0x0202);
  EXPECT_STREQ(desc->serial_number, "LATE");
  zelvo_free_device_descriptor(desc);

  // A device of another class is nobody's business here.
  Device &not_a_camera = bench_.add(zelvo_test::vendor_class_device());

  bench_.remove(present);
  ASSERT_TRUE(wait_until([&] { return log_.count(ZELVO_HOTPLUG_LEFT, present) == 1; }));
  // Removed before the late camera, so that waiting for the latter's departure also gives a stray
  // event for this device time to show up.
  bench_.remove(not_a_camera);
  bench_.remove(late);
  ASSERT_TRUE(wait_until([&] { return log_.count(ZELVO_HOTPLUG_LEFT, late) == 1; }));
  EXPECT_EQ(log_.count(ZELVO_HOTPLUG_ARRIVED, not_a_camera) + log_.count(ZELVO_HOTPLUG_LEFT, not_a_camera), 0u);
  // The three are LATE arriving, PRESENT leaving and LATE leaving; PRESENT was there before the
  // callback and has no arrival.
  EXPECT_EQ(log_.size(), 3u);

  // Removed, the callback hears nothing more and the idle event thread stops.
  ASSERT_EQ(zelvo_set_hotplug_callback(ctx(), nullptr, nullptr, 0), ZELVO_SUCCESS);
  // Read without waiting, so the thread must have stopped by the time the removing call returns.
  EXPECT_FALSE(ctx()->event_thread_running);
  bench_.add(camera_with(0x0203, "UNHEARD"));
  // An event that must not come cannot be waited for, so a fixed pause gives it the chance to
  // appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log_.size(), 3u) << "a removed callback was called";
  // Set again, it hears what comes next. (libusb may still hand it the event
  // it queued while nobody listened.)
  ASSERT_EQ(zelvo_set_hotplug_callback(ctx(), event_log::on_event, &log_, 0), ZELVO_SUCCESS);
  Device &heard = bench_.add(camera_with(0x0204, "HEARD"));
  ASSERT_TRUE(wait_until([&] { return log_.count(ZELVO_HOTPLUG_ARRIVED, heard) == 1; }));
}

TEST_F(Hotplug, EnumerateReportsThePresentCamerasBeforeReturning) {
  Device &a = bench_.add(camera_with(0x0301, "A"));
  Device &b = bench_.add(camera_with(0x0302, "B"));
  ASSERT_TRUE(bench_.init());
  // The counts below are read without wait_until, since the reports must have been made inside
  // this call.
  ASSERT_EQ(zelvo_set_hotplug_callback(ctx(), event_log::on_event, &log_, ZELVO_HOTPLUG_ENUMERATE), ZELVO_SUCCESS);
  EXPECT_EQ(log_.count(ZELVO_HOTPLUG_ARRIVED, a), 1u);
  EXPECT_EQ(log_.count(ZELVO_HOTPLUG_ARRIVED, b), 1u);
  EXPECT_EQ(log_.size(), 2u);
  EXPECT_EQ(zelvo_set_hotplug_callback(ctx(), event_log::on_event, &log_, 0x40), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_set_hotplug_callback(nullptr, event_log::on_event, &log_, 0), ZELVO_ERROR_INVALID_PARAM);
}

TEST_F(Hotplug, TheLastCloseKeepsTheEventThreadForTheCallback) {
  Device &cam = bench_.add(camera_with(0x0401, "OPENED"));
  zelvo_device *dev = nullptr;
  zelvo_device_handle *devh = nullptr;
  ASSERT_TRUE(open_listening(cam, &dev, &devh));
  zelvo_close(devh);
  zelvo_unref_device(dev);
  EXPECT_TRUE(ctx()->event_thread_running);
  // Shows that the thread still delivers events after the last handle is closed, beyond the flag
  // being set.
  Device &next = bench_.add(camera_with(0x0402, "NEXT"));
  EXPECT_TRUE(wait_until([&] { return log_.count(ZELVO_HOTPLUG_ARRIVED, next) == 1; }));
}

TEST_F(Hotplug, ACameraRemovedWhileStreamingLeavesAndItsStreamEnds) {
  Device &cam = bench_.add(camera_with(0x0501, "STREAMING"));
  zelvo_device *dev = nullptr;
  zelvo_device_handle *devh = nullptr;
  ASSERT_TRUE(open_listening(cam, &dev, &devh));
  cam.video().fps(0).frames(-1);

  std::atomic<int> frames{0};
  zelvo_stream_ctrl_block ctrl{};
  ASSERT_EQ(zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_YUYV, 640, 480, 0), ZELVO_SUCCESS);
  // A lambda without captures converts to the C callback type, so the counter travels through the
  // user pointer.
  ASSERT_EQ(zelvo_start_streaming(
                devh, &ctrl, [](zelvo_frame *, void *n) { ++*static_cast<std::atomic<int> *>(n); }, &frames, 0),
            ZELVO_SUCCESS);
  // A few frames must have come through first, so that the removal hits a running stream.
  ASSERT_TRUE(wait_until([&] { return frames.load() >= 3; }));

  bench_.remove(cam);
  ASSERT_TRUE(wait_until([&] { return log_.count(ZELVO_HOTPLUG_LEFT, cam) == 1; }));
  // The frames stop: once settled, no more come.
  int settled = frames.load();
  // Compares two readings 50 ms apart. With 7 then 9 it returns false and is tried again; with 9
  // then 9 the comma expression stores 9 in settled and yields true.
  EXPECT_TRUE(wait_until([&] {
    int now = frames.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return frames.load() == now && (settled = now, true);
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(frames.load(), settled);
  // The handle is closed even though its camera is gone, and the device reference is dropped after
  // it.
  zelvo_close(devh);
  zelvo_unref_device(dev);
  EXPECT_TRUE(ctx()->event_thread_running) << "the callback still needs the thread";
}

TEST_F(Hotplug, SettingTheCallbackFromTheCallbackIsRefused) {
  ASSERT_TRUE(bench_.init());
  struct refusal {
    // Starts at 1 to mean that the callback has not run yet; the wait below ends on any other
    // value.
    std::atomic<int> result{1};
  } r;
  ASSERT_EQ(zelvo_set_hotplug_callback(
                ctx(),
                [](zelvo_context *ctx, zelvo_device *, zelvo_hotplug_event, void *user) {
                  // Tries to remove the callback from within itself, using the context it was
                  // handed, and passes the outcome to the test thread through the atomic.
                  static_cast<refusal *>(user)->result = zelvo_set_hotplug_callback(ctx, nullptr, nullptr, 0);
                },
                &r, 0),
            ZELVO_SUCCESS);
  bench_.add(camera_with(0x0601, "REENTER"));
  ASSERT_TRUE(wait_until([&] { return r.result.load() != 1; }));
  EXPECT_EQ(r.result.load(), ZELVO_ERROR_BUSY);
}

}  // namespace
