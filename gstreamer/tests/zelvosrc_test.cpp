// zelvosrc in pipelines of this process, against emulated cameras of the same
// process: the modes it negotiates (checked in the camera's commit), frames
// byte for byte with their offsets, controls while playing, an unplug, caps
// renegotiation, the latency it reports, the device monitor, and memory over
// a long run. The plugin is the one built, loaded from its file.
#include <gst/app/gstappsink.h>
#include <gst/video/colorbalance.h>
#include <gst/video/video.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "wait.h"
#include "zelvosrc_fixture.h"

namespace {

using zelvo_emu::Bytes;
using zelvo_emu::Device;
using zelvo_test::ZelvoSrc;
using zelvo_test::wait_until;

// The resident set of this process, in kB.
long rss_kb() {
  // The line looks like "VmRSS:   12345 kB": substr(6) starts just after the colon, and stol skips
  // the blanks and stops before the unit.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The bytes of a sample's buffer.
Bytes bytes_of(GstSample *sample) {
  // The buffer belongs to the sample, so it is not unreferenced here and must not be used once the
  // sample is released.
  GstBuffer *buf = gst_sample_get_buffer(sample);
  GstMapInfo map;
  // A buffer that cannot be mapped gives empty bytes, which fail the comparison with a whole
  // frame.
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return {};
  // The copy must be made before the unmap, since map.data is not valid after it.
  Bytes b(map.data, map.data + map.size);
  gst_buffer_unmap(buf, &map);
  return b;
}

// The buffer offset is what ties a buffer to a camera frame: offset n is the emulated camera's
// frame n - 1, so the expected bytes can be computed again even when frames in between were not
// delivered.
TEST_F(ZelvoSrc, ForcedCapsNegotiateExactlyThatModeAndFramesComeByteExact) {
  GstAppSink *sink = play("zelvosrc ! video/x-raw,format=YUY2,width=320,height=240,framerate=15/1 ! "
                          "appsink name=sink sync=false");
  ASSERT_NE(sink, nullptr);
  GstClockTime last_pts = 0;
  guint64 last_offset = 0;
  for (int i = 0; i < 5; ++i) {
    GstSample *sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND);
    ASSERT_NE(sample, nullptr) << "buffer " << i;
    GstBuffer *buf = gst_sample_get_buffer(sample);
    const guint64 offset = GST_BUFFER_OFFSET(buf);
    // Asserted rather than expected, because offset - 1 selects the frame below and 0 would wrap
    // round to 4294967295.
    ASSERT_GE(offset, 1u);
    // Strictly greater, not one more: a gap in the sequence is accepted, a repeated or older frame
    // is not.
    EXPECT_GT(offset, last_offset) << "offsets follow the frame sequence";
    EXPECT_EQ(GST_BUFFER_OFFSET_END(buf), offset + 1);
    // The interval is 666666 units of 100 ns, which is 66666600 ns; the exact fifteenth of a
    // second, 66666666 ns, would not match.
    EXPECT_EQ(GST_BUFFER_DURATION(buf), GstClockTime(66666600)) << "one interval of 15 fps";
    ASSERT_TRUE(GST_BUFFER_PTS_IS_VALID(buf));
    EXPECT_GE(GST_BUFFER_PTS(buf), last_pts);
    last_pts = GST_BUFFER_PTS(buf);
    last_offset = offset;
    const Bytes want = cam_->video().frame_bytes(uint32_t(offset - 1));
    // YUY2 takes two bytes for a pixel, so 153600 bytes with no padding.
    ASSERT_EQ(gst_buffer_get_size(buf), 320u * 240u * 2u);
    // Compared inside EXPECT_TRUE so that a failure prints the frame number and not two dumps of
    // 153600 bytes.
    EXPECT_TRUE(bytes_of(sample) == want) << "buffer " << i << " (frame " << offset << ") differs";
    gst_sample_unref(sample);
  }
  // The commit: YUYV (format 1), 320x240 (its frame 2), 15 fps.
  const Bytes commit = cam_->uvc().commit(zelvo_emu::DEFAULT_VS_IF);
  // Guards the reads below, which go up to byte 7 of the block.
  ASSERT_GE(commit.size(), 26u);
  EXPECT_EQ(commit[2], 1) << "bFormatIndex";
  EXPECT_EQ(commit[3], 2) << "bFrameIndex";
  uint32_t interval = 0;
  // The interval takes bytes 4 to 7; memcpy reads it without asking for alignment, in the byte
  // order of the host.
  std::memcpy(&interval, &commit[4], 4);
  // 10000000 / 15 is 666666.67, cut to 666666. This is the same interval the buffer duration was
  // checked against.
  EXPECT_EQ(interval, 666666u);
}

// The element's buffers are the stream's frame buffers, lent without a copy
// (lent-buffers counts the buffers alive over them): held, they stay
// byte-exact while later frames come, and each goes back when unreferenced.
// With copy-frames the element copies instead and lends nothing.
TEST_F(ZelvoSrc, BuffersAreTheStreamsOwnFramesNotCopies) {
  // With max-buffers=2 and drop=true the appsink throws away its oldest buffer instead of
  // blocking, so frames go on flowing while the test holds some, and the queue adds only a few
  // buffers to the lent count.
  GstAppSink *sink = play("zelvosrc name=src ! video/x-raw,format=YUY2,width=320,height=240 ! "
                          "appsink name=sink sync=false max-buffers=2 drop=true");
  ASSERT_NE(sink, nullptr);
  GstElement *src = element("src");
  auto lent = [&] {
    // Starts at -1 so that a property that was not read cannot pass for "nothing lent".
    gint n = -1;
    g_object_get(src, "lent-buffers", &n, nullptr);
    return n;
  };
  // Each held sample keeps its buffer alive, and at_pull has a separate copy of the bytes as they
  // were when pulled; comparing the two later shows whether the memory was written again.
  std::vector<GstSample *> held;
  std::vector<Bytes> at_pull;
  for (int i = 0; i < 3; ++i) {
    GstSample *sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND);
    ASSERT_NE(sample, nullptr);
    GstBuffer *buf = gst_sample_get_buffer(sample);
    // The memory is marked read-only because it is shared with the stream: an element downstream
    // that wants to write has to make its own copy.
    EXPECT_TRUE(GST_MEMORY_FLAG_IS_SET(gst_buffer_peek_memory(buf, 0), GST_MEMORY_FLAG_READONLY));
    const Bytes want = cam_->video().frame_bytes(uint32_t(GST_BUFFER_OFFSET(buf) - 1));
    at_pull.push_back(bytes_of(sample));
    EXPECT_TRUE(at_pull.back() == want);
    held.push_back(sample);
  }
  // At least three, since the appsink's queue can hold further lent buffers besides those of the
  // test.
  EXPECT_GE(lent(), 3) << "the held buffers are the stream's frames";
  // Ten more frames pass while the three are held, which gives the stream the occasion to reuse
  // their memory if it wrongly counted them as free.
  for (int i = 0; i < 10; ++i) {
    GstSample *sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND);
    ASSERT_NE(sample, nullptr);
    gst_sample_unref(sample);
  }
  // Each buffer is compared before its sample is released, as the memory may go back to the stream
  // at once.
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_TRUE(bytes_of(held[i]) == at_pull[i]) << "held buffer " << i << " changed";
    gst_sample_unref(held[i]);
  }
  // What is left lent is what the pipeline still holds (the appsink's queue).
  EXPECT_LE(lent(), 4);
  // Switched while playing: buffers lent before the change can still be queued, so six samples are
  // pulled to move them out.
  g_object_set(src, "copy-frames", TRUE, nullptr);
  for (int i = 0; i < 6; ++i) {
    GstSample *sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND);
    ASSERT_NE(sample, nullptr);
    gst_sample_unref(sample);
  }
  // Polled instead of read once, because the last lent buffers are released by the pipeline's own
  // threads.
  EXPECT_TRUE(wait_until([&] { return lent() == 0; })) << "copied buffers lend nothing";
}

