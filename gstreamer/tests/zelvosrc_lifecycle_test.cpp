// zelvosrc's life around the camera: one error when there is no camera, a
// camera that stops sending ends the stream within the timeout property (with
// one error, or EOS when asked), and control properties used from another
// thread while the pipeline goes to NULL and back never reach a closed handle,
// nor does a camera that never answers keep the next start from opening it.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "wait.h"
#include "zelvosrc_fixture.h"

namespace {

using zelvo_test::count;
using zelvo_test::messages;
using zelvo_test::unref_all;
using zelvo_test::wait_until;
using zelvo_test::ZelvoSrc;
using steady = std::chrono::steady_clock;

TEST_F(ZelvoSrc, NoCameraIsOneErrorOfItsOwn) {
  for (const char *description : {"zelvosrc serial=NOSUCH ! fakesink", "zelvosrc device-index=3 ! fakesink"}) {
    SCOPED_TRACE(description);
    pipeline_ = gst_parse_launch(description, nullptr);
    ASSERT_NE(pipeline_, nullptr);
    EXPECT_EQ(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // Everything the failed state change posted is on the bus by now.
    std::vector<GstMessage *> ms = messages(pipeline_, GST_MESSAGE_ERROR, GST_MESSAGE_UNKNOWN, 300);
    ASSERT_EQ(count(ms, GST_MESSAGE_ERROR), 1) << "no generic \"failed to post a proper error\" after ours";
    GError *err = nullptr;
    gst_message_parse_error(ms[0], &err, nullptr);
    EXPECT_TRUE(g_error_matches(err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND)) << err->message;
    EXPECT_NE(std::string(err->message).find("No camera found"), std::string::npos) << err->message;
    g_error_free(err);
    unref_all(ms);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }
}

TEST_F(ZelvoSrc, ACameraThatStopsSendingEndsTheStreamWithinTheTimeout) {
  struct row {
    const char *properties;
    int timeout_ms;
    GstMessageType ends_with;
  } rows[] = {
      // Long enough that a loaded machine's slow start (open, commit, first frame) stays inside it.
      {"timeout=1000", 1000, GST_MESSAGE_ERROR},
      {"timeout=1000 eos-on-timeout=true", 1000, GST_MESSAGE_EOS},
  };
  GstElement *defaults = gst_element_factory_make("zelvosrc", nullptr);
  ASSERT_NE(defaults, nullptr);
  guint timeout = 0;
  g_object_get(defaults, "timeout", &timeout, nullptr);
  EXPECT_GE(timeout, 1000u) << "a few seconds by default";
  EXPECT_LE(timeout, 10000u);
  gst_object_unref(defaults);

  for (const row &r : rows) {
    SCOPED_TRACE(r.properties);
    cam_->video().restart().frames(10);  // ten frames, then the camera goes quiet
    GstAppSink *sink = play(std::string("zelvosrc ") + r.properties + " ! appsink name=sink sync=false");
    ASSERT_NE(sink, nullptr);
    ASSERT_TRUE(pull(sink, 10, 5));
    const auto quiet = steady::now();
    // Whatever comes within a second past the first end: one error, or EOS alone.
    std::vector<GstMessage *> ms =
        messages(pipeline_, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS), GST_MESSAGE_UNKNOWN, 4000);
    ASSERT_FALSE(ms.empty()) << "the pipeline hung";
    EXPECT_EQ(GST_MESSAGE_TYPE(ms[0]), r.ends_with);
    const auto waited = steady::now() - quiet;
    if (r.ends_with == GST_MESSAGE_ERROR) {
      EXPECT_EQ(count(ms, GST_MESSAGE_ERROR), 1);
      GError *err = nullptr;
      gst_message_parse_error(ms[0], &err, nullptr);
      EXPECT_TRUE(g_error_matches(err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ)) << err->message;
      EXPECT_EQ(std::string(err->message), "The camera sent no frame for " + std::to_string(r.timeout_ms) + " ms");
      g_error_free(err);
    } else {
      EXPECT_EQ(count(ms, GST_MESSAGE_ERROR), 0);
    }
    unref_all(ms);
    EXPECT_GE(waited, std::chrono::milliseconds(r.timeout_ms - 100)) << "not before the timeout";
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }
}

// Property calls run on their own thread, over and over, while the pipeline
// goes to NULL (closing the camera) and back to PLAYING.
class PropertyHammer {
 public:
  explicit PropertyHammer(GstElement *src) : src_(GST_ELEMENT(gst_object_ref(src))), thread_([this] { run(); }) {}
  ~PropertyHammer() {
    stop_ = true;
    thread_.join();
    gst_object_unref(src_);
  }
  long calls() const { return calls_; }

