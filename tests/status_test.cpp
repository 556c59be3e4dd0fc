// Status packets: classification and dispatch on a hand-built description,
// and the callbacks fired by packets from the emulated camera's interrupt
// endpoint.
#include <gtest/gtest.h>
#include <libusb.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_fixture.h"
#include "wait.h"
#include "internal.h"
#include "list.h"

namespace {

// One recorded callback, status or button.
struct Call {
  // Tells which of the fields below carry meaning; the callbacks fill the other kind's fields with
  // zeros, so check this before reading any of them.
  enum Kind { Status, Button } kind;
  int origin, event, selector, attribute;  // status
  std::vector<uint8_t> data;               // status
  // The pointer exactly as the handler passed it, kept only to compare addresses. The bytes are
  // copied into data because the packet buffer may be gone once the callback returns.
  const void *data_ptr;
  int button, state;                       // button
  void *user;
};

// Collects what the callbacks report. Both static callbacks find their Recorder through the user
// pointer, so it must outlive its registration on the handle.
struct Recorder {
  // Callbacks from the emulated camera run on the event thread.
  std::mutex mu;
  // Grows in step with threads under mu, so calls[i] ran on threads[i]. The StatusDispatch tests
  // read it without the lock because their callbacks run synchronously on the test's own thread.
  std::vector<Call> calls;
  std::vector<pthread_t> threads;

  void add(Call c) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(c));
    // Taken inside the callback, so this is the thread that delivered the event and not the one
    // that later inspects the record.
    threads.push_back(pthread_self());
  }
  // Returns a copy, so a test can examine it while the event thread goes on adding calls. The
  // thread list is not included; tests that need it lock mu themselves.
  std::vector<Call> snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu);
    calls.clear();
    threads.clear();
  }

  static void on_status(zelvo_status_origin origin, int event, int selector, int attribute, void *data,
                        size_t data_len, void *user) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    static_cast<Recorder *>(user)->add(Call{Call::Status, origin, event, selector, attribute,
                                            std::vector<uint8_t>(bytes, bytes + data_len), data, 0, 0, user});
  }
  static void on_button(int button, int state, void *user) {
    static_cast<Recorder *>(user)->add(Call{Call::Button, 0, 0, 0, 0, {}, nullptr, button, state, user});
  }
};

// A handle over a description with camera terminal 1, processing unit 2 and,
// as entities the status handler must not report, selector unit 4 and
// extension unit 5. Built by hand: the dispatch needs no device.
class StatusDispatch : public ::testing::Test {
 protected:
  // Only the addresses of fixture members go into the entity lists, so a test can still change an
  // ID after this has run. IDs 0, 3 and 9 belong to nothing here.
  void SetUp() override {
    ct.bTerminalID = 1;
    ct.wTerminalType = ZELVO_ITT_CAMERA;
    pu.bUnitID = 2;
    su.bUnitID = 4;
    xu.bUnitID = 5;
    zelvo::list_append(info.control_interface.input_terminals, &ct);
    zelvo_processing_unit *pu_head = nullptr;
    zelvo::list_append(pu_head, &pu);
    info.control_interface.processing_units = pu_head;
    zelvo::list_append(info.control_interface.selector_units, &su);
    zelvo::list_append(info.control_interface.extension_units, &xu);
    devh.description = &info;
    zelvo_set_status_callback(&devh, &Recorder::on_status, &rec);
    zelvo_set_button_callback(&devh, &Recorder::on_button, &rec);
  }

  // Dispatches the packet as a completed transfer whose buffer is exactly the
  // packet's size, so a read past the actual length is caught by ASan.
  void dispatch(const std::vector<uint8_t> &packet) {
    // An empty packet still gets a one-byte allocation, while both lengths in the transfer stay 0.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[packet.size() ? packet.size() : 1]);
    // The data pointer of an empty vector may be null, which memcpy does not allow even for zero
    // bytes.
    if (!packet.empty()) std::memcpy(buf.get(), packet.data(), packet.size());
    libusb_transfer xfer{};
    xfer.buffer = buf.get();
    xfer.length = int(packet.size());
    xfer.actual_length = int(packet.size());
    xfer.status = LIBUSB_TRANSFER_COMPLETED;
    zelvo_process_status_xfer(&devh, &xfer);
  }

