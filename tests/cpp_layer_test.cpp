// The header-only C++ layer: error mapping, frame ownership, list iteration,
// and the RAII owners against the emulated camera.
#include <libzelvo/zelvo.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "camera_bench.h"
#include "emu.h"
#include "wait.h"

namespace {

using zelvo_test::wait_until;

// ---------------------------------------------------------------- errors

TEST(CppError, CarriesCodeMessageAndCall) {
  struct row {
    int code;
    const char *message;
  };
  // The last two rows share one text: a number with no text of its own, such as -13, reads like
  // ZELVO_ERROR_OTHER but keeps its own code.
  const row rows[] = {{ZELVO_ERROR_ACCESS, "Access denied"},
                      {ZELVO_ERROR_NO_DEVICE, "No such device"},
                      {ZELVO_ERROR_INVALID_MODE, "Invalid mode"},
                      {ZELVO_ERROR_CALLBACK_EXISTS, "Callback exists"},
                      {ZELVO_ERROR_OTHER, "Unknown error"},
                      {-13, "Unknown error"}};
  for (const row &r : rows) {
    zelvo::error e(static_cast<zelvo_error>(r.code), "zelvo_open");
    EXPECT_EQ(e.code(), r.code);
    EXPECT_STREQ(e.message(), r.message);
    EXPECT_EQ(e.call(), "zelvo_open");
    // what() is put together from the call, the message and the number, so the
    // ZELVO_ERROR_NO_DEVICE row reads "zelvo_open: No such device (-4)".
    EXPECT_EQ(std::string(e.what()), std::string("zelvo_open: ") + r.message + " (" + std::to_string(r.code) + ")");
  }
  // With an empty call name the colon goes too, so the text starts at the message.
  EXPECT_STREQ(zelvo::error(ZELVO_ERROR_BUSY, "").what(), "Busy (-6)");
}

TEST(CppError, CheckThrowsForNegativeResultsAndPassesCounts) {
  // check() hands back any result that isn't negative, so a call that returns a byte count can be
  // wrapped where it stands and 12 stays 12.
  EXPECT_EQ(zelvo::check(0, "x"), 0);
  EXPECT_EQ(zelvo::check(12, "zelvo_get_ctrl"), 12);
  try {
    zelvo::check(ZELVO_ERROR_PIPE, "zelvo_get_ctrl");
    // FAIL() records the failure and returns from the test; it throws nothing, so the handler
    // below can't catch it by mistake.
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {  // catchable as a standard exception
    // The handler sees the base class by reference, so the object is still the whole zelvo::error
    // and the cast gets its code back.
    const auto *ze = dynamic_cast<const zelvo::error *>(&e);
    ASSERT_NE(ze, nullptr);
    EXPECT_EQ(ze->code(), ZELVO_ERROR_PIPE);
    EXPECT_STREQ(e.what(), "zelvo_get_ctrl: Pipe (-9)");
  }
}

TEST(CppCallbacks, ExceptionSlotRethrowsTheFirstOnce) {
  zelvo::detail::exception_slot slot;
  // An empty slot rethrows nothing, so a caller may ask without knowing whether a callback failed.
  EXPECT_NO_THROW(slot.rethrow());
  slot.keep(std::make_exception_ptr(std::runtime_error("first")));
  // The slot is already full, so this one is dropped: the first failure is the one reported.
  slot.keep(std::make_exception_ptr(std::runtime_error("second")));
  try {
    slot.rethrow();
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "first");
  }
  // Rethrowing emptied the slot, so one failure is not reported twice.
  EXPECT_NO_THROW(slot.rethrow());
}

// ---------------------------------------------------------------- frames

TEST(CppFrame, CopiesAreIndependentAndMovesTransferTheBuffer) {
  zelvo::frame a(16);
  ASSERT_EQ(a.size(), 16u);
  // Every byte is 7, so a later check can tell copied contents from fresh memory, and a write to
  // the copy from one to the original.
  std::memset(a.data(), 7, 16);
  a.get()->width = 4;
  a.get()->sequence = 9;

  zelvo::frame b = a;
  ASSERT_EQ(b.size(), 16u);
  EXPECT_NE(b.data(), a.data());
  EXPECT_EQ(b.width(), 4u);
  EXPECT_EQ(b.sequence(), 9u);
  // Writes to the copy alone; if the two shared a buffer, a's first byte would now read 1.
  b.data()[0] = 1;
  EXPECT_EQ(a.data()[0], 7);

  // Starts smaller than its source, so the assignment has to grow the buffer from 3 to 16 bytes;
  // byte 15 below lies past the old end.
  zelvo::frame c(3);
  c = a;  // copy assignment replaces the buffer contents and size
  EXPECT_EQ(c.size(), 16u);
  EXPECT_EQ(c.data()[15], 7);
  // An alias puts the same object on both sides of the assignment. A copy that let go of its
  // buffer before reading the source would lose the contents here.
  zelvo::frame &same = c;
  c = same;  // self-assignment keeps the frame intact
  EXPECT_EQ(c.size(), 16u);

  // Taken before the move, because a no longer owns the buffer afterwards. Finding the same
  // address in d and then in e shows that the moves pass the buffer on and copy no bytes.
  const uint8_t *buffer = a.data();
  zelvo::frame d = std::move(a);
  EXPECT_EQ(d.data(), buffer);
  zelvo::frame e(1);
  e = std::move(d);
  EXPECT_EQ(e.data(), buffer);
}

TEST(CppFrame, ResizesAndReportsConversionFailures) {
  zelvo::frame f;
  EXPECT_EQ(f.size(), 0u);
  EXPECT_EQ(f.data(), nullptr);
  f.resize(100);
  EXPECT_EQ(f.size(), 100u);
  EXPECT_NE(f.data(), nullptr);
  // A frame of no known format has no conversion path.
  try {
    (void)f.to_bgr();
    FAIL() << "no exception";
  } catch (const zelvo::error &e) {
    EXPECT_EQ(e.code(), ZELVO_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(e.call(), "zelvo_any2bgr");
  }
  // A known format is not enough either: NV12 has no path to grey, and the call throws instead of
  // returning an empty frame.
  f.get()->frame_format = ZELVO_FRAME_FORMAT_NV12;
  try {
    (void)f.to_gray();
    FAIL() << "no exception";
  } catch (const zelvo::error &e) {
    EXPECT_EQ(e.code(), ZELVO_ERROR_NOT_SUPPORTED);
  }
}

TEST(CppFrame, ConvertsYuyvIntoNewFrames) {
  // Two pixels of mid grey: Y0 U Y1 V = 128 128 128 128.
  zelvo::frame yuyv(4);
  // U and V at 128 carry no colour, so red, green and blue each equal Y. Two pixels of three bytes
  // make the six bytes of 128 checked below.
  std::memset(yuyv.data(), 128, 4);
  zelvo_frame *raw = yuyv.get();
  raw->width = 2;
  raw->height = 1;
  raw->frame_format = ZELVO_FRAME_FORMAT_YUYV;
  // YUYV takes two bytes per pixel, so a row of 2 pixels is 4 bytes long.
  raw->row_stride = 4;
  raw->sequence = 5;

  zelvo::frame rgb = yuyv.to_rgb();
  EXPECT_EQ(rgb.format(), ZELVO_FRAME_FORMAT_RGB);
  ASSERT_EQ(rgb.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(rgb.data()[i], 128) << i;
  EXPECT_EQ(rgb.sequence(), 5u);

  // The view wraps the C frame without owning it, yet its conversions return frames that own their
  // buffers. Grey has one byte per pixel: 2 x 1 gives 2.
  zelvo::frame grey = zelvo::frame_view(raw).to_gray();
  ASSERT_EQ(grey.size(), 2u);
  EXPECT_EQ(grey.data()[0], 128);

  // Copying through a view makes an owning frame with the same format and stride but a buffer of
  // its own.
  zelvo::frame copy = zelvo::frame_view(raw).copy();
  EXPECT_EQ(copy.format(), ZELVO_FRAME_FORMAT_YUYV);
  EXPECT_EQ(copy.row_stride(), 4u);
  EXPECT_NE(copy.data(), yuyv.data());
}

// ---------------------------------------------------------------- lists and names

TEST(CppLists, WalksFormatsFramesAndIntervalsInOrder) {
  // The list of intervals ends at the zero, which intervals_of() uses as its end mark and leaves
  // out of the result.
  uint32_t discrete[] = {333333, 666666, 0};
  zelvo_frame_desc f1{}, f2{};
  f1.bFrameIndex = 1;
  f1.next = &f2;
  // The head's prev points at the last element, while the last element's next stays null. A
  // forward walk therefore has to stop at null next and must not rely on prev to find the end.
  f1.prev = &f2;
  f1.discrete_intervals = discrete;
  f2.bFrameIndex = 2;
  f2.prev = &f1;
  zelvo_format_desc fmt{};
  fmt.frames = &f1;

  std::vector<int> seen;
  for (const zelvo_frame_desc &f : zelvo::frames_of(fmt)) seen.push_back(f.bFrameIndex);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(zelvo::frames_of(fmt).size(), 2u);
  EXPECT_FALSE(zelvo::frames_of(fmt).empty());
  EXPECT_EQ(zelvo::intervals_of(f1), (std::vector<uint32_t>{333333, 666666}));
  EXPECT_TRUE(zelvo::intervals_of(f2).empty());  // continuous

  // A zeroed description has null list heads; both ranges must then be empty, with begin() equal
  // to end(), so a loop over them runs no round.
  zelvo_format_desc none{};
  EXPECT_TRUE(zelvo::frames_of(none).empty());
  EXPECT_TRUE(zelvo::still_frames_of(none).empty());
  EXPECT_EQ(zelvo::frames_of(none).begin(), zelvo::frames_of(none).end());
}

TEST(CppNames, FormatNamesRoundTrip) {
  for (int i = 0; i < ZELVO_FRAME_FORMAT_COUNT; ++i) {
    auto f = static_cast<zelvo_frame_format>(i);
    // Each format must come back from its own name, so two formats sharing a name would fail here,
    // as would a name that the parser doesn't know.
    auto back = zelvo::parse_format(zelvo::format_name(f));
    ASSERT_TRUE(back.has_value()) << zelvo::format_name(f);
    EXPECT_EQ(*back, f);
  }
  // The parser also takes these second spellings, which format_name() doesn't hand out: YUYV's own
  // name is "yuyv".
  EXPECT_EQ(zelvo::parse_format("yuy2"), ZELVO_FRAME_FORMAT_YUYV);
  EXPECT_EQ(zelvo::parse_format("mjpg"), ZELVO_FRAME_FORMAT_MJPEG);
  // Names are matched by case, so upper case is refused. An unknown name gives an empty optional
  // and no exception.
  EXPECT_FALSE(zelvo::parse_format("YUYV").has_value());
  EXPECT_FALSE(zelvo::parse_format("").has_value());
  // A value outside the enum still gets a printable name and never a null pointer.
  EXPECT_STREQ(zelvo::format_name(static_cast<zelvo_frame_format>(99)), "unknown");
}

// ---------------------------------------------------------------- emulated camera

class CppEmu : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running, so the bodies can take a started bench
    // for granted.
    if (!bench_.start()) GTEST_SKIP() << "needs the umockdev preload";
  }
  zelvo_emu::Device &add_camera() { return bench_.add(zelvo_emu::default_camera()); }
  // Being a member of the fixture, the bench outlives the locals of a test body, so contexts,
  // handles and streams are gone before the emulated camera is.
  zelvo_test::camera_bench bench_;
};

TEST_F(CppEmu, NoCameraGivesEmptyListsAndNoDeviceErrors) {
  zelvo::context ctx;
  EXPECT_TRUE(ctx.devices().empty());
  EXPECT_TRUE(ctx.find_devices().empty());
  try {
    // Asking for one device has no empty answer to give, so it throws where the two list calls
    // above return empty vectors.
    ctx.find_device();
    FAIL() << "no exception";
  } catch (const zelvo::error &e) {
    EXPECT_EQ(e.code(), ZELVO_ERROR_NO_DEVICE);
    EXPECT_STREQ(e.what(), "zelvo_find_device: No such device (-4)");
  }
}

TEST_F(CppEmu, DevicesCarryTheirIdentityAndOutliveTheirList) {
  zelvo_emu::Device &cam = add_camera();
  zelvo::context ctx;
  std::vector<zelvo::device> all = ctx.devices();
  ASSERT_EQ(all.size(), 1u);
  zelvo::device dev = all[0];  // a reference of its own
  // Drops the list's own reference. The descriptor reads below work only because the copy in dev
  // holds another one.
  all.clear();
  EXPECT_EQ(dev.bus_number(), cam.busnum());
  EXPECT_EQ(dev.address(), cam.devnum());
  zelvo::device_descriptor d = dev.descriptor();
  EXPECT_EQ(d.vendor_id, 0x1d6b);
  EXPECT_EQ(d.product_id, 0x0102);
  EXPECT_EQ(d.manufacturer, "Zelvo");
  EXPECT_EQ(d.product, "Emulated Camera");
  EXPECT_EQ(d.serial_number, "ZELVO0001");

  // The three filters apply together: the right ids with a different serial number match nothing.
  EXPECT_EQ(ctx.find_devices(0x1d6b, 0x0102, "ZELVO0001").size(), 1u);
  EXPECT_TRUE(ctx.find_devices(0x1d6b, 0x0102, "OTHER").empty());
}

TEST_F(CppEmu, OpenDeviceIteratesItsDescription) {
  add_camera();
  zelvo::context ctx;
  // The device that find_device() returns is a temporary and dies at the end of this statement;
  // the handle keeps what it needs by itself.
  zelvo::device_handle cam = ctx.find_device(0x1d6b, 0x0102).open();
  ASSERT_TRUE(cam);
  EXPECT_EQ(ctx.open_devices(), 1);

  std::vector<std::string> modes;
  for (const zelvo_format_desc &f : cam.formats())
    for (const zelvo_frame_desc &fr : zelvo::frames_of(f))
      modes.push_back(std::string(zelvo::format_name(_format_from_guid(f.guidFormat))) + " " +
                      std::to_string(fr.wWidth) + "x" + std::to_string(fr.wHeight));
  // Comparing vectors checks the order as well: formats in the order of the description, and
  // within each its frame sizes.
  EXPECT_EQ(modes, (std::vector<std::string>{"yuyv 640x480", "yuyv 320x240", "mjpeg 640x480", "mjpeg 1280x720"}));
  ASSERT_NE(cam.camera_terminal(), nullptr);
  EXPECT_EQ(cam.camera_terminal()->bTerminalID, zelvo_emu::DEFAULT_CT_ID);
  ASSERT_FALSE(cam.processing_units().empty());
  EXPECT_EQ(cam.processing_units().begin()->bUnitID, zelvo_emu::DEFAULT_PU_ID);
  EXPECT_EQ(cam.descriptor().serial_number, "ZELVO0001");

  // Closing takes effect at once, so the context counts no open device even though the handle
  // object still exists.
  cam.close();
  EXPECT_FALSE(cam);
  EXPECT_EQ(ctx.open_devices(), 0);
}

// A closed or moved-from handle has no device to reach: every call that
// needs one throws ZELVO_ERROR_INVALID_PARAM, none dereferences a null state.
TEST_F(CppEmu, ClosedAndMovedFromHandlesThrowInvalidParam) {
  add_camera();
  zelvo::context ctx;
  zelvo::device_handle closed = ctx.find_device().open();
  closed.close();
  // The same camera can be opened again here because the first handle was closed just before.
  zelvo::device_handle moved_from = ctx.find_device().open();
  zelvo::device_handle owner = std::move(moved_from);

  // Both empty handles go through the same table, since closing and moving away must leave a
  // handle in the same state. SCOPED_TRACE names the one at fault in a failure message.
  for (zelvo::device_handle *cam : {&closed, &moved_from}) {
    SCOPED_TRACE(cam == &closed ? "closed" : "moved from");
    EXPECT_FALSE(*cam);
    EXPECT_EQ(cam->get(), nullptr);
    // Each call is wrapped in a lambda so that one loop can run them and name the one that failed.
    // Passing nullptr to on_status() is listed apart: even removing a callback needs an open
    // device.
    const std::pair<const char *, std::function<void()>> calls[] = {
        {"get_device", [&] { cam->get_device(); }},
        {"descriptor", [&] { cam->descriptor(); }},
        {"formats", [&] { cam->formats(); }},
        {"camera_terminal", [&] { cam->camera_terminal(); }},
        {"stream_ctrl", [&] { cam->stream_ctrl(ZELVO_FRAME_FORMAT_YUYV, 640, 480); }},
        {"ctrl_len", [&] { cam->ctrl_len(zelvo_emu::DEFAULT_PU_ID, 0x02); }},
        {"on_status", [&] { cam->on_status([](zelvo_status_origin, int, int, int, const uint8_t *, std::size_t) {}); }},
        {"on_status(nullptr)", [&] { cam->on_status(nullptr); }},
        {"on_button", [&] { cam->on_button([](int, int) {}); }},
        {"rethrow_callback_error", [&] { cam->rethrow_callback_error(); }},
    };
    for (const auto &call : calls) {
      try {
        call.second();
        // ADD_FAILURE() doesn't leave the test, so the calls after a failing one are still tried.
        ADD_FAILURE() << call.first << ": no exception";
      } catch (const zelvo::error &e) {
        EXPECT_EQ(e.code(), ZELVO_ERROR_INVALID_PARAM) << call.first;
      }
    }
  }
  EXPECT_TRUE(owner);
  // One device is open, not two: close() released the first, and the move handed over the second
  // without opening or closing anything.
  EXPECT_EQ(ctx.open_devices(), 1);
}

TEST_F(CppEmu, NegotiationFailureThrowsInvalidMode) {
  add_camera();
  zelvo::context ctx;
  zelvo::device_handle cam = ctx.find_device().open();
  try {
    // 1234x567 is none of the four sizes that the emulated camera describes, so negotiation finds
    // nothing to ask for.
    cam.stream_ctrl(ZELVO_FRAME_FORMAT_YUYV, 1234, 567);
    FAIL() << "no exception";
  } catch (const zelvo::error &e) {
    EXPECT_EQ(e.code(), ZELVO_ERROR_INVALID_MODE);
    EXPECT_EQ(e.call(), "zelvo_get_stream_ctrl_format_size");
  }
  // The failed attempt leaves the handle usable, and the next negotiation on it succeeds.
  zelvo_stream_ctrl_block ctrl = cam.stream_ctrl(ZELVO_FRAME_FORMAT_YUYV, 640, 480, 0);
  EXPECT_EQ(ctrl.bInterfaceNumber, zelvo_emu::DEFAULT_VS_IF);
}

TEST_F(CppEmu, GenericControlsReturnCountsAndThrowStalls) {
  add_camera();
  zelvo::context ctx;
  zelvo::device_handle cam = ctx.find_device().open();
  const uint8_t pu = zelvo_emu::DEFAULT_PU_ID, brightness = 0x02;
  uint8_t value[2] = {};
  EXPECT_EQ(cam.get_ctrl(pu, brightness, value, 2), 2);  // a count, not ZELVO_SUCCESS
  // The value arrives low byte first: 0x80 0x00 gives 128 | 0 << 8 = 128. The shift binds tighter
  // than the or, so no brackets are needed.
  EXPECT_EQ(value[0] | value[1] << 8, 128);
  EXPECT_EQ(cam.get_ctrl(pu, brightness, value, 2, ZELVO_GET_MAX), 2);
  EXPECT_EQ(value[0] | value[1] << 8, 255);
  const uint8_t set[2] = {0x40, 0x00};
  EXPECT_EQ(cam.set_ctrl(pu, brightness, set, 2), 2);
  // Reads the value back from the camera, so the write is proved by its effect and not just by the
  // count it returned.
  cam.get_ctrl(pu, brightness, value, 2);
  EXPECT_EQ(value[0], 0x40);
  EXPECT_EQ(cam.ctrl_len(pu, brightness), 2);
  try {
    cam.get_ctrl(pu, 0x07, value, 2);  // saturation: the camera has none and stalls
    FAIL() << "no exception";
  } catch (const zelvo::error &e) {
    EXPECT_EQ(e.code(), ZELVO_ERROR_PIPE);
    EXPECT_STREQ(e.what(), "zelvo_get_ctrl: Pipe (-9)");
  }
}

TEST_F(CppEmu, CommitOnlyWhileIdle) {
  zelvo_emu::Device &emu = add_camera();
  emu.video();  // payloads as fast as the stream takes them
  zelvo::context ctx;
  zelvo::device_handle cam = ctx.find_device().open();
  zelvo::stream s = cam.open_stream(cam.stream_ctrl(ZELVO_FRAME_FORMAT_YUYV, 640, 480));
  // Negotiated on the same handle while the stream is open but not started; s still holds the
  // 640x480 block until the commit below replaces it.
  zelvo_stream_ctrl_block small = cam.stream_ctrl(ZELVO_FRAME_FORMAT_YUYV, 320, 240);
  s.commit(small);
  // Byte 3 of the committed block is its frame index, so this looks at what the camera was sent,
  // not at what the stream object remembers.
  EXPECT_EQ(emu.uvc().commit(zelvo_emu::DEFAULT_VS_IF).at(3), small.bFrameIndex);
  s.start();
  try {
    // The same block was accepted a moment ago, so being started is the one thing that makes this
    // call fail, and it fails as busy.
    s.commit(small);
    FAIL() << "no exception";
  } catch (const zelvo::error &e) {
    EXPECT_EQ(e.code(), ZELVO_ERROR_BUSY);
  }
  // Declared outside the lambda so that the frame found by the wait can be looked at after it.
  // Each try waits up to 100000 us, and wait_until() repeats it until one arrives.
  std::optional<zelvo::frame_view> f;
  ASSERT_TRUE(wait_until([&] { return (f = s.next_frame(100000)).has_value(); }));
  EXPECT_EQ(f->width(), 320u);  // the new commit took effect
  // YUYV needs two bytes per pixel, so 320 x 240 x 2 = 153600 bytes; a frame of the first mode
  // would be four times as long.
  EXPECT_EQ(f->size(), 320u * 240u * 2u);
  s.stop();
}

TEST_F(CppEmu, ObjectsMayBeDestroyedInAnyOrder) {
  add_camera();
  // Held by pointers so that the test can choose when the context and the device are destroyed,
  // instead of leaving it to the order of the locals.
  auto ctx = std::make_unique<zelvo::context>();
  auto dev = std::make_unique<zelvo::device>(ctx->find_device());
  zelvo::device_handle cam = dev->open();
  zelvo::stream s = cam.open_stream(cam.stream_ctrl(ZELVO_FRAME_FORMAT_YUYV, 640, 480));
  // The context, the device and the handle object go first; the stream keeps
  // what it needs open.
  ctx.reset();
  dev.reset();
  cam.close();
  EXPECT_FALSE(cam);
  // The move comes after the stream's makers are gone, so it can't lean on them; it passes the C
  // handle on and leaves null behind.
  zelvo::stream moved = std::move(s);
  EXPECT_EQ(s.get(), nullptr);
  EXPECT_NE(moved.get(), nullptr);
  moved.close();
  EXPECT_EQ(moved.get(), nullptr);
}

TEST_F(CppEmu, StatusAndButtonEventsReachStdFunctions) {
  zelvo_emu::Device &emu = add_camera();
  zelvo::context ctx;
  zelvo::device_handle cam = ctx.find_device().open();

  // The callbacks run on the event thread while the test reads here, so both sides take this lock
  // around events.
  std::mutex lock;
  std::vector<std::string> events;
  // The text holds each argument, so one string comparison checks them all. An empty payload
  // prints -1 and its data pointer is not read.
  cam.on_status([&](zelvo_status_origin origin, int event, int selector, int attribute, const uint8_t *data,
                    std::size_t len) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back("status " + std::to_string(origin) + " " + std::to_string(event) + " " +
                     std::to_string(selector) + " " + std::to_string(attribute) + " " + std::to_string(len) + ":" +
                     std::to_string(len ? data[0] : -1));
  });
  cam.on_button([&](int button, int state) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back("button " + std::to_string(button) + " " + std::to_string(state));
  });
  // Takes the lock itself, so it must not be called with the lock held: std::mutex can't be locked
  // twice by one thread.
  auto count = [&] {
    std::lock_guard<std::mutex> g(lock);
    return events.size();
  };

  // Brightness of the processing unit changed to 0x10; then button 1 pressed.
  emu.queue_status({0x01, zelvo_emu::DEFAULT_PU_ID, 0x00, 0x02, 0x00, 0x10});
  // Waiting here before the next packet is queued fixes the order of the two entries compared
  // below.
  ASSERT_TRUE(wait_until([&] { return count() >= 1; }));
  emu.queue_status({0x02, zelvo_emu::DEFAULT_VS_IF, 0x00, 0x01});
  ASSERT_TRUE(wait_until([&] { return count() >= 2; }));
  {
    std::lock_guard<std::mutex> g(lock);
    // After the unit id, the first packet's bytes 0x00, 0x02, 0x00, 0x10 become event 0, selector
    // 2, attribute 0 and one data byte, 16. The second packet adds a button entry but no status
    // entry, so each callback gets its own kind.
    EXPECT_EQ(events, (std::vector<std::string>{"status 18 0 2 0 1:16", "button 1 1"}));
  }

  // A callback that throws: the event thread carries on, the exception
  // comes back on this thread.
  cam.on_button([&](int, int) {
    {
      std::lock_guard<std::mutex> g(lock);
      events.push_back("threw");
    }
    throw std::runtime_error("button handler failed");
  });
  emu.queue_status({0x02, zelvo_emu::DEFAULT_VS_IF, 0x00, 0x00});
  // The exception is kept only after the callback has returned, so wait for
  // it rather than for the callback's own trace.
  std::string rethrown;
  // rethrow_callback_error() returns normally while nothing is kept, which makes this round return
  // false and try again. Once it throws, the text is saved and the wait ends.
  ASSERT_TRUE(wait_until([&] {
    try {
      cam.rethrow_callback_error();
      return false;
    } catch (const std::runtime_error &e) {
      rethrown = e.what();
      return true;
    }
  }));
  EXPECT_EQ(rethrown, "button handler failed");
  // Two entries from before and "threw": the handler ran once, and the status callback had no part
  // in it.
  EXPECT_EQ(count(), 3u);
  EXPECT_NO_THROW(cam.rethrow_callback_error());

  // Removing the callbacks: later events are dropped. The status transfer
  // is submitted again once an event has been handled: first wait for that
  // of the last one, then for that of the next.
  cam.on_status(nullptr);
  cam.on_button(nullptr);
  // One pending transfer means that the last event's work is finished. Without this wait, that
  // event's own submission could come after the count is read and pass for the next event's.
  ASSERT_TRUE(wait_until([&] { return emu.pending_urbs(zelvo_emu::DEFAULT_STATUS_EP) == 1; }));
  const uint64_t submitted = emu.urbs_submitted(zelvo_emu::DEFAULT_STATUS_EP);
  emu.queue_status({0x02, zelvo_emu::DEFAULT_VS_IF, 0x00, 0x01});
  // A count above the remembered one shows that the new packet has been handled, so a callback
  // still in place would have added its entry by now.
  ASSERT_TRUE(wait_until([&] { return emu.urbs_submitted(zelvo_emu::DEFAULT_STATUS_EP) > submitted; }));
  EXPECT_EQ(count(), 3u);
}

