// A test fixture with the emulated cameras and a library context, shared by
// the suites of opening/closing and of status events.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <map>
#include <memory>
#include <string>

#include "emu.h"
#include "internal.h"

namespace device_fixture {

class EmulatedCameras : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zelvo_emu::Bench::available()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
    bench_ = std::make_unique<zelvo_emu::Bench>();
  }

  void TearDown() override {
    if (ctx_) zelvo_exit(ctx_);
    ctx_ = nullptr;
    if (usb_) libusb_exit(usb_);
    usb_ = nullptr;
    bench_.reset();
  }

  // A default camera with its own serial number, optionally with a kernel
  // driver bound to its VideoControl interface.
  zelvo_emu::Device &add_camera(const std::string &serial, bool driver_bound = false,
                                zelvo_emu::CameraOptions options = {}) {
    options.serial = serial;
    zelvo_emu::DeviceSpec spec = zelvo_emu::default_camera(options);
    if (driver_bound) spec.drivers[zelvo_emu::DEFAULT_VC_IF] = "uvcvideo";
    return add_spec(std::move(spec), serial);
  }

  // Any device; `name` is what find() knows it by.
  zelvo_emu::Device &add_spec(zelvo_emu::DeviceSpec spec, const std::string &name) {
    zelvo_emu::Device &cam = bench_->add(std::move(spec));
    cams_[name] = &cam;
    return cam;
  }

  // A library context over an owned libusb context, or over one of the test's.
  void init(bool caller_context = false) {
    if (caller_context) {
      ASSERT_EQ(libusb_init(&usb_), 0);
    }
    ASSERT_EQ(zelvo_init(&ctx_, usb_), ZELVO_SUCCESS);
  }

  // The enumerated record of an emulated camera, found by its bus placement;
  // the caller owns one reference.
  zelvo_device *find(const zelvo_emu::Device &cam) {
    zelvo_device **list = nullptr;
    EXPECT_EQ(zelvo_get_device_list(ctx_, &list), ZELVO_SUCCESS);
    if (!list) return nullptr;
    zelvo_device *found = nullptr;
    for (zelvo_device **it = list; *it; ++it) {
      if (zelvo_get_bus_number(*it) == cam.busnum() && zelvo_get_device_address(*it) == cam.devnum()) {
        found = *it;
        zelvo_ref_device(found);
        break;
      }
    }
    zelvo_free_device_list(list, 1);
    EXPECT_NE(found, nullptr) << "camera " << cam.busnum() << "-" << cam.devnum() << " not enumerated";
    return found;
  }

  zelvo_device *find(const std::string &name) {
    auto it = cams_.find(name);
    EXPECT_NE(it, cams_.end()) << name;
    return it == cams_.end() ? nullptr : find(*it->second);
  }

  // Opens; the test keeps its device reference and drops it itself.
  zelvo_device_handle *open(zelvo_device *dev) {
    zelvo_device_handle *devh = nullptr;
    EXPECT_EQ(zelvo_open(dev, &devh), ZELVO_SUCCESS);
    return devh;
  }

  std::unique_ptr<zelvo_emu::Bench> bench_;
  std::map<std::string, zelvo_emu::Device *> cams_;
  zelvo_context *ctx_ = nullptr;
  libusb_context *usb_ = nullptr;
};

}  // namespace device_fixture
