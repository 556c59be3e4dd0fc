// zelvosrc as users run it: gst-inspect-1.0 and gst-launch-1.0 under the
// emulator launcher, pictures written by pngenc compared with the emulated
// camera's test picture, MJPEG over RTP on the loopback address to a second
// pipeline, and OpenCV reading frames through its GStreamer backend.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "emu_internal.h"
#include "libzelvo/libzelvo.h"
#include "tools/tool_runner.h"

using namespace zelvo_tools_test;

namespace {

class Pipelines : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(tool("zelvo-emu-run"))) GTEST_SKIP() << "no emulator launcher";
    setenv("GST_PLUGIN_PATH", ZELVO_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", (dir_ / "registry.bin").c_str(), 1);
  }
  // gst-launch-1.0 with `args` against `cameras` emulated cameras.
  result launch(const std::vector<std::string> &args, std::vector<std::string> launcher = {"--cameras", "1"}) {
    std::vector<std::string> argv{"gst-launch-1.0", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    return emulated(launcher, argv);
  }
};

// The emulated camera's test picture at 640x480, as RGB, for every place in
// its cycle, decoded by the library from the JPEG the camera sends.
std::vector<std::vector<uint8_t>> test_pictures() {
  zelvo_emu::detail::FormatInfo mjpeg;
  mjpeg.subtype = zelvo_emu::uvc::VS_FORMAT_MJPEG;
  zelvo_emu::detail::FrameInfo size;
  size.width = 640;
  size.height = 480;
  std::vector<std::vector<uint8_t>> pictures;
  for (uint32_t phase = 0; phase < zelvo_emu::detail::kPictureCycle; ++phase) {
    zelvo_emu::Bytes jpeg = zelvo_emu::detail::picture(mjpeg, size, phase);
    zelvo_frame in{};
    in.data = jpeg.data();
    in.data_size = jpeg.size();
    in.width = 640;
    in.height = 480;
    in.frame_format = ZELVO_FRAME_FORMAT_MJPEG;
    zelvo_frame *rgb = zelvo_allocate_frame(0);
    EXPECT_EQ(zelvo_mjpeg2rgb(&in, rgb), ZELVO_SUCCESS);
    const uint8_t *p = static_cast<const uint8_t *>(rgb->data);
    pictures.emplace_back(p, p + rgb->data_size);
    zelvo_free_frame(rgb);
  }
  return pictures;
}

// Mean absolute difference per byte between two RGB pictures of 640x480,
// over rows [top, bottom).
double difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, size_t top, size_t bottom) {
  const size_t row = 640 * 3;
  double sum = 0;
  for (size_t k = top * row; k < bottom * row; ++k) sum += std::abs(int(a[k]) - int(b[k]));
  return sum / double((bottom - top) * row);
}

// The place in the cycle whose picture `rgb` shows, found by the lower third
// (the moving box and the counter), and how far the whole picture is off.
std::pair<size_t, double> closest(const std::vector<std::vector<uint8_t>> &pictures, const std::vector<uint8_t> &rgb) {
  size_t best = 0;
  double best_lower = 1e9;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const double d = difference(pictures[i], rgb, 320, 480);
    if (d < best_lower) best = i, best_lower = d;
  }
  return {best, difference(pictures[best], rgb, 0, 480)};
}

