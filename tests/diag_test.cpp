// Diagnostic printers: their output for a described device, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "description_builder.h"
#include "emu.h"
#include "emu_frames.h"
#include "internal.h"
#include "open_camera.h"

using zelvo_test::description_builder;

namespace {

// What `print` writes to the given FILE*, through a memory stream.
std::string capture_file(const std::function<void(FILE *)> &print) {
  // open_memstream keeps the addresses of these two variables and fills them in when the stream is
  // flushed or closed, so neither holds a final value before fclose has run.
  char *data = nullptr;
  size_t size = 0;
  FILE *mem = open_memstream(&data, &size);
  // The marker text matches none of the expected reports, so a failed open shows up as a readable
  // mismatch in the calling test instead of a crash.
  if (!mem) return "<open_memstream failed>";
  print(mem);
  // Closing must come before the copy: it flushes what is still buffered and settles data and
  // size. The buffer outlives the stream and belongs to the caller, hence the free below.
  fclose(mem);
  // Passing the length keeps any zero byte the printer might write, where building from the
  // pointer alone would cut the text at the first one.
  std::string out(data, size);
  free(data);
  return out;
}

// What `print` writes to the standard output or error stream.
std::string captured_stdout(const std::function<void()> &print) {
  // The capture redirects the whole stream until GetCapturedStdout ends it, and googletest allows
  // one capture per stream at a time, so calls to this helper must not be nested.
  testing::internal::CaptureStdout();
  print();
  return testing::internal::GetCapturedStdout();
}

// Counterpart of captured_stdout for the standard error stream, used where a printer is given a
// null FILE* and falls back to stderr.
std::string captured_stderr(const std::function<void()> &print) {
  testing::internal::CaptureStderr();
  print();
  return testing::internal::GetCapturedStderr();
}

// Two streaming interfaces covering every kind of line: discrete and
// continuous intervals (with and without a step), intervals of 0, a still
// frame with two sizes, an unknown format subtype, GUIDs without a zero byte,
// starting with one, and shorter than four characters, and a bit rate above
// 2^31 (printed with %d, so negative).
class DescribedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // A nonzero version also marks the device as configured. The NotConfigured test clears this
    // same value to make both printers refuse.
    d.version(0x0110);
    // The builder hands back pointers into the description it is assembling, so fields without a
    // builder argument are set through them afterwards. Endpoint 0x81 is reported in decimal, as
    // 129.
    auto *vs1 = d.interface(1, 0x81);
    auto *yuyv = d.format(vs1, 1, "YUY2");
    yuyv->bBitsPerPixel = 16;
    yuyv->bAspectRatioX = 16;
    yuyv->bAspectRatioY = 9;
    yuyv->bmInterlaceFlags = 0x01;
    // Intervals count units of 100 ns, and the report shows them as fractions of a second:
    // 10000000 / 333333 gives 1/30, 666666 gives 1/15 and 1000000 gives 1/10. The list form prints
    // as numbered interval[n] lines.
    auto *f = d.frame(yuyv, 1, 640, 480, {333333, 666666, 1000000}, 614400);
    // 640 x 480 pixels at 16 bits and 30 frames per second make 147456000 bits per second. Minimum
    // and maximum are equal here, so both halves of the printed range match.
    f->dwMinBitRate = f->dwMaxBitRate = 147456000;
    // The four numbers after the size are minimum, maximum, step and default interval. This frame
    // has a nonzero step, so its report ends with an interval step line.
    f = d.continuous_frame(yuyv, 2, 1280, 720, 333333, 1000000, 333333, 333333, 1843200);
    // Read as a signed 32-bit number, 3000000000 becomes 3000000000 - 4294967296 = -1294967296.
    // The range then reads 0--1294967296: one dash separates the two values and the other is the
    // minus sign.
    f->dwMaxBitRate = 3000000000u;
    // With a step of 0 the interval step line is left out altogether. The default of 500000
    // differs from both ends of the range, so 1/20 can only have come from the default field.
    d.continuous_frame(yuyv, 3, 320, 240, 333333, 1000000, 0, 500000, 153600);
    // The still frame's endpoint is printed in hexadecimal, as 83, unlike the interface's
    // endpoint, which is decimal. Only zelvo_print_diag reports still frames; the frame format
    // listing has no line for them.
    d.still(yuyv, 0x83, {{640, 480}, {1280, 960}});