TEST_F(ZelvoSrc, ControlsSetWhilePlayingReachTheCamera) {
  GstAppSink *sink = play("zelvosrc name=src brightness=7 ! appsink name=sink sync=false");
  ASSERT_NE(sink, nullptr);
  ASSERT_TRUE(pull(sink));
  // Set before playing, applied when the camera opened.
  Bytes cur = cam_->uvc().get(zelvo_emu::DEFAULT_PU_ID, 0x02, 0x81);
  // The control is two bytes, low byte first; the size is asserted before both are indexed.
  ASSERT_EQ(cur.size(), 2u);
  EXPECT_EQ(cur[0] | cur[1] << 8, 7);
  // Below the camera's range (0..255): clamped to its minimum.
  g_object_set(element("src"), "brightness", gint64(-12), nullptr);
  // Read from the camera right after the property was set, with no wait, so the write has to be
  // finished when g_object_set returns.
  cur = cam_->uvc().get(zelvo_emu::DEFAULT_PU_ID, 0x02, 0x81);
  // The cast to int16_t gives the value its sign: an unclamped -12 would show as -12 and not as
  // 65524.
  EXPECT_EQ(int16_t(cur[0] | cur[1] << 8), 0);
  // Starts at a value other than the expected 0, so a read that stored nothing fails.
  gint64 read_back = -1;
  g_object_get(element("src"), "brightness", &read_back, nullptr);
  EXPECT_EQ(read_back, 0) << "reading asks the camera";
}

