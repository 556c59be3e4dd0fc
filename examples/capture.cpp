// The C++ layer: list the cameras, open the first, stream with a callback,
// then poll a few more frames, and save one as an RGB image (frame.ppm).
#include <libzelvo/zelvo.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

int main() try {
  zelvo::context ctx;
  for (const zelvo::device &dev : ctx.devices()) {
    zelvo::device_descriptor d = dev.descriptor();
    std::printf("%04x:%04x %s\n", d.vendor_id, d.product_id, d.product.value_or("?").c_str());
  }
  zelvo::device_handle cam = ctx.find_device().open();
  for (const zelvo_format_desc &format : cam.formats())
    for (const zelvo_frame_desc &frame : zelvo::frames_of(format))
      std::printf("format %d: %dx%d\n", format.bFormatIndex, frame.wWidth, frame.wHeight);

  zelvo::stream stream = cam.open_stream(cam.stream_ctrl(ZELVO_FRAME_FORMAT_ANY, 640, 480));
  stream.start([](zelvo::frame_view f) { std::printf("frame %u: %zu bytes\n", f.sequence(), f.size()); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stream.stop();  // rethrows what the callback threw

  stream.start();  // now polling
  int n = 0;
  for (zelvo::frame_view f : stream.frames(/*timeout_us=*/2000000)) {
    zelvo::frame rgb = f.to_rgb();
    if (FILE *out = std::fopen("frame.ppm", "wb")) {
      std::fprintf(out, "P6\n%u %u\n255\n", rgb.width(), rgb.height());
      std::fwrite(rgb.data(), 1, rgb.size(), out);
      std::fclose(out);
    }
    if (++n == 3) break;
  }
  return 0;
} catch (const zelvo::error &e) {  // e.g. "zelvo_find_device: No such device (-4)"
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