    auto *mjpeg = d.format(vs1, 2, "MJPG");
    d.frame(mjpeg, 1, 1920, 1080, {333333}, 4147200)->bmCapabilities = 0x01;
    // Changing the subtype after building gives the printers a format they have no name for. They
    // write a single line with the subtype in decimal, 18, and none of the usual details, so the
    // ABCD code never appears.
    d.format(vs1, 3, "ABCD")->bDescriptorSubtype = ZELVO_VS_FORMAT_STREAM_BASED;

    // Format numbers start again at 1 on the second interface. Its endpoint 0x82 appears as 130.
    auto *vs2 = d.interface(2, 0x82);
    auto *frame_based = d.format(vs2, 1, "ABCD");
    frame_based->bDescriptorSubtype = ZELVO_VS_FORMAT_FRAME_BASED;
    // Copying exactly 16 bytes leaves out the literal's terminator, so the field is full with no
    // zero byte. The printer has to stop at the field's length, and all sixteen letters appear in
    // the parentheses.
    std::memcpy(frame_based->guidFormat, "ABCDEFGHIJKLMNOP", 16);
    frame_based->bBitsPerPixel = 12;
    // Zero for every interval makes the report read 1/0 for default, minimum and maximum, so the
    // printer must treat 0 as a special case before dividing. The zero step again drops the step
    // line.
    f = d.continuous_frame(frame_based, 1, 160, 120, 0, 0, 0, 0);
    f->bDescriptorSubtype = ZELVO_VS_FRAME_FRAME_BASED;
    // Overrides the size the builder left in the frame, so that the report shows a maximum frame
    // size of 0.
    f->dwMaxVideoFrameBufferSize = 0;
    // The hex dump shows all bytes, 00414243 and onwards, but the text form ends at the first zero
    // byte. That leaves an empty string padded to four columns, so ABC is not seen between the
    // parentheses.
    auto *leading_zero = d.format(vs2, 2, "ABCD");
    std::memset(leading_zero->guidFormat, 0, 16);
    std::memcpy(leading_zero->guidFormat + 1, "ABC", 3);
    leading_zero->bBitsPerPixel = 8;
    auto *short_code = d.format(vs2, 3, "ABCD");
    // Clearing comes first because the builder has already filled the field from ABCD; otherwise
    // the old C and D would follow HI. Two letters are then right-aligned in four columns and
    // print as two spaces and HI.
    std::memset(short_code->guidFormat, 0, 16);
    std::memcpy(short_code->guidFormat, "HI", 2);

    // The description is attached once all the adjustments are done. The builder is a fixture
    // member rather than a local of SetUp, so it is still alive while the test bodies print.
    devh.description = d.info();
  }

  description_builder d;
  // Empty braces leave the handle with no device and no open stream, which is why the report for
  // this fixture says 0000:0000/[unknown] and idle.
  zelvo_device_handle devh{};
};