// The camera sends limited-range BT.601 and says so in its colour-matching
// descriptor: the caps carry it, and videoconvert gives back the bars as painted.
TEST_F(ZelvoSrc, RawCapsCarryTheColorimetryAndVideoconvertGivesTheBars) {
  cam_->video().picture();
  GstAppSink *sink = play("zelvosrc ! video/x-raw,format=YUY2,width=640,height=480 ! videoconvert ! "
                          "video/x-raw,format=RGB ! appsink name=sink sync=false");
  ASSERT_NE(sink, nullptr);
  GstSample *sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND);
  ASSERT_NE(sample, nullptr);
  const Bytes rgb = bytes_of(sample);
  gst_sample_unref(sample);
  // A row is 640 * 3 = 1920 bytes, already a multiple of four, so the rows follow each other
  // without padding and the index below needs no stride.
  ASSERT_EQ(rgb.size(), 640u * 480 * 3);
  // The eight bars as RGB, each 80 pixels wide; 191 is 75 % of 255. The loop samples row 100 in
  // the middle of each bar, so bar 2 is read at column 200, away from the edges where chroma is
  // mixed.
  const int bars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                          {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
  // videoconvert's 8-bit path of GStreamer 1.22 scales limited range with
  // coarse factors (Y 180 becomes 188, not 191); the library's own limited-range
  // conversion of the same bytes is within 2 (stream_color_test). Read as
  // full range, as before the caps said otherwise, the grey came out 201.
  for (int bar = 0; bar < 8; ++bar)
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(rgb[(size_t(100) * 640 + size_t(bar) * 80 + 40) * 3 + k], bars[bar][k], 5)
          << "bar " << bar << " channel " << k;
  // What the source said: limited range, the BT.601 matrix, BT.709 transfer and primaries.
  GstPad *pad = gst_element_get_static_pad(gst_bin_get_by_name(GST_BIN(pipeline_), "zelvosrc0"), "src");
  ASSERT_NE(pad, nullptr);
  // This returns a reference of its own, dropped below; the colorimetry string lives inside these
  // caps and is used only until then.
  GstCaps *caps = gst_pad_get_current_caps(pad);
  ASSERT_NE(caps, nullptr);
  const char *colorimetry = gst_structure_get_string(gst_caps_get_structure(caps, 0), "colorimetry");
  ASSERT_NE(colorimetry, nullptr);
  // Parsed into its four parts so that each is checked by itself, however the string spells them.
  GstVideoColorimetry c;
  ASSERT_TRUE(gst_video_colorimetry_from_string(&c, colorimetry)) << colorimetry;
  EXPECT_EQ(c.range, GST_VIDEO_COLOR_RANGE_16_235);
  EXPECT_EQ(c.matrix, GST_VIDEO_COLOR_MATRIX_BT601);
  EXPECT_EQ(c.transfer, GST_VIDEO_TRANSFER_BT709);
  EXPECT_EQ(c.primaries, GST_VIDEO_COLOR_PRIMARIES_BT709);
  gst_caps_unref(caps);
  GstElement *src = GST_ELEMENT(gst_pad_get_parent(pad));
  gst_object_unref(pad);
  gst_object_unref(src);  // the reference of gst_pad_get_parent
  gst_object_unref(src);  // and of gst_bin_get_by_name
}

