// The command-line tools under the emulator launcher, with emulated cameras:
// listing and describing cameras, capturing PNG and raw frames, and the
// messages for missing cameras, missing modes, denied access and unwritable
// output.
#include "tools/tool_runner.h"

#include <fstream>
#include <set>

#include "emu.h"
#include "emu_internal.h"
#include "libzelvo/libzelvo.h"

using namespace zelvo_tools_test;

namespace {

// ---------------------------------------------------------------- emulated cameras

class EmulatedToolsTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(tools_ / "zelvo-emu-run")) GTEST_SKIP() << "no emulator launcher in " << tools_;
  }

  // The cameras as zelvo-info lists them: "VVVV:PPPP" and the serial number.
  struct listed {
    std::string ids, serial;
  };
  std::vector<listed> cameras() {
    result r = info({});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<listed> out;
    std::regex line("([0-9]+): ([0-9a-f]{4}:[0-9a-f]{4})  bus [0-9]{3} address [0-9]{3}  (.*) / (.*)  serial (.*)");
    std::stringstream ss(r.out);
    for (std::string l; std::getline(ss, l);) {
      std::smatch m;
      if (!std::regex_match(l, m, line)) continue;
      EXPECT_EQ(std::stoul(m[1]), out.size()) << l;  // numbered from 0 in order
      out.push_back({m[2], m[5]});
    }
    return out;
  }
};

TEST_F(EmulatedToolsTest, InfoListsTheCameras) {
  result r = info({});
  ASSERT_EQ(r.status, 0) << r.err;
  // The launcher's default cameras: two, with their strings.
  std::vector<listed> all = cameras();
  ASSERT_EQ(all.size(), 2u) << r.out;
  EXPECT_CONTAINS(r.out, "Zelvo / Emulated Camera  serial ZELVO000");
  EXPECT_NE(all[0].serial, all[1].serial);
}

TEST_F(EmulatedToolsTest, InfoDescribesOneCameraWithItsControls) {
  std::vector<listed> all = cameras();
  ASSERT_FALSE(all.empty());
  const std::string header = "DEVICE CONFIGURATION (" + all[0].ids + "/" + all[0].serial + ") ---\n";
  for (const std::string &which : {std::string("0"), all[0].ids, all[0].ids + ":" + all[0].serial}) {
    result r = info({"--device", which});
    ASSERT_EQ(r.status, 0) << which << "\n" << r.err;
    EXPECT_CONTAINS(r.out, header);
    EXPECT_CONTAINS(r.out, "GUID: 5955593200001000800000aa00389b71(YUY2)");
    EXPECT_CONTAINS(r.out, "END DEVICE CONFIGURATION\n");
    EXPECT_CONTAINS(r.out, "Controls:\n  Camera terminal 1");
    EXPECT_CONTAINS(r.out, "  Processing unit 2");
    // The emulated camera answers exposure and brightness with their ranges.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n    exposure_abs +cur [0-9]+; min [0-9]+; max [0-9]+; "
                                                    "default [0-9]+\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n    brightness +cur -?[0-9]+; min")));
    // The controls it does not have stall; the camera says why.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("other controls: no answer; [0-9]+ stalled, the camera reports: "
                                                    "Invalid control \\(code 0x06\\)\\)\n")))
        << r.out;
  }
  ASSERT_EQ(all.size(), 2u);
  result by_serial = info({"--serial", all[1].serial});
  EXPECT_EQ(by_serial.status, 0) << by_serial.err;
  EXPECT_CONTAINS(by_serial.out, "DEVICE CONFIGURATION (" + all[1].ids + "/" + all[1].serial + ") ---\n");
}

TEST_F(EmulatedToolsTest, NoCameraUnderTheLauncherEither) {
  for (const char *t : {"zelvo-info", "zelvo-capture"}) {
    result r = emulated({"--cameras", "0"}, {tool(t)});
    EXPECT_EQ(r.status, 1) << t;
    EXPECT_CONTAINS(r.err, std::string(t) + ": no camera found");
  }
}

TEST_F(EmulatedToolsTest, CamerasThatDontExistAreNamedInTheMessage) {
  struct row {
    std::vector<std::string> args;
    const char *message;
  };
  const row rows[] = {
      {{"--device", "7"}, "no camera #7: 2 found, numbered from 0"},
      {{"--device", "1234:5678"}, "no camera matches 1234:5678"},
      {{"--serial", "NOPE"}, "no camera matches with serial number \"NOPE\""},
  };
  for (const row &r : rows) {
    for (const char *t : {"zelvo-info", "zelvo-capture"}) {
      result got = emulated({}, command(t, r.args));
      EXPECT_EQ(got.status, 1) << t << " " << r.message;
      EXPECT_CONTAINS(got.err, std::string(t) + ": " + r.message);
    }
  }
}

TEST_F(EmulatedToolsTest, CaptureWritesPngFramesAndReportsProgress) {
  // The launcher's cameras show colour bars with a moving box, in YUYV and as
  // JPEG images (every other one without Huffman tables).
  for (const char *format : {"yuyv", "mjpeg"}) {
    const fs::path out = dir_ / format;
    // zelvo-capture converts YUYV with the library's full-range formula: the
    // cameras send the full-range picture these bars are compared with.
    result r = capture({"--format", format, "--frames", "3", "--output", out.string()}, {"--full-range"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_CONTAINS(r.err, "zelvo-capture: capturing " + std::string(format) + " 640x480 at 30 fps from " +
                               cameras().at(0).ids);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("frames [0-9]+, [0-9.]+ fps, dropped [0-9]+"))) << r.err;
    EXPECT_CONTAINS(r.err, "wrote 3 files (frame-000001.png ... frame-000003.png) to " + out.string());
    // The stream's counters at the end.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("zelvo-capture: payloads [0-9]+ \\([0-9]+ empty, 0 with the error "
                                                    "bit\\), failed packets 0, bytes [0-9]+\nframes delivered [0-9]+, "
                                                    "flagged [0-9]+, dropped 0, sequence gaps [0-9]+\n")))
        << r.err;
    EXPECT_EQ(r.err.find("could not be decoded"), std::string::npos) << r.err;
    std::vector<uint8_t> first;
    for (int i = 1; i <= 3; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "frame-%06d.png", i);
      png_uint_32 w = 0, h = 0;
      std::vector<uint8_t> rgb;
      ASSERT_TRUE(decode_png(out / name, &w, &h, &rgb)) << name;
      ASSERT_EQ(w, 640u);
      ASSERT_EQ(h, 480u);
      const struct {
        unsigned x, y;
        int r, g, b;
      } bars[] = {{40, 100, 191, 191, 191}, {120, 100, 191, 191, 0}, {280, 100, 0, 191, 0}, {600, 100, 0, 0, 0}};
      for (const auto &bar : bars) {
        const uint8_t *px = &rgb[(bar.y * w + bar.x) * 3];
        EXPECT_NEAR(px[0], bar.r, 8) << format << " " << name << " x " << bar.x;
        EXPECT_NEAR(px[1], bar.g, 8) << format << " " << name << " x " << bar.x;
        EXPECT_NEAR(px[2], bar.b, 8) << format << " " << name << " x " << bar.x;
      }
      if (i == 1) first = rgb;
      else EXPECT_NE(rgb, first) << format << " " << name << ": the box did not move";
    }
    EXPECT_FALSE(fs::exists(out / "frame-000004.png"));
  }
}