// The part of the zelvo_print_diag report between the bcdUVC line and the closing line, with
// nesting shown by tabs. Flags and GUID bytes are hexadecimal, while sizes, indexes and bits per
// pixel are decimal. A change to the values in SetUp has to be carried into this text and the next
// one.
const char expected_formats_diag[] =
    "VideoStreaming(1):\n"
    "\tbEndpointAddress: 129\n"
    "\tFormats:\n"
    "\tUncompressedFormat(1)\n"
    "\t\t  bits per pixel: 16\n"
    "\t\t  GUID: 5955593200001000800000aa00389b71(YUY2)\n"
    "\t\t  default frame: 1\n"
    "\t\t  aspect ratio: 16x9\n"
    "\t\t  interlace flags: 01\n"
    "\t\t  copy protect: 00\n"
    "\t\t\tFrameDescriptor(1)\n"
    "\t\t\t  capabilities: 00\n"
    "\t\t\t  size: 640x480\n"
    "\t\t\t  bit rate: 147456000-147456000\n"
    "\t\t\t  max frame size: 614400\n"
    "\t\t\t  default interval: 1/30\n"
    "\t\t\t  interval[0]: 1/30\n"
    "\t\t\t  interval[1]: 1/15\n"
    "\t\t\t  interval[2]: 1/10\n"
    "\t\t\tFrameDescriptor(2)\n"
    "\t\t\t  capabilities: 00\n"
    "\t\t\t  size: 1280x720\n"
    "\t\t\t  bit rate: 0--1294967296\n"
    "\t\t\t  max frame size: 1843200\n"
    "\t\t\t  default interval: 1/30\n"
    "\t\t\t  min interval[333333] = 1/30\n"
    "\t\t\t  max interval[1000000] = 1/10\n"
    "\t\t\t  interval step[333333] = 1/30\n"
    "\t\t\tFrameDescriptor(3)\n"
    "\t\t\t  capabilities: 00\n"
    "\t\t\t  size: 320x240\n"
    "\t\t\t  bit rate: 0-0\n"
    "\t\t\t  max frame size: 153600\n"
    "\t\t\t  default interval: 1/20\n"
    "\t\t\t  min interval[333333] = 1/30\n"
    "\t\t\t  max interval[1000000] = 1/10\n"
    "\t\t\tStillFrameDescriptor\n"
    "\t\t\t  bEndPointAddress: 83\n"
    "\t\t\t  wWidth(1) = 640\n"
    "\t\t\t  wHeight(1) = 480\n"
    "\t\t\t  wWidth(2) = 1280\n"
    "\t\t\t  wHeight(2) = 960\n"
    "\tMJPEGFormat(2)\n"
    "\t\t  bits per pixel: 0\n"
    "\t\t  GUID: 4d4a5047000000000000000000000000(MJPG)\n"
    "\t\t  default frame: 1\n"
    "\t\t  aspect ratio: 0x0\n"
    "\t\t  interlace flags: 00\n"
    "\t\t  copy protect: 00\n"
    "\t\t\tFrameDescriptor(1)\n"
    "\t\t\t  capabilities: 01\n"
    "\t\t\t  size: 1920x1080\n"
    "\t\t\t  bit rate: 0-0\n"
    "\t\t\t  max frame size: 4147200\n"
    "\t\t\t  default interval: 1/30\n"
    "\t\t\t  interval[0]: 1/30\n"
    "\t-UnknownFormat (18)\n"
    "VideoStreaming(2):\n"
    "\tbEndpointAddress: 130\n"
    "\tFormats:\n"
    "\tFrameFormat(1)\n"
    "\t\t  bits per pixel: 12\n"
    "\t\t  GUID: 4142434445464748494a4b4c4d4e4f50(ABCDEFGHIJKLMNOP)\n"
    "\t\t  default frame: 1\n"
    "\t\t  aspect ratio: 0x0\n"
    "\t\t  interlace flags: 00\n"
    "\t\t  copy protect: 00\n"
    "\t\t\tFrameDescriptor(1)\n"
    "\t\t\t  capabilities: 00\n"
    "\t\t\t  size: 160x120\n"
    "\t\t\t  bit rate: 0-0\n"
    "\t\t\t  max frame size: 0\n"
    "\t\t\t  default interval: 1/0\n"
    "\t\t\t  min interval[0] = 1/0\n"
    "\t\t\t  max interval[0] = 1/0\n"
    "\tUncompressedFormat(2)\n"
    "\t\t  bits per pixel: 8\n"
    "\t\t  GUID: 00414243000000000000000000000000(    )\n"
    "\t\t  default frame: 1\n"
    "\t\t  aspect ratio: 0x0\n"
    "\t\t  interlace flags: 00\n"
    "\t\t  copy protect: 00\n"
    "\tUncompressedFormat(3)\n"
    "\t\t  bits per pixel: 0\n"
    "\t\t  GUID: 48490000000000000000000000000000(  HI)\n"
    "\t\t  default frame: 1\n"
    "\t\t  aspect ratio: 0x0\n"
    "\t\t  interlace flags: 00\n"
    "\t\t  copy protect: 00\n";