// A webcam's controls (ranges with steps, narrow menus, a get-only control),
// set through properties, V4L2 names, extra-controls and the colour balance.
class ZelvoSrcWebcam : public ZelvoSrc {
 protected:
  // Adds a second camera next to the one of the base fixture. Its own product id lets playing()
  // pick it out, so cam_ and webcam_ never get mixed up.
  void SetUp() override {
    ZelvoSrc::SetUp();
    // A skip in the base SetUp returns only from that function; without this check the set-up
    // would go on.
    if (IsSkipped()) return;
    zelvo_emu::CameraOptions o;
    o.webcam_controls = true;
    o.pid = 0x0E01;
    o.serial = "WEBCAM";
    webcam_ = &bench_.add(zelvo_emu::default_camera(o));
    webcam_->video().fps(0).frames(-1);
  }
  // True only after a frame has been pulled, so the camera is open and the properties given in the
  // launch line have been applied when a test goes on. The wait is at most 20 seconds.
  bool playing(const std::string &properties = "") {
    GstAppSink *sink =
        play("zelvosrc name=src product-id=0x0E01 " + properties + " ! appsink name=sink sync=false");
    if (!sink) return false;
    GstSample *sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND);
    if (!sample) return false;
    gst_sample_unref(sample);
    return true;
  }
  // Asks the emulated camera directly, past the element, so a test sees what arrived there and not
  // what the element remembers.
  Bytes current(uint8_t entity, uint8_t selector) { return webcam_->uvc().get(entity, selector, 0x81); }
  // The text of the next warning on the bus, "" when none comes within `ms`
  // (the element posts its refusals from the call that set the property).
  std::string warning(int ms) {
    GstMessage *m = message(GST_MESSAGE_WARNING, ms);
    if (!m) return "";
    GError *err = nullptr;
    // The parsed error is a copy owned by the caller; its text is taken into a string before it is
    // cleared.
    gst_message_parse_warning(m, &err, nullptr);
    std::string text = err ? err->message : "";
    g_clear_error(&err);
    gst_message_unref(m);
    return text;
  }
  Device *webcam_ = nullptr;
};

// The low n bytes of v, lowest first. The cast to unsigned keeps the two's complement bits of a
// negative value, so le(-64, 2) is C0 FF, and le(2047, 4) is FF 07 00 00.
Bytes le(int64_t v, size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(uint64_t(v) >> (8 * i)));
  return b;
}