  // Value-initialised, so the IDs start at 0 and the list heads that SetUp appends to start null.
  zelvo_input_terminal ct{};
  zelvo_processing_unit pu{};
  zelvo_selector_unit su{};
  zelvo_extension_unit xu{};
  zelvo_device_info info{};
  zelvo_device_handle devh{};
  Recorder rec;
};

// One row for both fixtures: the hand-built description and the emulated camera run the same
// table, so a new row must hold for the entities of both.
struct PacketCase {
  const char *name;
  std::vector<uint8_t> packet;
  bool expect_call;
  Call expected;  // meaningful when expect_call
};

// Builds the expected side of a comparison. The null data_ptr and user are placeholders:
// expect_call_matches skips the first and takes the second as an argument.
Call status_call(int origin, int selector, int attribute, std::vector<uint8_t> data) {
  return Call{Call::Status, origin, 0, selector, attribute, std::move(data), nullptr, 0, 0, nullptr};
}
Call button_call(int button, int state) {
  return Call{Call::Button, 0, 0, 0, 0, {}, nullptr, button, state, nullptr};
}
// Fills the expected field of rows that produce no call. Its kind is Status through
// zero-initialisation, but nothing compares it.
const Call kNone{};

// The rows fix the packet layout. Byte 0 is the type, with its upper four bits ignored: 0x21
// counts as 1 and 0xF2 as 2. A control packet goes on with entity, event, selector, attribute and
// value bytes, and needs at least 5 bytes; 01 02 00 02 01 10 20 gives origin 0x12, selector 2,
// attribute 1 and value 10 20. A button packet holds button, event and state, and needs at least
// 4. Origins are literal numbers, which pins the values of the public constants.
const std::vector<PacketCase> &packet_cases() {
  static const std::vector<PacketCase> cases = {
      {"processing unit change", {0x01, 0x02, 0x00, 0x0B, 0x00}, true, status_call(0x12, 11, 0, {})},
      {"camera terminal change", {0x01, 0x01, 0x00, 0x0B, 0x00}, true, status_call(0x11, 11, 0, {})},
      {"value bytes passed on", {0x01, 0x02, 0x00, 0x02, 0x01, 0x10, 0x20}, true,
       status_call(0x12, 2, 1, {0x10, 0x20})},
      {"attribute passed unchanged", {0x01, 0x01, 0x00, 0x04, 0xFF, 0x7F}, true, status_call(0x11, 4, 255, {0x7F})},
      {"high bits of type ignored", {0x21, 0x02, 0x00, 0x0B, 0x00}, true, status_call(0x12, 11, 0, {})},
      {"extension unit ignored", {0x01, 0x05, 0x00, 0x0B, 0x00}, false, kNone},
      {"selector unit ignored", {0x01, 0x04, 0x00, 0x0B, 0x00}, false, kNone},
      {"unknown entity ignored", {0x01, 0x09, 0x00, 0x0B, 0x00}, false, kNone},
      {"originator 0 ignored", {0x01, 0x00, 0x00, 0x0B, 0x00}, false, kNone},
      {"event other than change ignored", {0x01, 0x02, 0x01, 0x0B, 0x00}, false, kNone},
      {"4-byte control packet ignored", {0x01, 0x02, 0x00, 0x0B}, false, kNone},
      {"1-byte control packet ignored", {0x01}, false, kNone},
      {"type 3 ignored", {0x03, 0x02, 0x00, 0x0B, 0x00}, false, kNone},
      {"type 0 ignored", {0x00, 0x02, 0x00, 0x0B, 0x00}, false, kNone},
      {"button pressed", {0x02, 0x01, 0x00, 0x01}, true, button_call(1, 1)},
      {"button released, trailing bytes", {0x02, 0x03, 0x00, 0x00, 0xAA, 0xBB}, true, button_call(3, 0)},
      {"high bits of streaming type ignored", {0xF2, 0x01, 0x00, 0x01}, true, button_call(1, 1)},
      {"3-byte button packet ignored", {0x02, 0x01, 0x00}, false, kNone},
      {"2-byte button packet ignored", {0x02, 0x01}, false, kNone},
      {"streaming event other than button ignored", {0x02, 0x01, 0x01, 0x01}, false, kNone},
      {"empty packet ignored", {}, false, kNone},
  };
  return cases;
}