TEST_F(Pipelines, InspectListsTheElementItsPropertiesAndCaps) {
  result r = run({"/usr/bin/gst-inspect-1.0", "zelvosrc"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *want : {"USB Video Class camera source", "device-index", "serial", "vendor-id", "product-id",
                           "num-buffers", "do-timestamp", "drop-damaged", "brightness", "exposure-abs",
                           "white-balance-temperature", "zoom-abs", "ae-mode", "image/jpeg", "video/x-raw",
                           "YUY2", "video/x-h264", "extra-controls", "GstColorBalance",
                           "Enum \"GstZelvoSrc-ae-mode\"", "Enum \"GstZelvoSrc-auto-exposure\"",
                           "(3): aperture-priority", "Enum \"GstZelvoSrc-power-line-frequency\"",
                           "exposure-time-absolute", "pan-absolute"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want;
  // Get-only controls are listed as readable only.
  const size_t ro = r.out.find("  analog-video-lock-status");
  ASSERT_NE(ro, std::string::npos);
  EXPECT_EQ(r.out.compare(r.out.find("flags: ", ro), 16, "flags: readable\n"), 0);
}

TEST_F(Pipelines, ThirtyPicturesFromMjpegRawAndForcedCapsEqualTheTestPicture) {
  const auto pictures = test_pictures();
  struct variant {
    const char *name;
    std::vector<std::string> middle;
    double tolerance;  // decoders, subsampling and colour conversions differ by a little
  } variants[] = {
      {"mjpeg", {"jpegdec", "!", "videoconvert"}, 4.0},
      {"yuy2", {"video/x-raw,format=YUY2,width=640,height=480", "!", "videoconvert"}, 4.0},
      {"forced", {"image/jpeg,width=640,height=480,framerate=15/1", "!", "jpegdec", "!", "videoconvert"}, 4.0},
  };
  for (const variant &v : variants) {
    const fs::path out = dir_ / v.name;
    fs::create_directories(out);
    std::vector<std::string> args{"zelvosrc", "num-buffers=30", "!"};
    args.insert(args.end(), v.middle.begin(), v.middle.end());
    for (const char *s : {"!", "video/x-raw,format=RGB", "!", "pngenc", "!", "multifilesink"})
      args.push_back(s);
    args.push_back("location=" + (out / "f%02d.png").string());
    result r = launch(args);
    ASSERT_EQ(r.status, 0) << v.name << "\n" << r.out << r.err;
    size_t files = 0;
    for (auto &e : fs::directory_iterator(out)) files += e.is_regular_file();
    EXPECT_EQ(files, 30u) << v.name;
    size_t last = pictures.size();
    for (int i = 0; i < 30; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%02d.png", i);
      png_uint_32 w = 0, h = 0;
      std::vector<uint8_t> rgb;
      ASSERT_TRUE(decode_png(out / name, &w, &h, &rgb)) << v.name << " " << name;
      ASSERT_EQ(w, 640u);
      ASSERT_EQ(h, 480u);
      const auto [phase, off] = closest(pictures, rgb);
      EXPECT_LT(off, v.tolerance) << v.name << " " << name << " is no test picture (off by " << off << ")";
      EXPECT_NE(phase, last) << v.name << " " << name << " repeats the picture before it";
      last = phase;
    }
  }
}

// A UDP port on the loopback address that nothing uses right now.
int free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// MJPEG to a second pipeline in this process over RTP on 127.0.0.1.
TEST_F(Pipelines, MjpegOverRtpReachesAPipelineInAnotherProcess) {
  gst_init(nullptr, nullptr);
  const int port = free_udp_port();
  ASSERT_GT(port, 0);
  GError *err = nullptr;
  const std::string receive =
      "udpsrc address=127.0.0.1 port=" + std::to_string(port) +
      " caps=\"application/x-rtp,media=video,encoding-name=JPEG,clock-rate=90000,payload=26\" "
      "! rtpjpegdepay ! jpegdec ! appsink name=sink sync=false max-buffers=100";
  GstElement *receiver = gst_parse_launch(receive.c_str(), &err);
  ASSERT_NE(receiver, nullptr) << (err ? err->message : "?");
  ASSERT_NE(gst_element_set_state(receiver, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  result r = launch({"zelvosrc", "num-buffers=60", "!", "image/jpeg,width=640,height=480", "!", "rtpjpegpay", "!",
                     "udpsink", "host=127.0.0.1", "port=" + std::to_string(port)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  GstElement *sink = gst_bin_get_by_name(GST_BIN(receiver), "sink");
  int frames = 0;
  for (GstSample *s; (s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 2 * GST_SECOND)); ++frames) {
    GstCaps *caps = gst_sample_get_caps(s);
    const GstStructure *st = gst_caps_get_structure(caps, 0);
    int w = 0, h = 0;
    gst_structure_get_int(st, "width", &w);
    gst_structure_get_int(st, "height", &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    gst_sample_unref(s);
  }
  gst_object_unref(sink);
  gst_element_set_state(receiver, GST_STATE_NULL);
  gst_object_unref(receiver);
  // UDP on loopback may drop under load, but never most of the frames.
  EXPECT_GE(frames, 50);
  EXPECT_LE(frames, 60);
}

TEST_F(Pipelines, OpenCvReadsFramesThroughItsGStreamerBackend) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string script =
      "import sys, cv2\n"
      "cap = cv2.VideoCapture('zelvosrc num-buffers=10 ! image/jpeg,width=640,height=480 ! jpegdec ! "
      "videoconvert ! video/x-raw,format=BGR ! appsink', cv2.CAP_GSTREAMER)\n"
      "if not cap.isOpened(): sys.exit('not opened')\n"
      "n = 0\n"
      "while True:\n"
      "    ok, img = cap.read()\n"
      "    if not ok: break\n"
      "    print(img.shape, img.dtype)\n"
      "    n += 1\n"
      "print('frames', n)\n";
  result r = emulated({"--cameras", "1"}, {"/usr/bin/python3", "-c", script});
  if (r.status != 0 && r.err.find("No module named 'cv2'") != std::string::npos)
    GTEST_SKIP() << "python3-opencv is not installed";
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(480, 640, 3) uint8"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("frames 10"), std::string::npos) << r.out;
}

}  // namespace