// The launcher's 4K profile: SuperSpeed cameras whose MJPEG frames are real
// 4K JPEGs of the test picture, negotiated at 60 fps.
TEST_F(EmulatedToolsTest, TheFourKProfileCapturesSixtyFramesPerSecondMjpeg) {
  result r = capture({"-f", "mjpeg", "-s", "3840x2160", "-r", "60", "-n", "1", "-o", dir_.string()},
                     {"--profile", "4k", "--cameras", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_CONTAINS(r.err, "capturing mjpeg 3840x2160 at 60 fps");
  png_uint_32 w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(decode_png(dir_ / "frame-000001.png", &w, &h, &rgb)) << r.err;
  EXPECT_EQ(w, 3840u);
  EXPECT_EQ(h, 2160u);
  const uint8_t *bar = &rgb[(size_t(200) * w + 240) * 3];  // the first colour bar: 75 % white
  EXPECT_NEAR(bar[0], 191, 8);
  EXPECT_NEAR(bar[1], 191, 8);
  EXPECT_NEAR(bar[2], 191, 8);
  result listing = info({}, {"--profile", "4k", "--cameras", "1"});
  EXPECT_CONTAINS(listing.out, "Emulated 4K Camera");
}

// --decode: the 4K profile's 1080p MJPEG decoded by the library's threads
// into PNG files; refused for a stream that is not MJPEG.
TEST_F(EmulatedToolsTest, CaptureDecodesMjpegOnTheLibrarysThreads) {
  result r = capture({"-f", "mjpeg", "-s", "1920x1080", "-r", "60", "-n", "3", "--decode", "rgb", "--threads", "4",
                      "-o", dir_.string()},
                     {"--profile", "4k", "--cameras", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_CONTAINS(r.err, "decoding to rgb on 4 threads");
  EXPECT_CONTAINS(r.err, "wrote 3 files (frame-000001.png ... frame-000003.png)");
  png_uint_32 w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(decode_png(dir_ / "frame-000003.png", &w, &h, &rgb));
  EXPECT_EQ(w, 1920u);
  EXPECT_EQ(h, 1080u);
  const uint8_t *bar = &rgb[(size_t(100) * w + 120) * 3];  // the first colour bar: 75 % white
  EXPECT_NEAR(bar[0], 191, 8);
  EXPECT_NEAR(bar[2], 191, 8);
  result refused = capture({"-f", "yuyv", "-n", "1", "--decode", "rgb", "-o", dir_.string()});
  EXPECT_NE(refused.status, 0);
  EXPECT_CONTAINS(refused.err, "--decode needs an MJPEG stream, and this one is yuyv");
  result bad = capture({"--decode", "cmyk"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_CONTAINS(bad.err, "--decode wants rgb, bgr or gray, not \"cmyk\"");
}

TEST_F(EmulatedToolsTest, CaptureWritesRawFramesOfTheChosenFormat) {
  result r = capture({"-f", "mjpeg", "-s", "1280x720", "-r", "15", "-n", "2", "--raw", "--prefix", "clip", "-o",
                      dir_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_CONTAINS(r.err, "capturing mjpeg 1280x720 at 15 fps");
  for (const char *name : {"clip-000001.mjpeg", "clip-000002.mjpeg"})
    EXPECT_GT(fs::file_size(dir_ / name), 0u) << name;
  EXPECT_FALSE(fs::exists(dir_ / "clip-000003.mjpeg"));

  result yuyv = capture({"-f", "yuyv", "-s", "320x240", "-n", "1", "--raw", "-q", "-o", dir_.string()});
  ASSERT_EQ(yuyv.status, 0) << yuyv.err;
  EXPECT_TRUE(yuyv.err.empty()) << yuyv.err;  // --quiet
  EXPECT_EQ(fs::file_size(dir_ / "frame-000001.yuyv"), 320u * 240u * 2u);
}

// ffprobe's count of the frames it decodes and their size: "mjpeg,640,480,5".
std::string probe_line(const std::string &probe_args) {
  return "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=codec_name,width,height,"
         "nb_read_frames -of csv=p=0 " +
         probe_args;
}

bool have_ffprobe() { return std::system("command -v ffprobe >/dev/null 2>&1") == 0; }

// The frames the launcher's cameras send for a format and size: the test
// picture's cycle, as the emulator makes it.
std::set<std::string> picture_cycle(bool mjpeg, uint16_t w, uint16_t h) {
  zelvo_emu::detail::FormatInfo f;
  f.subtype = mjpeg ? zelvo_emu::uvc::VS_FORMAT_MJPEG : zelvo_emu::uvc::VS_FORMAT_UNCOMPRESSED;
  f.guid = mjpeg ? zelvo_emu::uvc::GUID_MJPG : zelvo_emu::uvc::GUID_YUY2;
  zelvo_emu::detail::FrameInfo fr;
  fr.width = w;
  fr.height = h;
  std::set<std::string> out;
  for (uint32_t k = 0; k < zelvo_emu::detail::kPictureCycle; ++k) {
    zelvo_emu::Bytes b = zelvo_emu::detail::picture(f, fr, k);
    out.insert(std::string(b.begin(), b.end()));
  }
  return out;
}

// A recording cut back into its frames: JPEG images from SOI to EOI, or
// pieces of a fixed size. Empty when the bytes don't divide that way.
std::vector<std::string> split_frames(const std::string &rec, size_t frame_bytes) {
  std::vector<std::string> frames;
  for (size_t at = 0; at < rec.size();) {
    size_t end;
    if (frame_bytes) {
      end = at + frame_bytes;
    } else {
      if (rec.compare(at, 2, "\xff\xd8") != 0) return {};
      const size_t eoi = rec.find("\xff\xd9", at + 2);
      if (eoi == std::string::npos) return {};
      end = eoi + 2;
    }
    if (end > rec.size()) return {};
    frames.push_back(rec.substr(at, end - at));
    at = end;
  }
  return frames;
}

// One recording, in a file and through a pipe, holds exactly the bytes of the
// frames the camera sent, one after the other and nothing else; ffprobe reads
// them as the right number of frames of the right size. Each frame is checked
// against the emulator's own picture, since which frames a run gets depends
// on the machine's load.
TEST_F(EmulatedToolsTest, CaptureRecordsIntoOneFileAndAPipeByteForByte) {
  struct row {
    const char *format, *size, *ext;
    uint16_t w, h;
    size_t frame_bytes;  // 0: compressed, any size
    const char *probe_input, *probed;
  } rows[] = {
      {"mjpeg", "640x480", "mjpeg", 640, 480, 0, "", "mjpeg,640,480,4"},
      {"yuyv", "320x240", "yuv", 320, 240, 320 * 240 * 2, "-f rawvideo -pixel_format yuyv422 -video_size 320x240 ",
       "rawvideo,320,240,4"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.format);
    const std::set<std::string> sent = picture_cycle(r.frame_bytes == 0, r.w, r.h);
    auto expect_frames_as_sent = [&](const std::string &rec, const char *where) {
      const std::vector<std::string> frames = split_frames(rec, r.frame_bytes);
      ASSERT_EQ(frames.size(), 4u) << where << ": " << rec.size() << " bytes that are not 4 whole frames";
      for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(sent.count(frames[i])) << where << ": frame " << i << " is not one the camera sent";
    };
    const fs::path file = dir_ / (std::string("rec.") + r.ext);
    result rec = capture({"-f", r.format, "-s", r.size, "-n", "4", "-o", file.string()});
    ASSERT_EQ(rec.status, 0) << rec.err;
    const std::string recorded = slurp(file);
    EXPECT_CONTAINS(rec.err, "frames 4, ");
    EXPECT_CONTAINS(rec.err, "wrote 4 frames (" + std::to_string(recorded.size()) + " bytes) to " + file.string());
    expect_frames_as_sent(recorded, "file");

    // Standard output into a real pipe; nothing else reaches it.
    const fs::path piped = dir_ / (std::string("piped.") + r.ext);
    const std::string cmd = tool("zelvo-emu-run") + " -- " + tool("zelvo-capture") + " -f " + r.format + " -s " +
                            r.size + " -n 4 -o - | cat > " + piped.string();
    result pipe = run({"/bin/sh", "-c", cmd});
    ASSERT_EQ(pipe.status, 0) << pipe.err;
    const std::string through_pipe = slurp(piped);
    EXPECT_CONTAINS(pipe.err, "wrote 4 frames (" + std::to_string(through_pipe.size()) + " bytes) to standard output");
    expect_frames_as_sent(through_pipe, "pipe");

    ASSERT_TRUE(have_ffprobe()) << "ffprobe (Debian ffmpeg, from tools/install-deps.sh) is missing";
    result from_file = run({"/bin/sh", "-c", probe_line(std::string(r.probe_input) + file.string())});
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(from_file.out, std::string(r.probed) + "\n");
    result from_pipe = run({"/bin/sh", "-c", tool("zelvo-emu-run") + " -- " + tool("zelvo-capture") + " -q -f " +
                                                 r.format + " -s " + r.size + " -n 4 -o - | " +
                                                 probe_line(std::string(r.probe_input) + "-")});
    EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
    EXPECT_EQ(from_pipe.out, std::string(r.probed) + "\n");
  }
}

TEST_F(EmulatedToolsTest, CaptureStopsWhenTheReaderOfThePipeGoes) {
  // head takes a few bytes and leaves: the capture ends at once, without
  // an error, where it would otherwise run for a minute.
  const fs::path status = dir_ / "capture-status";
  result r = run({"/bin/sh", "-c",
                  "{ " + tool("zelvo-emu-run") + " -- " + tool("zelvo-capture") + " -f mjpeg -t 60 -o -; echo $? > " +
                      status.string() + "; } | head -c 100 > /dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(status), "0\n") << r.err;
  EXPECT_CONTAINS(r.err, "the reader of standard output closed it; stopped");
}

TEST_F(EmulatedToolsTest, RecordingRefusesWhatItCantHold) {
  struct row {
    std::vector<std::string> args;
    int status;
    const char *message;
  } rows[] = {
      {{"-f", "yuyv", "-o", "x.mjpeg"}, 1, "the camera sends yuyv frames, which a mjpeg recording can't hold; "
                                          "record them as yuv (e.g. -o out.yuv)"},
      {{"-f", "mjpeg", "-o", "x.h264"}, 1, "which a h264 recording can't hold"},
      {{"-f", "mjpeg", "--container", "yuv", "-o", "clip"}, 1, "which a yuv recording can't hold"},
      {{"-f", "mjpeg", "--png", "-o", "x.mjpeg"}, 2, "--png writes one image per frame"},
      {{"--container", "files", "-o", "-"}, 2, "--container files needs a directory"},
      {{"--container", "avi"}, 2, "unknown container \"avi\"; known: files, mjpeg, yuv, h264, hevc"},
  };
  for (const row &r : rows) {
    std::vector<std::string> args = r.args;
    result got = emulated({}, command("zelvo-capture", args), dir_);
    EXPECT_EQ(got.status, r.status) << r.message << "\n" << got.err;
    EXPECT_CONTAINS(got.err, r.message);
  }
  EXPECT_FALSE(fs::exists(dir_ / "-"));
  EXPECT_FALSE(fs::exists(dir_ / "x.mjpeg"));

  // --container names the file's format whatever it is called.
  result named = emulated({}, command("zelvo-capture", {"-f", "mjpeg", "-n", "2", "--container", "mjpeg", "-o", "clip"}), dir_);
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(fs::is_regular_file(dir_ / "clip"));
  const std::string clip = slurp(dir_ / "clip");
  ASSERT_GT(clip.size(), 4u);
  EXPECT_EQ(clip.substr(0, 2), "\xff\xd8") << "starts with a JPEG";
}

TEST_F(EmulatedToolsTest, CaptureSaysAtOnceThatTheCameraWasUnplugged) {
  // The camera goes after 5 frames of the 100 asked for: the frames that came
  // are written, the message names the unplug, and the tool ends with its
  // own status well before its 5 s "no frames" limit.
  const auto t0 = std::chrono::steady_clock::now();
  result r = capture({"-n", "100", "-s", "320x240", "-o", dir_.string()}, {"--cameras", "1", "--unplug-after", "5"});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_CONTAINS(r.err, "zelvo-capture: the camera was unplugged\n");
  EXPECT_EQ(r.err.find("stopped sending"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "frame-000005.png")) << r.err;
  EXPECT_LT(took, std::chrono::seconds(1)) << r.err;

  // A camera that is still there but sends nothing more is another thing.
  r = capture({"-n", "100", "-s", "320x240", "--timeout", "0.5", "-o", dir_.string()}, {"--cameras", "1", "--frames", "5"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_CONTAINS(r.err, "zelvo-capture: the camera stopped sending frames (none for 0.5 s)");
}

TEST_F(EmulatedToolsTest, TheReadmeRecipeForFfmpegKeepsTheCapturesLength) {
  // 60 frames at 30 fps into ffmpeg as the README pipes them: 2 s of video,
  // not the 2.4 s of ffmpeg's own 25 fps.
  const fs::path mp4 = dir_ / "out.mp4";
  result r = run({"/bin/sh", "-c",
                  tool("zelvo-emu-run") + " --cameras 1 -- " + tool("zelvo-capture") +
                      " -f mjpeg -r 30 -n 60 -q -o - | /usr/bin/ffmpeg -nostdin -v error -f mjpeg -framerate 30 -i - " +
                      mp4.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  result probe = run({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_entries",
                      "stream=nb_read_frames:format=duration", "-of", "default=nw=1", mp4.string()},
                     {"-LD_PRELOAD"});
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_CONTAINS(probe.out, "nb_read_frames=60\n");
  EXPECT_CONTAINS(probe.out, "duration=2.000000\n");
}

TEST_F(EmulatedToolsTest, OneFrameIsReportedAsOne) {
  // Fast frames: more arrive while the first is written; they are not counted.
  result r = capture({"-n", "1", "-s", "320x240", "-o", dir_.string()}, {"--fps", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_CONTAINS(r.err, "\nframes 1, ");
  EXPECT_CONTAINS(r.err, "wrote 1 file (frame-000001.png) to ");
  EXPECT_FALSE(fs::exists(dir_ / "frame-000002.png"));
}

TEST_F(EmulatedToolsTest, CaptureForSecondsStopsInTime) {
  // Frames come at 30 fps; the two seconds leave a loaded machine time for
  // the first of them.
  result r = capture({"--seconds", "2", "-s", "320x240", "-o", dir_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "frame-000001.png")) << r.err;
}

// A line per frame received; once the camera's clock has been followed for a
// while, capture times that come before the completions.
TEST_F(EmulatedToolsTest, CaptureWritesTimestamps) {
  const fs::path csv = dir_ / "times.csv";
  result r = capture({"--seconds", "2", "-s", "320x240", "--raw", "-q", "--timestamps", csv.string(), "-o",
                      dir_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(csv);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "sequence,capture_time,completed_time,flags");
  std::regex form("([0-9]+),([0-9]+\\.[0-9]{9})?,([0-9]+\\.[0-9]{9}),0x([0-9a-f]{2})");
  int lines = 0, with_capture = 0;
  long last_sequence = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    ++lines;
    EXPECT_GT(std::stol(m[1]), last_sequence) << line;
    last_sequence = std::stol(m[1]);
    const unsigned flags = unsigned(std::stoul(m[4], nullptr, 16));
    EXPECT_EQ(m[2].matched, (flags & ZELVO_FRAME_FLAG_CAPTURE_TIME) != 0) << line;
    if (m[2].matched) {
      ++with_capture;
      EXPECT_LT(std::stod(m[2]), std::stod(m[3])) << line;
    }
  }
  EXPECT_GT(lines, 10);
  EXPECT_GT(with_capture, 0);
}

TEST_F(EmulatedToolsTest, CaptureStopsCleanlyOnInterrupt) {
  // Ctrl-C once a long capture has written its first frame: the stream
  // stops, what was written stays, and the exit status says it was
  // interrupted.
  const fs::path first = dir_ / "frame-000001.png";
  result r = run({tool("zelvo-emu-run"), "--", tool("zelvo-capture"), "--seconds", "60", "-s", "320x240", "-o",
                  dir_.string()},
                 {}, {}, [&] { return fs::exists(first); });
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("wrote [0-9]+ files? \\(frame-000001.png"))) << r.err;
  EXPECT_TRUE(fs::exists(first));
}

TEST_F(EmulatedToolsTest, NoMatchingModeListsWhatTheCameraOffers) {
  struct row {
    std::vector<std::string> args;
    const char *wanted;
  };
  const row rows[] = {
      {{"-f", "yuyv", "-s", "1234x567"}, "no yuyv mode of 1234x567;"},
      {{"-s", "640x480", "-r", "60"}, "no mode of 640x480 at 60 fps;"},
      {{"-f", "h264"}, "no h264 mode;"},
  };
  for (const row &r : rows) {
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"-o", dir_.string()});
    result got = capture(args);
    EXPECT_EQ(got.status, 1) << r.wanted;
    EXPECT_CONTAINS(got.err, std::string("zelvo-capture: the camera offers ") + r.wanted + " it offers:\n");
    EXPECT_CONTAINS(got.err, "\n  yuyv 640x480 (30, 15, 10 fps)\n");
    EXPECT_CONTAINS(got.err, "\n  mjpeg 1280x720 (30, 15 fps)");
  }
  EXPECT_FALSE(fs::exists(dir_ / "frame-000001.png"));
}

// A camera that stalls the probe: the capture fails with the pipe error and
// what the camera's request error code says about it.
TEST_F(EmulatedToolsTest, CaptureExplainsAStalledNegotiation) {
  result r = run({tool("zelvo-emu-run"), "--", tool("zelvo-capture"), "-n", "1", "-o", dir_.string()},
                 {"ZELVO_EMU_STALL_PROBE=4"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_CONTAINS(r.err, "zelvo-capture: can't negotiate a");
  EXPECT_CONTAINS(r.err, "Pipe (-9)");
  EXPECT_CONTAINS(r.err, "; the camera reports: Out of range (code 0x04)\n");
  EXPECT_FALSE(fs::exists(dir_ / "frame-000001.png"));
}

TEST_F(EmulatedToolsTest, AccessDeniedComesWithAHintAboutPermissions) {
  // The shim fails every open of a USB device node with EACCES, as the
  // kernel does for a user without write permission on it.
  // It must come before umockdev's preload, which answers opens of the
  // emulated nodes itself, and after a sanitizer runtime, which must be first.
  std::string sanitizers, others;
  if (const char *preload = std::getenv("LD_PRELOAD")) {
    std::stringstream ss(preload);
    for (std::string lib; ss >> lib;) {
      for (std::size_t p; (p = lib.find(':')) != std::string::npos;) lib[p] = ' ';
      std::stringstream parts(lib);
      for (std::string one; parts >> one;) (one.find("san.so") != std::string::npos ? sanitizers : others) += one + " ";
    }
  }
  const std::string env = "LD_PRELOAD=" + sanitizers + ZELVO_DENY_USB_OPEN + " " + others;
  std::vector<std::string> launcher{tool("zelvo-emu-run"), "--"};
  for (const char *t : {"zelvo-capture", "zelvo-info"}) {
    std::vector<std::string> argv = launcher;
    argv.push_back(tool(t));
    if (std::string(t) == "zelvo-info") argv.insert(argv.end(), {"--device", "0"});
    else argv.insert(argv.end(), {"-n", "1", "-o", dir_.string()});
    result r = run(argv, {env});
    EXPECT_EQ(r.status, 1) << t;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(std::string(t) + ": can't open camera 1d6b:010[0-9] \\(bus "
                                                    "[0-9]+, address [0-9]+\\): Access denied \\(-3\\)\n")))
        << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("hint: this user may not write to /dev/bus/usb/[0-9]{3}/[0-9]{3}")))
        << r.err;
    EXPECT_CONTAINS(r.err, "permissions");
    EXPECT_CONTAINS(r.err, "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"1d6b\"");
  }
  // Listing still works, without the strings that need an open device.
  result list = run({tool("zelvo-emu-run"), "--", tool("zelvo-info")}, {env});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_CONTAINS(list.out, "[no manufacturer] / [no product]  serial [none]");
  EXPECT_CONTAINS(list.out, "may not be accessible to this user");
}

TEST_F(EmulatedToolsTest, UnwritableOutputIsReported) {
  fs::path file = dir_ / "plain-file";
  std::ofstream(file) << "x";
  result r = capture({"-n", "1", "-o", (file / "sub").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_CONTAINS(r.err, "zelvo-capture: can't create the output directory " + (file / "sub").string());
}

// ---------------------------------------------------------------- zelvo-ctl

// The launcher's first camera advertises AE mode and exposure time on its
// camera terminal, brightness and contrast on its processing unit, and
// answers their ranges; it stalls everything else.
const std::vector<std::string> kFirstCamera = {"--device", "1d6b:0102"};

std::vector<std::string> with_first_camera(std::vector<std::string> args) {
  args.insert(args.begin(), kFirstCamera.begin(), kFirstCamera.end());
  return args;
}

TEST_F(EmulatedToolsTest, CtlListsTheAdvertisedControlsWithRangesValuesAndNames) {
  result r = ctl(with_first_camera({"--list-ctrls"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Camera terminal 1:\n"
            "  ae_mode, auto_exposure (selector 0x02): get set\n"
            "    mode u8: value 8 (aperture priority), min 1, max 8, res 9, default 8 (aperture priority)\n"
            "      bits: 0x01 manual, 0x08 aperture priority\n"
            "  exposure_abs, exposure_time_absolute (selector 0x04): get set disabled auto-update\n"
            "    exposure u32 in 100 us: value 156, min 3, max 2047, res 1, default 156\n"
            "Processing unit 2:\n"
            "  brightness (selector 0x02): get set\n"
            "    brightness s16: value 128, min 0, max 255, res 1, default 128\n"
            "  contrast (selector 0x03): get set\n"
            "    contrast u16: value 32, min 0, max 95, res 1, default 32\n"
            "Interface:\n"
            "  request_error_code (selector 0x02): no GET_INFO answer\n"
            "    code u8: value 0\n"
            "  power_mode (selector 0x01): no GET_INFO answer\n"
            "    mode u8: no values\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(EmulatedToolsTest, CtlSetsThenReadsBackByNumberAndByName) {
  result r = ctl(with_first_camera({"--set-ctrl", "brightness=-20,ae_mode=manual", "--set-ctrl", "contrast=0x40",
                                    "--get-ctrl", "brightness,ae_mode", "-g", "contrast,exposure_abs"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // -20 is below the camera's range: clamped to its minimum.
  EXPECT_EQ(r.out, "brightness: 0\nae_mode: 1 (manual)\ncontrast: 64\nexposure_abs: 156\n");
  EXPECT_EQ(r.err, "");
  // Names match without case, ' ', '-' and '_' alike.
  result bits = ctl(with_first_camera({"-c", "ae_mode=APERTURE-priority", "-C", "ae_mode"}));
  ASSERT_EQ(bits.status, 0) << bits.err;
  EXPECT_EQ(bits.out, "ae_mode: 8 (aperture priority)\n");
}

// The webcam profile states ranges with steps and narrower menus: each value
// is set alone, then read back by the same name.
TEST_F(EmulatedToolsTest, CtlChecksValuesAgainstTheCameraAndTakesV4l2Names) {
  struct row {
    std::string set, get;
    int status;
    std::string out, err;
  } rows[] = {
      {"brightness=300", "brightness", 0, "brightness: 64\n", ""},
      {"brightness=-300", "brightness", 0, "brightness: -64\n", ""},
      {"brightness=7", "brightness", 0, "brightness: 8\n", ""},
      {"exposure_time_absolute=99999", "exposure_time_absolute", 0, "exposure_time_absolute: 2047\n", ""},
      {"pan_absolute=100000", "pantilt_abs", 0, "pantilt_abs: pan=100800 tilt=7200\n", ""},
      {"auto_exposure=1", "ae_mode", 0, "ae_mode: 1 (manual)\n", ""},
      {"auto_exposure=Aperture-Priority", "auto_exposure", 0, "auto_exposure: 3 (aperture priority)\n", ""},
      {"Auto_Exposure=shutter_priority", "ae_mode", 1, "ae_mode: 8 (aperture priority)\n",
       "zelvo-ctl: can't set auto_exposure: Invalid parameter (-2): auto_exposure: 2 (shutter priority) is not "
       "offered by this camera; it offers 1 (manual), 3 (aperture priority)\n"},
      {"power_line_frequency=auto", "power_line_frequency", 1, "power_line_frequency: 1 (50 Hz)\n",
       "zelvo-ctl: can't set power_line_frequency: Invalid parameter (-2): power_line_frequency: 3 (auto) is not "
       "offered by this camera; it offers 0 (disabled), 1 (50 Hz), 2 (60 Hz)\n"},
      {"analog_video_lock_status=1", "analog_video_lock_status", 1, "analog_video_lock_status: 0 (locked)\n",
       "zelvo-ctl: can't set analog_video_lock_status: Access denied (-3): analog_video_lock_status is read-only\n"},
      {"white_balance_automatic=0", "white_balance_temperature_auto", 0, "white_balance_temperature_auto: 0\n", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.set);
    result got = ctl(with_first_camera({"-c", r.set, "-C", r.get}), {"--cameras", "1", "--profile", "webcam"});
    EXPECT_EQ(got.status, r.status) << got.err;
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, r.err);
  }
  // The listing names both and offers only what the camera has.
  result list = ctl(with_first_camera({"--list-ctrls"}), {"--cameras", "1", "--profile", "webcam"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_CONTAINS(list.out, "  pantilt_abs, pan_absolute, tilt_absolute (selector 0x0d): get set\n");
  EXPECT_CONTAINS(list.out, "      values: 0 disabled, 1 50 Hz, 2 60 Hz\n");
}

TEST_F(EmulatedToolsTest, CtlNamesWhatTheCameraRefusedAndDoesTheRest) {
  result r = ctl(with_first_camera({"-g", "gain,brightness,input_select", "-c", "pantilt_abs=1:2,contrast=5"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "brightness: 128\n");
  EXPECT_EQ(r.err,
            "zelvo-ctl: can't set pantilt_abs: Pipe (-9): the camera does not advertise this control; it says: "
            "Invalid control (request error code 6)\n"
            "zelvo-ctl: can't read gain: Pipe (-9): the camera does not advertise this control; it says: "
            "Invalid control (request error code 6)\n"
            "zelvo-ctl: can't read input_select: Not supported (-12): the camera has no unit for this control\n");
}

TEST_F(EmulatedToolsTest, CtlJsonForScripts) {
  result r = ctl(with_first_camera({"--json", "-c", "brightness=7,pantilt_abs=1:2", "-g", "brightness,gain"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"camera\":{\"ids\":\"1d6b:0102\",\"serial\":\"ZELVO0001\",\"bus\":1,\"address\":2},"
            "\"set\":{\"brightness\":7},\"values\":{\"brightness\":7},"
            "\"errors\":[{\"control\":\"pantilt_abs\",\"action\":\"set\",\"code\":-9,\"message\":\"Pipe\","
            "\"advertised\":false,\"camera_says\":\"Invalid control (request error code 6)\"},"
            "{\"control\":\"gain\",\"action\":\"read\",\"code\":-9,\"message\":\"Pipe\",\"advertised\":false,"
            "\"camera_says\":\"Invalid control (request error code 6)\"}]}\n");

  result list = ctl(with_first_camera({"--json", "--list-ctrls", "--list-formats-ext"}));
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "{\"camera\":{\"ids\":\"1d6b:0102\",\"serial\":\"ZELVO0001\",\"bus\":1,\"address\":2},"
            "\"controls\":["
            "{\"name\":\"ae_mode\",\"aliases\":[\"auto_exposure\"],\"entity\":\"camera_terminal\",\"unit_id\":1,\"selector\":2,"
            "\"capabilities\":[\"get\",\"set\"],\"fields\":[{\"name\":\"mode\",\"type\":\"u8\",\"unit\":\"\","
            "\"value\":8,\"min\":1,\"max\":8,\"res\":9,\"default\":8,\"bits\":[{\"value\":1,\"name\":\"manual\"},"
            "{\"value\":8,\"name\":\"aperture priority\"}]}]},"
            "{\"name\":\"exposure_abs\",\"aliases\":[\"exposure_time_absolute\"],\"entity\":\"camera_terminal\",\"unit_id\":1,\"selector\":4,"
            "\"capabilities\":[\"get\",\"set\",\"disabled\",\"auto-update\"],\"fields\":[{\"name\":\"exposure\","
            "\"type\":\"u32\",\"unit\":\"100 us\",\"value\":156,\"min\":3,\"max\":2047,\"res\":1,\"default\":156}]},"
            "{\"name\":\"brightness\",\"entity\":\"processing_unit\",\"unit_id\":2,\"selector\":2,"
            "\"capabilities\":[\"get\",\"set\"],\"fields\":[{\"name\":\"brightness\",\"type\":\"s16\",\"unit\":\"\","
            "\"value\":128,\"min\":0,\"max\":255,\"res\":1,\"default\":128}]},"
            "{\"name\":\"contrast\",\"entity\":\"processing_unit\",\"unit_id\":2,\"selector\":3,"
            "\"capabilities\":[\"get\",\"set\"],\"fields\":[{\"name\":\"contrast\",\"type\":\"u16\",\"unit\":\"\","
            "\"value\":32,\"min\":0,\"max\":95,\"res\":1,\"default\":32}]},"
            "{\"name\":\"request_error_code\",\"entity\":\"interface\",\"unit_id\":0,\"selector\":2,"
            "\"fields\":[{\"name\":\"code\",\"type\":\"u8\",\"unit\":\"\",\"value\":0}]},"
            "{\"name\":\"power_mode\",\"entity\":\"interface\",\"unit_id\":0,\"selector\":1,"
            "\"fields\":[{\"name\":\"mode\",\"type\":\"u8\",\"unit\":\"\"}]}],"
            "\"formats\":["
            "{\"interface\":1,\"index\":1,\"format\":\"yuyv\",\"fourcc\":\"YUY2\",\"bits_per_pixel\":16,"
            "\"colours\":{\"primaries\":1,\"transfer\":1,\"matrix\":4,\"stated\":true},\"frames\":["
            "{\"index\":1,\"width\":640,\"height\":480,\"default_interval\":333333,"
            "\"intervals\":[333333,666666,1000000]},"
            "{\"index\":2,\"width\":320,\"height\":240,\"default_interval\":333333,\"intervals\":[333333,666666]}]},"
            "{\"interface\":1,\"index\":2,\"format\":\"mjpeg\",\"fourcc\":\"MJPG\",\"bits_per_pixel\":0,"
            "\"colours\":{\"primaries\":1,\"transfer\":1,\"matrix\":4,\"stated\":true},\"frames\":["
            "{\"index\":1,\"width\":640,\"height\":480,\"default_interval\":333333,\"intervals\":[333333,666666]},"
            "{\"index\":2,\"width\":1280,\"height\":720,\"default_interval\":333333,"
            "\"intervals\":[333333,666666]}]}]}\n");
}

TEST_F(EmulatedToolsTest, CtlListsFormatsWithEverySizeAndRate) {
  result r = ctl(with_first_camera({"--list-formats-ext"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Streaming interface 1:\n"
            "  Format 1: yuyv ('YUY2'), 16 bits per pixel\n"
            "    640x480: 30 fps (333333), 15 fps (666666), 10 fps (1000000)\n"
            "    320x240: 30 fps (333333), 15 fps (666666)\n"
            "    still images: 640x480 320x240\n"
            "    colours: BT.709, sRGB primaries, BT.709 transfer, SMPTE 170M (BT.601) matrix\n"
            "  Format 2: mjpeg ('MJPG')\n"
            "    640x480: 30 fps (333333), 15 fps (666666)\n"
            "    1280x720: 30 fps (333333), 15 fps (666666)\n"
            "    still images: 1280x720\n"
            "    colours: BT.709, sRGB primaries, BT.709 transfer, SMPTE 170M (BT.601) matrix\n");
  // A format without a colour-matching descriptor (the encoding camera's third) has the defaults.
  result codec = ctl({"--device", "0", "--list-formats-ext"}, {"--cameras", "1", "--profile", "uvc15"});
  ASSERT_EQ(codec.status, 0) << codec.err;
  EXPECT_CONTAINS(codec.out, "SMPTE 170M (BT.601) matrix (the standard's defaults)\n");
}

TEST_F(EmulatedToolsTest, ExamplesRunAgainstTheEmulatedCamera) {
  for (const char *name : {"capture", "capture_cpp"}) {
    if (!fs::exists(example(name))) GTEST_SKIP() << "examples not built";
    const fs::path cwd = dir_ / name;
    fs::create_directories(cwd);
    result r = emulated({}, {example(name)}, cwd);
    ASSERT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("frame [0-9]+: [0-9]+ bytes\n"))) << r.out;
    // The last frame as RGB: a PPM header and 640 x 480 pixels of 3 bytes.
    const std::string ppm = slurp(cwd / "frame.ppm");
    const std::string header = "P6\n640 480\n255\n";
    ASSERT_EQ(ppm.compare(0, header.size(), header), 0) << name;
    EXPECT_EQ(ppm.size(), header.size() + 640u * 480u * 3u) << name;
  }
}

// A camera that leaves while streaming and comes back at a new address: the
// example waits for it by serial number through the hot-plug callback and
// streams again.
TEST_F(EmulatedToolsTest, WaitForCameraStreamsAgainWhenTheCameraComesBack) {
  if (!fs::exists(example("wait_for_camera"))) GTEST_SKIP() << "examples not built";
  result r = emulated({"--cameras", "1", "--replug", "10:300"}, {example("wait_for_camera"), "ZELVO0001", "20", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  const std::regex sessions(
      "waiting for camera ZELVO0001\n"
      "session 1: streaming from bus 1, address ([0-9]+)\n"
      "([0-9]+) frames, camera left\n"
      "waiting for camera ZELVO0001\n"
      "session 2: streaming from bus 1, address ([0-9]+)\n"
      "20 frames, done\n");
  ASSERT_TRUE(std::regex_match(r.out, m, sessions)) << r.out << r.err;
  EXPECT_NE(m[1], m[3]) << "the camera came back at a new address";
  const int first = std::stoi(m[2]);
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 10) << "the camera sent 10 frames before it left";
}

// Started by hand, with nothing preloaded beforehand: in a sanitizer build
// the example links the sanitizer runtime, which the launcher must put first
// or the program refuses to start.
TEST_F(EmulatedToolsTest, LauncherRunsAProgramWithNothingPreloaded) {
  if (!fs::exists(example("capture"))) GTEST_SKIP() << "examples not built";
  const fs::path cwd = dir_ / "bare";
  fs::create_directories(cwd);
  result r = run({tool("zelvo-emu-run"), "--", example("capture")}, {"-LD_PRELOAD"}, cwd);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("frame [0-9]+: [0-9]+ bytes\n"))) << r.out;
}

// Several cameras on one bus: the first keeps the 3072-byte setting it asks
// for, the next two step down to 1024 (their 320x240 frames need 589), the
// fourth finds no room; on buses of their own all four get 3072. The
// example prints each camera's setting, frame rate and gaps.
TEST_F(EmulatedToolsTest, SeveralCamerasShareABusOrUseTheirOwn) {
  if (!fs::exists(example("multi_capture"))) GTEST_SKIP() << "examples not built";
  result shared = emulated({"--cameras", "4"}, {example("multi_capture"), "1"});
  ASSERT_EQ(shared.status, 0) << shared.out << shared.err;
  auto count = [](const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(shared.out, "alternate setting 3, 3072 bytes per interval (needs 589)"), 1u) << shared.out;
  EXPECT_EQ(count(shared.out, "alternate setting 1, 1024 bytes per interval (needs 589)"), 2u) << shared.out;
  EXPECT_EQ(count(shared.out, "not streaming: Not enough USB bandwidth"), 1u) << shared.out;
  // (Gaps are frames delivery passed over while a callback ran: none on an
  // idle machine, a few under a sanitizer.)
  EXPECT_EQ(count(shared.out, " gaps\n"), 4u) << shared.out;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(shared.out, m, std::regex("camera 0: ([0-9]+) frames, [0-9.]+ fps, [0-9]+ gaps")))
      << shared.out;
  if (!m.empty()) {
    EXPECT_GT(std::stoul(m[1]), 0u);
  }

  result separate = emulated({"--cameras", "4", "--bus", "separate"}, {example("multi_capture"), "1"});
  ASSERT_EQ(separate.status, 0) << separate.out << separate.err;
  EXPECT_EQ(count(separate.out, "alternate setting 3, 3072 bytes per interval"), 4u) << separate.out;
  for (const char *bus : {"bus 1,", "bus 2,", "bus 3,", "bus 4,"}) EXPECT_CONTAINS(separate.out, bus);

  // A budget that leaves room for one camera at 3072 and none at 1024 more.
  result tight = emulated({"--cameras", "2", "--budget", "3500", "--refusal", "ehci"}, {example("multi_capture"), "1"});
  ASSERT_EQ(tight.status, 0) << tight.out << tight.err;
  EXPECT_EQ(count(tight.out, "not streaming: Not enough USB bandwidth"), 1u) << tight.out;

  result bad = emulated({"--bus", "sideways"}, {example("multi_capture"), "1"});
  EXPECT_EQ(bad.status, 2);
}

TEST_F(EmulatedToolsTest, CaptureVerboseSaysWhatTheStreamHolds) {
  result r = capture({"--verbose", "-n", "1", "-s", "320x240", "-o", (dir_ / "v").string()}, {"--cameras", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_CONTAINS(r.err, "zelvo-capture: interface 1, alternate setting 3: 3072 bytes per interval (needs 589), 10 "
                         "transfers of 32 packets (98304 bytes each)\n");
  result quiet = capture({"-n", "1", "-o", (dir_ / "q").string()}, {"--cameras", "1"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("bytes per interval"), std::string::npos);
}

// The launcher's cameras that encode on board: zelvo-info shows the encoding
// unit, its controls and the codec formats; zelvo-capture records H.264 as an
// elementary stream of the access units as they came, which ffprobe reads as
// that many frames of that size and ffmpeg decodes without a complaint.
TEST_F(EmulatedToolsTest, EncodingCameraDescribedAndRecordedAsH264AndHevc) {
  result r = info({"--device", "0"}, {"--cameras", "1", "--profile", "uvc15"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_CONTAINS(r.out, "\tEncodingUnit(4)\n\t\t  source: 2\n");
  EXPECT_CONTAINS(r.out, "\tH264Format(1)\n");
  EXPECT_CONTAINS(r.out, "\tVP8Format(3)\n");
  EXPECT_CONTAINS(r.out, "  Encoding unit 4 (bmControls 0xfffff):\n");
  EXPECT_CONTAINS(r.out, "    eu_average_bitrate               cur 2000000; min 64000; max 4000000; default 2000000\n");

  struct recording {
    std::vector<std::string> mode;
    const char *size;
  };
  // The H.264 descriptors, and the frame-based H.264 format (found by its sizes).
  for (const recording &c : {recording{{"-s", "320x240"}, "320,240"}, recording{{"-s", "640x360"}, "640,360"}}) {
    SCOPED_TRACE(c.size);
    const fs::path file = dir_ / "clip.h264";
    std::vector<std::string> args{"-f", "h264", "-n", "12", "-q", "-o", file.string()};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    r = capture(args, {"--cameras", "1", "--profile", "uvc15"});
    ASSERT_EQ(r.status, 0) << r.err;
    result probe = run({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file.string()},
                       {"-LD_PRELOAD"});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, std::string("h264,") + c.size + ",12\n") << probe.err;
    result decode = run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"},
                        {"-LD_PRELOAD"});
    EXPECT_EQ(decode.status, 0) << decode.err;
    EXPECT_EQ(decode.err, "");
    fs::remove(file);
  }
  // The HEVC format's frames, recorded as an elementary stream, as ffprobe reads it.
  const fs::path hevc = dir_ / "clip.hevc";
  r = capture({"-f", "hevc", "-n", "12", "-q", "-o", hevc.string()}, {"--cameras", "1", "--profile", "uvc15"});
  ASSERT_EQ(r.status, 0) << r.err;
  result probe = run({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_entries",
                      "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", hevc.string()},
                     {"-LD_PRELOAD"});
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "hevc,320,240,12\n") << probe.err;
  result decode = run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", hevc.string(), "-f", "null", "-"},
                      {"-LD_PRELOAD"});
  EXPECT_EQ(decode.status, 0) << decode.err;
  EXPECT_EQ(decode.err, "");

  // VP8 frames have no one-file recording: said so, and kept per frame with --raw.
  r = capture({"-f", "vp8", "-n", "2", "-o", (dir_ / "clip.h264").string()}, {"--cameras", "1", "--profile", "uvc15"});
  EXPECT_EQ(r.status, 1);
  EXPECT_CONTAINS(r.err, "vp8 frames, which no one-file recording holds; write them with --raw into a directory");
  r = capture({"-f", "vp8", "-n", "2", "--raw", "-o", (dir_ / "vp8").string()}, {"--cameras", "1", "--profile", "uvc15"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "vp8" / "frame-000002.vp8"));
}

}  // namespace