 private:
  void run() {
    for (gint64 v = 0; !stop_; ++v) {
      g_object_set(src_, "brightness", v % 50, nullptr);
      gint64 back = 0;
      g_object_get(src_, "brightness", &back, nullptr);
      ++calls_;
    }
  }
  GstElement *src_;
  std::atomic<bool> stop_{false};
  std::atomic<long> calls_{0};
  std::thread thread_;
};

// A property call is inside its control request (the camera answers when the
// test says) while the pipeline goes to NULL: the close must wait for the
// call, which then gets the camera's answer, and the camera opens again.
// Closing under the call freed the handle and the library context it was
// waiting in. After that, calls hammer the properties through cycles of NULL
// and PLAYING, and the value set last reaches the camera when it opens.
TEST_F(ZelvoSrc, ControlPropertiesRacingTheNullStateNeverUseAClosedCamera) {
  const uint16_t pu = uint16_t(zelvo_emu::DEFAULT_PU_ID << 8 | zelvo_emu::DEFAULT_VC_IF);
  struct row {
    const char *call;
    uint8_t bmRequestType, bRequest;
    zelvo_emu::Reply answer;
  } rows[] = {
      {"get brightness", 0xA1, zelvo_emu::uvc::GET_CUR, zelvo_emu::Reply::bytes({42, 0})},
      {"set brightness", 0x21, zelvo_emu::uvc::SET_CUR, zelvo_emu::Reply::ok()},
  };
  GstAppSink *sink = play("zelvosrc name=src ! video/x-raw,width=320,height=240 ! appsink name=sink sync=false");
  ASSERT_NE(sink, nullptr);
  GstElement *src = element("src");
  for (const row &r : rows) {
    SCOPED_TRACE(r.call);
    ASSERT_TRUE(pull(sink, 1, 5));
    ASSERT_TRUE(cam_->claimed(zelvo_emu::DEFAULT_VC_IF)) << "the open camera holds its control interface";
    cam_->on_request(r.bmRequestType, r.bRequest, 0x0200, pu,
                     [](auto &, auto &) { return zelvo_emu::Reply::held(); });
    // Shared with the threads, which may outlive this frame if they hang.
    struct race {
      std::atomic<bool> called{false}, closed{false};
      gint64 read = -1;
      GstStateChangeReturn to_null = GST_STATE_CHANGE_FAILURE;
    };
    auto at = std::make_shared<race>();
    const bool get = r.bRequest == zelvo_emu::uvc::GET_CUR;
    std::thread caller([at, src, get] {
      if (get)
        g_object_get(src, "brightness", &at->read, nullptr);
      else
        g_object_set(src, "brightness", gint64(77), nullptr);
      at->called = true;
    });
    ASSERT_TRUE(wait_until([&] { return cam_->held_requests() == 1; })) << "the call never asked the camera";
    std::thread closer([at, pipeline = pipeline_] {
      at->to_null = gst_element_set_state(pipeline, GST_STATE_NULL);
      at->closed = true;
    });
    // The close goes as far as it may; the control interface is released only
    // once the handle is no one's.
    const bool overtaken =
        wait_until([&] { return !cam_->claimed(zelvo_emu::DEFAULT_VC_IF); }, std::chrono::milliseconds(500));
    EXPECT_FALSE(at->closed) << "the close did not wait for the call";
    if (overtaken) {
      // The call is left in a freed handle and context, where it may never
      // return; its request's memory may be gone too, so no answer either.
      caller.detach();
      closer.detach();
      FAIL() << "the camera closed while a property call was inside its control request";
    }
    cam_->answer_held(r.answer);
    if (!wait_until([&] { return at->called && at->closed; })) {
      caller.detach();
      closer.detach();
      FAIL() << (at->called ? "the close" : "the property call") << " hung after the camera answered";
    }
    caller.join();
    closer.join();
    EXPECT_EQ(at->to_null, GST_STATE_CHANGE_SUCCESS);
    if (get) {
      EXPECT_EQ(at->read, 42) << "the camera's answer";
    }
    cam_->clear_responders();
    ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }
  ASSERT_TRUE(pull(sink, 1, 5)) << "the camera streams after it opened again";
  EXPECT_EQ(camera_brightness(), 77) << "the value set during the close, applied when the camera opened";

  long before = 0;
  {
    PropertyHammer hammer(src);
    for (int cycle = 0; cycle < 40; ++cycle) {
      SCOPED_TRACE(cycle);
      ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
      ASSERT_TRUE(pull(sink, 1, 5)) << "after the camera opened again";
      // Calls that began while the camera was open end before it closes.
      before = hammer.calls();
      ASSERT_EQ(gst_element_set_state(pipeline_, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    }
    EXPECT_GT(hammer.calls(), before) << "the properties were used throughout";
  }
  // The value set last, kept while closed, reaches the camera when it opens.
  g_object_set(src, "brightness", gint64(33), nullptr);
  ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE(pull(sink, 1, 5));
  EXPECT_EQ(camera_brightness(), 33);
}

TEST_F(ZelvoSrc, ACameraThatNeverAnswersAControlDoesNotHangTheNextStart) {
  GstAppSink *sink = play("zelvosrc name=src ! video/x-raw,width=320,height=240 ! appsink name=sink sync=false");
  ASSERT_NE(sink, nullptr);
  ASSERT_TRUE(pull(sink, 1, 5));
  // Reading brightness waits for the request's time limit on the open camera.
  const uint16_t pu = uint16_t(zelvo_emu::DEFAULT_PU_ID << 8 | zelvo_emu::DEFAULT_VC_IF);
  std::atomic<bool> asking{false};
  cam_->on_request(0xA1, zelvo_emu::uvc::GET_CUR, 0x0200, pu, [&](auto &, auto &) {
    asking = true;
    return zelvo_emu::Reply::silent();
  });
  std::thread reader([src = element("src")] {
    gint64 v = 0;
    g_object_get(src, "brightness", &v, nullptr);
  });
  while (!asking) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The close waits for that call, then the camera opens and streams again.
  ASSERT_EQ(gst_element_set_state(pipeline_, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  reader.join();
  cam_->clear_responders();
  ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  EXPECT_TRUE(pull(sink, 1, 5)) << "the camera did not stream after it opened again";
}

}  // namespace
