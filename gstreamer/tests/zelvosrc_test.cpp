// zelvosrc in pipelines of this process, against emulated cameras of the same
// process: the modes it negotiates (checked in the camera's commit), frames
// byte for byte with their offsets, controls while playing, an unplug, caps
// renegotiation, the latency it reports, the device monitor, and memory over
// a long run. The plugin is the one built, loaded from its file.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "zelvosrc_fixture.h"

namespace {

using zelvo_emu::Bytes;
using zelvo_emu::Device;
using zelvo_test::ZelvoSrc;

// The resident set of this process, in kB.
long rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The bytes of a sample's buffer.
Bytes bytes_of(GstSample *sample) {
  GstBuffer *buf = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return {};
  Bytes b(map.data, map.data + map.size);
  gst_buffer_unmap(buf, &map);
  return b;
}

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
    ASSERT_GE(offset, 1u);
    EXPECT_GT(offset, last_offset) << "offsets follow the frame sequence";
    EXPECT_EQ(GST_BUFFER_OFFSET_END(buf), offset + 1);
    EXPECT_EQ(GST_BUFFER_DURATION(buf), GstClockTime(66666600)) << "one interval of 15 fps";
    ASSERT_TRUE(GST_BUFFER_PTS_IS_VALID(buf));
    EXPECT_GE(GST_BUFFER_PTS(buf), last_pts);
    last_pts = GST_BUFFER_PTS(buf);
    last_offset = offset;
    const Bytes want = cam_->video().frame_bytes(uint32_t(offset - 1));
    ASSERT_EQ(gst_buffer_get_size(buf), 320u * 240u * 2u);
    EXPECT_TRUE(bytes_of(sample) == want) << "buffer " << i << " (frame " << offset << ") differs";
    gst_sample_unref(sample);
  }
  // The commit: YUYV (format 1), 320x240 (its frame 2), 15 fps.
  const Bytes commit = cam_->uvc().commit(zelvo_emu::DEFAULT_VS_IF);
  ASSERT_GE(commit.size(), 26u);
  EXPECT_EQ(commit[2], 1) << "bFormatIndex";
  EXPECT_EQ(commit[3], 2) << "bFrameIndex";
  uint32_t interval = 0;
  std::memcpy(&interval, &commit[4], 4);
  EXPECT_EQ(interval, 666666u);
}

TEST_F(ZelvoSrc, ControlsSetWhilePlayingReachTheCamera) {
  GstAppSink *sink = play("zelvosrc name=src brightness=7 ! appsink name=sink sync=false");
  ASSERT_NE(sink, nullptr);
  ASSERT_TRUE(pull(sink));
  // Set before playing, applied when the camera opened.
  EXPECT_EQ(camera_brightness(), 7);
  g_object_set(element("src"), "brightness", gint64(-12), nullptr);
  EXPECT_EQ(camera_brightness(), -12);
  gint64 read_back = 0;
  g_object_get(element("src"), "brightness", &read_back, nullptr);
  EXPECT_EQ(read_back, -12) << "reading asks the camera";
}

TEST_F(ZelvoSrc, AnUnplugWhilePlayingEndsThePipelineWithOneError) {
  GstAppSink *sink = play("zelvosrc ! appsink name=sink sync=false");
  ASSERT_NE(sink, nullptr);
  GstSample *sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND);
  ASSERT_NE(sample, nullptr);
  gst_sample_unref(sample);
  bench_.remove(*cam_);
  // Everything up to the end of the stream: a second, generic error from the
  // base class would come before it.
  std::vector<GstMessage *> ms = zelvo_test::messages(pipeline_, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS),
                                                      GST_MESSAGE_EOS, 5000);
  ASSERT_FALSE(ms.empty()) << "the pipeline hung";
  ASSERT_EQ(GST_MESSAGE_TYPE(ms[0]), GST_MESSAGE_ERROR);
  GError *err = nullptr;
  gst_message_parse_error(ms[0], &err, nullptr);
  EXPECT_TRUE(g_error_matches(err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ)) << err->message;
  EXPECT_NE(std::string(err->message).find("unplugged"), std::string::npos) << err->message;
  g_error_free(err);
  for (size_t i = 1; i < ms.size(); ++i) {
    if (GST_MESSAGE_TYPE(ms[i]) != GST_MESSAGE_ERROR) continue;
    gst_message_parse_error(ms[i], &err, nullptr);
    ADD_FAILURE() << "a second error: " << err->message;
    g_error_free(err);
  }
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
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    GstMessage *m = message(GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    ASSERT_NE(m, nullptr) << c.pipeline;
    ASSERT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_ERROR) << c.pipeline;
    GError *err = nullptr;
    gst_message_parse_error(m, &err, nullptr);
    if (c.domain == GST_RESOURCE_ERROR) {
      EXPECT_TRUE(g_error_matches(err, c.domain, c.code)) << c.pipeline << ": " << err->message;
      EXPECT_NE(std::string(err->message).find(c.text), std::string::npos) << err->message;
    }
    g_error_free(err);
    gst_message_unref(m);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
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
  for (int i = 0; i < 200 && !renegotiated; ++i) {
    sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND);
    ASSERT_NE(sample, nullptr);
    renegotiated = gst_buffer_get_size(gst_sample_get_buffer(sample)) == 320u * 240u * 2u;
    gst_sample_unref(sample);
  }
  EXPECT_TRUE(renegotiated);
  const Bytes commit = cam_->uvc().commit(zelvo_emu::DEFAULT_VS_IF);
  ASSERT_GE(commit.size(), 4u);
  EXPECT_EQ(commit[3], 2) << "the camera streams the 320x240 frame now";
}

TEST_F(ZelvoSrc, LatencyIsOneFrameInterval) {
  GstAppSink *sink = play("zelvosrc ! video/x-raw,width=640,height=480,framerate=30/1 ! appsink name=sink");
  ASSERT_NE(sink, nullptr);
  GstSample *sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND);
  ASSERT_NE(sample, nullptr);
  gst_sample_unref(sample);
  GstQuery *q = gst_query_new_latency();
  ASSERT_TRUE(gst_element_query(element("zelvosrc0"), q));
  gboolean live = FALSE;
  GstClockTime min = 0, max = 0;
  gst_query_parse_latency(q, &live, &min, &max);
  EXPECT_TRUE(live);
  EXPECT_EQ(min, GstClockTime(33333300));
  EXPECT_EQ(max, min);
  gst_query_unref(q);
}

TEST_F(ZelvoSrc, TheDeviceMonitorListsTheCamerasWithCapsAndAnElementThatOpensThem) {
  zelvo_emu::CameraOptions o;
  o.pid = 0x0199;
  o.serial = "SECOND";
  bench_.add(zelvo_emu::default_camera(o));
  GstDeviceMonitor *monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
  GList *devices = gst_device_monitor_get_devices(monitor);
  int ours = 0;
  for (GList *l = devices; l; l = l->next) {
    GstDevice *d = GST_DEVICE(l->data);
    GstStructure *props = gst_device_get_properties(d);
    const char *api = props ? gst_structure_get_string(props, "device.api") : nullptr;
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
  ASSERT_TRUE(pull(2000));
  const long after = rss_kb();
  // 2000 frames of 150 kB pass through: a leak of one frame each would be 300 MB.
  EXPECT_LT(after - before, 8 * 1024) << before << " kB before, " << after << " kB after";
}

}  // namespace