TEST_F(ZelvoSrcWebcam, PropertiesAreCheckedAgainstTheCameraAndTakeV4l2Names) {
  constexpr uint8_t CT = zelvo_emu::DEFAULT_CT_ID, PU = zelvo_emu::DEFAULT_PU_ID;
  // Cleared before playing, so the log looked through below starts with the requests made on
  // opening the camera.
  webcam_->clear_control_log();
  ASSERT_TRUE(playing());
  // Nothing set: the camera keeps its values.
  for (const zelvo_emu::ControlRecord &r : webcam_->control_log())
    EXPECT_FALSE(r.setup.bRequest == 0x01 && r.setup.interface() == zelvo_emu::DEFAULT_VC_IF &&
                 (r.setup.entity() == CT || r.setup.entity() == PU))
        << "wrote selector " << int(r.setup.selector()) << " of entity " << int(r.setup.entity());
  // The rows run in order on one camera and build on each other: the refused "shutter-priority"
  // must leave the 0x08 set by the row before it. Brightness 7 becomes 8 because the steps of 4
  // start at -64: (7 + 64) / 4 rounds to 18, and -64 + 18 * 4 is 8. The pan row holds two words,
  // 0x000189C0 = 100800, which is read back, and 0x1C20 = 7200, which the property does not
  // report.
  struct row {
    const char *property, *value;
    uint8_t entity, selector;
    Bytes held;              // what the camera holds afterwards
    const char *read_back;   // the property, as text
    const char *warning;     // the refusal, or "" when none
  } rows[] = {
      {"brightness", "300", PU, 0x02, le(64, 2), "64", ""},
      {"brightness", "7", PU, 0x02, le(8, 2), "8", ""},
      {"exposure-time-absolute", "99999", CT, 0x04, le(2047, 4), "2047", ""},
      {"pan-absolute", "100000", CT, 0x0D, Bytes{0xC0, 0x89, 0x01, 0x00, 0x20, 0x1C, 0x00, 0x00}, "100800", ""},
      {"auto-exposure", "manual", CT, 0x02, {0x01}, "manual", ""},
      {"ae-mode", "aperture-priority", CT, 0x02, {0x08}, "aperture-priority", ""},
      {"auto-exposure", "shutter-priority", CT, 0x02, {0x08}, "aperture-priority",
       "The camera refused auto-exposure: auto_exposure: 2 (shutter priority) is not offered by this camera; it "
       "offers 1 (manual), 3 (aperture priority)"},
      {"power-line-frequency", "auto", PU, 0x05, {0x01}, "50-hz",
       "The camera refused power-line-frequency: power_line_frequency: 3 (auto) is not offered by this camera; it "
       "offers 0 (disabled), 1 (50 Hz), 2 (60 Hz)"},
  };
  GstElement *src = element("src");
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.property) + "=" + r.value);
    // Converts the text by the type of the property, so one call serves integers and the names of
    // enum values alike.
    gst_util_set_object_arg(G_OBJECT(src), r.property, r.value);
    EXPECT_EQ(current(r.entity, r.selector), r.held);
    GValue v = G_VALUE_INIT;
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(src), r.property);
    ASSERT_NE(spec, nullptr);
    // The value takes the property's own type, which lets the same code read every row.
    g_value_init(&v, spec->value_type);
    g_object_get_property(G_OBJECT(src), r.property, &v);
    // An enum is compared by its nick, since the printed contents of an enum value would be its
    // long name; other types use the printed form. Both branches allocate the text, so one g_free
    // covers them.
    gchar *text = G_VALUE_HOLDS_ENUM(&v) ? g_strdup(g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(spec->value_type)),
                                                                      g_value_get_enum(&v))
                                                         ->value_nick)
                                         : g_strdup_value_contents(&v);
    EXPECT_STREQ(text, r.read_back);
    g_free(text);
    g_value_unset(&v);
    // A row with an expected refusal waits up to two seconds, the others do not wait. An accepted
    // value that did post a warning fails too, as its text is not "".
    EXPECT_EQ(warning(*r.warning ? 2000 : 0), r.warning);
  }
  // Get-only controls are not writable.
  for (const char *ro : {"analog-video-lock-status", "request-error-code", "analog-video-standard"}) {
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(src), ro);
    ASSERT_NE(spec, nullptr) << ro;
    // Only the flags of the property are looked at; no write is tried.
    EXPECT_TRUE(spec->flags & G_PARAM_READABLE) << ro;
    EXPECT_FALSE(spec->flags & G_PARAM_WRITABLE) << ro;
  }
}

// The element stands alone here, outside a pipeline and with no camera opened, so everything is
// answered by the class and the element itself.
TEST_F(ZelvoSrcWebcam, MenusAreEnumsAndDefaultsLeaveTheCamera) {
  GstElement *src = gst_element_factory_make("zelvosrc", nullptr);
  ASSERT_NE(src, nullptr);
  GParamSpec *ae = g_object_class_find_property(G_OBJECT_GET_CLASS(src), "auto-exposure");
  ASSERT_NE(ae, nullptr);
  ASSERT_TRUE(G_IS_PARAM_SPEC_ENUM(ae));
  GEnumClass *values = G_PARAM_SPEC_ENUM(ae)->enum_class;
  // Gathered into one list so that the comparison covers values, names, count and order together.
  std::vector<std::pair<int, std::string>> got;
  for (guint i = 0; i < values->n_values; ++i) got.emplace_back(values->values[i].value, values->values[i].value_nick);
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                     {-1, "unchanged"}, {0, "auto"}, {1, "manual"}, {2, "shutter-priority"}, {3, "aperture-priority"}}));
  // -1 lies outside the menu's own numbers 0 to 3, so leaving the control as it is cannot be
  // confused with choosing 0, "auto".
  EXPECT_EQ(G_PARAM_SPEC_ENUM(ae)->default_value, -1);
  GParamSpec *brightness = g_object_class_find_property(G_OBJECT_GET_CLASS(src), "brightness");
  ASSERT_TRUE(G_IS_PARAM_SPEC_INT64(brightness));
  // Must be a 64-bit variable: g_object_get writes through the pointer by the property's type and
  // would run over a smaller one.
  gint64 unset = 0;
  g_object_get(src, "brightness", &unset, nullptr);
  EXPECT_EQ(unset, G_PARAM_SPEC_INT64(brightness)->default_value) << "nothing set, no camera: the default";
  gst_object_unref(src);
}