// The same formats as zelvo_print_frameformats lays them out: spaces for indentation, no interface
// headings or endpoints, and no still frames. The formats of both interfaces run on without a
// break, so the numbering falls back to 1 midway. The unknown format line keeps the leading tab it
// has in the other report.
const char expected_frameformats[] =
    "         UncompressedFormat(1)\n"
    "            bits per pixel: 16\n"
    "            GUID: 5955593200001000800000aa00389b71(YUY2)\n"
    "            default frame: 1\n"
    "            aspect ratio: 16x9\n"
    "            interlace flags: 01\n"
    "            copy protect: 00\n"
    "               FrameDescriptor(1)\n"
    "                  capabilities: 00\n"
    "                  size: 640x480\n"
    "                  bit rate: 147456000-147456000\n"
    "                  max frame size: 614400\n"
    "                  default interval: 1/30\n"
    "                  interval[0]: 1/30\n"
    "                  interval[1]: 1/15\n"
    "                  interval[2]: 1/10\n"
    "               FrameDescriptor(2)\n"
    "                  capabilities: 00\n"
    "                  size: 1280x720\n"
    "                  bit rate: 0--1294967296\n"
    "                  max frame size: 1843200\n"
    "                  default interval: 1/30\n"
    "                  min interval[333333] = 1/30\n"
    "                  max interval[1000000] = 1/10\n"
    "                  interval step[333333] = 1/30\n"
    "               FrameDescriptor(3)\n"
    "                  capabilities: 00\n"
    "                  size: 320x240\n"
    "                  bit rate: 0-0\n"
    "                  max frame size: 153600\n"
    "                  default interval: 1/20\n"
    "                  min interval[333333] = 1/30\n"
    "                  max interval[1000000] = 1/10\n"
    "         MJPEGFormat(2)\n"
    "            bits per pixel: 0\n"
    "            GUID: 4d4a5047000000000000000000000000(MJPG)\n"
    "            default frame: 1\n"
    "            aspect ratio: 0x0\n"
    "            interlace flags: 00\n"
    "            copy protect: 00\n"
    "               FrameDescriptor(1)\n"
    "                  capabilities: 01\n"
    "                  size: 1920x1080\n"
    "                  bit rate: 0-0\n"
    "                  max frame size: 4147200\n"
    "                  default interval: 1/30\n"
    "                  interval[0]: 1/30\n"
    "\t-UnknownFormat (18)\n"
    "         FrameFormat(1)\n"
    "            bits per pixel: 12\n"
    "            GUID: 4142434445464748494a4b4c4d4e4f50(ABCDEFGHIJKLMNOP)\n"
    "            default frame: 1\n"
    "            aspect ratio: 0x0\n"
    "            interlace flags: 00\n"
    "            copy protect: 00\n"
    "               FrameDescriptor(1)\n"
    "                  capabilities: 00\n"
    "                  size: 160x120\n"
    "                  bit rate: 0-0\n"
    "                  max frame size: 0\n"
    "                  default interval: 1/0\n"
    "                  min interval[0] = 1/0\n"
    "                  max interval[0] = 1/0\n"
    "         UncompressedFormat(2)\n"
    "            bits per pixel: 8\n"
    "            GUID: 00414243000000000000000000000000(    )\n"
    "            default frame: 1\n"
    "            aspect ratio: 0x0\n"
    "            interlace flags: 00\n"
    "            copy protect: 00\n"
    "         UncompressedFormat(3)\n"
    "            bits per pixel: 0\n"
    "            GUID: 48490000000000000000000000000000(  HI)\n"
    "            default frame: 1\n"
    "            aspect ratio: 0x0\n"
    "            interlace flags: 00\n"
    "            copy protect: 00\n";