TEST_F(CppEmu, CallbackStreamDeliversFramesAndStopRethrowsWhatTheCallbackThrew) {
  zelvo_emu::Device &emu = add_camera();
  // A rate the frames fit at 3072 bytes per microframe: faster, the camera
  // would skip frames and the numbers below would not match its own.
  emu.video().fps(30);
  zelvo::context ctx;
  zelvo::device_handle cam = ctx.find_device().open();
  zelvo::stream s = cam.open_stream(cam.stream_ctrl(ZELVO_FRAME_FORMAT_YUYV, 640, 480, 30));

  std::mutex lock;
  std::vector<uint32_t> sequences;
  std::vector<std::string> problems;
  // The callback notes what it finds in problems, and the test judges it on its own thread after
  // the stream has stopped.
  s.start([&](zelvo::frame_view f) {
    std::lock_guard<std::mutex> g(lock);
    sequences.push_back(f.sequence());
    // The stride of 1280 is 640 pixels of two bytes, so the rows follow each other without
    // padding.
    if (f.width() != 640 || f.height() != 480 || f.format() != ZELVO_FRAME_FORMAT_YUYV || f.row_stride() != 1280)
      problems.push_back("shape of frame " + std::to_string(f.sequence()));
    // Sequence n is the camera's frame n - 1: compare the bytes.
    zelvo_emu::Bytes want = emu.video().frame_bytes(f.sequence() - 1);
    // The sizes are compared first, so memcmp() doesn't run past the end of a short frame.
    if (f.size() != want.size() || std::memcmp(f.data(), want.data(), want.size()) != 0)
      problems.push_back("bytes of frame " + std::to_string(f.sequence()));
    // The count equals 3 for one frame only, so there is a single exception, while the frame
    // itself is already recorded.
    if (sequences.size() == 3) throw std::runtime_error("enough");
  });
  EXPECT_TRUE(s.running());
  EXPECT_THROW(s.start(), zelvo::error);  // already running; the callback stays
  // Waits for a fourth frame, one past the throw, to show that an exception in the callback
  // doesn't end the stream.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> g(lock);
    return sequences.size() >= 4;
  }));
  try {
    s.stop();
    FAIL() << "the callback's exception was not rethrown";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "enough");
  }
  // stop() does its work before it rethrows, so the stream is down even though the call ended in
  // an exception.
  EXPECT_FALSE(s.running());
  std::lock_guard<std::mutex> g(lock);
  // The message is evaluated only when the check fails, so front() isn't called on an empty
  // vector.
  EXPECT_TRUE(problems.empty()) << problems.front();
  // Gaps between numbers are allowed, but a frame delivered twice or out of order is not.
  for (std::size_t i = 1; i < sequences.size(); ++i) EXPECT_LT(sequences[i - 1], sequences[i]);
}

