// A test fixture with the emulated cameras and a library context, shared by
// the suites of opening/closing and of status events.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <map>
#include <string>

#include "camera_bench.h"
#include "emu.h"
#include "internal.h"

namespace device_fixture {

class EmulatedCameras : public ::testing::Test, protected zelvo_test::camera_bench {
 protected:
  void SetUp() override {
    if (!start()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
  }

  void TearDown() override { close_all(); }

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
    zelvo_emu::Device &cam = add(std::move(spec));
    cams_[name] = &cam;
    return cam;
  }

  // A library context over an owned libusb context, or over one of the test's.
  void init(bool caller_context = false) { ASSERT_TRUE(camera_bench::init(caller_context)); }

  // The enumerated record of an emulated camera, found by its bus placement;
  // the caller owns one reference.
  zelvo_device *find(const zelvo_emu::Device &cam) {
    zelvo_device *found = nullptr;
    EXPECT_TRUE(camera_bench::find(cam, &found));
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
    EXPECT_TRUE(camera_bench::open(dev, &devh));
    return devh;
  }

  std::map<std::string, zelvo_emu::Device *> cams_;
};

}  // namespace device_fixture
