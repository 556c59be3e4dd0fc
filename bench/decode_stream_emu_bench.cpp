// A 4K60 MJPEG stream from the emulator's 4K camera, delivered decoded to RGB
// by 1, 2, 4 and 8 decoding threads: the latency from each frame's
// completion (its completed_time) to the frame callback getting it decoded,
// p50 and p99, and the frames per second delivered, over three seconds of
// camera time each. The program re-runs itself under umockdev-wrapper when
// the preload is missing, and exits non-zero when a stream fails.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "emu.h"
#include "emu_bench.h"
#include "libzelvo/libzelvo.h"
#include "ratio.h"

namespace {

// Set by the frame callback as well as by the benchmark body, hence atomic. Once true it stays
// true, so one bad frame in any run decides the exit status.
std::atomic<bool> g_failed{false};

// What the callback gathers while the benchmark body sleeps. The mutex guards ms, first and last,
// and first is 0 until a frame sets it.
struct latencies {
  std::mutex mu;
  std::vector<double> ms;
  uint32_t first = 0, last = 0;
  static void on_frame(zelvo_frame *f, void *self) {
    // The clock is read before the lock is taken, so waiting for the mutex does not count as
    // latency.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and the sum still holds: from 10.999 s to 11.004 s gives
    // 1000 - 995 = 5 ms.
    const double ms = double(now.tv_sec - f->completed_time.tv_sec) * 1e3 +
                      double(now.tv_nsec - f->completed_time.tv_nsec) * 1e-6;
    auto *l = static_cast<latencies *>(self);
    std::lock_guard<std::mutex> hold(l->mu);
    if (f->flags & ZELVO_FRAME_FLAG_ERROR) g_failed = true;
    if (!l->first) l->first = f->sequence;
    l->last = f->sequence;
    l->ms.push_back(ms);
  }
};

zelvo_emu::Bench *bench() {
  // Built on the first call and never deleted, so the emulated camera stays there for every
  // benchmark.
  static zelvo_emu::Bench *b = [] {
    auto *bench = new zelvo_emu::Bench;
    bench->set_bus(1, {zelvo_emu::Speed::Super, 0, zelvo_emu::Refusal::AtSetInterface});
    zelvo_emu::DeviceSpec spec = zelvo_emu::uvc4k_camera();
    spec.busnum = 1;
    bench->add(std::move(spec)).video().fps(-1).picture();
    return bench;
  }();
  return b;
}

void decoded_stream(benchmark::State &state, unsigned threads) {
  zelvo_context *ctx = nullptr;
  zelvo_device *dev = nullptr;
  zelvo_device_handle *devh = nullptr;
  if (zelvo_init(&ctx, nullptr) || zelvo_find_device(ctx, &dev, 0, 0, nullptr) || zelvo_open(dev, &devh)) {
    g_failed = true;
    state.SkipWithError("no emulated camera");
    return;
  }
  for (auto _ : state) {
    zelvo_stream_ctrl_block ctrl{};
    zelvo_stream_handle *strmh = nullptr;
    // The callback holds a pointer to this, so the stream has to be stopped before the iteration
    // ends.
    latencies l;
    // Each step runs only if those before it succeeded, so r keeps the first error, and strmh may
    // still be null when it is handled.
    zelvo_error r = zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_MJPEG, 3840, 2160, 60);
    if (!r) r = zelvo_stream_open_ctrl(devh, &strmh, &ctrl);
    if (!r) r = zelvo_stream_set_decode(strmh, ZELVO_FRAME_FORMAT_RGB, threads, 0);
    if (!r) r = zelvo_stream_start(strmh, latencies::on_frame, &l, 0);
    if (r) {
      g_failed = true;
      state.SkipWithError(zelvo_strerror(r));
      if (strmh) zelvo_stream_close(strmh);
      break;
    }
    sleep(1);  // the emulator makes its JPEGs and the stream settles
    {
      // Drops the warm-up frames. With first back at 0, the next frame starts the sequence range
      // anew.
      std::lock_guard<std::mutex> hold(l.mu);
      l.ms.clear();
      l.first = 0;
    }
    sleep(3);
    zelvo_stream_stats stats{};
    stats.size = sizeof stats;
    zelvo_stream_get_stats(strmh, &stats);
    zelvo_stream_stop(strmh);
    zelvo_stream_close(strmh);
    std::lock_guard<std::mutex> hold(l.mu);
    if (l.ms.empty()) {
      g_failed = true;
      state.SkipWithError("no frame delivered");
      break;
    }
    std::sort(l.ms.begin(), l.ms.end());
    // Nearest sample by truncated index: of 180 samples, p50 is index 90 and p99 is index 178. The
    // min keeps the index inside the vector.
    auto at = [&](double q) { return l.ms[std::min(l.ms.size() - 1, size_t(q * double(l.ms.size())))]; };
    // The divisor is the sleep(3) above; change both together.
    const double fps = double(l.ms.size()) / 3.0;
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["fps"] = fps;
    // Sequence numbers spanned less frames delivered: 61 to 240 with 178 delivered gives 2.
    state.counters["gaps"] = double(l.last - l.first + 1) - double(l.ms.size());
    state.counters["dropped"] = double(stats.frames_dropped);
    std::printf("4K60 MJPEG decoded to RGB, %u threads: completion to callback p50 %.1f ms, p99 %.1f ms; %.1f fps "
                "delivered, %u frames skipped in camera order, %llu dropped since start\n",
                threads, at(0.5), at(0.99), fps, unsigned(l.last - l.first + 1 - l.ms.size()),
                static_cast<unsigned long long>(stats.frames_dropped));
  }
  zelvo_close(devh);
  zelvo_unref_device(dev);
  zelvo_exit(ctx);
}

}  // namespace

int main(int argc, char **argv) {
  if (int rc = zelvo_bench::ensure_umockdev_preload(argc, argv)) return rc;
  bench();
  // t is captured by value because the lambdas run in run_main, after this loop has ended.
  for (unsigned t : {1u, 2u, 4u, 8u})
    zelvo_bench::add("decoded_4k60/threads:" + std::to_string(t), [t](benchmark::State &s) { decoded_stream(s, t); })
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
  const int status = zelvo_bench::run_main(argc, argv);
  return g_failed ? 1 : status;
}