TEST_F(CppEmu, PolledFramesIterateUntilNoneArrives) {
  zelvo_emu::Device &emu = add_camera();
  emu.video().frames(5);
  zelvo::context ctx;
  zelvo::device_handle cam = ctx.find_device().open();
  zelvo::stream s = cam.open_stream(cam.stream_ctrl(ZELVO_FRAME_FORMAT_YUYV, 320, 240));
  s.start();

  // The camera sends its frames as fast as the stream takes them; the range
  // ends once none came for 2 s, time enough between two of them on a
  // loaded machine, so by then all five have come.
  std::vector<uint32_t> seen;
  std::vector<zelvo::frame> kept;
  for (zelvo::frame_view f : s.frames(2000000)) {
    seen.push_back(f.sequence());
    kept.push_back(f.copy());  // the view is valid only until the loop advances
  }
  ASSERT_FALSE(seen.empty());
  // An upper bound and not an equality: polling gets the latest frame, so some of the five may
  // have been skipped.
  EXPECT_LE(seen.back(), 5u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
  for (const zelvo::frame &f : kept) {
    // The comparison runs after the loop, when the views are long invalid, so it passes only if
    // the copies own their bytes.
    zelvo_emu::Bytes want = emu.video().frame_bytes(f.sequence() - 1);
    ASSERT_EQ(f.size(), want.size());
    EXPECT_EQ(std::memcmp(f.data(), want.data(), want.size()), 0) << f.sequence();
  }
  // A running stream with nothing new gives an empty optional; the stopped one further down throws
  // for the same call.
  EXPECT_FALSE(s.next_frame(-1).has_value());  // nothing new

  s.stop();
  EXPECT_THROW(s.stop(), zelvo::error);  // not running
  try {
    s.next_frame(-1);
    FAIL() << "polling a stopped stream";
  } catch (const zelvo::error &e) {
    EXPECT_EQ(e.code(), ZELVO_ERROR_INVALID_PARAM);
  }
  s.close();
  EXPECT_THROW(s.start(), zelvo::error);  // closed
}

// ---------------------------------------------------------------- timeouts as std::chrono durations

TEST(CppTimeouts, DurationsBecomeTheCLibrarysMicroseconds) {
  using namespace std::chrono;
  using zelvo::detail::wait_of;
  // Zero turns into -1, the value that next_frame(-1) above uses to look without waiting.
  EXPECT_EQ(wait_of(milliseconds(0)), microseconds(-1));  // zero doesn't wait
  // Negative durations all collapse to -1 as well; -5 ms does not become -5000.
  EXPECT_EQ(wait_of(milliseconds(-5)), microseconds(-1));
  EXPECT_EQ(wait_of(nanoseconds(1)), microseconds(1));    // never rounded down to "don't wait"
  // Rounds up to whole microseconds: 1500 ns is 1.5 us and becomes 2, so a wait is never shorter
  // than asked.
  EXPECT_EQ(wait_of(nanoseconds(1500)), microseconds(2));
  EXPECT_EQ(wait_of(duration<double>(0.25)), microseconds(250000));
  EXPECT_EQ(wait_of(seconds(3)), microseconds(3000000));
  // 7200 s are 7,200,000,000 us, more than the 2,147,483,647 that an int32 can hold.
  EXPECT_EQ(wait_of(hours(2)), microseconds(7200000000LL));  // beyond int32: waited in slices
  EXPECT_EQ(wait_of(zelvo::forever), microseconds::max());
  // This many hours don't fit the 64-bit count of microseconds, so the conversion has to stop at
  // the maximum instead of overflowing.
  EXPECT_EQ(wait_of(hours::max()), microseconds::max());
  static_assert(noexcept(std::declval<zelvo::stream &>().try_stop()), "try_stop never throws");
}

// ---------------------------------------------------------------- controls

TEST(CppControlDescs, TheTableByName) {
  size_t n = 0;
  zelvo_control_descs(&n);
  EXPECT_EQ(zelvo::control_descs().size(), n);
  const zelvo_control_desc *ae = zelvo::find_control_desc("ae_mode");
  ASSERT_NE(ae, nullptr);
  EXPECT_STREQ(zelvo::value_name(*ae, ZELVO_AE_MODE_APERTURE_PRIORITY), "aperture priority");
  // A value without a name gives null, which is no error; a caller has to test for it before
  // printing.
  EXPECT_EQ(zelvo::value_name(*ae, 3), nullptr);
  EXPECT_EQ(zelvo::find_control_desc("nope"), nullptr);
  // The typed values keep the C call's types and parameter names.
  static_assert(std::is_same<decltype(zelvo::pantilt_abs_fields::pan), int32_t>::value, "");
  static_assert(std::is_same<decltype(zelvo::white_balance_component_fields::red), uint16_t>::value, "");
  static_assert(std::is_same<decltype(std::declval<zelvo::device_handle &>().get_brightness()), int16_t>::value,
                "one field: the value itself");
  static_assert(std::is_same<decltype(std::declval<zelvo::device_handle &>().get_zoom_rel()),
                             zelvo::zoom_rel_fields>::value,
                "several fields: their struct");
}

TEST_F(CppEmu, TypedControlsReadAndWriteThroughTheCCalls) {
  zelvo_emu::Device &emu = add_camera();
  zelvo::context ctx;
  zelvo::device_handle cam = ctx.find_device().open();
  // A camera that takes any value: the typed calls send theirs bit for bit.
  emu.uvc().check_ranges(false);
  EXPECT_EQ(cam.get_brightness(), 128);
  EXPECT_EQ(cam.get_brightness(ZELVO_GET_MAX), 255);
  // Below the camera's minimum of 0, yet it is sent as it stands: the typed calls don't clamp,
  // while set_control() in the next test does. Reading back -5 also shows that the sign survives
  // the two bytes.
  cam.set_brightness(-5);
  EXPECT_EQ(cam.get_brightness(), -5);
  // For this control the resolution request answers with a bitmap of the supported modes: 9 = 1 +
  // 8, so two of them.
  EXPECT_EQ(cam.get_ae_mode(ZELVO_GET_RES), 9);
  EXPECT_EQ(cam.get_exposure_abs(ZELVO_GET_MAX), 2047u);

  emu.uvc().set(zelvo_emu::DEFAULT_PU_ID, 0x0C, ZELVO_GET_CUR, {0x01, 0x02, 0x03, 0x04});
  zelvo::white_balance_component_fields wb = cam.get_white_balance_component();
  // Blue comes first and low byte first: 0x01 | 0x02 << 8 = 0x0201. The next two bytes give red in
  // the same way.
  EXPECT_EQ(wb.blue, 0x0201);
  EXPECT_EQ(wb.red, 0x0403);

  // Cleared so that the log holds just the request made below.
  emu.clear_control_log();
  // The camera doesn't offer this control, so the handler accepts the one write to selector 0x0D
  // and passes each other request on to the normal handling.
  emu.on_control([](const zelvo_emu::Setup &st, const zelvo_emu::Bytes &) {
    return st.bRequest == ZELVO_SET_CUR && st.selector() == 0x0D ? zelvo_emu::Reply::ok() : zelvo_emu::Reply::pass();
  });
  cam.set_pantilt_abs(-1, 256);
  std::vector<zelvo_emu::ControlRecord> log = emu.control_log();
  // A single record means that the typed call wrote at once, without asking for a range first.
  ASSERT_EQ(log.size(), 1u);
  // Two 32-bit values, low byte first: pan -1 is FF FF FF FF, and tilt 256 = 0x00000100 is 00 01
  // 00 00.
  EXPECT_EQ(log[0].data, (zelvo_emu::Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x00}));

  // A stall throws its code; a short reply, which the C call reports as a
  // count, throws too instead of handing out values that never came.
  struct row {
    std::function<void()> call;
    zelvo_error code;
    const char *what;
  };
  // Makes the default brightness one byte long where the control has two. The C call then returns
  // 1, which is not negative, so looking for an error code alone would miss it.
  emu.uvc().set(zelvo_emu::DEFAULT_PU_ID, 0x02, ZELVO_GET_DEF, {0x01});
  const row rows[] = {
      {[&] { cam.get_gain(); }, ZELVO_ERROR_PIPE, "zelvo_get_gain: Pipe (-9)"},
      {[&] { cam.set_saturation(1); }, ZELVO_ERROR_PIPE, "zelvo_set_saturation: Pipe (-9)"},
      {[&] { cam.get_brightness(ZELVO_GET_DEF); }, ZELVO_ERROR_IO,
       "zelvo_get_brightness (short reply of 1 bytes): I/O error (-1)"},
      {[&] { cam.get_input_select(); }, ZELVO_ERROR_NOT_SUPPORTED, "zelvo_get_input_select: Not supported (-12)"},
  };
  for (const row &r : rows) {
    try {
      r.call();
      ADD_FAILURE() << "no exception: " << r.what;
    } catch (const zelvo::error &e) {
      EXPECT_EQ(e.code(), r.code) << r.what;
      EXPECT_STREQ(e.what(), r.what);
    }
  }
}

