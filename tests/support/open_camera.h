// Opens one emulated camera through the library: a umockdev bench with the
// device, a library context, the device found and opened. Tests that need
// libusb traffic build on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "camera_bench.h"
#include "emu.h"
#include "internal.h"
#include "list.h"

namespace zelvo_test {

class open_camera {
 public:
  // Returns false (and the test should skip or fail) when something is missing.
  ::testing::AssertionResult open(zelvo_emu::DeviceSpec spec) {
    if (!core_.start()) return ::testing::AssertionFailure() << "umockdev preload not active";
    cam_ = &core_.add(std::move(spec));
    if (::testing::AssertionResult r = core_.init(); !r) return r;
    if (::testing::AssertionResult r = core_.hold_open(*cam_, &devh_); !r) return r;
    cam_->clear_control_log();
    return ::testing::AssertionSuccess();
  }

  zelvo_device_handle *devh() const { return devh_; }
  zelvo_emu::Device &cam() const { return *cam_; }

  // The class requests to interfaces (probe, commit, still, trigger) since the
  // log was last cleared; standard requests are left out.
  std::vector<zelvo_emu::ControlRecord> class_requests() const {
    std::vector<zelvo_emu::ControlRecord> out;
    for (auto &r : cam_->control_log())
      if ((r.setup.bmRequestType & 0x7f) == 0x21) out.push_back(r);
    return out;
  }

 private:
  camera_bench core_;
  zelvo_emu::Device *cam_ = nullptr;
  zelvo_device_handle *devh_ = nullptr;
};

// A stream record that only says "a stream of this interface is open" (and
// whether it runs), linked into the handle for as long as it lives. It lets
// the code that only looks at open streams be tested without starting one.
class fake_open_stream {
 public:
  fake_open_stream(zelvo_device_handle *devh, zelvo_streaming_interface *vs, bool running) : devh_(devh) {
    strmh_ = static_cast<zelvo_stream_handle *>(std::calloc(1, sizeof(zelvo_stream_handle)));
    strmh_->device_handle = devh;
    strmh_->streaming_interface = vs;
    strmh_->running = running;
    zelvo::note_streaming(devh, vs->bInterfaceNumber, running);
    zelvo::list_append(devh->open_streams, strmh_);
  }
  ~fake_open_stream() {
    zelvo::note_streaming(devh_, strmh_->streaming_interface->bInterfaceNumber, false);
    zelvo::list_unlink(devh_->open_streams, strmh_);
    std::free(strmh_);
  }
  fake_open_stream(const fake_open_stream &) = delete;
  fake_open_stream &operator=(const fake_open_stream &) = delete;

 private:
  zelvo_device_handle *devh_;
  zelvo_stream_handle *strmh_;
};

}  // namespace zelvo_test