TEST_F(ZelvoSrcWebcam, ExtraControlsAndTheColorBalanceChangeTheCamera) {
  constexpr uint8_t CT = zelvo_emu::DEFAULT_CT_ID, PU = zelvo_emu::DEFAULT_PU_ID;
  // Set before playing, applied when the camera opens; names in the library's spelling rule.
  ASSERT_TRUE(playing("extra-controls=\"c,brightness=20,auto_exposure=1,White_Balance_Automatic=0\""));
  // 20 is already on a step, (20 + 64) / 4 = 21, so it arrives unchanged.
  EXPECT_EQ(current(PU, 0x02), le(20, 2));
  EXPECT_EQ(current(CT, 0x02), Bytes{0x01});
  EXPECT_EQ(current(PU, 0x0B), Bytes{0x00});
  // While playing, with a value name.
  GstStructure *more = gst_structure_from_string("c,auto_exposure=aperture-priority,brightness=-99", nullptr);
  ASSERT_NE(more, nullptr);
  // The structure stays the test's own and is freed right after the call, so the element has to
  // work from a copy.
  g_object_set(element("src"), "extra-controls", more, nullptr);
  gst_structure_free(more);
  EXPECT_EQ(current(CT, 0x02), Bytes{0x08});
  // -99 is below the range and is clamped to -64, held as C0 FF.
  EXPECT_EQ(current(PU, 0x02), le(-64, 2));

  GstColorBalance *balance = GST_COLOR_BALANCE(element("src"));
  std::vector<std::tuple<std::string, int, int>> channels;
  GstColorBalanceChannel *bright = nullptr;
  // The list and its channels belong to the element: they are not freed here, and the pointer kept
  // in bright is borrowed for the calls below.
  for (const GList *l = gst_color_balance_list_channels(balance); l; l = l->next) {
    GstColorBalanceChannel *c = GST_COLOR_BALANCE_CHANNEL(l->data);
    channels.emplace_back(c->label, c->min_value, c->max_value);
    if (std::string(c->label) == "BRIGHTNESS") bright = c;
  }
  EXPECT_EQ(channels, (std::vector<std::tuple<std::string, int, int>>{
                          {"BRIGHTNESS", -64, 64}, {"CONTRAST", 0, 95}, {"SATURATION", 0, 100}, {"HUE", -180, 180}}));
  ASSERT_NE(bright, nullptr);
  // 33 is not on a step: (33 + 64) / 4 is 24.25, rounded to 24, and -64 + 24 * 4 is 32.
  gst_color_balance_set_value(balance, bright, 33);
  EXPECT_EQ(current(PU, 0x02), le(32, 2)) << "on the camera's step of 4 from -64";
  // The value read back is the one the camera took, not the 33 that was asked for.
  EXPECT_EQ(gst_color_balance_get_value(balance, bright), 32);
  EXPECT_EQ(gst_color_balance_get_balance_type(balance), GST_COLOR_BALANCE_HARDWARE);
}

TEST_F(ZelvoSrc, AnUnplugWhilePlayingEndsThePipelineWithOneError) {
  GstAppSink *sink = play("zelvosrc ! appsink name=sink sync=false");
  ASSERT_NE(sink, nullptr);
  // A frame is pulled first so that the unplug hits a running stream and not the opening of the
  // camera.
  GstSample *sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND);
  ASSERT_NE(sample, nullptr);
  gst_sample_unref(sample);
  bench_.remove(*cam_);
  // Everything up to the end of the stream: a second, generic error from the
  // base class would come before it.
  std::vector<GstMessage *> ms = zelvo_test::messages(pipeline_, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS),
                                                      GST_MESSAGE_EOS, 5000);
  ASSERT_FALSE(ms.empty()) << "the pipeline hung";
  // The error has to be the first message; ms[0] is safe to read only after the check for an empty
  // list.
  ASSERT_EQ(GST_MESSAGE_TYPE(ms[0]), GST_MESSAGE_ERROR);
  GError *err = nullptr;
  gst_message_parse_error(ms[0], &err, nullptr);
  EXPECT_TRUE(g_error_matches(err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ)) << err->message;
  EXPECT_NE(std::string(err->message).find("unplugged"), std::string::npos) << err->message;
  g_error_free(err);
  // Further errors are reported with ADD_FAILURE, which does not end the test, so each one is
  // shown and all messages are still released below.
  for (size_t i = 1; i < ms.size(); ++i) {
    if (GST_MESSAGE_TYPE(ms[i]) != GST_MESSAGE_ERROR) continue;
    gst_message_parse_error(ms[i], &err, nullptr);
    ADD_FAILURE() << "a second error: " << err->message;
    g_error_free(err);
  }
  // A pipeline posts this message once its sinks have received the end of stream, so it shows that
  // the end went through to the appsink.
  EXPECT_EQ(GST_MESSAGE_TYPE(ms.back()), GST_MESSAGE_EOS) << "the stream ends downstream too";
  zelvo_test::unref_all(ms);
}

