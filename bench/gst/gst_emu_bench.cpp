// zelvosrc against the library's own callback loop, on the same emulated YUYV
// stream sent as fast as the emulation allows: CPU time of the whole process
// per frame delivered (zelvosrc ! fakesink, and a frame callback that only
// counts), from the first frame to the last, so that opening the camera and
// building the pipeline are not counted. The emulated camera runs in the
// process in both, so the difference is what the element costs over the
// library. The program re-runs itself under umockdev-wrapper when the preload
// is missing.
#include <gst/gst.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "emu.h"
#include "libzelvo/libzelvo.h"
#include "emu_bench.h"
#include "ratio.h"

namespace {

constexpr int kFrames = 300;

int64_t monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec;
}

double cpu_seconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Process CPU time at the first and at the last frame of a run.
// With CLOCK_THREAD_CPUTIME_ID, marked on the pipeline's streaming thread:
// the CPU time of that thread alone (the element's poll, buffer and push),
// without the emulated camera's work in the same process.
struct frame_marks {
  explicit frame_marks(int total = kFrames, clockid_t c = CLOCK_PROCESS_CPUTIME_ID) : count(total), clock(c) {}
  int count;
  clockid_t clock;
  std::atomic<int> frames{0};
  double first = 0, last = 0;
  void mark() {
    const int n = ++frames;
    if (n == 1) first = cpu_seconds(clock);
    if (n == count) last = cpu_seconds(clock);
  }
  double per_frame() const { return (last - first) / (count - 1); }
};


zelvo_emu::Bench *bench() {
  static zelvo_emu::Bench *b = [] {
    auto *bench = new zelvo_emu::Bench;
    zelvo_bench::apply_environment(*bench);
    bench->add(zelvo_emu::default_camera()).video().fps(0).frames(-1).picture(false);
    // The 4K camera on a SuperSpeed bus of its own.
    zelvo_emu::CameraOptions o;
    o.serial = "ZELVO4K01";
    o.pid = 0x0400;
    zelvo_emu::DeviceSpec spec = zelvo_emu::uvc4k_camera(o);
    spec.busnum = 2;
    bench->set_bus(2, {zelvo_emu::Speed::Super, 0, zelvo_emu::Refusal::AtSetInterface});
    bench->add(std::move(spec)).video().fps(0).frames(-1).picture(false);
    return bench;
  }();
  return b;
}

void library_loop(benchmark::State &state, int width, int height) {
  zelvo_context *ctx = nullptr;
  zelvo_device *dev = nullptr;
  zelvo_device_handle *devh = nullptr;
  // The default camera (the 4K one has another product id).
  if (zelvo_init(&ctx, nullptr) || zelvo_find_device(ctx, &dev, 0x1d6b, 0x0102, nullptr) || zelvo_open(dev, &devh)) {
    state.SkipWithError("no emulated camera");
    return;
  }
  for (auto _ : state) {
    zelvo_stream_ctrl_block ctrl{};
    frame_marks marks;
    zelvo_error e = zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_YUYV, width, height, 0);
    if (e == ZELVO_SUCCESS)
      e = zelvo_start_streaming(
          devh, &ctrl, [](zelvo_frame *, void *m) { static_cast<frame_marks *>(m)->mark(); }, &marks, 0);
    if (e != ZELVO_SUCCESS) {
      state.SkipWithError((std::string("the stream did not start: ") + zelvo_strerror(e)).c_str());
      break;
    }
    const int64_t give_up = monotonic_seconds() + 60;
    while (marks.frames.load() < marks.count && monotonic_seconds() < give_up) usleep(1000);
    zelvo_stop_streaming(devh);
    if (marks.frames.load() < marks.count) {
      state.SkipWithError("the stream stalled");
      break;
    }
    state.SetIterationTime(marks.per_frame());
  }
  zelvo_close(devh);
  zelvo_unref_device(dev);
  zelvo_exit(ctx);
}

// `element` picks the camera and the element's options ("zelvosrc", or
// "zelvosrc serial=... copy-frames=true").
void zelvosrc_fakesink(benchmark::State &state, int width, int height, const std::string &element = "zelvosrc serial=ZELVO0001",
                       int frames = kFrames, clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  const std::string description = element + " num-buffers=" + std::to_string(frames) + " ! video/x-raw,format=YUY2,width=" +
                                  std::to_string(width) + ",height=" + std::to_string(height) + " ! fakesink name=sink";
  for (auto _ : state) {
    GstElement *pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (!pipeline) {
      state.SkipWithError("no pipeline");
      return;
    }
    frame_marks marks(frames, clock);
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *, gpointer m) {
          static_cast<frame_marks *>(m)->mark();
          return GST_PAD_PROBE_OK;
        },
        &marks, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *m =
        gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    std::string why = m ? "the pipeline failed" : "the pipeline hung";
    if (m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
      GError *err = nullptr;
      gst_message_parse_error(m, &err, nullptr);
      why += std::string(": ") + (err ? err->message : "?");
      g_clear_error(&err);
    }
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!ok) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(marks.per_frame());
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (int rc = zelvo_bench::ensure_umockdev_preload(argc, argv)) return rc;
  gst_init(&argc, &argv);
  GError *err = nullptr;
  if (!gst_plugin_load_file(ZELVO_GST_PLUGIN, &err)) {
    std::fprintf(stderr, "loading %s: %s\n", ZELVO_GST_PLUGIN, err ? err->message : "?");
    return 1;
  }
  bench();
  for (auto [w, h] : {std::pair<int, int>{640, 480}, {320, 240}}) {
    const std::string key = "cpu_per_frame_" + std::to_string(w) + "x" + std::to_string(h);
    zelvo_bench::add(key + "/ours", [w = w, h = h](benchmark::State &s) { zelvosrc_fakesink(s, w, h); })
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMicrosecond);
    zelvo_bench::add(key + "/library_callback_loop", [w = w, h = h](benchmark::State &s) { library_loop(s, w, h); })
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMicrosecond);
  }
  // 4K YUYV: the element lending the stream's frames against the element
  // copying each into a buffer of its own, as it did before frames were lent.
  const std::string four_k = "zelvosrc serial=ZELVO4K01";
  zelvo_bench::add("cpu_per_frame_4k_yuyv/ours",
                   [four_k](benchmark::State &s) { zelvosrc_fakesink(s, 3840, 2160, four_k, 60); })
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMicrosecond);
  zelvo_bench::add("cpu_per_frame_4k_yuyv/copy_frames",
                   [four_k](benchmark::State &s) { zelvosrc_fakesink(s, 3840, 2160, four_k + " copy-frames=true", 60); })
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMicrosecond);
  zelvo_bench::add("thread_cpu_per_frame_4k_yuyv/ours",
                   [four_k](benchmark::State &s) {
                     zelvosrc_fakesink(s, 3840, 2160, four_k, 60, CLOCK_THREAD_CPUTIME_ID);
                   })
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMicrosecond);
  zelvo_bench::add("thread_cpu_per_frame_4k_yuyv/copy_frames",
                   [four_k](benchmark::State &s) {
                     zelvosrc_fakesink(s, 3840, 2160, four_k + " copy-frames=true", 60, CLOCK_THREAD_CPUTIME_ID);
                   })
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMicrosecond);
  return zelvo_bench::run_main(argc, argv);
}