TEST_F(DescribedDevice, PrintDiagWithoutDeviceSummary) {
  // No device record to read the summary from: the header keeps its shape.
  std::string out = capture_file([&](FILE *f) { zelvo_print_diag(&devh, f); });
  // The first piece is wrapped in std::string because two character arrays cannot be joined with
  // +. The fixed header and footer are kept out of the shared text, as they vary between tests.
  std::string expected = std::string("DEVICE CONFIGURATION (0000:0000/[unknown]) ---\n"
                                     "Status: idle\n"
                                     "VideoControl:\n"
                                     "\tbcdUVC: 0x0110\n") +
                         expected_formats_diag + "END DEVICE CONFIGURATION\n";
  EXPECT_EQ(out, expected);
}

TEST_F(DescribedDevice, PrintFrameFormatsOnStandardOutput) {
  // This printer takes no stream argument, so its output can only be collected by capturing
  // standard output.
  std::string out = captured_stdout([&] { zelvo_print_frameformats(&devh); });
  EXPECT_EQ(out, expected_frameformats);
}

TEST_F(DescribedDevice, NotConfigured) {
  // Only the version is cleared and the formats stay in place, which shows that a zero bcdUVC
  // alone is enough for the handle to count as not configured.
  devh.description->control_interface.bcdUVC = 0;
  // With a null stream the refusal goes to standard error, just as the report itself would.
  std::string err = captured_stderr([&] { zelvo_print_diag(&devh, nullptr); });
  EXPECT_EQ(err, "zelvo_print_diag: Device not configured!\n");
  // The same condition is reported on standard output here, because this printer writes everything
  // there, its refusal included.
  std::string out = captured_stdout([&] { zelvo_print_frameformats(&devh); });
  EXPECT_EQ(out, "zelvo_print_frameformats: Device not configured!\n");
  // A handle without any description reads the same.
  zelvo_device_handle bare{};
  // Here the description pointer is null, so the printer has to test it before reading the version
  // through it. The message follows the stream that was passed in.
  EXPECT_EQ(capture_file([&](FILE *f) { zelvo_print_diag(&bare, f); }),
            "zelvo_print_diag: Device not configured!\n");
}

TEST(PrintStreamCtrl, TwelveLinesToTheGivenStreamOrStandardError) {
  zelvo_stream_ctrl_block c{};
  // The hint is the one field printed in hexadecimal, padded to four digits; the other lines are
  // decimal.
  c.bmHint = 0x0001;
  c.bFormatIndex = 2;
  c.bFrameIndex = 3;
  c.dwFrameInterval = 333333;
  c.wKeyFrameRate = 4;
  c.wPFrameRate = 5;
  // The largest 16-bit value must come out as 65535; a signed reading would give -1.
  c.wCompQuality = 65535;
  c.wCompWindowSize = 7;
  c.wDelay = 32;
  // Above 2^31, yet expected unchanged. Unlike the bit rates in the frame reports, this size is
  // printed as an unsigned number.
  c.dwMaxVideoFrameSize = 4000000000u;
  c.dwMaxPayloadTransferSize = 3072;
  c.bInterfaceNumber = 1;
  c.dwClockFrequency = 48000000;  // not printed
  c.bMaxVersion = 9;              // not printed
  const char expected[] =
      "bmHint: 0001\n"
      "bFormatIndex: 2\n"
      "bFrameIndex: 3\n"
      "dwFrameInterval: 333333\n"
      "wKeyFrameRate: 4\n"
      "wPFrameRate: 5\n"
      "wCompQuality: 65535\n"
      "wCompWindowSize: 7\n"
      "wDelay: 32\n"
      "dwMaxVideoFrameSize: 4000000000\n"
      "dwMaxPayloadTransferSize: 3072\n"
      "bInterfaceNumber: 1\n";
  EXPECT_EQ(capture_file([&](FILE *f) { zelvo_print_stream_ctrl(&c, f); }), expected);
  // A null stream selects standard error, and the text must be identical to what a given stream
  // receives.
  EXPECT_EQ(captured_stderr([&] { zelvo_print_stream_ctrl(&c, nullptr); }), expected);
}