TEST_F(ZelvoSrc, MissingCameraAndMissingModeAreBusErrors) {
  struct {
    const char *pipeline;
    GQuark domain;
    int code;
    const char *text;
  } cases[] = {
      {"zelvosrc serial=NOSUCH ! fakesink", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "No camera"},
      {"zelvosrc device-index=5 ! fakesink", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "No camera"},
      {"zelvosrc ! video/x-raw,format=YUY2,width=333,height=111 ! fakesink", GST_STREAM_ERROR,
       GST_STREAM_ERROR_FORMAT, ""},
  };
  for (const auto &c : cases) {
    GError *perr = nullptr;
    pipeline_ = gst_parse_launch(c.pipeline, &perr);
    ASSERT_NE(pipeline_, nullptr) << c.pipeline;
    // The returned state is not looked at, since a failure may come during the call or later in a
    // streaming thread; the message on the bus is what counts.
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    // The end of stream is awaited as well, so a pipeline that finishes without an error is caught
    // by the type check instead of running into the timeout.
    GstMessage *m = message(GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    ASSERT_NE(m, nullptr) << c.pipeline;
    ASSERT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_ERROR) << c.pipeline;
    GError *err = nullptr;
    gst_message_parse_error(m, &err, nullptr);
    // Code and text are compared for the missing cameras; for the missing mode it is enough that
    // an error arrives.
    if (c.domain == GST_RESOURCE_ERROR) {
      EXPECT_TRUE(g_error_matches(err, c.domain, c.code)) << c.pipeline << ": " << err->message;
      EXPECT_NE(std::string(err->message).find(c.text), std::string::npos) << err->message;
    }
    g_error_free(err);
    gst_message_unref(m);
    // An element must be back in the NULL state before its last reference goes.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    // Cleared so that no pointer to the released pipeline is left in the fixture.
    pipeline_ = nullptr;
  }
}

TEST_F(ZelvoSrc, ACapsChangeRenegotiatesTheCamera) {
  GstAppSink *sink = play("zelvosrc ! capsfilter name=filter caps=video/x-raw,format=YUY2,width=640,height=480 ! "
                          "appsink name=sink sync=false");
  ASSERT_NE(sink, nullptr);
  GstSample *sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(gst_buffer_get_size(gst_sample_get_buffer(sample)), 640u * 480u * 2u);
  gst_sample_unref(sample);

  GstCaps *small = gst_caps_from_string("video/x-raw,format=YUY2,width=320,height=240");
  g_object_set(element("filter"), "caps", small, nullptr);
  gst_caps_unref(small);
  // Buffers already on their way keep the old size; the new mode follows.
  bool renegotiated = false;
  // The size of a buffer tells the modes apart, 614400 bytes before and 153600 after. The limit of
  // 200 buffers ends the loop if the change never comes.
  for (int i = 0; i < 200 && !renegotiated; ++i) {
    sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND);
    ASSERT_NE(sample, nullptr);
    renegotiated = gst_buffer_get_size(gst_sample_get_buffer(sample)) == 320u * 240u * 2u;
    gst_sample_unref(sample);
  }
  EXPECT_TRUE(renegotiated);
  // The buffer size alone shows only what came out of the pipeline; the commit shows that the
  // camera itself was switched.
  const Bytes commit = cam_->uvc().commit(zelvo_emu::DEFAULT_VS_IF);
  ASSERT_GE(commit.size(), 4u);
  EXPECT_EQ(commit[3], 2) << "the camera streams the 320x240 frame now";
}

