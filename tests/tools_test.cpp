// The command-line tools as a user runs them: the binaries are started as
// child processes, on this machine without any camera and under the
// emulator launcher with emulated cameras, and their output, files, messages
// and exit statuses are checked.
#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

struct result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = ZELVO_TOOLS_DIR;
    if (!fs::exists(tools_ / "zelvo-capture") || !fs::exists(tools_ / "zelvo-info"))
      GTEST_SKIP() << "the tools are not built (ZELVO_BUILD_TOOLS=OFF)";
    char tmpl[] = "/tmp/zelvo-tools-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs argv with stdout and stderr in files; `env` entries NAME=VALUE are
  // added to (or replace those of) this process's environment, -NAME removes.
  result run(std::vector<std::string> argv, const std::vector<std::string> &env = {}) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
      std::string kv = *e;
      bool replaced = false;
      for (const std::string &o : env) {
        std::string name = o[0] == '-' ? o.substr(1) : o.substr(0, o.find('='));
        if (kv.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
      }
      if (!replaced) envs.push_back(kv);
    }
    for (const std::string &o : env)
      if (o[0] != '-') envs.push_back(o);
    std::vector<char *> cargv, cenv;
    for (std::string &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string &e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    result r;
    pid_t pid;
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "can't start " << argv[0] << ": " << std::strerror(rc);
      return r;
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  std::string tool(const char *name) const { return (tools_ / name).string(); }

  // A tool under the emulator launcher with its default cameras.
  result emulated(std::vector<std::string> launcher_args, std::vector<std::string> argv) {
    std::vector<std::string> full{tool("zelvo-emu-run")};
    full.insert(full.end(), launcher_args.begin(), launcher_args.end());
    full.push_back("--");
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full);
  }
  result capture(std::vector<std::string> args, std::vector<std::string> launcher_args = {}) {
    args.insert(args.begin(), tool("zelvo-capture"));
    return emulated(launcher_args, args);
  }
  result info(std::vector<std::string> args, std::vector<std::string> launcher_args = {}) {
    args.insert(args.begin(), tool("zelvo-info"));
    return emulated(launcher_args, args);
  }

  fs::path tools_, dir_;
};

#define EXPECT_CONTAINS(haystack, needle) \
  EXPECT_NE((haystack).find(needle), std::string::npos) << "missing \"" << (needle) << "\" in:\n" << (haystack)

// Width and height of a PNG file, after decoding all of it.
bool decode_png(const fs::path &p, png_uint_32 *w, png_uint_32 *h, std::vector<uint8_t> *rgb) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, p.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  rgb->resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgb->data(), 0, nullptr)) return false;
  *w = img.width;
  *h = img.height;
  return true;
}

// ---------------------------------------------------------------- no camera, usage

TEST_F(ToolsTest, WithoutAnyCameraBothToolsSaySo) {
  // This machine has no USB devices: the real libusb finds nothing.
  for (const char *t : {"zelvo-info", "zelvo-capture"}) {
    result r = run({tool(t)}, {"-UMOCKDEV_DIR"});
    EXPECT_EQ(r.status, 1) << t;
    EXPECT_CONTAINS(r.err, std::string(t) + ": no camera found");
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST_F(ToolsTest, BadCommandLinesExitWithStatus2AndSayWhy) {
  struct row {
    const char *tool;
    std::vector<std::string> args;
    const char *message;
  };
  const row rows[] = {
      {"zelvo-capture", {"--format", "yuv9"}, "unknown format \"yuv9\"; known: any, uncompressed"},
      {"zelvo-capture", {"--size", "640"}, "--size wants WIDTHxHEIGHT"},
      {"zelvo-capture", {"--size", "0x480"}, "--size 0x480: width and height must be between 1 and 65535"},
      {"zelvo-capture", {"--frames", "-3"}, "--frames wants a whole number"},
      {"zelvo-capture", {"--fps", "0"}, "--fps must be at least 1"},
      {"zelvo-capture", {"--seconds", "soon"}, "--seconds wants a positive number of seconds"},
      {"zelvo-capture", {"--device", "12:xyz"}, "--device wants an index"},
      {"zelvo-capture", {"--device", "0", "--serial", "A"}, "--serial can't be combined with a camera index"},
      {"zelvo-capture", {"--prefix", "a/b"}, "--prefix wants a file name without '/'"},
      {"zelvo-capture", {"--frames"}, "option --frames needs a value"},
      {"zelvo-info", {"--bogus"}, "unknown option --bogus"},
      {"zelvo-info", {"extra"}, "unexpected argument \"extra\""},
  };
  for (const row &r : rows) {
    std::vector<std::string> argv{tool(r.tool)};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    result got = run(argv);
    EXPECT_EQ(got.status, 2) << r.message;
    EXPECT_CONTAINS(got.err, std::string(r.tool) + ": " + r.message);
    EXPECT_CONTAINS(got.err, std::string("Try '") + r.tool + " --help'");
  }
  result help = run({tool("zelvo-capture"), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_CONTAINS(help.out, "Usage: zelvo-capture");
}

// ---------------------------------------------------------------- emulated cameras

class EmulatedToolsTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(tools_ / "zelvo-emu-run")) GTEST_SKIP() << "no emulator launcher in " << tools_;
  }
};

TEST_F(EmulatedToolsTest, InfoListsTheCameras) {
  result r = info({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^0: 1d6b:0102  bus [0-9]{3} address [0-9]{3}  Zelvo / Emulated "
                                                  "Camera  serial ZELVO0001\n")))
      << r.out;
  EXPECT_CONTAINS(r.out, "\n1: 1d6b:0102");
}