// ---------------------------------------------------------------------------
// An emulated camera, described by the library itself
// ---------------------------------------------------------------------------

zelvo_emu::DeviceSpec diag_camera(bool serial) {
  using namespace zelvo_emu;
  using zelvo_test::continuous_spec;
  using zelvo_test::discrete_spec;
  ConfigBuilder c;
  // Built ahead of the chain because its capabilities have to be set before the frame is handed to
  // the builder. The value appears as 01 in the MJPEG frame's report.
  zelvo_emu::FrameSpec mjpeg_frame = discrete_spec(1, 1920, 1080, {333333});
  mjpeg_frame.capabilities = 0x01;
  // Call order matters, since frames follow the format they belong to: three frames and the still
  // sizes come under YUY2, and one frame under MJPEG. Alternate setting 0 of the streaming
  // interface carries the formats, and setting 1 adds the isochronous endpoint.
  c.config()
      .iad(0, 2)
      .vc_interface(0)
      .vc_header(0x0110, 0, {1})
      .camera_terminal(1, {0, 0, 0})
      .output_terminal(3, 1)
      .vs_interface(1, 0)
      .vs_input_header(0x81, 3, 2)
      .format_uncompressed(1, uvc::GUID_YUY2, 16, 1)
      .frame(discrete_spec(1, 640, 480, {333333, 666666, 1000000}))
      .frame(continuous_spec(2, 1280, 720, 333333, 1000000, 333333))
      .frame(continuous_spec(3, 320, 240, 333333, 1000000, 0, 500000))
      .still_frame(0, {{640, 480}, {1280, 960}})
      .format_mjpeg(2, 1)
      .frame(mjpeg_frame)
      .vs_interface(1, 1)
      .iso_endpoint(0x81, 0x0400);
  DeviceDescriptor dd;
  // In a USB device descriptor a string index of 0 means there is no such string. It has to be
  // cleared before dd.bytes() turns the descriptor into raw bytes on the next line.
  if (!serial) dd.iSerialNumber = 0;
  DeviceSpec s = DeviceSpec::from_bytes(dd.bytes(), c.build());
  s.strings[1] = "Zelvo";
  s.strings[2] = "Diag Camera";
  // This string is what the report header prints after the vendor and product numbers. It is
  // supplied only when the descriptor refers to it.
  if (serial) s.strings[3] = "DIAG0001";
  return s;
}

