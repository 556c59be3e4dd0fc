// The steps every suite that reaches emulated cameras through the library
// repeats, written once: a umockdev bench, a library context (over its own
// libusb context or one of the test's), a camera found by its bus placement
// and opened, and everything closed again in order.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <memory>
#include <utility>
#include <vector>

#include "emu.h"
#include "internal.h"

namespace zelvo_test {

// A device that is no camera: one vendor-specific interface with a bulk endpoint.
inline zelvo_emu::DeviceSpec vendor_class_device(uint16_t product_id = 0x0999) {
  zelvo_emu::ConfigBuilder config;
  config.config().interface(0, 0, 0xFF, 0x00).endpoint(0x81, 0x02, 512);
  zelvo_emu::DeviceDescriptor dd;
  dd.bDeviceClass = 0xFF;
  dd.idProduct = product_id;
  return zelvo_emu::DeviceSpec::from_bytes(dd.bytes(), config.build());
}

class camera_bench {
 public:
  camera_bench() = default;
  camera_bench(const camera_bench &) = delete;
  camera_bench &operator=(const camera_bench &) = delete;
  ~camera_bench() { close_all(); }

  // Creates the bench; false when the umockdev preload is not active (the
  // test should skip).
  bool start() {
    if (!zelvo_emu::Bench::available()) return false;
    bench_ = std::make_unique<zelvo_emu::Bench>();
    return true;
  }

  zelvo_emu::Device &add(zelvo_emu::DeviceSpec spec) { return bench_->add(std::move(spec)); }
  void remove(zelvo_emu::Device &cam) { bench_->remove(cam); }
  zelvo_context *context() const { return ctx_; }

  // A library context over an owned libusb context, or over one of the test's.
  ::testing::AssertionResult init(bool caller_context = false) {
    if (caller_context) {
      if (int e = libusb_init(&usb_)) return ::testing::AssertionFailure() << "libusb_init " << e;
    }
    if (zelvo_error e = zelvo_init(&ctx_, usb_)) return ::testing::AssertionFailure() << "zelvo_init " << e;
    return ::testing::AssertionSuccess();
  }

  // The enumerated record of an emulated camera, found by its bus placement;
  // the caller owns one reference.
  ::testing::AssertionResult find(const zelvo_emu::Device &cam, zelvo_device **out) {
    *out = nullptr;
    zelvo_device **list = nullptr;
    if (zelvo_error e = zelvo_get_device_list(ctx_, &list))
      return ::testing::AssertionFailure() << "zelvo_get_device_list " << e;
    if (!list) return ::testing::AssertionFailure() << "zelvo_get_device_list gave no list";
    for (zelvo_device **it = list; *it; ++it) {
      if (zelvo_get_bus_number(*it) == cam.busnum() && zelvo_get_device_address(*it) == cam.devnum()) {
        *out = *it;
        zelvo_ref_device(*out);
        break;
      }
    }
    zelvo_free_device_list(list, 1);
    if (!*out)
      return ::testing::AssertionFailure() << "camera " << cam.busnum() << "-" << cam.devnum() << " not enumerated";
    return ::testing::AssertionSuccess();
  }

  // Opens; the caller keeps its device reference.
  ::testing::AssertionResult open(zelvo_device *dev, zelvo_device_handle **out) {
    *out = nullptr;
    if (zelvo_error e = zelvo_open(dev, out)) return ::testing::AssertionFailure() << "zelvo_open " << e;
    return ::testing::AssertionSuccess();
  }

  // Finds and opens `cam`; the bench holds the device and the handle and
  // closes them in close_all().
  ::testing::AssertionResult hold_open(const zelvo_emu::Device &cam, zelvo_device_handle **out) {
    *out = nullptr;
    zelvo_device *dev = nullptr;
    if (::testing::AssertionResult r = find(cam, &dev); !r) return r;
    devices_.push_back(dev);
    if (::testing::AssertionResult r = open(dev, out); !r) return r;
    handles_.push_back(*out);
    return ::testing::AssertionSuccess();
  }

  // Handles, devices, the library context, the test's libusb context, then
  // the bench: each goes before what it depends on.
  void close_all() {
    for (zelvo_device_handle *h : handles_) zelvo_close(h);
    handles_.clear();
    for (zelvo_device *d : devices_) zelvo_unref_device(d);
    devices_.clear();
    if (ctx_) zelvo_exit(ctx_);
    ctx_ = nullptr;
    if (usb_) libusb_exit(usb_);
    usb_ = nullptr;
    bench_.reset();
  }

 protected:
  std::unique_ptr<zelvo_emu::Bench> bench_;
  zelvo_context *ctx_ = nullptr;
  libusb_context *usb_ = nullptr;

 private:
  std::vector<zelvo_device *> devices_;
  std::vector<zelvo_device_handle *> handles_;
};

}  // namespace zelvo_test
