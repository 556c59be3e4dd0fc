// The command-line tools on this machine, which has no camera: messages for
// a missing camera and for bad command lines, and the exit statuses.
#include "tools/tool_runner.h"

using namespace zelvo_tools_test;

namespace {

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

}  // namespace