// A failed ASSERT here leaves only this helper, not the calling test, so the fields of the wrong
// kind are not compared. The data pointer is left out because buffer addresses differ from run to
// run.
void expect_call_matches(const Call &got, const Call &want, void *user) {
  ASSERT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.user, user);
  if (want.kind == Call::Status) {
    EXPECT_EQ(got.origin, want.origin);
    EXPECT_EQ(got.event, 0);
    EXPECT_EQ(got.selector, want.selector);
    EXPECT_EQ(got.attribute, want.attribute);
    EXPECT_EQ(got.data, want.data);
  } else {
    EXPECT_EQ(got.button, want.button);
    EXPECT_EQ(got.state, want.state);
  }
}

TEST_F(StatusDispatch, PacketTable) {
  for (const auto &c : packet_cases()) {
    SCOPED_TRACE(c.name);
    // The recorder is shared by all rows, so a call left from the previous row would be counted
    // for this one.
    rec.clear();
    dispatch(c.packet);
    if (!c.expect_call) {
      EXPECT_TRUE(rec.calls.empty());
      continue;
    }
    // Has to be an ASSERT: with no call recorded, the index on the next line would be out of
    // range.
    ASSERT_EQ(rec.calls.size(), 1u);
    expect_call_matches(rec.calls[0], c.expected, &rec);
  }
}

TEST_F(StatusDispatch, ValueBytesPointIntoThePacket) {
  std::vector<uint8_t> packet(32, 0xA5);
  packet[0] = 0x01;
  packet[1] = 0x02;
  packet[2] = 0x00;
  uint8_t buf[32];
  std::memcpy(buf, packet.data(), sizeof buf);
  // Called directly because dispatch() copies the packet into a buffer of its own, which would
  // leave no known address to compare with.
  zelvo_process_control_status(&devh, buf, int(sizeof buf));
  ASSERT_EQ(rec.calls.size(), 1u);
  // The value starts after the 5 leading bytes, so a 32-byte packet leaves 32 - 5 = 27 of them.
  EXPECT_EQ(rec.calls[0].data_ptr, buf + 5);
  EXPECT_EQ(rec.calls[0].data.size(), 27u);
}

TEST_F(StatusDispatch, ActualLengthBeyondBufferIsNotTrusted) {
  // A transfer claiming more bytes than its buffer holds: only the buffer is read.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[6]{0x01, 0x02, 0x00, 0x0B, 0x00, 0x42});
  // The status stays 0, which is LIBUSB_TRANSFER_COMPLETED.
  libusb_transfer xfer{};
  xfer.buffer = buf.get();
  xfer.length = 6;
  xfer.actual_length = 32;
  zelvo_process_status_xfer(&devh, &xfer);
  ASSERT_EQ(rec.calls.size(), 1u);
  // The smaller length, 6, governs: after the 5 leading bytes exactly one value byte is left.
  EXPECT_EQ(rec.calls[0].data, std::vector<uint8_t>{0x42});
}

// Both packets produce a call when given their true lengths, as the table shows, so the silence
// here can only come from the negative length.
TEST_F(StatusDispatch, NegativeLengthsAreIgnored) {
  uint8_t control[5] = {0x01, 0x02, 0x00, 0x0B, 0x00};
  uint8_t button[4] = {0x02, 0x01, 0x00, 0x01};
  zelvo_process_control_status(&devh, control, -1);
  zelvo_process_streaming_status(&devh, button, -4);
  libusb_transfer xfer{};
  xfer.buffer = control;
  xfer.length = 5;
  xfer.actual_length = -5;
  zelvo_process_status_xfer(&devh, &xfer);
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(StatusDispatch, TerminalIsPreferredOverUnitWithTheSameId) {
  // SetUp has already linked this unit, so both lists now hold an entity with ID 1. A search that
  // began with the units would report the processing unit instead.
  pu.bUnitID = 1;  // same id as the camera terminal: the terminal list is walked first
  dispatch({0x01, 0x01, 0x00, 0x03, 0x00});
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].origin, ZELVO_STATUS_ORIGIN_CAMERA_TERMINAL);
}

