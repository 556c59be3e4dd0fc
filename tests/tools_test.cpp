// The command-line tools on this machine, which has no camera: messages for
// a missing camera and for bad command lines, and the exit statuses.
#include "tools/tool_runner.h"

#include "../tools/common.h"
#include "../tools/timestamps.h"

using namespace zelvo_tools_test;

namespace {

// ---------------------------------------------------------------- no camera, usage

TEST_F(ToolsTest, WithoutAnyCameraBothToolsSaySo) {
  // This machine has no USB devices: the real libusb finds nothing.
  for (const char *t : {"zelvo-info", "zelvo-capture"}) {
    // UMOCKDEV_DIR is what points umockdev's preload library at an emulated device tree, so this
    // run must not depend on one; the tests here that expect "no camera found" all pass the same
    // entry.
    result r = run({tool(t)}, {"-UMOCKDEV_DIR"});
    // Status 1 means the command line was accepted and the work then failed; a command line that
    // is itself wrong ends with 2, as the table in the next test expects.
    EXPECT_EQ(r.status, 1) << t;
    EXPECT_CONTAINS(r.err, std::string(t) + ": no camera found");
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// Runs each row as its own process and expects status 2, the tool's name before the message, and a
// pointer to --help, all on stderr. The help runs at the end are the counterpart: status 0 and
// text on stdout.
TEST_F(ToolsTest, BadCommandLinesExitWithStatus2AndSayWhy) {
  struct row {
    const char *tool;
    std::vector<std::string> args;
    // Looked for as a substring straight after "tool: ", so a row may stop before the real message
    // ends; "--size wants WIDTHxHEIGHT" is enough.
    const char *message;
  };
  // Numeric rows sit just past a limit: 32768 is one more than a signed 16-bit field holds, and -1
  // is one below the unsigned range. In "brightness,brightnes" one wrong name fails the whole list
  // although the first is known.
  const row rows[] = {
      {"zelvo-capture", {"--format", "yuv9"}, "unknown format \"yuv9\"; known: any, uncompressed"},
      {"zelvo-capture", {"--size", "640"}, "--size wants WIDTHxHEIGHT"},
      {"zelvo-capture", {"--size", "0x480"}, "--size 0x480: width and height must be between 1 and 65535"},
      {"zelvo-capture", {"--frames", "-3"}, "--frames wants a whole number"},
      {"zelvo-capture", {"--fps", "0"}, "--fps must be at least 1"},
      {"zelvo-capture", {"--seconds", "soon"}, "--seconds wants a positive number of seconds"},
      {"zelvo-capture", {"--device", "12:xyz"}, "--device wants an index"},
      {"zelvo-info", {"-d", "1d6b"}, "--device wants an index (0, 1, ...) or VID:PID[:SERIAL] with hexadecimal ids, "
                                     "not \"1d6b\""},
      {"zelvo-capture", {"--container", "mp4"}, "unknown container \"mp4\""},
      {"zelvo-capture", {"-o", ""}, "--output wants a directory, a file or -"},
      // A recording in a container the tool does not write is no directory of PNG files.
      {"zelvo-capture", {"-o", "v.ivf"},
       "--output v.ivf: unknown extension \".ivf\"; known: .mjpeg, .mjpg, .yuv, .raw, .h264, .264, .hevc, .h265, "
       ".265 (or a directory for one file per frame: an existing one, or a path ending in /)"},
      {"zelvo-capture", {"-o", "out/clip.MP4"}, "--output out/clip.MP4: unknown extension \".MP4\""},
      {"zelvo-capture", {"--device", "0", "--serial", "A"}, "--serial can't be combined with a camera index"},
      {"zelvo-capture", {"--prefix", "a/b"}, "--prefix wants a file name without '/'"},
      {"zelvo-capture", {"--frames"}, "option --frames needs a value"},
      {"zelvo-info", {"--bogus"}, "unknown option --bogus"},
      {"zelvo-info", {"extra"}, "unexpected argument \"extra\""},
      // The option handling both tools share, through each of them.
      {"zelvo-info", {"--device", "0", "--serial", "A"}, "--serial can't be combined with a camera index"},
      {"zelvo-info", {"--device"}, "option --device needs a value"},
      {"zelvo-capture", {"--bogus"}, "unknown option --bogus"},
      {"zelvo-capture", {"extra"}, "unexpected argument \"extra\""},
      // Control names and values are checked before any camera is asked.
      {"zelvo-ctl", {}, "nothing to do: give --list-ctrls, --get-ctrl, --set-ctrl or --list-formats-ext"},
      {"zelvo-ctl", {"--get-ctrl", "brightness,brightnes"},
       "no control named \"brightnes\" (zelvo-ctl --list-ctrls lists the camera's)"},
      {"zelvo-ctl", {"--set-ctrl", "brightness"}, "--set-ctrl wants NAME=VALUE, not \"brightness\""},
      {"zelvo-ctl", {"--set-ctrl", "brightness=32768"}, "brightness: 32768 does not fit its 16-bit signed field"},
      {"zelvo-ctl", {"--set-ctrl", "exposure_abs=-1"}, "exposure_abs: -1 does not fit its 32-bit unsigned field"},
      {"zelvo-ctl", {"--set-ctrl", "brightness=bright"}, "brightness wants a number, not \"bright\""},
      {"zelvo-ctl", {"--set-ctrl", "pantilt_abs=5"}, "pantilt_abs takes 2 values: pantilt_abs=pan:tilt"},
      {"zelvo-ctl", {"--set-ctrl", "pantilt_abs=1:x"}, "pantilt_abs tilt wants a number, not \"x\""},
      {"zelvo-ctl", {"--set-ctrl", "power_line_frequency=55hz"},
       "power_line_frequency: no value named \"55hz\" (disabled, 50_hz, 60_hz, auto)"},
      {"zelvo-ctl", {"--set-ctrl", "ae_mode=manual+sometimes"}, "ae_mode: no value named \"sometimes\""},
      {"zelvo-ctl", {"--get-ctrl"}, "option --get-ctrl needs a value"},
      {"zelvo-ctl", {"-l", "extra"}, "unexpected argument \"extra\""},
  };
  for (const row &r : rows) {
    // A row that got past parsing and failed for want of a camera would give 1 instead of 2, so
    // the status also shows that the check comes before the device lookup.
    result got = run(command(r.tool, r.args));
    EXPECT_EQ(got.status, 2) << r.message;
    EXPECT_CONTAINS(got.err, std::string(r.tool) + ": " + r.message);
    EXPECT_CONTAINS(got.err, std::string("Try '") + r.tool + " --help'");
  }
  result help = run({tool("zelvo-capture"), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_CONTAINS(help.out, "Usage: zelvo-capture");
  EXPECT_CONTAINS(help.out, "-o - | ffplay -");

  // The launcher's help is an answer, not a bad command line; a bad one still is.
  if (fs::exists(tools_ / "zelvo-emu-run")) {
    // Run only where the launcher exists in the tools directory, so a build without it still
    // passes.
    result launcher = run({tool("zelvo-emu-run"), "--help"});
    EXPECT_EQ(launcher.status, 0);
    EXPECT_CONTAINS(launcher.out, "Usage: zelvo-emu-run");
    EXPECT_EQ(run({tool("zelvo-emu-run"), "--bogus"}).status, 2);
  }
  result ctl_help = run({tool("zelvo-ctl"), "--help"});
  EXPECT_EQ(ctl_help.status, 0);
  EXPECT_CONTAINS(ctl_help.out, "Usage: zelvo-ctl");
}

TEST_F(ToolsTest, EveryToolAnswersVersionWithTheLibrarys) {
  // A vector, since the launcher joins the list only where it exists.
  std::vector<const char *> tools = {"zelvo-info", "zelvo-capture", "zelvo-ctl"};
  if (fs::exists(tools_ / "zelvo-emu-run")) tools.push_back("zelvo-emu-run");
  for (const char *t : tools) {
    // Other options do not matter, nor does a missing camera.
    result r = run(command(t, {"--version"}), {"-UMOCKDEV_DIR"});
    EXPECT_EQ(r.status, 0) << t << ": " << r.err;
    // Compared whole, not as a substring: name, one space, version and newline, with nothing
    // before or after.
    EXPECT_EQ(r.out, std::string(t) + " " + zelvo_version() + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(std::string(zelvo_version()).find_first_not_of("0123456789."), std::string::npos) << zelvo_version();
  // rfind with position 0 can match only at the very start, so it returns 0 for "0.9" and npos for
  // "1.0" or "10.2"; anything but 0 passes.
  EXPECT_NE(std::string(zelvo_version()).rfind("0.", 0), 0u) << "a major version from 1, as the SONAME";
}

TEST_F(ToolsTest, AnOutputThatIsPlainlyADirectoryMayHaveAnyExtension) {
  // Not refused on the command line: the capture goes on to look for a camera.
  fs::create_directories(dir_ / "shots.2024");
  // Two ways to be plainly a directory: the first path exists, so ".2024" is not taken for an
  // extension; the second is not created here and counts only because of its trailing slash.
  for (const std::string &out : {(dir_ / "shots.2024").string(), (dir_ / "new.d").string() + "/"}) {
    result r = run(command("zelvo-capture", {"-o", out}), {"-UMOCKDEV_DIR"});
    // Status 1 is the proof that the path was accepted, as a refused extension would have ended
    // with 2.
    EXPECT_EQ(r.status, 1) << out << ": " << r.err;
    EXPECT_CONTAINS(r.err, "zelvo-capture: no camera found");
  }
}

// ---------------------------------------------------------------- shared pieces of the tools

TEST(ToolPieces, DroppedSequenceNumbersAreCountedAndListed) {
  struct row {
    std::vector<uint32_t> delivered;
    // The full count, even when the text lists fewer numbers: from 1 to 12 the missing ones are 2
    // to 11, so 10 are counted, but the text names eight and ends in "...".
    uint64_t dropped;
    const char *text;
  };
  const row rows[] = {
      {{1, 2, 3}, 0, "dropped 0"},
      {{5, 6}, 0, "dropped 0"},  // the first frame seen sets the start
      {{1, 3, 4, 7}, 3, "dropped 3 (seq 2 5 6)"},
      {{1, 12}, 10, "dropped 10 (seq 2 3 4 5 6 7 8 9 ...)"},
      {{1, 2, 2, 1, 2}, 0, "dropped 0"},  // repeats and restarts are no gaps
  };
  for (const row &r : rows) {
    // A fresh tracker for each row, since the gaps are measured from numbers added earlier. For 1,
    // 3, 4, 7 the step to 3 skips 2 and the step to 7 skips 5 and 6, giving 3.
    zelvo_tools::sequence_tracker t;
    for (uint32_t s : r.delivered) t.add(s);
    // Repeats count as received too: 1, 2, 2, 1, 2 gives 5 received and 0 dropped.
    EXPECT_EQ(t.received, r.delivered.size());
    EXPECT_EQ(t.dropped, r.dropped) << r.text;
    EXPECT_EQ(t.text(), r.text);
  }
}

TEST(ToolPieces, StreamInfoText) {
  // The values are positional, so their order must follow the struct's fields. They agree with
  // each other: 32 packets of 800 bytes make the 25600 bytes of one transfer.
  zelvo_stream_info iso{1, 4, 1, 800, 32, 25600, 40, 589};
  EXPECT_EQ(zelvo_tools::stream_info_text(iso),
            "interface 1, alternate setting 4: 800 bytes per interval (needs 589), 40 transfers of 32 packets "
            "(25600 bytes each)");
  // Zero stands for an unknown need, and the "(needs ...)" part is left out rather than printed as
  // 0.
  iso.need_per_interval = 0;
  EXPECT_EQ(zelvo_tools::stream_info_text(iso),
            "interface 1, alternate setting 4: 800 bytes per interval, 40 transfers of 32 packets (25600 bytes each)");
  // With bulk the text leaves out the alternate setting, the interval and the packets, which are
  // zero here.
  zelvo_stream_info bulk{2, 0, 0, 0, 0, 16384, 7, 0};
  EXPECT_EQ(zelvo_tools::stream_info_text(bulk), "interface 2, bulk: 7 transfers of 16384 bytes");
}

TEST(ToolPieces, TimestampLines) {
  EXPECT_EQ(zelvo_tools::timestamp_csv_header(), "sequence,capture_time,completed_time,flags");
  struct row {
    uint32_t sequence, flags;
    zelvo_timespec capture, completed;
    const char *line;
  };
  // Nanoseconds are padded to nine digits, so {12, 5} becomes 12.000000005 and not 12.5. A missing
  // capture time leaves its column empty but keeps the comma, so the columns stay aligned; the
  // completed time is printed even when it is zero.
  const row rows[] = {
      {7, ZELVO_FRAME_FLAG_CAPTURE_TIME | ZELVO_FRAME_FLAG_PTS, {12, 5}, {12, 30000007},
       "7,12.000000005,12.030000007,0x0c"},
      // Without the flag the capture time is not there, whatever the field holds.
      {8, ZELVO_FRAME_FLAG_PTS, {99, 1}, {3, 999999999}, "8,,3.999999999,0x08"},
      {9, 0, {0, 0}, {0, 0}, "9,,0.000000000,0x00"},
  };
  for (const row &r : rows) {
    // Value-initialised, so fields the row does not set are zero and not leftovers from the stack.
    zelvo_frame f{};
    f.sequence = r.sequence;
    f.flags = r.flags;
    f.capture_time = r.capture;
    f.completed_time = r.completed;
    EXPECT_EQ(zelvo_tools::timestamp_csv_line(f), r.line);
  }
}

TEST(ToolPieces, DeviceChoicesParse) {
  zelvo_tools::device_choice c = zelvo_tools::parse_device_choice("2");
  EXPECT_EQ(c.index, 2);
  // With a colon the parts are read as hexadecimal ids and the index stays empty, so a choice
  // holds either an index or ids.
  c = zelvo_tools::parse_device_choice("046d:0825");
  EXPECT_FALSE(c.index);
  EXPECT_EQ(c.vendor_id, 0x046d);
  EXPECT_EQ(c.product_id, 0x0825);
  EXPECT_FALSE(c.serial);
  EXPECT_EQ(c.text(), "046d:0825");
  c = zelvo_tools::parse_device_choice("1D6B:102:SN:42");  // the serial may hold ':'
  EXPECT_EQ(c.vendor_id, 0x1d6b);
  EXPECT_EQ(c.product_id, 0x0102);
  EXPECT_EQ(c.serial, "SN:42");
  // The text is normalised: lower case and four digits for each id, so "1D6B:102" comes back as
  // "1d6b:0102".
  EXPECT_EQ(c.text(), "1d6b:0102 with serial number \"SN:42\"");
  // "12345:1" has five hexadecimal digits, more than a 16-bit id can hold, and "1:2:" announces a
  // serial number but leaves it empty.
  for (const char *bad : {"", ":", "x:1", "12345:1", "1:2:", "-1"})
    EXPECT_THROW(zelvo_tools::parse_device_choice(bad), zelvo_tools::usage_error) << bad;

  int w = 0, h = 0;
  zelvo_tools::parse_size("1280x720", &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  // Each side of the x must be a number from 1 to 65535: 70000 is over the limit and -3 is under
  // it.
  for (const char *bad : {"1280", "x720", "1280x", "70000x10", "12x-3"})
    EXPECT_THROW(zelvo_tools::parse_size(bad, &w, &h), zelvo_tools::usage_error) << bad;
}

TEST(ToolPieces, SerialFoldsIntoTheDeviceChoice) {
  std::optional<zelvo_tools::device_choice> c;
  // No serial given and no device chosen: the choice must stay empty, not turn into one with blank
  // fields.
  zelvo_tools::add_serial(c, std::nullopt);
  EXPECT_FALSE(c);
  zelvo_tools::add_serial(c, std::string("A"));
  // ASSERT, not EXPECT: the lines below dereference the optional, which is undefined behaviour
  // when it is empty.
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->index);
  EXPECT_EQ(c->vendor_id, 0);
  EXPECT_EQ(c->serial, "A");

  c = zelvo_tools::parse_device_choice("046d:0825:OLD");
  // A separately given serial replaces the one inside VID:PID:SERIAL, while both ids are kept.
  zelvo_tools::add_serial(c, std::string("NEW"));
  EXPECT_EQ(c->vendor_id, 0x046d);
  EXPECT_EQ(c->product_id, 0x0825);
  EXPECT_EQ(c->serial, "NEW");

  c = zelvo_tools::parse_device_choice("1");
  EXPECT_THROW(zelvo_tools::add_serial(c, std::string("A")), zelvo_tools::usage_error);
  zelvo_tools::add_serial(c, std::nullopt);  // no --serial: an index stays as it is
  EXPECT_EQ(c->index, 1);
  // The same object went through the call that threw, so this also shows that the refused serial
  // "A" was not left behind in it.
  EXPECT_FALSE(c->serial);
}

}  // namespace