// Expected formats for diag_camera. Bit rates run from one to thirty frames per second: 614400
// bytes x 8 = 4915200, and x 30 = 147456000. Aspect ratio and interlace flags are zero because the
// configuration sets neither, and the still frame's endpoint is 00, as passed to still_frame.
const char expected_camera_formats_diag[] =
    "VideoStreaming(1):\n"
    "\tbEndpointAddress: 129\n"
    "\tFormats:\n"
    "\tUncompressedFormat(1)\n"
    "\t\t  bits per pixel: 16\n"
    "\t\t  GUID: 5955593200001000800000aa00389b71(YUY2)\n"
    "\t\t  default frame: 1\n"
    "\t\t  aspect ratio: 0x0\n"
    "\t\t  interlace flags: 00\n"
    "\t\t  copy protect: 00\n"
    "\t\t\tFrameDescriptor(1)\n"
    "\t\t\t  capabilities: 00\n"
    "\t\t\t  size: 640x480\n"
    "\t\t\t  bit rate: 4915200-147456000\n"
    "\t\t\t  max frame size: 614400\n"
    "\t\t\t  default interval: 1/30\n"
    "\t\t\t  interval[0]: 1/30\n"
    "\t\t\t  interval[1]: 1/15\n"
    "\t\t\t  interval[2]: 1/10\n"
    "\t\t\tFrameDescriptor(2)\n"
    "\t\t\t  capabilities: 00\n"
    "\t\t\t  size: 1280x720\n"
    "\t\t\t  bit rate: 14745600-442368000\n"
    "\t\t\t  max frame size: 1843200\n"
    "\t\t\t  default interval: 1/30\n"
    "\t\t\t  min interval[333333] = 1/30\n"
    "\t\t\t  max interval[1000000] = 1/10\n"
    "\t\t\t  interval step[333333] = 1/30\n"
    "\t\t\tFrameDescriptor(3)\n"
    "\t\t\t  capabilities: 00\n"
    "\t\t\t  size: 320x240\n"
    "\t\t\t  bit rate: 1228800-36864000\n"
    "\t\t\t  max frame size: 153600\n"
    "\t\t\t  default interval: 1/20\n"
    "\t\t\t  min interval[333333] = 1/30\n"
    "\t\t\t  max interval[1000000] = 1/10\n"
    "\t\t\tStillFrameDescriptor\n"
    "\t\t\t  bEndPointAddress: 00\n"
    "\t\t\t  wWidth(1) = 640\n"
    "\t\t\t  wHeight(1) = 480\n"
    "\t\t\t  wWidth(2) = 1280\n"
    "\t\t\t  wHeight(2) = 960\n"
    "\tMJPEGFormat(2)\n"
    "\t\t  bits per pixel: 0\n"
    "\t\t  GUID: 4d4a5047000000000000000000000000(MJPG)\n"
    "\t\t  default frame: 1\n"
    "\t\t  aspect ratio: 0x0\n"
    "\t\t  interlace flags: 00\n"
    "\t\t  copy protect: 00\n"
    "\t\t\tFrameDescriptor(1)\n"
    "\t\t\t  capabilities: 01\n"
    "\t\t\t  size: 1920x1080\n"
    "\t\t\t  bit rate: 33177600-995328000\n"
    "\t\t\t  max frame size: 4147200\n"
    "\t\t\t  default interval: 1/30\n"
    "\t\t\t  interval[0]: 1/30\n";

// The space-indented listing of the same camera. Its values agree with the text above, but the
// interface heading, the endpoint and the still sizes are absent.
const char expected_camera_frameformats[] =
    "         UncompressedFormat(1)\n"
    "            bits per pixel: 16\n"
    "            GUID: 5955593200001000800000aa00389b71(YUY2)\n"
    "            default frame: 1\n"
    "            aspect ratio: 0x0\n"
    "            interlace flags: 00\n"
    "            copy protect: 00\n"
    "               FrameDescriptor(1)\n"
    "                  capabilities: 00\n"
    "                  size: 640x480\n"
    "                  bit rate: 4915200-147456000\n"
    "                  max frame size: 614400\n"
    "                  default interval: 1/30\n"
    "                  interval[0]: 1/30\n"
    "                  interval[1]: 1/15\n"
    "                  interval[2]: 1/10\n"
    "               FrameDescriptor(2)\n"
    "                  capabilities: 00\n"
    "                  size: 1280x720\n"
    "                  bit rate: 14745600-442368000\n"
    "                  max frame size: 1843200\n"
    "                  default interval: 1/30\n"
    "                  min interval[333333] = 1/30\n"
    "                  max interval[1000000] = 1/10\n"
    "                  interval step[333333] = 1/30\n"
    "               FrameDescriptor(3)\n"
    "                  capabilities: 00\n"
    "                  size: 320x240\n"
    "                  bit rate: 1228800-36864000\n"
    "                  max frame size: 153600\n"
    "                  default interval: 1/20\n"
    "                  min interval[333333] = 1/30\n"
    "                  max interval[1000000] = 1/10\n"
    "         MJPEGFormat(2)\n"
    "            bits per pixel: 0\n"
    "            GUID: 4d4a5047000000000000000000000000(MJPG)\n"
    "            default frame: 1\n"
    "            aspect ratio: 0x0\n"
    "            interlace flags: 00\n"
    "            copy protect: 00\n"
    "               FrameDescriptor(1)\n"
    "                  capabilities: 01\n"
    "                  size: 1920x1080\n"
    "                  bit rate: 33177600-995328000\n"
    "                  max frame size: 4147200\n"
    "                  default interval: 1/30\n"
    "                  interval[0]: 1/30\n";

