// How close capture_time comes to the truth: three emulated cameras stream
// at once (YUYV 640x480, 30 fps, 48 MHz device clock drifting by 300 ppm,
// packets paced on the bus), each with its own host-side completion jitter:
// none, 0 to 4 ms, and 0 to 4 ms with 2 % of transfers 20 ms late. For every
// frame after the first second it compares capture_time with the capture
// instant the emulator recorded, and completed_time likewise after taking
// off completed_time's median offset (its lag is a constant a user could
// subtract too; its spread is what no constant removes).
//
// Prints one table: error of capture_time (median, p99 and max of the
// absolute error, spread p99 - p1 of the signed error) beside the same for
// completed_time, and the ratio of the spreads. Not a speed benchmark, so it
// runs once whatever benchmark flags it gets. Each camera is on a bus of its
// own: one high-speed bus holds only one 640x480 stream at 30 fps. Exits
// with status 1, saying why, when a camera does not stream or a row would
// have no measured frames. Re-runs itself under umockdev-wrapper when the
// preload is missing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "emu_bench.h"
#include "emu.h"
#include "internal.h"

namespace {

using namespace std::chrono_literals;
using zelvo_emu::Clock;

int64_t ns(const zelvo_timespec &t) { return t.tv_sec * 1000000000 + t.tv_nsec; }
int64_t ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct setting {
  const char *name;
  zelvo_emu::Jitter jitter;
};

struct frame_times {
  uint32_t pts;
  bool valid;
  int64_t capture, completed;
};

struct camera_run {
  setting s;
  zelvo_emu::Device *cam = nullptr;
  zelvo_device_handle *devh = nullptr;
  zelvo_stream_handle *strmh = nullptr;
  std::vector<frame_times> frames;
  zelvo_clock_state state{};
};

void on_frame(zelvo_frame *f, void *arg) {
  auto *run = static_cast<camera_run *>(arg);
  run->frames.push_back(
      {f->pts, (f->flags & ZELVO_FRAME_FLAG_CAPTURE_TIME) != 0, ns(f->capture_time), ns(f->completed_time)});
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(std::lround(p * double(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

struct stats {
  double median_abs, p99_abs, max_abs, spread;
};

stats describe(const std::vector<double> &signed_us) {
  std::vector<double> abs_us;
  for (double e : signed_us) abs_us.push_back(std::fabs(e));
  return {percentile(abs_us, 0.5), percentile(abs_us, 0.99), percentile(abs_us, 1.0),
          percentile(signed_us, 0.99) - percentile(signed_us, 0.01)};
}

}  // namespace

int main(int argc, char **argv) {
  if (int rc = zelvo_bench::ensure_umockdev_preload(argc, argv)) return rc;
  double seconds = 12;
  if (const char *env = getenv("ZELVO_CAPTURE_BENCH_SECONDS")) seconds = std::max(2.0, std::atof(env));

  zelvo_emu::Jitter none, uniform, bursts;
  uniform.max = bursts.max = 4000us;
  bursts.burst_chance = 0.02;
  none.bus_paced = uniform.bus_paced = bursts.bus_paced = true;
  uniform.seed = 2;
  bursts.seed = 3;
  std::vector<camera_run> runs(3);
  runs[0].s = {"no jitter", none};
  runs[1].s = {"0-4 ms", uniform};
  runs[2].s = {"0-4 ms + 2% 20 ms bursts", bursts};

  zelvo_emu::Bench bench;
  zelvo_bench::apply_environment(bench);
  for (size_t i = 0; i < runs.size(); ++i) {
    zelvo_emu::CameraOptions o;
    o.serial = "CLOCK" + std::to_string(i);
    zelvo_emu::DeviceSpec spec = zelvo_emu::default_camera(o);
    spec.busnum = int(i) + 1;
    runs[i].cam = &bench.add(std::move(spec));
    runs[i].cam->jitter(runs[i].s.jitter);
    zelvo_emu::DeviceClock c;
    c.drift_ppm = 300;
    c.capture_delay = 15000us;
    runs[i].cam->video().fps(30).clock(c);
  }
  zelvo_context *ctx = nullptr;
  if (zelvo_init(&ctx, nullptr) != ZELVO_SUCCESS) return 1;
  for (auto &run : runs) {
    zelvo_device *dev = nullptr;
    if (zelvo_find_device(ctx, &dev, 0, 0, run.cam->spec().strings.at(3).c_str()) != ZELVO_SUCCESS) {
      std::fprintf(stderr, "camera %s not found\n", run.s.name);
      return 1;
    }
    zelvo_error e = zelvo_open(dev, &run.devh);
    zelvo_unref_device(dev);
    zelvo_stream_ctrl_block ctrl{};
    if (e == ZELVO_SUCCESS) e = zelvo_get_stream_ctrl_format_size(run.devh, &ctrl, ZELVO_FRAME_FORMAT_YUYV, 640, 480, 30);
    if (e == ZELVO_SUCCESS) e = zelvo_stream_open_ctrl(run.devh, &run.strmh, &ctrl);
    if (e != ZELVO_SUCCESS) {
      std::fprintf(stderr, "%s: %s\n", run.s.name, zelvo_strerror(e));
      return 1;
    }
  }
  for (auto &run : runs) {
    if (const zelvo_error e = zelvo_stream_start(run.strmh, on_frame, &run, 0)) {
      std::fprintf(stderr, "%s: the stream did not start: %s\n", run.s.name, zelvo_strerror(e));
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (auto &run : runs) {
    zelvo_stream_stop(run.strmh);
    zelvo_stream_get_clock_state(run.strmh, &run.state);
  }

  std::printf("cores: %u; %.0f s of streaming, three cameras at once\n",
              std::thread::hardware_concurrency(), seconds);
  std::printf("== capture time error against the truth (us), frames after the first second\n");
  std::printf("%-26s %6s %7s | %27s %8s | %27s %8s | %6s %8s\n", "jitter", "frames", "valid", "capture_time median/p99/max",
              "spread", "completed_time median/p99/max", "spread", "ratio", "drift");
  std::vector<std::string> unmeasured;
  for (auto &run : runs) {
    std::map<uint32_t, int64_t> truth;
    zelvo_emu::ClockModel model = run.cam->video().clock_model();
    for (Clock::time_point t : run.cam->video().capture_times()) truth[model.stc(t)] = ns(t);
    std::vector<double> cap_err, done_err;
    size_t considered = 0;
    const int64_t first = run.frames.empty() ? 0 : run.frames.front().completed;
    for (const auto &f : run.frames) {
      auto it = truth.find(f.pts);
      if (it == truth.end() || f.completed - first < 1000000000) continue;
      ++considered;
      done_err.push_back(double(f.completed - it->second) / 1e3);
      if (f.valid) cap_err.push_back(double(f.capture - it->second) / 1e3);
    }
    const double offset = percentile(done_err, 0.5);
    for (double &e : done_err) e -= offset;
    stats c = describe(cap_err), d = describe(done_err);
    char cap[64], done[64];
    std::snprintf(cap, sizeof cap, "%.0f / %.0f / %.0f", c.median_abs, c.p99_abs, c.max_abs);
    std::snprintf(done, sizeof done, "%.0f / %.0f / %.0f", d.median_abs, d.p99_abs, d.max_abs);
    std::printf("%-26s %6zu %7zu | %27s %8.0f | %27s %8.0f | %6.3f %8.1f\n", run.s.name, considered, cap_err.size(),
                cap, c.spread, done, d.spread, d.spread > 0 ? c.spread / d.spread : 0.0, run.state.drift_ppm);
    if (cap_err.empty() || d.spread <= 0)
      unmeasured.push_back(std::string(run.s.name) + ": " + std::to_string(run.frames.size()) + " frames, " +
                           std::to_string(cap_err.size()) + " with a capture time after the first second");
  }
  std::printf("completed_time: its median lag taken off; ratio: capture_time spread / completed_time spread;\n"
              "drift: the estimator's reading in ppm (true: 300)\n");
  for (auto &run : runs) {
    zelvo_stream_close(run.strmh);
    zelvo_close(run.devh);
  }
  zelvo_exit(ctx);
  for (const std::string &u : unmeasured) std::fprintf(stderr, "not measured: %s\n", u.c_str());
  return unmeasured.empty() ? 0 : 1;
}