TEST_F(CppEmu, ControlDiscoveryAndValuesByName) {
  add_camera();
  zelvo::context ctx;
  zelvo::device_handle cam = ctx.find_device().open();
  std::set<std::string> present;
  // The list can hold entries that the camera doesn't offer, so present has to be tested before a
  // control is used.
  for (const zelvo_control_info &c : cam.controls(false))
    if (c.present) present.insert(c.desc->name);
  EXPECT_EQ(present, (std::set<std::string>{"ae_mode", "exposure_abs", "brightness", "contrast", "request_error_code",
                                            "power_mode"}));

  zelvo_control_info exposure = cam.control_info("exposure_abs");
  EXPECT_EQ(exposure.answered, 0x1Fu);
  EXPECT_EQ(exposure.capabilities, ZELVO_CONTROL_CAP_GET | ZELVO_CONTROL_CAP_SET | ZELVO_CONTROL_CAP_DISABLED |
                                       ZELVO_CONTROL_CAP_AUTO_UPDATE);
  // Limits are arrays with one entry per field; a control with a single field uses index 0.
  EXPECT_EQ(exposure.max[0], 2047);

  EXPECT_EQ(cam.get_control("brightness"), std::vector<int64_t>{128});
  // Checked against the camera: clamped to its minimum, 0.
  cam.set_control("brightness", {-300});
  // -300 fits the control's 16 bits but lies below its minimum, so it is pulled up to 0 instead of
  // being refused.
  EXPECT_EQ(cam.get_control("brightness"), std::vector<int64_t>{0});
  EXPECT_EQ(cam.get_control("contrast", ZELVO_GET_MAX), std::vector<int64_t>{95});

  struct row {
    std::function<void()> call;
    zelvo_error code;
  };
  // "gain" is in the table but not in the camera: control_info() reports it as not supported,
  // while get_control() sends the request and gets the stall. "nope" is in no table, so it is not
  // found. 40000 doesn't fit a signed 16-bit field (at most 32767), so it is refused, not clamped,
  // and two values are too many for one field.
  const row rows[] = {
      {[&] { cam.control_info("gain"); }, ZELVO_ERROR_NOT_SUPPORTED},
      {[&] { cam.control_info("nope"); }, ZELVO_ERROR_NOT_FOUND},
      {[&] { cam.get_control("nope"); }, ZELVO_ERROR_NOT_FOUND},
      {[&] { cam.set_control("brightness", {40000}); }, ZELVO_ERROR_INVALID_PARAM},
      {[&] { cam.set_control("brightness", {1, 2}); }, ZELVO_ERROR_INVALID_PARAM},
      {[&] { cam.get_control("gain"); }, ZELVO_ERROR_PIPE},
  };
  for (const row &r : rows) {
    try {
      r.call();
      ADD_FAILURE() << "no exception for code " << r.code;
    } catch (const zelvo::error &e) {
      EXPECT_EQ(e.code(), r.code);
    }
  }
  uint8_t guid[16] = {};
  // A unit that isn't found gives null and no exception, so the result must be tested before use.
  EXPECT_EQ(cam.find_extension_unit(guid), nullptr);
}