TEST_F(EmulatedToolsTest, InfoDescribesOneCameraWithItsControls) {
  for (const char *which : {"0", "1d6b:0102", "1d6b:0102:ZELVO0001"}) {
    result r = info({"--device", which});
    ASSERT_EQ(r.status, 0) << which << "\n" << r.err;
    EXPECT_CONTAINS(r.out, "DEVICE CONFIGURATION (1d6b:0102/ZELVO0001) ---\n");
    EXPECT_CONTAINS(r.out, "GUID: 5955593200001000800000aa00389b71(YUY2)");
    EXPECT_CONTAINS(r.out, "END DEVICE CONFIGURATION\n");
    EXPECT_CONTAINS(r.out, "Controls:\n  Camera terminal 1");
    EXPECT_CONTAINS(r.out, "  Processing unit 2");
    // The emulated camera answers exposure and brightness with their ranges.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n    exposure_abs +cur [0-9]+; min [0-9]+; max [0-9]+; "
                                                    "default [0-9]+\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n    brightness +cur -?[0-9]+; min")));
  }
  result by_serial = info({"--serial", "ZELVO0002"});
  EXPECT_EQ(by_serial.status, 0) << by_serial.err;
  EXPECT_CONTAINS(by_serial.out, "DEVICE CONFIGURATION (1d6b:0102/ZELVO0002)");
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
      std::vector<std::string> argv{tool(t)};
      argv.insert(argv.end(), r.args.begin(), r.args.end());
      result got = emulated({}, argv);
      EXPECT_EQ(got.status, 1) << t << " " << r.message;
      EXPECT_CONTAINS(got.err, std::string(t) + ": " + r.message);
    }
  }
}

TEST_F(EmulatedToolsTest, CaptureWritesPngFramesAndReportsProgress) {
  const fs::path out = dir_ / "shots";
  result r = capture({"--frames", "3", "--output", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_CONTAINS(r.err, "zelvo-capture: capturing yuyv 640x480 at 30 fps from 1d6b:0102");
  EXPECT_TRUE(std::regex_search(r.err, std::regex("frames [0-9]+, [0-9.]+ fps, dropped [0-9]+"))) << r.err;
  EXPECT_CONTAINS(r.err, "wrote 3 files (frame-000001.png ... frame-000003.png) to " + out.string());
  for (int i = 1; i <= 3; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%06d.png", i);
    png_uint_32 w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(decode_png(out / name, &w, &h, &rgb)) << name;
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 480u);
  }
  EXPECT_FALSE(fs::exists(out / "frame-000004.png"));
}

TEST_F(EmulatedToolsTest, CaptureWritesRawFramesOfTheChosenFormat) {
  result r = capture({"-f", "mjpeg", "-s", "1280x720", "-r", "15", "-n", "2", "--raw", "--prefix", "clip", "-o",
                      dir_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_CONTAINS(r.err, "capturing mjpeg 1280x720 at 15 fps");
  for (const char *name : {"clip-000001.mjpeg", "clip-000002.mjpeg"}) {
    std::string bytes = slurp(dir_ / name);
    ASSERT_GE(bytes.size(), 4u) << name;
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xFF);  // a JPEG start-of-image marker
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0xD8);
  }

  result yuyv = capture({"-f", "yuyv", "-s", "320x240", "-n", "1", "--raw", "-q", "-o", dir_.string()});
  ASSERT_EQ(yuyv.status, 0) << yuyv.err;
  EXPECT_TRUE(yuyv.err.empty()) << yuyv.err;  // --quiet
  EXPECT_EQ(fs::file_size(dir_ / "frame-000001.yuyv"), 320u * 240u * 2u);
}

TEST_F(EmulatedToolsTest, CaptureForSecondsStopsInTime) {
  result r = capture({"--seconds", "1", "-s", "320x240", "-o", dir_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "frame-000001.png")) << r.err;
}

TEST_F(EmulatedToolsTest, NoMatchingModeListsWhatTheCameraOffers) {
  struct row {
    std::vector<std::string> args;
    const char *wanted;
  };
  const row rows[] = {
      {{"-f", "yuyv", "-s", "1234x567"}, "no yuyv mode of 1234x567;"},
      {{"-s", "640x480", "-r", "60"}, "no any mode of 640x480 at 60 fps;"},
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

}  // namespace