TEST_F(ZelvoSrc, LatencyIsOneFrameInterval) {
  GstAppSink *sink = play("zelvosrc ! video/x-raw,width=640,height=480,framerate=30/1 ! appsink name=sink");
  ASSERT_NE(sink, nullptr);
  // One frame has to arrive before the query, since the interval is known only once a mode has
  // been negotiated.
  GstSample *sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND);
  ASSERT_NE(sample, nullptr);
  gst_sample_unref(sample);
  GstQuery *q = gst_query_new_latency();
  ASSERT_TRUE(gst_element_query(element("zelvosrc0"), q));
  gboolean live = FALSE;
  GstClockTime min = 0, max = 0;
  gst_query_parse_latency(q, &live, &min, &max);
  EXPECT_TRUE(live);
  // 333333 units of 100 ns, so 33333300 and not a rounded thirtieth of a second.
  EXPECT_EQ(min, GstClockTime(33333300));
  EXPECT_EQ(max, min);
  gst_query_unref(q);
}

TEST_F(ZelvoSrc, TheDeviceMonitorListsTheCamerasWithCapsAndAnElementThatOpensThem) {
  zelvo_emu::CameraOptions o;
  o.pid = 0x0199;
  o.serial = "SECOND";
  // Stands beside the fixture's own camera, which makes the two counted at the end.
  bench_.add(zelvo_emu::default_camera(o));
  GstDeviceMonitor *monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
  // The monitor is not started: for a single listing GStreamer probes the devices during this
  // call. The list and the devices in it are the caller's to release.
  GList *devices = gst_device_monitor_get_devices(monitor);
  int ours = 0;
  for (GList *l = devices; l; l = l->next) {
    GstDevice *d = GST_DEVICE(l->data);
    GstStructure *props = gst_device_get_properties(d);
    const char *api = props ? gst_structure_get_string(props, "device.api") : nullptr;
    // Other providers on the machine may list their devices too, so only those with this element's
    // device.api are counted and checked.
    if (api && std::string(api) == "libzelvo") {
      ++ours;
      gchar *name = gst_device_get_display_name(d);
      EXPECT_STREQ(name, "Zelvo Emulated Camera");
      g_free(name);
      GstCaps *caps = gst_device_get_caps(d);
      ASSERT_NE(caps, nullptr);
      gchar *text = gst_caps_to_string(caps);
      EXPECT_NE(std::string(text).find("image/jpeg"), std::string::npos) << text;
      EXPECT_NE(std::string(text).find("YUY2"), std::string::npos) << text;
      g_free(text);
      gst_caps_unref(caps);
      // The element is only created, not played; its serial shows which camera it would open.
      GstElement *src = gst_device_create_element(d, nullptr);
      ASSERT_NE(src, nullptr);
      gchar *serial = nullptr;
      g_object_get(src, "serial", &serial, nullptr);
      EXPECT_TRUE(std::string(serial) == "ZELVO0001" || std::string(serial) == "SECOND") << serial;
      g_free(serial);
      gst_object_unref(src);
    }
    if (props) gst_structure_free(props);
  }
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(monitor);
  EXPECT_EQ(ours, 2);
}

TEST_F(ZelvoSrc, ALongRunDoesNotGrowInMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's quarantine keeps freed memory resident; its leak check covers this build";
#endif
  GstAppSink *sink = play("zelvosrc ! video/x-raw,width=320,height=240 ! appsink name=sink sync=false");
  ASSERT_NE(sink, nullptr);
  // Hides the fixture's pull() in this test. It stops at the first missing sample, so a stalled
  // stream fails the assertion and not the memory comparison.
  auto pull = [&](int n) {
    for (int i = 0; i < n; ++i) {
      GstSample *sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND);
      if (!sample) return false;
      gst_sample_unref(sample);
    }
    return true;
  };
  ASSERT_TRUE(pull(200));  // buffers, pools and caches reach their size
  const long before = rss_kb();
  // The limit of 8192 kB over 2000 frames leaves about 4 kB for each, far below one frame, so
  // ordinary allocator noise passes and kept frames do not.
  ASSERT_TRUE(pull(2000));
  const long after = rss_kb();
  // 2000 frames of 150 kB pass through: a leak of one frame each would be 300 MB.
  EXPECT_LT(after - before, 8 * 1024) << before << " kB before, " << after << " kB after";
}

}  // namespace