TEST_F(StatusDispatch, SecondEntityOfAListIsFound) {
  zelvo_processing_unit pu2{};
  pu2.bUnitID = 7;
  // SetUp put the unit with ID 2 at the head, so finding ID 7 means following the list past its
  // first element. The list keeps the address of a local, so nothing may be dispatched after this
  // test body.
  zelvo::list_append(info.control_interface.processing_units, &pu2);
  dispatch({0x01, 0x07, 0x00, 0x03, 0x00});
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].origin, ZELVO_STATUS_ORIGIN_PROCESSING_UNIT);
}

TEST_F(StatusDispatch, UnsetCallbacksDropEventsAndUserDataFollowsTheSetter) {
  zelvo_set_status_callback(&devh, nullptr, nullptr);
  zelvo_set_button_callback(&devh, nullptr, nullptr);
  dispatch({0x01, 0x02, 0x00, 0x0B, 0x00});
  dispatch({0x02, 0x01, 0x00, 0x01});
  EXPECT_TRUE(rec.calls.empty());

  Recorder other;
  zelvo_set_status_callback(&devh, &Recorder::on_status, &other);
  zelvo_set_button_callback(&devh, &Recorder::on_button, &other);
  dispatch({0x01, 0x02, 0x00, 0x0B, 0x00});
  dispatch({0x02, 0x01, 0x00, 0x01});
  // The first recorder must stay empty: replacing a callback replaces its user pointer too, and
  // later events go to the new one alone.
  EXPECT_TRUE(rec.calls.empty());
  ASSERT_EQ(other.calls.size(), 2u);
  EXPECT_EQ(other.calls[0].user, &other);
  EXPECT_EQ(other.calls[1].user, &other);
}

TEST_F(StatusDispatch, HandleWithoutDescriptionIgnoresControlPackets) {
  // Without a description there is no entity list to look the originator up in. The same packet
  // produces a call when the description is set.
  devh.description = nullptr;
  dispatch({0x01, 0x02, 0x00, 0x0B, 0x00});
  EXPECT_TRUE(rec.calls.empty());
}

