// The application's own test with cameras built in the test: a format and a
// size of its choosing, a bulk camera, a default camera as it comes, and a
// camera that fails mid-stream.
// Runs under umockdev-wrapper (see CMakeLists.txt).
#include <zelvo_emu/emu.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "grab.h"

namespace {

int failures = 0;

void expect(bool ok, const std::string &what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

// Runs grab() and returns what it reported.
std::string run_grab(int count, int width, int height, int *status) {
  char buf[256] = {};
  FILE *out = fmemopen(buf, sizeof buf - 1, "w");
  *status = grab(count, width, height, out);
  std::fclose(out);
  return buf;
}

// A camera with one MJPEG format of one size at 60 fps, over bulk.
zelvo_emu::DeviceSpec mjpeg_only_camera() {
  zelvo_emu::ConfigBuilder c;
  c.config().iad(0, 2).vc_interface(0).vc_header(0x0110, 48000000, {1});
  c.camera_terminal(1, {0x00, 0x00, 0x00}).processing_unit(2, 1, {0x00, 0x00}).output_terminal(3, 2);
  c.vs_interface(1, 0).vs_input_header(0x81, 3).format_mjpeg(1).frame({1, 800, 600, {166666}});
  c.bulk_endpoint(0x81);
  zelvo_emu::DeviceDescriptor d;
  zelvo_emu::DeviceSpec spec = zelvo_emu::DeviceSpec::from_bytes(d.bytes(), c.build());
  spec.with_strings("Example", "MJPEG camera", "EX1");
  return spec;
}

}  // namespace

int main() {
  if (!zelvo_emu::Bench::available()) {
    std::fprintf(stderr, "run this test under umockdev-wrapper\n");
    return 77;
  }
  int status = -1;
  {
    zelvo_emu::Bench bench;  // before the library's libusb starts
    zelvo_emu::Device &cam = bench.add(mjpeg_only_camera());
    cam.video().content([](uint32_t) { return zelvo_emu::Bytes{0xFF, 0xD8, 0xFF, 0xD9}; });
    std::string said = run_grab(4, 800, 600, &status);
    expect(status == 0, "four frames of the MJPEG camera: " + said);
    expect(said == "grabbed 4 frames of 800x600\n", "the report: " + said);
    said = run_grab(1, 640, 480, &status);
    expect(status == 1 && said.find("negotiate failed") == 0, "a size the camera lacks: " + said);
  }
  {
    // A default camera sends its test picture as it is: open, start, poll.
    zelvo_emu::Bench bench;
    bench.add(zelvo_emu::default_camera());
    std::string said = run_grab(3, 640, 480, &status);
    expect(status == 0 && said == "grabbed 3 frames of 640x480\n", "a default camera as it is: " + said);
  }
  {
    zelvo_emu::Bench bench;
    zelvo_emu::Device &cam = bench.add(zelvo_emu::default_camera());
    cam.video().unplug_after(2);  // the camera goes away mid-stream
    std::string said = run_grab(10, 640, 480, &status);
    expect(status == 1 && said.find("stream failed after ") == 0 && said.find("No such device") != std::string::npos,
           "an unplugged camera: " + said);
  }
  if (failures == 0) std::printf("grab_test: passed\n");
  return failures ? 1 : 0;
}