class EmulatedCamera : public ::testing::Test {
 protected:
  void open(bool serial) {
    // GTEST_SKIP returns from this helper only, not from the test that called it. Each test
    // therefore checks IsSkipped() straight after open() and returns by itself.
    if (!zelvo_emu::Bench::available()) GTEST_SKIP() << "needs the umockdev preload";
    ASSERT_TRUE(camera.open(diag_camera(serial)));
  }
  // googletest creates a new fixture object for each test, so one test's camera is not carried
  // over into the next.
  zelvo_test::open_camera camera;
};

TEST_F(EmulatedCamera, PrintDiag) {
  open(true);
  if (IsSkipped()) return;
  std::string header = "DEVICE CONFIGURATION (1d6b:0102/DIAG0001) ---\n";
  // The idle and streaming reports differ only in their Status line, so both are put together from
  // the same header and formats text.
  std::string idle = header + "Status: idle\nVideoControl:\n\tbcdUVC: 0x0110\n" + expected_camera_formats_diag +
                     "END DEVICE CONFIGURATION\n";
  EXPECT_EQ(capture_file([&](FILE *f) { zelvo_print_diag(camera.devh(), f); }), idle);
  // Without a stream argument the report goes to the standard error stream.
  EXPECT_EQ(captured_stderr([&] { zelvo_print_diag(camera.devh(), nullptr); }), idle);

  std::string streaming = header + "Status: streaming\nVideoControl:\n\tbcdUVC: 0x0110\n" +
                          expected_camera_formats_diag + "END DEVICE CONFIGURATION\n";
  {
    // The fake stream lasts until the closing brace of this block, and while it exists the report
    // must say streaming. It is attached to the first streaming interface of the opened camera's
    // own description.
    zelvo_test::fake_open_stream open_stream(camera.devh(), camera.devh()->description->streaming_interfaces, false);
    EXPECT_EQ(capture_file([&](FILE *f) { zelvo_print_diag(camera.devh(), f); }), streaming);
  }
  // The stream object has been destroyed by now, so the status must have gone back to idle with
  // the rest of the report unchanged.
  EXPECT_EQ(capture_file([&](FILE *f) { zelvo_print_diag(camera.devh(), f); }), idle) << "after the stream closed";
}

TEST_F(EmulatedCamera, PrintDiagWithoutSerialNumber) {
  open(false);
  if (IsSkipped()) return;
  std::string out = capture_file([&](FILE *f) { zelvo_print_diag(camera.devh(), f); });
  // Only the first line is compared, newline included, since the serial number appears nowhere
  // else. If the output had no newline, npos + 1 would wrap to 0 and the empty result would fail
  // the comparison.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "DEVICE CONFIGURATION (1d6b:0102/[none]) ---\n");
}

TEST_F(EmulatedCamera, PrintFrameFormats) {
  // The listing has no device header, so the serial number chosen here has no effect on the
  // expected text.
  open(true);
  if (IsSkipped()) return;
  EXPECT_EQ(captured_stdout([&] { zelvo_print_frameformats(camera.devh()); }), expected_camera_frameformats);
}

}  // namespace
