// zelvo-serve against GStreamer (zelvosrc ! multipartmux ! tcpserversink)
// serving the same emulated MJPEG camera (640x480 at 30 fps, in this
// process) to the same viewers (1, 10, 50, in a child process):
//   - CPU per served frame: this process's CPU time over the viewers'
//     window less its CPU time over as long a window with the camera
//     streaming into the server and no viewer (the mean of one just before
//     and one just after: what the emulated camera, its capture and an idle
//     server cost), divided by the frames all viewers got; the table after
//     the ratios gives the totals as well. With one viewer the difference is
//     within the idle windows' noise on a busy machine;
//   - latency: from a frame's completion to its last byte read by a viewer,
//     p50 and p99. zelvo-serve's frames carry the library's completion time;
//     GStreamer's are timed when they pass an identity element after
//     zelvosrc, which is later than completion, so its latency reads low.
// Each case is one Google Benchmark run with the CPU per frame as its time;
// the ratio table compares them, and a latency table follows. A case that
// cannot run (no plugin, no camera, no frames) fails the program.
#include <gst/gst.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "emu.h"
#include "emu_bench.h"
#include "ratio.h"
#include "serve_clients.h"
#include "server.h"


namespace {

constexpr double kSeconds = 4.0;
constexpr int kSkipFirst = 2;  // a viewer's first frames were made before it came
const char *const kSerial = "BENCH0001";

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct outcome {
  double cpu_per_frame = 0;  // seconds, less the idle window's
  double total_cpu_per_frame = 0;
  double p50_ms = 0, p99_ms = 0;
  size_t frames = 0;
  std::string error;
};
std::map<std::string, outcome> g_outcomes;
bool g_failed = false;

// Runs the viewers in a child process with a clean environment (no
// umockdev there) and collects what they received.
bool run_viewers(const char *self, uint16_t port, int clients, const std::string &request, std::string *out) {
  zelvo_test_support::child_result r = zelvo_test_support::run_child(
      {self, "--viewers", std::to_string(port), std::to_string(clients), std::to_string(kSeconds), request});
  *out = std::move(r.out);
  return r.status == 0;
}

// The completion time of a part: its own header's, or the latest time the
// same frame passed the tap before the part arrived.
using tap_log = std::vector<std::pair<int64_t, uint64_t>>;
outcome measure(const std::vector<serve_bench::received_part> &parts, const tap_log *taps, double cpu, double idle) {
  outcome o;
  std::map<int, int> seen;
  std::vector<double> lat;
  for (const serve_bench::received_part &p : parts) {
    if (++seen[p.client] <= kSkipFirst) continue;
    int64_t done = p.timestamp_ns;
    if (taps) {
      done = 0;
      for (auto it = taps->rbegin(); it != taps->rend(); ++it)
        if (it->second == p.key && it->first <= p.arrived_ns) {
          done = it->first;
          break;
        }
    }
    if (done) lat.push_back(double(p.arrived_ns - done) / 1e6);
  }
  o.frames = parts.size();
  o.cpu_per_frame = parts.empty() ? 0 : std::max(cpu - idle, 0.0) / double(parts.size());
  o.total_cpu_per_frame = parts.empty() ? 0 : cpu / double(parts.size());
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    o.p50_ms = lat[lat.size() / 2];
    o.p99_ms = lat[std::min(lat.size() - 1, size_t(double(lat.size()) * 0.99))];
  }
  if (lat.empty()) o.error = "no frame reached the viewers";
  return o;
}

const char *g_self = nullptr;

// This process's CPU time over a window with no viewer.
double idle_cpu() {
  const double cpu0 = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  return process_cpu_seconds() - cpu0;
}

void report(benchmark::State &state, const std::string &name, const outcome &o) {
  // The table keeps the repetition the ratio table takes: the cheapest.
  const auto it = g_outcomes.find(name);
  if (it == g_outcomes.end() || !o.error.empty() || o.cpu_per_frame < it->second.cpu_per_frame) g_outcomes[name] = o;
  if (!o.error.empty()) {
    g_failed = true;
    state.SkipWithError(o.error.c_str());
    return;
  }
  state.SetIterationTime(o.cpu_per_frame);
  state.counters["frames"] = double(o.frames);
  state.counters["p50_ms"] = o.p50_ms;
  state.counters["p99_ms"] = o.p99_ms;
}

