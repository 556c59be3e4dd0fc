// Status packets: classification and dispatch on a hand-built description,
// and the callbacks fired by packets from the emulated camera's interrupt
// endpoint.
#include <gtest/gtest.h>
#include <libusb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"
#include "list.h"

namespace {

// One recorded callback, status or button.
struct Call {
  enum Kind { Status, Button } kind;
  int origin, event, selector, attribute;  // status
  std::vector<uint8_t> data;               // status
  const void *data_ptr;
  int button, state;                       // button
  void *user;
};

struct Recorder {
  std::vector<Call> calls;

  static void on_status(zelvo_status_origin origin, int event, int selector, int attribute, void *data,
                        size_t data_len, void *user) {
    auto *self = static_cast<Recorder *>(user);
    const auto *bytes = static_cast<const uint8_t *>(data);
    self->calls.push_back(Call{Call::Status, origin, event, selector, attribute,
                               std::vector<uint8_t>(bytes, bytes + data_len), data, 0, 0, user});
  }
  static void on_button(int button, int state, void *user) {
    auto *self = static_cast<Recorder *>(user);
    self->calls.push_back(Call{Call::Button, 0, 0, 0, 0, {}, nullptr, button, state, user});
  }
};

// A handle over a description with camera terminal 1, processing unit 2 and,
// as entities the status handler must not report, selector unit 4 and
// extension unit 5. Built by hand: the dispatch needs no device.
class StatusDispatch : public ::testing::Test {
 protected:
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
    std::unique_ptr<uint8_t[]> buf(new uint8_t[packet.size() ? packet.size() : 1]);
    if (!packet.empty()) std::memcpy(buf.get(), packet.data(), packet.size());
    libusb_transfer xfer{};
    xfer.buffer = buf.get();
    xfer.length = int(packet.size());
    xfer.actual_length = int(packet.size());
    xfer.status = LIBUSB_TRANSFER_COMPLETED;
    zelvo_process_status_xfer(&devh, &xfer);
  }

  zelvo_input_terminal ct{};
  zelvo_processing_unit pu{};
  zelvo_selector_unit su{};
  zelvo_extension_unit xu{};
  zelvo_device_info info{};
  zelvo_device_handle devh{};
  Recorder rec;
};

struct PacketCase {
  const char *name;
  std::vector<uint8_t> packet;
  bool expect_call;
  Call expected;  // meaningful when expect_call
};

Call status_call(int origin, int selector, int attribute, std::vector<uint8_t> data) {
  return Call{Call::Status, origin, 0, selector, attribute, std::move(data), nullptr, 0, 0, nullptr};
}
Call button_call(int button, int state) {
  return Call{Call::Button, 0, 0, 0, 0, {}, nullptr, button, state, nullptr};
}
const Call kNone{};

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
    rec.calls.clear();
    dispatch(c.packet);
    if (!c.expect_call) {
      EXPECT_TRUE(rec.calls.empty());
      continue;
    }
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
  zelvo_process_control_status(&devh, buf, int(sizeof buf));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].data_ptr, buf + 5);
  EXPECT_EQ(rec.calls[0].data.size(), 27u);
}

TEST_F(StatusDispatch, ActualLengthBeyondBufferIsNotTrusted) {
  // A transfer claiming more bytes than its buffer holds: only the buffer is read.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[6]{0x01, 0x02, 0x00, 0x0B, 0x00, 0x42});
  libusb_transfer xfer{};
  xfer.buffer = buf.get();
  xfer.length = 6;
  xfer.actual_length = 32;
  zelvo_process_status_xfer(&devh, &xfer);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].data, std::vector<uint8_t>{0x42});
}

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
  pu.bUnitID = 1;  // same id as the camera terminal: the terminal list is walked first
  dispatch({0x01, 0x01, 0x00, 0x03, 0x00});
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].origin, ZELVO_STATUS_ORIGIN_CAMERA_TERMINAL);
}

TEST_F(StatusDispatch, SecondEntityOfAListIsFound) {
  zelvo_processing_unit pu2{};
  pu2.bUnitID = 7;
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
  EXPECT_TRUE(rec.calls.empty());
  ASSERT_EQ(other.calls.size(), 2u);
  EXPECT_EQ(other.calls[0].user, &other);
  EXPECT_EQ(other.calls[1].user, &other);
}

TEST_F(StatusDispatch, HandleWithoutDescriptionIgnoresControlPackets) {
  devh.description = nullptr;
  dispatch({0x01, 0x02, 0x00, 0x0B, 0x00});
  EXPECT_TRUE(rec.calls.empty());
}

TEST(StatusResubmission, ByTransferStatus) {
  const struct {
    int status;
    bool resubmits;
  } cases[] = {
      {LIBUSB_TRANSFER_COMPLETED, true}, {LIBUSB_TRANSFER_ERROR, false},    {LIBUSB_TRANSFER_TIMED_OUT, true},
      {LIBUSB_TRANSFER_CANCELLED, false}, {LIBUSB_TRANSFER_STALL, true},    {LIBUSB_TRANSFER_NO_DEVICE, false},
      {LIBUSB_TRANSFER_OVERFLOW, true},  {99, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(zelvo::status_transfer_resubmits(c.status), c.resubmits);
  }
}

}  // namespace