// Only cancellation and a vanished device end the cycle of resubmission; a status value outside
// libusb's enumeration, here 99, counts as a passing failure.
TEST(StatusResubmission, ByTransferStatus) {
  const struct {
    int status;
    bool resubmits;
  } cases[] = {
      {LIBUSB_TRANSFER_COMPLETED, true}, {LIBUSB_TRANSFER_ERROR, true},    {LIBUSB_TRANSFER_TIMED_OUT, true},
      {LIBUSB_TRANSFER_CANCELLED, false}, {LIBUSB_TRANSFER_STALL, true},    {LIBUSB_TRANSFER_NO_DEVICE, false},
      {LIBUSB_TRANSFER_OVERFLOW, true},  {99, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(zelvo::status_transfer_resubmits(c.status), c.resubmits);
  }
}

// ------------------------------------------------------------ from the device

using device_fixture::EmulatedCameras;
using zelvo_test::wait_until;
namespace emu = zelvo_emu;

// A packet that always reaches the button callback: queued after the packet
// under test, its arrival shows that the one before was consumed (and the
// transfer resubmitted), since the endpoint delivers in order.
const std::vector<uint8_t> kSentinel = {0x02, 0x7E, 0x00, 0x01};

// The table's button rows use buttons 1 and 3, so button 0x7E cannot be mistaken for a packet
// under test.
bool is_sentinel(const Call &c) { return c.kind == Call::Button && c.button == 0x7E && c.state == 1; }

// Runs packets through a real open handle: open_camera() registers the recorder, a test queues
// packets on cam_, and calls_until_sentinel() waits for them to pass through the library before
// anything is checked.
class StatusEvents : public EmulatedCameras {
 protected:
  void open_camera(bool caller_context = false) {
    cam_ = &add_camera("S");
    init(caller_context);
    dev_ = find("S");
    ASSERT_NE(dev_, nullptr);
    devh_ = open(dev_);
    ASSERT_NE(devh_, nullptr);
    // With no status transfer no packet could ever arrive, and each later wait would run to its
    // time limit before failing.
    ASSERT_NE(devh_->status_transfer, nullptr);
    zelvo_set_status_callback(devh_, &Recorder::on_status, &rec_);
    zelvo_set_button_callback(devh_, &Recorder::on_button, &rec_);
  }

  // Closes the handle before dropping the device reference, and nulls both so that TearDown can
  // call this again after a test has closed the camera itself.
  void close_camera() {
    if (devh_) zelvo_close(devh_);
    devh_ = nullptr;
    if (dev_) zelvo_unref_device(dev_);
    dev_ = nullptr;
  }

  void TearDown() override {
    close_camera();
    EmulatedCameras::TearDown();
  }

  // Calls recorded up to and including the sentinel; fails when it never came.
  std::vector<Call> calls_until_sentinel() {
    cam_->queue_status(kSentinel);
    bool seen = wait_until([&] {
      auto calls = rec_.snapshot();
      return !calls.empty() && is_sentinel(calls.back());
    });
    EXPECT_TRUE(seen) << "the sentinel packet was not delivered";
    auto calls = rec_.snapshot();
    // Removes the sentinel from the copy only; it stays in rec_. A second use needs rec_.clear()
    // first, or the old sentinel would end the wait at once.
    if (seen) calls.pop_back();
    return calls;
  }

  // The event thread changes this flag while the test polls it, hence the atomic load.
  bool status_in_flight() { return __atomic_load_n(&devh_->status_in_flight, __ATOMIC_ACQUIRE) != 0; }

  // Close gives up waiting for the cancelled status transfer after 2 s: one
  // that took that long missed its completion. The bound stays just under
  // that, all the room a loaded machine can be given.
  static constexpr std::chrono::milliseconds kCloseLimit{1900};

  emu::Device *cam_ = nullptr;
  zelvo_device *dev_ = nullptr;
  zelvo_device_handle *devh_ = nullptr;
  Recorder rec_;
};

TEST_F(StatusEvents, PacketsFromTheInterruptEndpoint) {
  open_camera();
  // The default camera has camera terminal 1 and processing unit 2; its
  // output terminal 3 is not an entity that reports.
  std::vector<PacketCase> cases = packet_cases();
  cases.push_back({"output terminal ignored", {0x01, 0x03, 0x00, 0x0B, 0x00}, false, kNone});
  std::vector<uint8_t> full(32, 0x55);
  full[0] = 0x01, full[1] = 0x02, full[2] = 0x00, full[3] = 0x07, full[4] = 0x00;
  // Five leading bytes and 27 value bytes fill the 32-byte packet.
  cases.push_back({"32-byte packet", full, true, status_call(0x12, 7, 0, std::vector<uint8_t>(27, 0x55))});
  for (const auto &c : cases) {
    // Entities 4 and 5 of the hand-built description don't exist here either.
    SCOPED_TRACE(c.name);
    // Also drops the previous row's sentinel, without which the wait below could finish before
    // this row's packet arrived.
    rec_.clear();
    cam_->queue_status(c.packet);
    std::vector<Call> calls = calls_until_sentinel();
    if (!c.expect_call) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    expect_call_matches(calls[0], c.expected, &rec_);
  }
}

TEST_F(StatusEvents, CallbacksRunOnTheEventThread) {
  open_camera();
  cam_->queue_status({0x01, 0x01, 0x00, 0x0B, 0x00});
  calls_until_sentinel();
  // The thread list is read directly, as snapshot() copies only the calls. Two entries are
  // expected: the packet and the sentinel behind it.
  std::lock_guard<std::mutex> lock(rec_.mu);
  ASSERT_EQ(rec_.threads.size(), 2u);
  for (pthread_t t : rec_.threads) {
    EXPECT_FALSE(pthread_equal(t, pthread_self()));
    EXPECT_TRUE(pthread_equal(t, ctx_->event_thread));
  }
}

TEST_F(StatusEvents, EventsWithoutACallbackAreDropped) {
  open_camera();
  zelvo_set_status_callback(devh_, nullptr, nullptr);
  zelvo_set_button_callback(devh_, nullptr, nullptr);
  // Read before queueing, so that the two resubmissions can be counted from a known base.
  const uint64_t submitted = cam_->urbs_submitted(emu::DEFAULT_STATUS_EP);
  cam_->queue_status({0x01, 0x02, 0x00, 0x0B, 0x00});
  cam_->queue_status({0x02, 0x01, 0x00, 0x01});
  // Both consumed: the transfer was resubmitted after each.
  ASSERT_TRUE(wait_until([&] { return cam_->urbs_submitted(emu::DEFAULT_STATUS_EP) == submitted + 2; }));
  // The button callback alone is enough to see the sentinel. Had the earlier button event been
  // held back instead of dropped, it would show up in front of it.
  zelvo_set_button_callback(devh_, &Recorder::on_button, &rec_);
  EXPECT_TRUE(calls_until_sentinel().empty());
}

// Completions with a failure status: resubmitted or the endpoint goes quiet.
TEST_F(StatusEvents, ResubmissionByCompletionStatus) {
  const struct {
    const char *name;
    int urb_status;  // as the kernel reports it
    bool resubmitted;
  } cases[] = {
      {"stall", -EPIPE, true},
      {"overflow", -EOVERFLOW, true},
      {"protocol error", -EPROTO, true},
      {"no device", -ENODEV, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    open_camera();
    rec_.clear();
    cam_->fail_transfers(emu::DEFAULT_STATUS_EP, c.urb_status);
    if (c.resubmitted) {
      EXPECT_TRUE(calls_until_sentinel().empty());
      EXPECT_TRUE(status_in_flight());
    } else {
      // The flag must fall before the count below is taken; from then on the number of submissions
      // has to stand still.
      ASSERT_TRUE(wait_until([&] { return !status_in_flight(); }));
      const uint64_t submitted = cam_->urbs_submitted(emu::DEFAULT_STATUS_EP);
      cam_->queue_status(kSentinel);
      // That nothing happens cannot be waited for, so a fixed interval stands in for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(rec_.snapshot().empty());
      EXPECT_EQ(cam_->urbs_submitted(emu::DEFAULT_STATUS_EP), submitted);
      EXPECT_EQ(cam_->pending_urbs(emu::DEFAULT_STATUS_EP), 0u);
    }
    const auto start = std::chrono::steady_clock::now();
    close_camera();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kCloseLimit);
    // Each case starts over with a new context and a new camera of the same serial, so both are
    // taken down here. Clearing ctx_ keeps the fixture from holding a pointer to the context that
    // has just been shut down.
    zelvo_exit(ctx_);
    ctx_ = nullptr;
    bench_->remove(*cam_);
  }
}

TEST_F(StatusEvents, FailedResubmitSilencesTheEndpointAndCloseReturns) {
  open_camera();
  // The transfer is already in flight from the open, so the refusal meets its resubmission: the
  // first packet is still delivered and only what follows is lost.
  cam_->fail_submit(1, EIO, emu::DEFAULT_STATUS_EP);
  cam_->queue_status({0x02, 0x01, 0x00, 0x01});
  ASSERT_TRUE(wait_until([&] { return rec_.snapshot().size() == 1 && !status_in_flight(); }));
  cam_->queue_status(kSentinel);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rec_.snapshot().size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  close_camera();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCloseLimit);
}