TEST_F(CppEmu, PollsTellFramesFromTimeouts) {
  using namespace std::chrono_literals;
  zelvo_emu::Device &emu = add_camera();
  emu.video().frames(3);
  zelvo::context ctx;
  zelvo::device_handle cam = ctx.find_device().open();
  zelvo::stream s = cam.open_stream(cam.stream_ctrl(ZELVO_FRAME_FORMAT_YUYV, 320, 240));
  // A single poll needs a started stream and throws without one, whereas the range from polls() is
  // just empty when the stream doesn't run, as shown further down.
  EXPECT_THROW(s.poll(10ms), zelvo::error);  // not started
  s.start();

  // Frames up to the last of the three (a poll gets the latest, so some may
  // be skipped), then timeouts: the camera has nothing more to send. The
  // loop decides what a timeout means; a wake-up is neither.
  std::vector<uint32_t> frames;
  int timeouts_after_last = 0;
  // The range doesn't end on a timeout, so the loop needs a limit of its own in case the frames
  // never come.
  const auto give_up = std::chrono::steady_clock::now() + zelvo_test::kPatience;
  for (const zelvo::stream::polled &p : s.polls(100ms)) {
    ASSERT_EQ(bool(p), p.status == zelvo::stream::wait_status::frame);
    if (p.status == zelvo::stream::wait_status::frame) {
      ASSERT_TRUE(p.frame.has_value());
      frames.push_back(p.frame->sequence());
    } else {
      EXPECT_FALSE(p.frame.has_value());
    }
    const bool done = !frames.empty() && frames.back() == 3;
    // The counter moves only for timeouts after frame 3, because the conditions before it are
    // tested first. Reaching a second one shows that the first didn't end the range.
    if (done && p.status == zelvo::stream::wait_status::timeout && ++timeouts_after_last == 2) break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the frames never came";
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), 3u);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_LT(frames[i - 1], frames[i]);
  EXPECT_EQ(timeouts_after_last, 2);
  EXPECT_EQ(s.poll(0ms).status, zelvo::stream::wait_status::timeout);  // zero: no wait
  EXPECT_FALSE(s.next_frame(1ms).has_value());

  // try_stop() returns its result as a code, so it can be used where an exception must not get
  // out.
  EXPECT_EQ(s.try_stop(), ZELVO_SUCCESS);
  EXPECT_FALSE(s.running());
  EXPECT_EQ(s.try_stop(), ZELVO_ERROR_INVALID_PARAM);  // already stopped: said, not thrown
  // A range over a stream that no longer runs is empty.
  int after_stop = 0;
  for (const zelvo::stream::polled &p : s.polls(10ms)) {
    (void)p;
    ++after_stop;
  }
  EXPECT_EQ(after_stop, 0);
  s.close();
  EXPECT_EQ(s.try_stop(), ZELVO_ERROR_INVALID_PARAM);
}

