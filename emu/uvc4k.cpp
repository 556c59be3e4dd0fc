// A SuperSpeed camera of the current high end: MJPEG at 3840x2160 and
// 1920x1080 up to 60 fps, and YUYV at both sizes up to 30 fps.
//
// What it costs the bus: the test picture at 4K encodes to well under a
// megabyte per JPEG, so 60 fps needs under 60 MB/s, far inside the largest
// setting (3 bursts of 16 packets of 1024 bytes per 125 us interval, 393 MB/s)
// and inside a SuperSpeed bus's periodic budget (56250 bytes per interval).
// 4K YUYV at 30 fps (498 MB/s) does not fit any SuperSpeed isochronous
// setting; paced at 30 fps the emulator skips frames, as a real bus would.
#include "emu_internal.h"

namespace zelvo_emu {

DeviceSpec uvc4k_camera(CameraOptions o) {
  DeviceDescriptor dd;
  dd.bcdUSB = 0x0300;
  dd.bMaxPacketSize0 = 9;  // 2^9 bytes at SuperSpeed
  dd.idVendor = o.vid;
  dd.idProduct = o.pid;
  ConfigBuilder c;
  detail::default_control_interface(c, o)
      .vs_interface(DEFAULT_VS_IF, 0)
      .vs_input_header(DEFAULT_VIDEO_EP, DEFAULT_OT_ID, 2, 1, 0)
      .format_mjpeg(1, 1)
      .frame({1, 3840, 2160, {166666, 333333}})
      .frame({2, 1920, 1080, {166666, 333333}})
      .color_matching()
      .format_uncompressed(2, uvc::GUID_YUY2, 16, 1)
      .frame({1, 3840, 2160, {333333, 666666}})
      .frame({2, 1920, 1080, {166666, 333333}})
      .color_matching();
  if (o.bulk) {
    c.bulk_endpoint(DEFAULT_VIDEO_EP, 1024).ss_companion(15, 0, 0);
  } else {
    // 16, 32 and 48 packets of 1024 bytes per service interval.
    for (uint8_t mult = 0; mult < 3; ++mult)
      c.vs_interface(DEFAULT_VS_IF, uint8_t(mult + 1))
          .iso_endpoint(DEFAULT_VIDEO_EP, 0x0400)
          .ss_companion(15, mult, uint16_t(16 * 1024 * (mult + 1)));
  }
  DeviceSpec s = DeviceSpec::from_bytes(dd.bytes(), c.build());
  s.speed = Speed::Super;
  // Bulk payloads stay at the default 16 KiB: libusb cuts larger transfers
  // into 16 KiB URBs (bulk continuation), and the emulator starts a payload
  // in every URB.
  s.with_strings(o.manufacturer, o.product, o.serial);
  return s;
}

}  // namespace zelvo_emu