TEST_F(StatusEvents, ADeviceOpenedAfterTheLastCloseGetsItsEventsDelivered) {
  emu::Device &second = add_camera("T");
  open_camera();
  close_camera();
  // Closing the last handle stops the event thread, so the open below has to start one again for
  // the sentinel to arrive.
  EXPECT_EQ(ctx_->event_thread_running, 0);
  dev_ = find("T");
  devh_ = open(dev_);
  ASSERT_NE(devh_, nullptr);
  // The helpers queue on cam_, so it must point to the camera that is now open.
  cam_ = &second;
  zelvo_set_button_callback(devh_, &Recorder::on_button, &rec_);
  EXPECT_TRUE(calls_until_sentinel().empty());
}

TEST_F(StatusEvents, CallerSuppliedContextDeliversOnTheThreadHandlingEvents) {
  open_camera(/*caller_context=*/true);
  cam_->queue_status({0x01, 0x02, 0x00, 0x0B, 0x00});
  // Nobody handles events: nothing is delivered.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(rec_.snapshot().empty());
  // This thread handles them: the callback runs here.
  const auto end = std::chrono::steady_clock::now() + zelvo_test::kPatience;
  // Each pass handles events for at most 10 ms (10000 microseconds) and then checks the record and
  // the deadline again, so a missing event fails the test instead of hanging it.
  while (rec_.snapshot().empty() && std::chrono::steady_clock::now() < end) {
    timeval tv{0, 10000};
    libusb_handle_events_timeout_completed(usb_, &tv, nullptr);
  }
  auto calls = rec_.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].origin, ZELVO_STATUS_ORIGIN_PROCESSING_UNIT);
  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_TRUE(pthread_equal(rec_.threads[0], pthread_self()));
}

}  // namespace