TEST_F(CppEmu, PollsWithoutLimitEndWhenAnotherThreadStops) {
  zelvo_emu::Device &emu = add_camera();
  emu.video().frames(1);
  zelvo::context ctx;
  zelvo::device_handle cam = ctx.find_device().open();
  zelvo::stream s = cam.open_stream(cam.stream_ctrl(ZELVO_FRAME_FORMAT_YUYV, 320, 240));
  s.start();
  // The stopper thread works on the C handle, while the loop below goes on using the stream
  // object.
  zelvo_stream_handle *strmh = s.get();
  std::atomic<bool> seen_frame{false};
  std::thread stopper([&] {
    // Stops once the loop has its frame and waits again for one that never comes.
    if (wait_until([&] { return seen_frame.load(); })) {
      // Waits until the loop sleeps on the condition, so that the stop has to wake a sleeping
      // thread and not merely be noticed before the next wait.
      wait_until([&] { return zelvo_test::has_waiter(strmh->frame_cond); });
    }
    // Runs whether or not the waits succeeded: without a stop the loop below would have no end,
    // and neither would the join.
    zelvo_stream_stop(strmh);
  });
  std::vector<zelvo::stream::wait_status> seen;
  for (const zelvo::stream::polled &p : s.polls(zelvo::forever)) {
    seen.push_back(p.status);
    if (p.status == zelvo::stream::wait_status::frame) seen_frame = true;
  }
  // Joined before the assertions, because a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  stopper.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), zelvo::stream::wait_status::frame);
  // A wait without limit can't time out, so the stop may show up as a wake-up or just as the end
  // of the range, but not as a timeout.
  for (zelvo::stream::wait_status st : seen) EXPECT_NE(st, zelvo::stream::wait_status::timeout);
}

}  // namespace
