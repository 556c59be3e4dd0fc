// Cameras handed over as file descriptors: a context that never enumerates,
// a camera opened from a usbfs descriptor the test opened itself, the real
// libusb reading the emulated node. libusb 1.0.26 keeps "no discovery" for the
// whole process once set, so the suite has a process of its own and every
// test here runs on such a context.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "camera_bench.h"
#include "emu.h"
#include "libzelvo/libzelvo.h"
#include "next_frame.h"

namespace {

using zelvo_emu::Bench;
using zelvo_emu::Bytes;
using zelvo_emu::Device;
using zelvo_test::next_frame;

class Wrapped : public testing::Test {
 protected:
  void SetUp() override {
    if (!Bench::available()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
    bench_ = std::make_unique<Bench>();
    ASSERT_EQ(zelvo_init_with_flags(&ctx_, nullptr, ZELVO_INIT_NO_DEVICE_DISCOVERY), ZELVO_SUCCESS);
  }
  void TearDown() override {
    if (ctx_) zelvo_exit(ctx_);
    for (int fd : fds_) close(fd);
  }
  // The usbfs node of `cam`, opened as the platform would hand it over.
  int open_node(const Device &cam) {
    int fd = open(cam.devnode().c_str(), O_RDWR);
    EXPECT_GE(fd, 0) << cam.devnode() << ": " << std::strerror(errno);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  std::unique_ptr<Bench> bench_;
  zelvo_context *ctx_ = nullptr;
  std::vector<int> fds_;
};

TEST_F(Wrapped, CameraFromADescriptorIsDescribedControlledAndStreams) {
  Device &cam = bench_->add(zelvo_emu::default_camera());
  const int fd = open_node(cam);
  ASSERT_GE(fd, 0);
  zelvo_device_handle *devh = nullptr;
  ASSERT_EQ(zelvo_wrap(ctx_, fd, &devh), ZELVO_SUCCESS);

  // The same description as an enumerated open gives.
  ASSERT_NE(zelvo_get_camera_terminal(devh), nullptr);
  ASSERT_NE(zelvo_get_processing_units(devh), nullptr);
  const zelvo_format_desc *formats = zelvo_get_format_descs(devh);
  ASSERT_NE(formats, nullptr);
  EXPECT_TRUE(cam.claimed(zelvo_emu::DEFAULT_VC_IF));

  // The device record reads its strings through the handle it came with.
  zelvo_device *dev = zelvo_get_device(devh);
  zelvo_device_descriptor *desc = nullptr;
  ASSERT_EQ(zelvo_get_device_descriptor(dev, &desc), ZELVO_SUCCESS);
  EXPECT_EQ(desc->idVendor, 0x1d6b);
  EXPECT_EQ(desc->idProduct, 0x0102);
  ASSERT_NE(desc->serial_number, nullptr);
  EXPECT_STREQ(desc->serial_number, "ZELVO0001");
  EXPECT_STREQ(desc->product_name, "Emulated Camera");
  zelvo_free_device_descriptor(desc);

  // Controls reach the camera.
  cam.clear_control_log();
  ASSERT_EQ(zelvo_set_brightness(devh, 42), ZELVO_SUCCESS);
  int16_t brightness = 0;
  ASSERT_EQ(zelvo_get_brightness(devh, &brightness, ZELVO_GET_CUR), ZELVO_SUCCESS);
  EXPECT_EQ(brightness, 42);
  EXPECT_EQ(cam.control_log().size(), 2u);

  // Frames come byte for byte.
  zelvo_stream_ctrl_block ctrl{};
  ASSERT_EQ(zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_YUYV, 640, 480, 0), ZELVO_SUCCESS);
  zelvo_emu::VideoSource &video = cam.video();
  video.fps(0).frames(0);
  zelvo_stream_handle *strmh = nullptr;
  ASSERT_EQ(zelvo_stream_open_ctrl(devh, &strmh, &ctrl), ZELVO_SUCCESS);
  ASSERT_EQ(zelvo_stream_start(strmh, nullptr, nullptr, 0), ZELVO_SUCCESS);
  for (uint32_t n = 0; n < 3; ++n) {
    video.frames(n + 1);
    zelvo_frame *f = next_frame(strmh);
    ASSERT_NE(f, nullptr) << "frame " << n;
    EXPECT_EQ(f->sequence, n + 1);
    const Bytes sent = video.frame_bytes(n);
    ASSERT_EQ(f->data_size, sent.size());
    EXPECT_EQ(std::memcmp(f->data, sent.data(), sent.size()), 0) << "frame " << n;
  }
  zelvo_stream_close(strmh);

  zelvo_close(devh);
  EXPECT_FALSE(cam.claimed(zelvo_emu::DEFAULT_VC_IF));
  // The record outlives the handle; with the handle gone it has no strings.
  ASSERT_EQ(zelvo_get_device_descriptor(dev, &desc), ZELVO_SUCCESS);
  EXPECT_EQ(desc->idVendor, 0x1d6b);
  zelvo_free_device_descriptor(desc);
  zelvo_unref_device(dev);
  // The descriptor is still the test's, open and usable.
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "closing the handle closed the descriptor";
  ASSERT_EQ(zelvo_wrap(ctx_, fd, &devh), ZELVO_SUCCESS) << "the same descriptor wraps again";
  zelvo_close(devh);
}

TEST_F(Wrapped, EnumerationIsRefusedOnAContextWithoutDiscovery) {
  bench_->add(zelvo_emu::default_camera());
  zelvo_device **list = nullptr;
  zelvo_device *dev = nullptr;
  EXPECT_EQ(zelvo_get_device_list(ctx_, &list), ZELVO_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(zelvo_find_device(ctx_, &dev, 0, 0, nullptr), ZELVO_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(dev, nullptr);
  EXPECT_EQ(zelvo_find_devices(ctx_, &list, 0, 0, nullptr), ZELVO_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(zelvo_set_hotplug_callback(
                ctx_, [](zelvo_context *, zelvo_device *, zelvo_hotplug_event, void *) {}, nullptr, 0),
            ZELVO_ERROR_NOT_SUPPORTED);
}

TEST_F(Wrapped, WhatIsNotAnOpenCameraNodeGivesAClearError) {
  Device &not_a_camera = bench_->add(zelvo_test::vendor_class_device());
  const int other_fd = open_node(not_a_camera);
  // umockdev's preload may still take a low descriptor number for a node an
  // earlier test of this process had open; a high one is surely a plain file.
  const int opened = open("/dev/null", O_RDWR);
  ASSERT_GE(opened, 0);
  const int null_fd = fcntl(opened, F_DUPFD, 900);
  close(opened);
  ASSERT_GE(null_fd, 900);
  fds_.push_back(null_fd);

  const struct {
    const char *what;
    intptr_t fd;
    zelvo_error expected;
  } cases[] = {
      {"a device that is no camera", other_fd, ZELVO_ERROR_INVALID_DEVICE},
      {"a file that is no usbfs node", null_fd, ZELVO_ERROR_IO},
      // Not -1: umockdev's preload may have noted it as a node of an earlier
      // test's failed open.
      {"a descriptor that is not open", 987, ZELVO_ERROR_IO},
  };
  for (const auto &c : cases) {
    zelvo_device_handle *devh = nullptr;
    EXPECT_EQ(zelvo_wrap(ctx_, c.fd, &devh), c.expected) << c.what;
    EXPECT_EQ(devh, nullptr) << c.what;
  }
  zelvo_device_handle *devh = nullptr;
  EXPECT_EQ(zelvo_wrap(nullptr, null_fd, &devh), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_wrap(ctx_, null_fd, nullptr), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_init_with_flags(nullptr, nullptr, 0), ZELVO_ERROR_INVALID_PARAM);
  zelvo_context *ctx = nullptr;
  EXPECT_EQ(zelvo_init_with_flags(&ctx, nullptr, 0x80), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(ctx, nullptr);
}

}  // namespace