void serve_ours(benchmark::State &state, const std::string &name, int clients) {
  for (auto _ : state) {
    const zelvo_serve::serve_options options = zelvo_serve::one_camera(kSerial, {ZELVO_FRAME_FORMAT_MJPEG, 640, 480, 30});
    outcome o;
    try {
      zelvo_serve::server server(options);
      server.start();
      while (!server.cameras()[0]->slot().latest()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const double idle = idle_cpu();
      std::string out;
      const double cpu0 = process_cpu_seconds();
      const bool ok = run_viewers(g_self, server.http().port(), clients,
                                  "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &out);
      const double cpu = process_cpu_seconds() - cpu0;
      o = measure(serve_bench::parse_parts(out), nullptr, cpu, (idle + idle_cpu()) / 2);
      if (!ok) o.error = "the viewers failed";
    } catch (const std::exception &e) {
      o.error = e.what();
    }
    report(state, name, o);
    if (!o.error.empty()) return;
  }
}

void serve_gstreamer(benchmark::State &state, const std::string &name, int clients) {
  for (auto _ : state) {
    const std::string description = std::string("zelvosrc serial=") + kSerial +
                                     " ! image/jpeg,width=640,height=480,framerate=30/1"
                                     " ! identity name=tap signal-handoffs=true ! multipartmux"
                                     " ! tcpserversink name=sink host=127.0.0.1 port=0 sync=false";
    outcome o;
    GError *err = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &err);
    if (!pipeline) {
      o.error = std::string("no pipeline: ") + (err ? err->message : "?");
      report(state, name, o);
      return;
    }
    struct tap_state {
      std::mutex lock;
      tap_log log;
    } taps;
    GstElement *tap = gst_bin_get_by_name(GST_BIN(pipeline), "tap");
    g_signal_connect(tap, "handoff",
                     G_CALLBACK(+[](GstElement *, GstBuffer *buf, gpointer user) {
                       auto *t = static_cast<tap_state *>(user);
                       GstMapInfo map;
                       if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
                       const uint64_t key = serve_bench::frame_key(map.data, map.size);
                       gst_buffer_unmap(buf, &map);
                       std::lock_guard<std::mutex> g(t->lock);
                       t->log.emplace_back(serve_bench::monotonic_ns(), key);
                     }),
                     &taps);
    gst_object_unref(tap);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    int port = 0;
    for (int i = 0; i < 200 && !port; ++i) {
      g_object_get(sink, "current-port", &port, nullptr);
      if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    gst_object_unref(sink);
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> g(taps.lock);
        if (!taps.log.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double idle = idle_cpu();
    std::string out;
    bool ok = port > 0;
    const double cpu0 = process_cpu_seconds();
    if (ok) ok = run_viewers(g_self, uint16_t(port), clients, "", &out);
    const double cpu = process_cpu_seconds() - cpu0;
    const double idle_after = idle_cpu();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    {
      std::lock_guard<std::mutex> g(taps.lock);
      o = measure(serve_bench::parse_parts(out), &taps.log, cpu, (idle + idle_after) / 2);
    }
    if (!ok) o.error = port ? "the viewers failed" : "tcpserversink has no port";
    gst_object_unref(pipeline);
    report(state, name, o);
    if (!o.error.empty()) return;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 6 && std::string(argv[1]) == "--viewers")
    return serve_bench::run_clients(uint16_t(std::atoi(argv[2])), std::atoi(argv[3]), std::atof(argv[4]), argv[5]);
  if (int rc = zelvo_bench::ensure_umockdev_preload(argc, argv)) return rc;
  g_self = "/proc/self/exe";
  static char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) g_self = self;
  gst_init(&argc, &argv);
  GError *err = nullptr;
  if (!gst_plugin_load_file(ZELVO_GST_PLUGIN, &err)) {
    std::fprintf(stderr, "loading %s: %s\n", ZELVO_GST_PLUGIN, err ? err->message : "?");
    return 1;
  }
  static zelvo_emu::Bench bench;
  zelvo_emu::CameraOptions o;
  o.serial = kSerial;
  bench.add(zelvo_emu::default_camera(o)).video().fps(30).picture();
  signal(SIGPIPE, SIG_IGN);
  for (int clients : {1, 10, 50}) {
    const std::string key = "cpu_per_served_frame_" + std::to_string(clients) + "_viewers";
    zelvo_bench::add(key + "/ours", [key, clients](benchmark::State &s) { serve_ours(s, key + "/ours", clients); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMicrosecond);
    const std::string anchor = key + "/gst_multipartmux_tcpserversink";
    zelvo_bench::add(anchor, [anchor, clients](benchmark::State &s) { serve_gstreamer(s, anchor, clients); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMicrosecond);
  }
  const int rc = zelvo_bench::run_main(argc, argv);
  std::printf("\n== per case: frames served, CPU per served frame (us) less idle and in total, latency from\n"
              "   frame completion to the viewer's last byte (ms)\n");
  std::printf("%-62s %7s %9s %9s %8s %8s\n", "case", "frames", "cpu net", "cpu all", "p50", "p99");
  for (const std::string &name : zelvo_bench::registered_names()) {
    const auto it = g_outcomes.find(name);
    if (it == g_outcomes.end()) continue;
    const outcome &o = it->second;
    std::printf("%-62s %7zu %9.1f %9.1f %8.3f %8.3f\n", name.c_str(), o.frames, o.cpu_per_frame * 1e6,
                o.total_cpu_per_frame * 1e6, o.p50_ms, o.p99_ms);
  }
  return rc != 0 || g_failed ? 1 : 0;
}
