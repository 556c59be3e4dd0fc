// The fixture of the zelvosrc suites: the plugin that was built, loaded from
// its file, an emulated camera in this process streaming as fast as it can,
// and a pipeline played from a description, with its bus messages.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "camera_bench.h"
#include "emu.h"

namespace zelvo_test {

// Every message of these types until one of `until` (or `ms` passed), in order.
inline std::vector<GstMessage *> messages(GstElement *pipeline, GstMessageType types, GstMessageType until, int ms) {
  using steady = std::chrono::steady_clock;
  std::vector<GstMessage *> out;
  GstBus *bus = gst_element_get_bus(pipeline);
  const auto end = steady::now() + std::chrono::milliseconds(ms);
  while (steady::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
    GstMessage *m = gst_bus_timed_pop_filtered(bus, GstClockTime(left) * GST_MSECOND, types);
    if (!m) break;
    out.push_back(m);
    if (GST_MESSAGE_TYPE(m) & until) break;
  }
  gst_object_unref(bus);
  return out;
}

inline int count(const std::vector<GstMessage *> &ms, GstMessageType type) {
  int n = 0;
  for (GstMessage *m : ms) n += GST_MESSAGE_TYPE(m) == type;
  return n;
}

inline void unref_all(std::vector<GstMessage *> &ms) {
  for (GstMessage *m : ms) gst_message_unref(m);
  ms.clear();
}

class ZelvoSrc : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    GError *err = nullptr;
    GstPlugin *plugin = gst_plugin_load_file(ZELVO_GST_PLUGIN, &err);
    ASSERT_NE(plugin, nullptr) << (err ? err->message : "?");
    gst_object_unref(plugin);
  }
  void SetUp() override {
    if (!bench_.start()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
    cam_ = &bench_.add(zelvo_emu::default_camera());
    cam_->video().fps(0).frames(-1);
  }
  void TearDown() override {
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
    bench_.close_all();
  }

  // Parses and plays `description`, whose appsink is named "sink".
  GstAppSink *play(const std::string &description) {
    GError *err = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &err);
    EXPECT_NE(pipeline_, nullptr) << (err ? err->message : "?");
    if (!pipeline_) return nullptr;
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    if (sink) gst_object_unref(sink);  // the pipeline holds it
    EXPECT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    return sink ? GST_APP_SINK(sink) : nullptr;
  }
  GstElement *element(const char *name) {
    GstElement *e = gst_bin_get_by_name(GST_BIN(pipeline_), name);
    if (e) gst_object_unref(e);
    return e;
  }
  // The next bus message of these types, or null after `ms`.
  GstMessage *message(GstMessageType types, int ms = 20000) {
    GstBus *bus = gst_element_get_bus(pipeline_);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, GstClockTime(ms) * GST_MSECOND, types);
    gst_object_unref(bus);
    return m;
  }

  // Takes `n` buffers from the sink, each within `seconds`.
  ::testing::AssertionResult pull(GstAppSink *sink, int n = 1, int seconds = 20) {
    for (int i = 0; i < n; ++i) {
      GstSample *sample = gst_app_sink_try_pull_sample(sink, GstClockTime(seconds) * GST_SECOND);
      if (!sample) return ::testing::AssertionFailure() << "no buffer " << i << " within " << seconds << " s";
      gst_sample_unref(sample);
    }
    return ::testing::AssertionSuccess();
  }
  // The brightness the camera holds now (its processing unit's GET_CUR).
  int camera_brightness() {
    const zelvo_emu::Bytes cur = cam_->uvc().get(zelvo_emu::DEFAULT_PU_ID, 0x02, 0x81);
    return cur.size() == 2 ? int16_t(cur[0] | cur[1] << 8) : -0x10000;
  }

  zelvo_test::camera_bench bench_;
  zelvo_emu::Device *cam_ = nullptr;
  GstElement *pipeline_ = nullptr;
};

}  // namespace zelvo_test
